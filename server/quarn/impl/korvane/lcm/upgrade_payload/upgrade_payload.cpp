#include "server/quarn/impl/korvane/lcm/upgrade_payload/upgrade_payload.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "server/helper/instance_uuid.h"
#include "server/localization/localization.h"
#include "server/logger/request_context.h"

namespace zelc::quarnimpl::korvane::lcm::upgrade_payload {

namespace {

namespace iso = upgrade::iso;
using quarn::bindings::LocalizableMessage;

constexpr std::string_view kPrefix = "com.tarvik.korvane.zelc.rdu_on_prem.";

quarn::core::ExecutionContextPtr Borrowed(ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](ExecutionContext*) {});
}

Error Generic(ExecutionContext& ec) { return kGenericStageError.create().WithExecutionContext(Borrowed(ec)).Err(); }

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

namespace internal {

Chosen ChooseMessage(const iso::StageError& e) {
  auto id = [](std::string_view rest) { return std::string(kPrefix) + std::string(rest); };
  switch (e.Code) {
    case iso::ErrStagedISOChanged: return {id("staged_iso_changed.error"), {}, ""};
    case iso::ErrMultipleISOs: return {id("multiple_iso_attached"), {}, ""};
    case iso::ErrNoISO: return {id("no_iso_attached"), {}, ""};
    case iso::ErrInvalidRPMManifest: return {id("corrupted_iso"), {}, ""};
    case iso::ErrInvalidISO: return {id("invalid_iso"), {}, ""};
    case iso::ErrUnsupportedUpgrade: return {id("upgrade_not_supported"), {}, ""};
    case iso::ErrInvalidDevice: return {id("invalid_device_attached"), {}, ""};
    case iso::ErrInvalidOVAPath: return {id("ova_not_found"), {}, ""};
    case iso::ErrBlockedTopology: break;
    default: return {id("iso_generic_error"), {}, ""};
  }
  auto log = logger::Process();
  log.Info("Processing topology error");
  const Chosen generic{id("iso_generic_error"), {}, ""};
  auto parts = Split(e.Message, ',');
  if (parts.size() != 2) {
    log.Warn("Cannot parse targetVersion & topology from error message. Returning generic error");
    return generic;
  }
  auto version = Split(parts[0], '=');
  if (version.size() != 2) {
    log.Warn("Cannot parse targetVersion. Returning generic error");
    return generic;
  }
  auto topology = Split(parts[1], '=');
  if (topology.size() != 2) {
    log.Warn("Cannot parse topology. Returning generic error");
    return generic;
  }
  std::string suffix = topology[1];
  for (auto& c : suffix) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {id("invalid_topology." + suffix), {version[1]}, topology[1]};
}

Result<std::string> MessageJSON(const LocalizableMessage& m) {
  nlohmann::ordered_json j;
  j["Id"] = m.Id;
  j["DefaultMessage"] = m.DefaultMessage;
  j["Args"] = m.Args;
  if (m.Params) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, p] : *m.Params) params[k] = p.S ? nlohmann::ordered_json(*p.S) : nlohmann::ordered_json();
    j["Params"] = std::move(params);
  } else {
    j["Params"] = nullptr;
  }
  j["Localized"] = m.Localized ? nlohmann::ordered_json(*m.Localized) : nlohmann::ordered_json();
  try {
    return j.dump(1, '\t', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace internal

UpgradePayloadImpl::UpgradePayloadImpl(UpgradePayloadDeps deps) : d_(std::move(deps)) {
  if (!d_.manager) d_.manager = iso::NewManager();
  if (!d_.localize) {
    d_.localize = [](ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args) {
      return localization::NewMessageWithCtx(ec, id, args);
    };
  }
  if (!d_.readInstanceUUID) d_.readInstanceUUID = helper::ReadInstanceUUID;
  if (!d_.publish) d_.publish = telemetry::Publish;
}

Result<api::UpgradePayloadStageInfo> UpgradePayloadImpl::Stage(const api::UpgradePayloadPayloadTypeEnum& type,
                                                              const std::optional<std::string>& version,
                                                              ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Executing Stage with payloadType: {}", logger::TruncatedError(type.Text()));
  auto out = d_.manager->Stage(ctx, type.Text(), version);

  auto sendTelemetry = [&, &ctx = ctx, &log = log](iso::stats::StageTelemetryData& t) {
    log.Info("Sending telemetry for stage upgrade payload operation");
    auto uuid = d_.readInstanceUUID(ctx);
    if (!uuid) {
      log.Errorf("Cannot get KR UUID to set it as ID for telemetry due to {}",
                 logger::TruncatedError(uuid.error().Text()));
      return;
    }
    t.KrUUID = *uuid;
    // The answer waits for the analytics service, but not for long.
    auto [tctx, cancel] = WithTimeout(ctx, kTelemetryTimeout);
    d_.publish(tctx, t);
    cancel();
  };

  if (out.Err && out.Err->Is(iso::kUnknownPayloadType)) {
    log.Errorf("Refusing to stage: {}", logger::TruncatedError(out.Err->Text()));
    return Fail(kGenericStageError.create().WithExecutionContext(Borrowed(ec)).InvalidArgumentErr());
  }
  if (out.Err) {
    log.Errorf("Failure while staging upgrade payload: {}", logger::TruncatedError(out.Err->Text()));
    log.Infof("handling error: {}", logger::TruncatedError(out.Err->Text()));
    const iso::StageError* se = iso::StageErrorOf(*out.Err);
    if (se == nullptr) return Fail(Generic(ec));
    internal::Chosen c = internal::ChooseMessage(*se);
    LocalizableMessage msg = d_.localize(ec, c.id, c.args);
    if (out.Telemetry) {
      if (!c.topology.empty()) out.Telemetry->InvalidSourceTopology = c.topology;
      if (auto j = internal::MessageJSON(msg); j) {
        out.Telemetry->Error = *j;
      } else {
        log.Warn("Failed to marshal error object");
      }
    }
    api::UpgradePayloadStageInfo info;
    quarnapi::notifications::Notification n;
    n.Id = msg.Id;
    n.Message = std::move(msg);
    info.Notifications.Errors.emplace().push_back(std::move(n));
    if (out.Telemetry) sendTelemetry(*out.Telemetry);
    return info;
  }
  const iso::StageDetails& d = *out.Details;
  auto repo = quarn::bindings::Uri::Parse(d.UpgradeRepo);
  if (!repo) {
    log.Errorf("Error while parsing upgrade repo URL: {}", logger::TruncatedError(repo.error().Text()));
    return Fail(Generic(ec));
  }
  auto ova = quarn::bindings::Uri::Parse(d.OvaPath);
  if (!ova) {
    log.Errorf("Error while parsing ova location URL: {}", logger::TruncatedError(ova.error().Text()));
    return Fail(Generic(ec));
  }
  if (out.Telemetry) sendTelemetry(*out.Telemetry);
  api::UpgradePayloadStageInfo info;
  info.Version = d.Version;
  info.Build = d.Build;
  info.UpgraderRepo = *repo;
  info.OvaPath = *ova;
  return info;
}

Status UpgradePayloadImpl::Unstage(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Executing Un-stage");
  if (auto s = d_.manager->Unstage(ctx); !s) {
    log.Errorf("Error while executing un-stage operation: {}", logger::TruncatedError(s.error().Text()));
    return Fail(Generic(ec));
  }
  log.Info("Successfully un-staged upgrade payload");
  return Ok();
}

}  // namespace zelc::quarnimpl::korvane::lcm::upgrade_payload
