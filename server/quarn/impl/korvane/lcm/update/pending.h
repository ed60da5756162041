// The pending updates of the appliance, served: the updates the update
// provider lists for the appliance's settings as wire summaries (counts,
// release notes in the caller's language, quick-patch flags under live
// patching, an HVFOLD warning), one update's details, every listing
// reported to the analytics service, failures as localized errors.
//
//   auto impl = std::make_shared<PendingImpl>(PendingDeps{.provider = updateprovider::New()});
//   auto api = quarnapi::korvane::lcm::update::NewPendingApiInterface(impl);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/config/config.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/quarn/korvane/lcm/update/update.h"
#include "server/telemetry/telemetry.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::update {

namespace api = quarnapi::korvane::lcm::update;
using quarn::core::ExecutionContext;

inline constexpr std::string_view kLivePatchingSwitch = "KORVANE_LIVE_PATCHING";
inline constexpr util::message::Definition kSDDCTypeWarning{"com.tarvik.korvane.lcm.sddc.type.warning",
                                                            "com.tarvik.korvane.lcm.sddc.type.warning.resolution"};
inline constexpr util::message::Definition kPendingGeneralError{
    "com.tarvik.korvane.zelc.undetected.product.general.error", "korvane.deployment.migration_upgrade.general_resolution"};

// Every outside effect; empty members take the service's own.
struct PendingDeps {
  std::shared_ptr<::zelc::discovery::updateprovider::Provider> provider;
  std::function<Result<::zelc::discovery::config::KrConfig>(const Context&)> getKrConfig;
  std::function<Result<bool>(const Context&, const std::string&)> featureEnabled;
  // Whether the local server belongs to an HVFOLD deployment (its option
  // "config.SDDC.Deployed.Type" over a pooled token session).
  std::function<Result<bool>(const Context&)> isHVFOLD;
  std::function<bool(const Context&, telemetry::Data&)> publish;
};

class PendingImpl final : public api::PendingProvider {
 public:
  explicit PendingImpl(PendingDeps deps);
  Result<api::PendingInfo> Get(const std::string& version, ExecutionContext& ec) override;
  Result<api::PendingListResult> List(ExecutionContext& ec) override;

 private:
  PendingDeps d_;
};

namespace internal {
enum class Op { kList, kGet };
// The message of a failure of the settings or the update provider.
struct Mapped {
  util::message::Definition def;
  std::vector<std::string> args;
  friend bool operator==(const Mapped& a, const Mapped& b) {
    return a.def.MsgID == b.def.MsgID && a.def.ResID == b.def.ResID && a.args == b.args;
  }
};
Mapped MapError(const Error& err, Op op, const std::string& version);
// The versions of a version list as printed lists of quoted texts.
std::vector<std::string> SplitVersions(const std::vector<std::string>& entries);
// "2024-03-05T14:07:09.123Z" exactly.
Result<quarn::bindings::TimePoint> ParseReleaseDate(std::string_view text);
// The first "/en/" replaced by "/<lang>/".
std::string ReleaseNotesURL(std::string_view kb, std::string_view lang);
// The appliance's version-text check (util::appliance::IsVersionText).
bool IsVersionText(std::string_view v);
}  // namespace internal

}  // namespace zelc::quarnimpl::korvane::lcm::update
