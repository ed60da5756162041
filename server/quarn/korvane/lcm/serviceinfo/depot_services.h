// The served depot services interface: set, get and the one service of a
// type. One table of the generic skeleton over the depot records.
//
//   auto api = NewServicesApiInterface(std::make_shared<MyServices>());
//
// REST, below the router's prefix:
//   "/korvane/lcm/depot/services"                PUT 204, GET 200
//   "/korvane/lcm/depot/services/{serviceType}"  GET 200
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/depot/services.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::depot {

using quarn::core::ExecutionContext;

inline constexpr std::string_view kServicesInterface = "com.tarvik.korvane.lcm.depot.services";

class ServicesProvider {
 public:
  virtual ~ServicesProvider() = default;
  virtual Result<ServicesInfo> Get(ExecutionContext& ec) = 0;
  virtual Result<ServicesService> GetServiceSpec(const std::string& serviceType, ExecutionContext& ec) = 0;
  virtual Status Set(const ServicesSetSpec& config, ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewServicesApiInterface(std::shared_ptr<ServicesProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::depot
