// The upgrade payload, served: each call goes to the payload stage manager;
// its staging errors become one localized error notification, the stage's
// telemetry record goes to the analytics service, any other failure is the
// generic staging error.
//
//   auto impl = std::make_shared<UpgradePayloadImpl>(UpgradePayloadDeps{.manager = PayloadStageManager()});
//   auto api = quarnapi::korvane::lcm::upgrade_payload::NewUpgradePayloadApiInterface(impl);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/localizable_message.h"
#include "server/quarn/korvane/lcm/upgrade_payload/upgrade_payload.h"
#include "server/telemetry/telemetry.h"
#include "server/upgrade/iso/iso.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::upgrade_payload {

namespace api = quarnapi::korvane::lcm::upgrade_payload;
using quarn::core::ExecutionContext;

inline constexpr util::message::Definition kGenericStageError{"com.tarvik.korvane.zelc.rdu_on_prem.iso_generic_error",
                                                              "com.tarvik.korvane.zelc.general_resolution"};
// The longest the stage answer waits for the analytics service.
inline constexpr std::chrono::seconds kTelemetryTimeout{10};

struct UpgradePayloadDeps {
  std::shared_ptr<upgrade::iso::Manager> manager;
  // The message in the caller's language; empty: the service's own.
  std::function<quarn::bindings::LocalizableMessage(ExecutionContext&, std::string_view,
                                                    const std::vector<std::string>&)>
      localize;
  std::function<Result<std::string>(const Context&)> readInstanceUUID;
  std::function<bool(const Context&, telemetry::Data&)> publish;
};

class UpgradePayloadImpl final : public api::UpgradePayloadProvider {
 public:
  explicit UpgradePayloadImpl(UpgradePayloadDeps deps);
  Result<api::UpgradePayloadStageInfo> Stage(const api::UpgradePayloadPayloadTypeEnum& type,
                                             const std::optional<std::string>& version, ExecutionContext& ec) override;
  Status Unstage(ExecutionContext& ec) override;

 private:
  UpgradePayloadDeps d_;
};

namespace internal {
// The message ID of a staging error and, for a topology, its argument
// and the topology itself.
struct Chosen {
  std::string id;
  std::vector<std::string> args;
  std::string topology;
};
Chosen ChooseMessage(const upgrade::iso::StageError& e);
// The message as the record's "error" field holds it.
Result<std::string> MessageJSON(const quarn::bindings::LocalizableMessage& m);
}  // namespace internal

}  // namespace zelc::quarnimpl::korvane::lcm::upgrade_payload
