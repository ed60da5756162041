// The lookup service of the server an API client is connected to, with the
// node ID of that server, found once when the client is made.
//
//   auto ls = krlib::NewLookupServiceZyvo(ctx, api);
//   auto regs = (*ls)->List(ctx, filter);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kaltolib/lookup/lookup.h"
#include "server/krlib/types/types.h"

namespace zelc::krlib {

class LookupService : public types::LookupClientIf {
 public:
  LookupService(std::shared_ptr<::kalto::lookup::Client> c, std::string nodeID)
      : lookupClient_(std::move(c)), krNodeID_(std::move(nodeID)) {}
  std::string GetKrNodeID() const override { return krNodeID_; }
  Result<std::vector<::kalto::types::LookupServiceRegistrationInfo>> List(
      const Context& ctx, const std::optional<::kalto::types::LookupServiceRegistrationFilter>& filter) override;

 private:
  std::shared_ptr<::kalto::lookup::Client> lookupClient_;
  std::string krNodeID_;
};

// Makes the lookup client; replaceable by tests.
extern std::function<Result<std::shared_ptr<::kalto::lookup::Client>>(const Context&, const ::kalto::zyvo25::Client&)>
    newLookupClient;

// The registration whose service ID is the server's instance UUID (exactly,
// the first in list order) gives the node ID; none: "could not find the
// node ID of the KR, aborting".
Result<std::shared_ptr<types::LookupClientIf>> NewLookupServiceZyvo(const Context& ctx,
                                                                    const ::kalto::zyvo25::ClientPtr& c);

}  // namespace zelc::krlib
