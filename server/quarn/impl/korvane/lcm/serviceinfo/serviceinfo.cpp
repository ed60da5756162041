/*
 * Answers the patcher, reports, topology, depot and certificate interfaces by asking an injected
 * or process-wide component and converting its outcome to the interface's types. A component's
 * failure is either passed on as it is or replaced by a message error that does not name the
 * cause. A report location is built in a fixed order, from the name over the settings and the file
 * to the address, with the download token made last. A topology listing publishes a telemetry
 * record on success and on failure, and the publishing never changes the answer. Constructors
 * replace missing dependencies with the real ones.
 */
#include "server/quarn/impl/korvane/lcm/serviceinfo/serviceinfo.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/component/ndc/ndc.h"
#include "server/component/plugin/registration.h"
#include "server/depot/depot.h"
#include "server/localization/localization.h"
#include "server/logger/request_context.h"
#include "server/report/report.h"
#include "server/upgrade/patcher/patcher.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::serviceinfo {

namespace {

// A definition pairs an error's message ID with that of its resolution. The refresh error takes
// the general resolution and so needs no resolution text of its own.
constexpr util::message::Definition kPartnerError{"com.tarvik.korvane.replication.partner.error",
                                                  "com.tarvik.korvane.replication.partner.resolution"};
constexpr util::message::Definition kRefreshError{"com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error",
                                                  "com.tarvik.korvane.zelc.general_resolution"};
constexpr util::message::Definition kInvalidVersion{"com.tarvik.korvane.lcm.patcher.invalid_version.error",
                                                    "com.tarvik.korvane.lcm.patcher.invalid_version.resolution"};
constexpr util::message::Definition kReportRefused{"com.tarvik.korvane.lcm.reports.refused.error",
                                                   "com.tarvik.korvane.lcm.reports.refused.resolution"};

// Wraps the caller's context for the message builders, which take an ExecutionContextPtr. The
// deleter does nothing, so ownership stays with the caller and the pointer must not be kept beyond
// the call.
quarn::core::ExecutionContextPtr Borrowed(ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](ExecutionContext*) {});
}

// The general error and resolution as the localization prepared them at
// start-up, in the default language.
Error GeneralError() {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  e.Messages = {localization::GetDefaultInternalErrorMessage(),
                localization::GetDefaultInternalErrorResolutionMessage()};
  return e.ToError();
}

// Carries the type and no messages: the caller learns that there is nothing there, and the details
// go to the log.
Error EmptyNotFound() {
  quarn::common::NotFound e;
  e.ErrorType = quarn::common::ErrorTypeEnum("NOT_FOUND");
  return e.ToError();
}

// Takes an unsigned char because std::isalnum is undefined for the negative values a plain char
// can have.
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Encodes byte by byte in one of two forms. In a path the listed separators pass and a space
// becomes %20: "/my reports" gives "/my%20reports". In a query value the separators are escaped
// and a space becomes "+": "pre check.csv" gives "pre+check.csv", while a real "+" becomes %2B and
// so cannot be read as a space.
std::string Escape(std::string_view s, bool path) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || (path && std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      // Two digits for each byte, so a UTF-8 letter of two bytes becomes two escapes: "é" gives
      // %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

bool IsVersionText(const std::string& v) { return util::appliance::IsVersionText(v); }

// ---- patcher

Result<patcherapi::PatcherCheckResult> PatcherImpl::Check(const patcherapi::PatcherUpgradeSpec& spec,
                                                          ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  const std::string& target = spec.TargetPatcherVersion.Version;
  // The version is compared and may name releases later on: only a version
  // goes on.
  if (!IsVersionText(target)) {
    log.Errorf("Check for Patcher failed due to {} ", "the target patcher version is not a version");
    // The rejected text goes back to the caller as the message's argument; the log line above
    // leaves it out.
    return Fail(kInvalidVersion.create().MsgArgs(target).WithExecutionContext(Borrowed(ec)).InvalidArgumentErr());
  }
  // Names the two fields without their values, since the repository settings can hold a password.
  if (spec.RepositorySettings || spec.CheckCertificate) {
    log.Warn("The repository settings and the certificate check of the spec are not used by the check");
  }
  auto a = pv_->IsUpgradableAndCompatible(ctx, target);
  // Looked at before the other fields: with an error set, the versions and flags of the answer are
  // ignored.
  if (a.Err) {
    log.Errorf("Check for Patcher failed due to {} ", logger::TruncatedError(a.Err->Text()));
    return Fail(*a.Err);
  }
  patcherapi::PatcherCheckResult r;
  r.SourcePatcherVersion = a.SourceVersion;
  r.TargetPatcherVersion = target;
  r.IsUpgradable = a.Upgradable;
  r.IsCompatible = a.Compatible;
  // Fixed, whatever the checker found; the verdict is in the two flags above.
  r.Status = false;
  return r;
}

// A fixed answer: nothing is read, and the optional fields stay unset.
Result<patcherapi::PatcherUpgradeInfo> PatcherImpl::Get(ExecutionContext&) {
  patcherapi::PatcherUpgradeInfo i;
  i.TargetPatcherVersion.Version = "2.0,0";
  return i;
}

Result<patcherapi::PatcherUpgradeResult> PatcherImpl::GetStatus(ExecutionContext&) {
  patcherapi::PatcherUpgradeResult r;
  r.Status = patcherapi::PatcherStatusEnum("SUCCESS");
  // The moment of this call, so two calls report different start times.
  r.StartTime = std::chrono::system_clock::now();
  return r;
}

Result<patcherapi::PatcherVersionInfo> PatcherImpl::GetVersion(ExecutionContext& ec) {
  // One copy serves both the check and the answer, so they speak of the same build.
  const auto cfg = serviceconfig::Get();
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  if (cfg.Build.Version.empty() || cfg.Build.BuildNumber.empty()) {
    log.Error("GetVersion: Couldn't get patcher version or buildNumber");
    return Fail(GeneralError());
  }
  return patcherapi::PatcherVersionInfo{.Version = cfg.Build.Version, .BuildNumber = cfg.Build.BuildNumber};
}

Status PatcherImpl::Upgrade(const patcherapi::PatcherUpgradeSpec&, ExecutionContext&) { return Ok(); }

// ---- reports

Result<reportsapi::ReportsLocation> LocationImpl::Get(const std::string& report, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  // Comes before any file is touched. A name with a separator or with two dots in a row, such as
  // "sub/x" or "a..b.csv", ends here.
  if (!report::IsSafeFilename(report)) {
    log.Errorf("Provided report param is not safe: {}", logger::Truncated(report));
    return Fail(GeneralError());
  }
  const std::string path = report::SettingsPath();
  // Loaded on each call, so a changed folder or URL context holds from the next call on.
  auto cfg = report::LoadConfig(ctx, path, '=');
  if (!cfg) {
    log.Errorf("Unable to load {}, due to: {}", logger::Truncated(path), logger::TruncatedError(cfg.error().Text()));
    return Fail(GeneralError());
  }
  // A key that is missing and a key with an empty value both read as empty text.
  auto setting = [&](const char* key) {
    auto it = cfg->find(key);
    // As the download route reads it.
    return it == cfg->end() ? std::string() : report::SettingValue(it->second);
  };
  const std::string dir = setting("dir_path");
  // No folder is no folder: not the service's working folder.
  if (dir.empty()) {
    log.Errorf("No reports folder (dir_path) in {}", logger::Truncated(path));
    return Fail(GeneralError());
  }
  // Three kinds of failure are told apart: a missing report gives an empty not-found, a refused
  // one an invalid-argument error that names it, and any other path error the general error.
  auto found = report::ResolveReport(dir, report);
  if (!found) {
    if (found.error().Is(report::ErrReportNotFound)) {
      log.Errorf("Report {} not found {}", logger::Truncated(report), logger::TruncatedError(found.error().Text()));
      return Fail(EmptyNotFound());
    }
    if (found.error().Is(report::ErrReportRefused)) {
      log.Errorf("Report {} refused: {}", logger::Truncated(report), logger::TruncatedError(found.error().Text()));
      return Fail(kReportRefused.create().MsgArgs(report).WithExecutionContext(Borrowed(ec)).InvalidArgumentErr());
    }
    log.Errorf("Report not found, unexpected path error: {}", logger::TruncatedError(found.error().Text()));
    return Fail(GeneralError());
  }
  std::string host = util::appliance::PNID();
  // A colon marks an IPv6 literal, which a URI needs in brackets. This must precede the port,
  // which brings in a colon of its own.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const int port = serviceconfig::Get().KrPort;
  // 443 is the default of https and is left out; 8443 gives "host:8443".
  if (port != 443) host += ":" + std::to_string(port);
  std::string urlPath = setting("url_context");
  // "lcm-reports" and "/lcm-reports" give the same address. An empty context stays empty, and the
  // query then follows the host directly.
  if (!urlPath.empty() && urlPath.front() != '/') urlPath = "/" + urlPath;
  const std::string text = "https://" + host + Escape(urlPath, true) + "?filename=" + Escape(report, false);
  auto uri = quarn::bindings::Uri::Parse(text);
  if (!uri) {
    log.Errorf("Unable to build the report URI {}: {}",
               logger::Truncated(text), logger::TruncatedError(uri.error().Text()));
    return Fail(GeneralError());
  }
  // Made after everything that can fail, so a failed call leaves no token behind; each successful
  // call makes a new one, bound to this report name.
  report::Token t = report::GetTokenManager(ctx).CreateToken(ctx, report);
  reportsapi::ReportsLocation loc;
  loc.Uri = *uri;
  loc.DownloadFileToken.Token = t.IDString();
  loc.DownloadFileToken.Expiry = t.Expiry;
  return loc;
}

// ---- topology

Result<std::string> MixedMode::MarshalJSON() const {
  // An ordered object keeps the fields in this order, where a plain one would sort them.
  // mixed_mode is text, not a boolean, since a failed listing leaves it blank.
  nlohmann::ordered_json j = {{"@id", ID},
                              {"@type", Type},
                              {"korvane_versions", KorvaneVersions},
                              {"mixed_mode", Mixed},
                              {"status", Status}};
  try {
    // Strict handling throws on text that is not valid UTF-8, for instance in a version read from
    // a node; the catch turns that into a failure.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

std::string MixedMode::String() const {
  // Doubled braces print as single ones, as in "{domain-1 mixed_mode 9.0.1 false SUCCEEDED}".
  return fmt::format("{{{} {} {} {} {}}}", ID, Type, KorvaneVersions, Mixed, Status);
}

NodesImpl::NodesImpl(NodesDeps d) : d_(std::move(d)) {
  if (!d_.publish) d_.publish = telemetry::Publish;
}

Result<std::vector<topologyapi::NodesKrNode>> NodesImpl::List(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Getting analytics service instance for sending telemetry");
  MixedMode record;
  log.Info("Finding linked korvane nodes");
  auto nodes = d_.finder->Find(ctx);
  if (!nodes) {
    log.Errorf("There is an error generated while listing linked Korvane nodes: {}",
               logger::TruncatedError(nodes.error().Text()));
    record.Status = "FAILED";
    // Publishing runs within the call, so the timeout bounds what it adds to the answer. Its
    // result is ignored because the listing has failed already.
    auto [tctx, cancel] = WithTimeout(ctx, kTelemetryTimeout);
    d_.publish(tctx, record);
    cancel();
    return Fail(kPartnerError.create().WithExecutionContext(Borrowed(ec)).Err());
  }
  log.Info("Successfully retrieved linked Korvane node data");
  bool mixed = false;
  std::string versions;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const auto& n = (*nodes)[i];
    // Comparing with the first node is enough: if any two versions differ, at least one differs
    // from the first. A missing version counts as different, so "9.0.1" and "" give the text
    // "9.0.1," and a mixed record. With no nodes the body is not entered and front() is not
    // touched.
    if (n.Version != nodes->front().Version) mixed = true;
    versions += (i ? "," : "") + n.Version;
  }
  record.KorvaneVersions = versions;
  record.Mixed = mixed ? "true" : "false";
  record.Status = "SUCCEEDED";
  auto [tctx, cancel] = WithTimeout(ctx, kTelemetryTimeout);
  // A failed publish is worth a warning; the caller still gets the nodes.
  if (!d_.publish(tctx, record)) log.Warn("Failed to publish telemetry data");
  cancel();
  std::vector<topologyapi::NodesKrNode> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) {
    topologyapi::NodesKrNode k;
    k.Address = n.KR;
    k.Version = n.Version;
    out.push_back(std::move(k));
  }
  return out;
}

// ---- depot services

Result<depotapi::ServicesInfo> ServicesImpl::Get(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto got = manager_->Get(ctx);
  if (!got) {
    log.Errorf("Error while reading services configuration: {}", logger::TruncatedError(got.error().Text()));
    // The manager's own error reaches the caller, here and in the two methods below.
    return Fail(got.error());
  }
  return depotapi::ServicesInfo{.Services = std::move(*got)};
}

Result<depotapi::ServicesService> ServicesImpl::GetServiceSpec(const std::string& serviceType, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto got = manager_->GetServiceSpec(ctx, serviceType);
  if (!got) {
    log.Errorf("Error while reading services configuration: {}", logger::TruncatedError(got.error().Text()));
    return Fail(got.error());
  }
  return got;
}

Status ServicesImpl::Set(const depotapi::ServicesSetSpec& config, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  if (auto s = manager_->Set(ctx, config); !s) {
    log.Errorf("Error while validating the services configuration: {}.", logger::TruncatedError(s.error().Text()));
    return s;
  }
  return Ok();
}

// ---- certificate change

CertificateImpl::CertificateImpl(CertificateDeps d) : d_(std::move(d)) {
  // The shared service and not a new refresher, so that switching it off elsewhere also holds for
  // this hook.
  if (!d_.refresher) d_.refresher = component::ndc::Service();
  if (!d_.registerPlugin) d_.registerPlugin = component::plugin::Register;
}

Status CertificateImpl::Notify(const certapi::CertificateTLSCertChange& n, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Handle NDC notification for {}", logger::TruncatedError(n.CertificateStore.Text()));
  // Trust is renewed first, and a failure ends the call, so no registration is tried with clients
  // that were not renewed. A refresher that is switched off answers with success, and the
  // registration still runs.
  if (auto s = d_.refresher->Refresh(ctx); !s) {
    return Fail(kRefreshError.create().WithExecutionContext(Borrowed(ec)).Err());
  }
  util::kaltoclient::Connection conn;
  // Only the kind of sign-in is set; name, host and port keep their defaults.
  conn.Auth = "token";
  if (auto s = d_.registerPlugin(ctx, serviceconfig::Get(), conn); !s) {
    return Fail(kRefreshError.create().WithExecutionContext(Borrowed(ec)).Err());
  }
  log.Infof("Handle NDC notification for {} completed", logger::TruncatedError(n.CertificateStore.Text()));
  return Ok();
}

}  // namespace zelc::quarnimpl::korvane::lcm::serviceinfo
