#include "server/quarn/impl/korvane/lcm/update/pending.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "server/component/kr/facts.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/discovery/error.h"
#include "server/discovery/stats/stats.h"
#include "server/logger/request_context.h"
#include "server/pkg/util/locale.h"
#include "server/util/appliance/version.h"
#include "server/util/fss/fss.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::quarnimpl::korvane::lcm::update {

namespace {

using util::message::Definition;
using Update = discovery::updateprovider::Update;

constexpr Definition kFileRead{"com.tarvik.korvane.zelc.depotmanager.fileread.error",
                               "com.tarvik.korvane.zelc.depotmanager.fileread.resolution"};
constexpr Definition kCorrupted{"com.tarvik.korvane.zelc.depotmanager.repository_corrupted.error",
                                "com.tarvik.korvane.zelc.depotmanager.repository_corrupted.resolution"};
constexpr Definition kNotReachable{"com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.error",
                                   "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"};
constexpr Definition kInvalidURL{"com.tarvik.korvane.zelc.discovery.invalid_url_format",
                                 "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"};
constexpr Definition kNotFound{"com.tarvik.korvane.zelc.discovery.update.not_found",
                               "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kDirectory{"com.tarvik.korvane.zelc.depotmanager.directory.error",
                                "com.tarvik.korvane.zelc.depotmanager.directory.resolution"};
constexpr Definition kMetadata{"com.tarvik.korvane.zelc.depotmanager.metadata_parse.error",
                               "com.tarvik.korvane.zelc.depotmanager.metadata_parse.resolution"};
constexpr Definition kSignature{"com.tarvik.korvane.zelc.depotmanager.signature_verification.error",
                                "com.tarvik.korvane.zelc.depotmanager.signature_verification.resolution"};
constexpr Definition kTimeout{"com.tarvik.korvane.zelc.depotmanager.repository_timeout.error",
                              "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"};

constexpr std::string_view kReleaseDateFormat = "2006-01-02T15:04:05.000Z";

// The caller's execution context, not owned.
quarn::core::ExecutionContextPtr Borrowed(ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](ExecutionContext*) {});
}

Error Localized(const internal::Mapped& m, ExecutionContext& ec) {
  return util::message::Builder(m.def).MsgArgs(m.args).WithExecutionContext(Borrowed(ec)).Err();
}

Error General(ExecutionContext& ec) { return kPendingGeneralError.create().WithExecutionContext(Borrowed(ec)).Err(); }

std::string Joined(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

struct QuickPatch {
  std::optional<bool> quick, workload;
};

Result<QuickPatch> QuickPatchFields(const Context& ctx, const PendingDeps& d, const Update& u) {
  auto log = logger::WithCtxOpID(ctx);
  auto on = d.featureEnabled(ctx, std::string(kLivePatchingSwitch));
  if (!on || !*on) {
    log.Info("Fss is not enabled; returning");
    return QuickPatch{};
  }
  auto kr = d.getKrConfig(ctx);
  if (!kr) {
    log.Errorf("Error while getting krConfig: {}", logger::TruncatedError(kr.error().Text()));
    return Fail(kr.error());
  }
  log.Infof("Received source version: {} ", logger::Truncated(kr->Version));
  auto resolved = util::appliance::ResolveHotPatchVersion(ctx, kr->Version);
  if (!resolved) {
    log.Errorf("Error while resolving hot patch version : {}", logger::TruncatedError(resolved.error().Text()));
    return Fail(resolved.error());
  }
  log.Infof("Received resolved version: {} ", logger::Truncated(*resolved));
  QuickPatch q;
  log.Info("Checking if incoming patch is a quick patch");
  log.Infof("u.QuickPatchSource: {}", logger::Truncated(Joined(u.QuickPatchSource)));
  auto sources = internal::SplitVersions(u.QuickPatchSource);
  log.Infof("Trimmed QuickPatchSource: {}", logger::Truncated(Joined(sources)));
  q.quick = std::find(sources.begin(), sources.end(), *resolved) != sources.end();
  log.Info(*q.quick ? "Incoming patch is a Quick Patch" : "Incoming patch is NOT a Quick Patch");
  log.Info("Checking if the incoming patch has workload management impact");
  log.Infof("u.WorkloadManagementImpact: {}", logger::Truncated(Joined(u.WorkloadManagementImpact)));
  auto impact = internal::SplitVersions(u.WorkloadManagementImpact);
  log.Infof("Trimmed WorkloadManagementImpact: {}", logger::Truncated(Joined(impact)));
  q.workload = std::find(impact.begin(), impact.end(), *resolved) != impact.end();
  log.Info(*q.workload ? "Incoming patch has workload management impact"
                       : "Incoming patch has NO workload management impact");
  return q;
}

struct DateAndURLs {
  quarn::bindings::TimePoint release;
  quarn::bindings::Uri execute, notes;
};

Result<DateAndURLs> DatesAndURLs(const Context& ctx, const Update& u, const std::string& lang) {
  auto log = logger::WithCtxOpID(ctx);
  DateAndURLs out;
  auto date = internal::ParseReleaseDate(u.ReleaseDate);
  if (!date) {
    log.Errorf("Error generating pendingInfo response. Cannot parse release date {} to format {}: {}",
               logger::Truncated(u.ReleaseDate), kReleaseDateFormat, logger::TruncatedError(date.error().Text()));
    return Fail("invalid release date");
  }
  out.release = *date;
  auto exec = quarn::bindings::Uri::Parse(u.ExecuteURL);
  if (!exec) {
    log.Errorf("Error generating pendingInfo response. Cannot parse execute URL {}: {}",
               logger::Truncated(u.ExecuteURL), logger::TruncatedError(exec.error().Text()));
    return Fail("invalid URL");
  }
  out.execute = *exec;
  const std::string kb = internal::ReleaseNotesURL(u.Kb, lang);
  auto notes = quarn::bindings::Uri::Parse(kb);
  if (!notes) {
    log.Errorf("Error generating pendingInfo response. Cannot parse release notes URL {}: {}",
               logger::Truncated(kb), logger::TruncatedError(notes.error().Text()));
    return Fail("invalid URL");
  }
  out.notes = *notes;
  return out;
}

void Fill(api::PendingFields& f, const Update& u, const QuickPatch& q, const DateAndURLs& du) {
  f.PendingUpdate = u.Version;
  f.Version = u.Version;
  f.ReleaseDate = du.release;
  f.Severity = api::PendingSeverityTypeEnum(u.Severity);
  f.Build = u.Build;
  f.UpdateType = api::PendingUpdateTypeEnum(u.Type);
  f.PayloadType = api::PendingPayloadTypeEnum(u.PayloadType);
  f.Critical = u.Severity == "CRITICAL";
  f.Category = api::PendingCategoryEnum(u.Category);
  f.RebootRequired = u.RebootRequired;
  f.QuickPatch = q.quick;
  f.WorkloadManagementImpact = q.workload;
  f.ExecuteURL = du.execute;
  f.ReleaseNotes = {du.notes};
}

Result<api::PendingSummary> Summary(const Context& ctx, const PendingDeps& d, const Update& u, const std::string& lang) {
  auto log = logger::WithCtxOpID(ctx);
  auto q = QuickPatchFields(ctx, d, u);
  if (!q) {
    log.Errorf("Error while getting quick patch fields: {}", logger::TruncatedError(q.error().Text()));
    return Fail(q.error());
  }
  auto du = DatesAndURLs(ctx, u, lang);
  if (!du) {
    log.Errorf("Error while generating pending summary response: {}", logger::TruncatedError(du.error().Text()));
    return Fail(du.error());
  }
  api::PendingSummary s;
  Fill(s, u, *q, *du);
  return s;
}

Result<api::PendingInfo> Info(const Context& ctx, const PendingDeps& d, const Update& u, const std::string& lang) {
  auto log = logger::WithCtxOpID(ctx);
  auto du = DatesAndURLs(ctx, u, lang);
  if (!du) {
    log.Errorf("Error while generating pending info response: {}", logger::TruncatedError(du.error().Text()));
    return Fail(du.error());
  }
  auto q = QuickPatchFields(ctx, d, u);
  if (!q) {
    log.Errorf("Error while getting quick patch fields: {}", logger::TruncatedError(q.error().Text()));
    return Fail(q.error());
  }
  api::PendingInfo i;
  Fill(i, u, *q, *du);
  return i;
}

}  // namespace

namespace internal {

Mapped MapError(const Error& err, Op op, const std::string& version) {
  const Mapped general{kPendingGeneralError, {}};
  if (const auto* p = err.OwnPayload<discovery::ErrorPayload>()) {
    switch (p->Code) {
      case discovery::FileReadError: return {kFileRead, {}};
      case discovery::RepositoryCorruptedError: return {kCorrupted, {}};
      case discovery::InvalidURLFormatError: return op == Op::kList ? Mapped{kNotReachable, {}} : Mapped{kInvalidURL, {}};
      case discovery::UpdateNotFoundError: return op == Op::kList ? general : Mapped{kNotFound, {version}};
      case discovery::DirectoryError: return {kDirectory, {}};
      case discovery::MetadataParseError: return {kMetadata, {}};
      default: return general;
    }
  }
  namespace rc = component::upgraderepo::config;
  if (err.Is(rc::ErrDownload)) return {kNotReachable, {}};
  if (err.Is(rc::ErrVerify)) return {kSignature, {}};
  if (err.Is(rc::ErrTimeout)) return {kTimeout, {}};
  return general;
}

std::vector<std::string> SplitVersions(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  auto strip = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  for (const auto& e : entries) {
    for (size_t start = 0;;) {
      size_t comma = e.find(',', start);
      std::string_view piece(e.data() + start, (comma == std::string::npos ? e.size() : comma) - start);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      piece = strip(strip(strip(piece, '['), ']'), '\'');
      if (piece.starts_with("u'")) piece.remove_prefix(2);
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

Result<quarn::bindings::TimePoint> ParseReleaseDate(std::string_view t) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ": 24 characters exactly.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  bool ok = t.size() == shape.size();
  for (size_t i = 0; ok && i < t.size(); ++i) {
    ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0 : t[i] == shape[i];
  }
  if (!ok) return Fail(fmt::format("parsing time {:?} as {:?}: cannot parse", t, kReleaseDateFormat));
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    std::from_chars(t.data() + at, t.data() + at + n, v);
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))}, day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2), ms = num(20, 3);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) {
    return Fail(fmt::format("parsing time {:?}: value out of range", t));
  }
  return time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms});
}

std::string ReleaseNotesURL(std::string_view kb, std::string_view lang) {
  std::string out(kb);
  if (auto at = out.find("/en/"); at != std::string::npos) out.replace(at, 4, "/" + std::string(lang) + "/");
  return out;
}

bool IsVersionText(std::string_view v) { return util::appliance::IsVersionText(v); }

}  // namespace internal

PendingImpl::PendingImpl(PendingDeps deps) : d_(std::move(deps)) {
  if (!d_.provider) d_.provider = discovery::updateprovider::New();
  if (!d_.getKrConfig) d_.getKrConfig = [](const Context& ctx) { return discovery::config::GetKrConfig(ctx); };
  if (!d_.featureEnabled) d_.featureEnabled = util::fss::Enabled;
  if (!d_.isHVFOLD) {
    d_.isHVFOLD = [](const Context& ctx) -> Result<bool> {
      auto log = logger::WithCtxOpID(ctx);
      util::kaltoclient::Connection conn;
      conn.Auth = "token";
      auto c = util::kaltoclient::Get(ctx, conn);
      if (!c) {
        log.Errorf("Failed to create KALTO client: {}", logger::TruncatedError(c.error().Text()));
        return Fail("zyvo client is not initialised");
      }
      auto yes = component::kr::IsHVFOLDOn(ctx, (*c)->API());
      if (!yes) {
        log.Errorf("Unable to query deployed type due to error: {}", logger::TruncatedError(yes.error().Text()));
      }
      util::kaltoclient::Release(ctx, *c);
      return yes;
    };
  }
  if (!d_.publish) d_.publish = telemetry::Publish;
}

Result<api::PendingListResult> PendingImpl::List(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  discovery::stats::DepotManagerTelemetryData t;
  auto failed = [&](Error e) -> Result<api::PendingListResult> {
    t.Status = "FAILED";
    d_.publish(ctx, t);
    return Fail(std::move(e));
  };
  auto kr = d_.getKrConfig(ctx);
  if (!kr) {
    log.Errorf("Error while getting krConfig: {}", logger::TruncatedError(kr.error().Text()));
    return failed(Localized(internal::MapError(kr.error(), internal::Op::kList, ""), ec));
  }
  t.SourceVersion = kr->Version;
  t.ProxyEnabled = kr->ProxyConfig.Enabled ? "true" : "false";
  t.RepoType = !kr->IsCustomURL                                       ? "PUBLIC_HYQ"
               : kr->CustomURLType == discovery::config::kUpgradeRepo ? "CUSTOM_SINGLE"
                                                                     : "CUSTOM_HYQ";
  auto updates = d_.provider->ListPendingUpdates(ctx, *kr);
  if (!updates) {
    log.Errorf("Error while getting pending updates: {}", logger::TruncatedError(updates.error().Text()));
    return failed(Localized(internal::MapError(updates.error(), internal::Op::kList, ""), ec));
  }
  t.NoOfUpdates = static_cast<std::int64_t>(updates->size());
  t.PatchesAvailable = updates->empty() ? "false" : "true";

  api::PendingListResult out;
  std::int64_t updateCount = 0, upgradeCount = 0;
  const std::string lang = pkg::util::GetRNLocale(ctx);
  for (const auto& u : *updates) {
    if (u.Type == "UPDATE" || u.Type == "PATCH") {
      ++updateCount;
    } else if (u.Type == "UPGRADE") {
      ++upgradeCount;
    } else {
      log.Warnf("Unknown update type: {} while generating pending list response", logger::Truncated(u.Type));
    }
    auto s = Summary(ctx, d_, u, lang);
    if (!s) {
      // One bad update fails the listing; the log names it.
      log.Errorf("Error while generating response object: {} (update {})",
                 logger::TruncatedError(s.error().Text()), logger::Truncated(u.Version));
      return failed(General(ec));
    }
    out.Updates.push_back(std::move(*s));
  }
  out.UpdateCount = updateCount;
  out.UpgradeCount = upgradeCount;
  out.LastCheckTime = std::chrono::system_clock::now();
  auto hvfold = d_.isHVFOLD(ctx);
  if (!hvfold) {
    log.Warnf("Unable to retrieve Korvane 'config.SDDC.Deployed.Type' option due to error: {}",
              logger::TruncatedError(hvfold.error().Text()));
  } else if (*hvfold) {
    api::Notifications issues;
    issues.Warnings.emplace().push_back(kSDDCTypeWarning.create().WithExecutionContext(Borrowed(ec)).Notification());
    out.Issues = std::move(issues);
  }
  t.Status = "SUCCESS";
  d_.publish(ctx, t);
  return out;
}

Result<api::PendingInfo> PendingImpl::Get(const std::string& version, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  // The text goes into repository URLs and file names: only a version.
  if (!internal::IsVersionText(version)) {
    log.Errorf("Invalid version requested: {:?}", logger::Truncated(version));
    return Fail(Localized({kNotFound, {version}}, ec));
  }
  auto kr = d_.getKrConfig(ctx);
  if (!kr) {
    log.Errorf("Error while getting krConfig: {}", logger::TruncatedError(kr.error().Text()));
    return Fail(Localized(internal::MapError(kr.error(), internal::Op::kGet, version), ec));
  }
  auto u = d_.provider->GetUpdate(ctx, version, *kr);
  if (!u) {
    log.Errorf("Error while getting pending res: {}", logger::TruncatedError(u.error().Text()));
    return Fail(Localized(internal::MapError(u.error(), internal::Op::kGet, version), ec));
  }
  auto info = Info(ctx, d_, *u, pkg::util::GetRNLocale(ctx));
  if (!info) {
    log.Errorf("Error while generating PendingInfo response from update: {}",
               logger::TruncatedError(info.error().Text()));
    return Fail(General(ec));
  }
  return info;
}

}  // namespace zelc::quarnimpl::korvane::lcm::update
