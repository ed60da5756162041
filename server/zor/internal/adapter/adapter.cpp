#include "server/zor/internal/adapter/adapter.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "quarnrt/common/std_errors.h"
#include "server/errorx/errorx.h"
#include "server/localization/localization.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/process/options.h"

namespace zelc::zor::internal::adapter {

namespace {

constexpr util::message::Definition kRemoteConnect{
    "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect",
    "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect.resolution"};
constexpr util::message::Definition kLocalConnect{
    "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect",
    "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect.resolution"};

}  // namespace

process::ObjectPtr NewStep(std::string_view prefix, std::string_view method, std::vector<std::string> params,
                           process::Execute run) {
  std::string name(prefix);
  name += method;
  return process::Activity(std::move(run), std::move(name), std::move(params));
}

process::ObjectPtr Testing(std::string_view kind, std::string_view name) {
  std::string text = fmt::format("{}:{}", kind, name);
  bool pause = kind == "Pause";
  auto run = [pause](const Context& ctx) -> process::ExecResult {
    if (!pause) return {};
    workflow::engine::ExecuteContext ec = workflow::engine::ExecCtx(ctx);
    if (ec.Event.Object == nullptr || ec.Event.Object->StringProperty(kPropPause) != kPauseUntilCancel) return {};
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    ctx.Wait(cv, l, [] { return false; });
    return {"", ctx.Err().value_or(Error(ErrCanceled))};
  };
  return process::Activity(run, text)->With(process::Tag(text));
}

Error BareError() {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  return e.ToError();
}

Error GeneralError() {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  e.Messages = {localization::GetDefaultInternalErrorMessage(),
                localization::GetDefaultInternalErrorResolutionMessage()};
  return e.ToError();
}

std::optional<Error> quarnErrConnect(const Error& err) {
  const errorx::ErrorKind& kind = util::kaltoclient::ErrConnect();
  if (!err.Is(kind.Kind())) return std::nullopt;
  auto conn = errorx::Param<util::kaltoclient::Connection>(err, &kind, "conn");
  if (conn && conn->Auth == "password") {
    return kRemoteConnect.MsgArgs(fmt::format("[{}:{}]", conn->Host, conn->Port)).Err();
  }
  return kLocalConnect.Err();
}

std::vector<std::string_view> Prefixes() {
  return {ZOR::kPrefix,         FSS::kPrefix,         DBReplication::kPrefix, DBUpgrade::kPrefix,
          Deployment::kPrefix,  EnvoyProxy::kPrefix,  FileReplication::kPrefix, HA::kPrefix,
          NDC::kPrefix,         Network::kPrefix,     NetworkSwap::kPrefix,   CADRIX::kPrefix,
          NTP::kPrefix,         Appliance::kPrefix,   PatchRunner::kPrefix,   Plugin::kPrefix,
          Service::kPrefix,     ServiceAccount::kPrefix, SSH::kPrefix,        UpgradeRepo::kPrefix,
          KR::kPrefix,          VM::kPrefix,          QUARNAuth::kPrefix,     Telemetry::kPrefix,
          PlomVar::kPrefix,     Operator::kPrefix,    Mirvo::kPrefix,         AutoPopulation::kPrefix};
}

}  // namespace zelc::zor::internal::adapter
