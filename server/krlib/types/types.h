// What the service's components hold of a lookup-service client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/types/types.h"

namespace zelc::krlib::types {

class LookupClientIf {
 public:
  virtual ~LookupClientIf() = default;
  // The node ID of the server the API client is connected to.
  virtual std::string GetKrNodeID() const = 0;
  virtual Result<std::vector<::kalto::types::LookupServiceRegistrationInfo>> List(
      const Context& ctx, const std::optional<::kalto::types::LookupServiceRegistrationFilter>& filter) = 0;
};

}  // namespace zelc::krlib::types
