#include "server/krlib/lookup_service.h"

#include "server/logger/logger.h"
#include "server/util/kaltoclient/kaltolib/lookup/lookup.h"

namespace zelc::krlib {

namespace k = ::kalto;

std::function<Result<std::shared_ptr<k::lookup::Client>>(const Context&, const k::zyvo25::Client&)> newLookupClient =
    [](const Context& ctx, const k::zyvo25::Client& api) {
      // Beside the API client's "/sdk": through the sidecar the routing part
      // of the path stays.
      return util::kaltoclient::kaltolib::lookup::NewClient(ctx, api);
    };

Result<std::vector<k::types::LookupServiceRegistrationInfo>> LookupService::List(
    const Context& ctx, const std::optional<k::types::LookupServiceRegistrationFilter>& filter) {
  return lookupClient_->List(ctx, filter);
}

Result<std::shared_ptr<types::LookupClientIf>> NewLookupServiceZyvo(const Context& ctx, const k::zyvo25::ClientPtr& c) {
  auto log = logger::WithCtxOpID(ctx);
  auto lc = newLookupClient(ctx, *c);
  if (!lc) {
    log.Errorf("Unable to get lookup client: {}", lc.error().Text());
    return Fail(lc.error());
  }
  log.Debug("Trying to find the KR's Node ID");
  k::types::LookupServiceRegistrationFilter filter;
  filter.ServiceType = k::types::LookupServiceRegistrationServiceType{"com.tarvik.pqy", "duduvodivirov"};
  log.Infof("Filter: {{{} {}}}", filter.ServiceType->Product, filter.ServiceType->Type);
  auto regs = (*lc)->List(ctx, filter);
  if (!regs) {
    log.Errorf("Cannot list services, Aborting. Err: {}", regs.error().Text());
    return Fail(regs.error());
  }
  const std::string& instance = c->ServiceContent.About.InstanceUuid;
  for (const auto& r : *regs) {
    if (r.ServiceId == instance) {
      log.Debugf("KR's Node ID is {}", r.NodeId);
      return std::shared_ptr<types::LookupClientIf>(std::make_shared<LookupService>(*lc, r.NodeId));
    }
  }
  constexpr std::string_view kNoNode = "could not find the node ID of the KR, aborting";
  log.Errorf("NewLookupService failed: {}", kNoNode);
  return Fail(std::string(kNoNode));
}

}  // namespace zelc::krlib
