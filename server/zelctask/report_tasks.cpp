/*
 * Does the work behind four kinds of report task: an interoperability report, a validation of
 * given components, the import of a compatibility bundle and a precheck report. The Start methods
 * build the work and pass it to start, which reserves a place for the caller, wraps the work in
 * HeldWork and has the task built inside the pool. The work's Run later yields a result or an
 * error. Outside services are mostly reached through the functions in ReportTaskDependencies,
 * which DefaultReportTaskDependencies fills in. Places are counted per caller under one mutex, and
 * HeldWork gives each back once.
 */
#include "server/zelctask/report_tasks.h"

#include <zlib.h>

#include <atomic>

#include <fmt/format.h>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/security/identity.h"
#include "server/discovery/error.h"
#include "server/interop/compatibility/manager.h"
#include "server/interop/datamodel/bundle.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/telemetry/telemetry.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"
#include "server/util/svcaccount/svcaccount.h"

namespace zelc::zelctask {

namespace {

namespace products = discovery::products;
namespace dinterop = discovery::interop;
using quarnapi::notifications::Notifications;

// Ties a discovery error code to its message; the warning flag decides whether it goes to the
// warnings or to the errors.
struct Row {
  discovery::ErrorCode code;
  bool warning;
  util::message::Definition def;
};

// The discovery errors the interoperability report has a message for.
constexpr Row kInteropCodes[] = {
    {discovery::AnalyticsServiceError, false,
     {"com.tarvik.korvane.zelc.interop.analytics.connection.error",
      "com.tarvik.korvane.zelc.interop.analytics.connection.resolution"}},
    {discovery::AnalyticsConnectionError, false,
     {"com.tarvik.korvane.zelc.interop.ovix.connection.error", "com.tarvik.korvane.zelc.interop.ovix.connection.resolution"}},
    {discovery::AnalyticsResultPendingError, false,
     {"com.tarvik.korvane.zelc.interop.ovix.result.error", "com.tarvik.korvane.zelc.general_resolution"}},
    {discovery::ConsentDisabledError, false,
     {"com.tarvik.korvane.zelc.interop.ceip.error", "com.tarvik.korvane.zelc.interop.ceip.resolution"}},
    {discovery::NoProductsError, true,
     {"com.tarvik.korvane.zelc.interop.no_products.warning", "com.tarvik.korvane.zelc.interop.no_products.resolution"}},
    {discovery::BundleMissingError, false,
     {"com.tarvik.korvane.zelc.interop.missing.bundle.error", "com.tarvik.korvane.zelc.interop.missing.bundle.resolution"}},
    {discovery::InvalidTargetVersionError, false,
     {"com.tarvik.korvane.zelc.interop.invalid_version.error",
      "com.tarvik.korvane.zelc.interop.invalid_version.resolution"}},
};

// The notification of a discovery error; a code without a message of its
// own gets the general error naming it, so that the empty report does not
// pass for a finding-free one.
Notifications handleDiscoveryError(const Context& ctx, discovery::ErrorCode code, const std::string& targetVersion,
                                   const ReportTaskDependencies& deps) {
  util::notifications::Wrapper w;
  // The first matching row returns from inside the loop, so only a code without a row reaches the
  // general error at the end.
  for (const Row& r : kInteropCodes) {
    if (r.code != code) continue;
    util::message::Builder b = r.def.create();
    if (code == discovery::InvalidTargetVersionError) {
      std::string v = targetVersion;
      // This message names a version. Without a requested target it names the appliance's own, and
      // if that cannot be read the argument stays empty and a warning is logged; the notification
      // is still made.
      if (v.empty()) {
        auto own = deps.applianceVersion ? deps.applianceVersion(ctx) : Result<std::string>(Fail(Error("no version")));
        if (own) {
          v = *own;
        } else {
          logger::WithCtxOpID(ctx).Warnf("Could not get appliance version: {}.", own.error().Text());
        }
      }
      b.MsgArgs(v);
    }
    if (r.warning) {
      w.WithWarning(b.Notification());
    } else {
      w.WithError(b.Notification());
    }
    return w;
  }
  w.WithError(kInteropGeneralError.MsgArgs(std::to_string(code)).Notification());
  return w;
}

std::optional<Notifications> ReLocalized(quarn::core::ExecutionContext& ec, const Notifications& n) {
  Notifications out = localization::GetReLocalizedNotifications(ec, n.Info, n.Warnings, n.Errors);
  // Three absent lists become no notifications at all, so the report's issues are absent too. A
  // list that is present but empty counts as present.
  if (!out.Info && !out.Warnings && !out.Errors) return std::nullopt;
  return out;
}

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 127 can have.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The note as a URI: as written when it is one, else the text
// percent-encoded into the path of an otherwise empty reference.
std::optional<quarn::bindings::Uri> NoteURI(const std::optional<std::string>& note) {
  // Always present: a release without a note gives an empty reference.
  if (!note || note->empty()) {
    if (auto u = quarn::bindings::Uri::Parse("")) return *u;
    return std::nullopt;
  }
  // Parsing alone is not enough: the URI must also print back as the same text, otherwise the note
  // is encoded below.
  if (auto u = quarn::bindings::Uri::Parse(*note); u && u->String() == *note) return *u;
  std::string enc;
  for (unsigned char c : *note) {
    // Works on bytes, so "see notes" becomes "see%20notes" and a two-byte UTF-8 letter becomes two
    // escapes. A percent sign is itself encoded, as %25. Slash and colon stay as they are.
    if (Unreserved(c) || c == '/' || c == ':') {
      enc += static_cast<char>(c);
    } else {
      enc += fmt::format("%{:02X}", c);
    }
  }
  if (auto u = quarn::bindings::Uri::Parse(enc)) return *u;
  return std::nullopt;
}

// The installed name is passed separately because the sources differ: ToWire uses the Identifier
// for the target product and the InternalName for the rows.
dapi::Product WireProduct(const datamodels::Product& p, std::string installed) {
  dapi::Product w;
  w.InstalledProduct = std::move(installed);
  w.Name = p.Name;
  w.Version = p.Version;
  w.Deployments = p.Deployments;
  w.Auto = p.Auto;
  return w;
}

std::int64_t ListSize(const std::optional<std::vector<quarnapi::notifications::Notification>>& l) {
  return l ? static_cast<std::int64_t>(l->size()) : 0;
}

// For the log only. Two components print as [{A id1 1.0} {B  2.0}], where the missing identifier
// of B leaves two spaces.
std::string ComponentsText(const std::vector<interop::iv::InteropValidationComponentSpec>& spec) {
  std::string out = "[";
  for (size_t i = 0; i < spec.size(); ++i) {
    if (i) out += " ";
    out += fmt::format("{{{} {} {}}}", spec[i].ProductName, spec[i].Identifier.value_or(""), spec[i].Version.value_or(""));
  }
  return out + "]";
}

// Whether the first JSON value of text is null.
bool IsJSONNull(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  // The character after the word is checked, so "nullable" is not null, while "null" followed by a
  // space or by nothing is. Text shorter than the word just compares unequal, and blank text gives
  // false.
  return i != std::string_view::npos && text.compare(i, 4, "null") == 0 &&
         (i + 4 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 4])));
}

// The validation result as a log line takes it: its clean JSON form, cut
// to an error text's bound (a report of many rows is long).
std::string ResultText(const interop::iv::InteropValidationResult& r) {
  auto value = r.GetDataValue__();
  // An encoding failure gives a fixed text and no error, because a log line must not make the task
  // fail.
  if (!value) return "<unencodable result>";
  auto text = quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(*value);
  return text ? logger::TruncatedError(*text) : "<unencodable result>";
}

}  // namespace

// The task may outlive the call, so it gets its own copy of the application context, or an empty
// one, and nothing else. CallerKey reads the security context and therefore needs the caller's
// original, not this copy.
quarn::core::ExecutionContextPtr KeptExecutionContext(const quarn::core::ExecutionContext& ec) {
  const auto& ac = ec.GetApplicationContext();
  return quarn::core::NewExecutionContext(ac ? ac->Copy() : quarn::core::NewApplicationContext({}), nullptr);
}

// ---- interoperability report

dapi::InteropReportResult ToWire(const dinterop::InteropResult& r) {
  auto log = logger::Process();
  dapi::InteropReportResult out;
  auto& rep = out.Report_;
  rep.DateCreated = r.DateCreated;
  const auto& target = r.Report.TargetProduct;
  rep.TargetProduct = WireProduct(target.product, target.product.Identifier);
  rep.TargetProduct.TargetVersion = target.TargetVersion;
  log.Info("Parsing interop result");
  for (const auto& row : r.Report.Interops) {
    log.Infof("Parsing interop for : {}", row.Product.InternalName);
    dapi::InteropReportReportRow w;
    w.Product_ = WireProduct(row.Product, row.Product.InternalName);
    w.Compatible = row.Compatible;
    log.Info("Getting compatible releases");
    for (const auto& rel : row.CompatibleReleases) {
      w.CompatibleReleases.push_back({{}, rel.Version, NoteURI(rel.ReleaseNote)});
    }
    rep.Products.push_back(std::move(w));
  }
  rep.Issues = r.Issues;
  rep.Summary_.CompatibleCount = r.Report.Summary.CompatibleCount;
  rep.Summary_.IncompatibleCount = r.Report.Summary.IncompatibleCount;
  out.CsvReport = r.CsvReport;
  return out;
}

Result<dapi::InteropReportResult> InteropReportTask::getInteropReport(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  // A missing spec is treated as an empty target version, which handleDiscoveryError knows how to
  // deal with.
  const std::string target = spec_ ? spec_->TargetVersion : std::string();
  log.Infof("Getting interop report {{{}}}", logger::Truncated(target));
  auto client = deps_->session(ctx);
  if (!client) {
    log.Errorf("Failed to get KR client: {}", client.error().Text());
    return Fail(client.error());
  }
  // Gives the client back on every way out, the early failures below included. It holds references
  // to the context and the dependencies, so it must stay local to this call. The release function
  // is optional.
  struct Released {
    const ReportTaskDependencies& deps;
    const Context& ctx;
    util::kaltoclient::ClientPtr c;
    ~Released() {
      if (deps.release) deps.release(ctx, c);
    }
  } released{*deps_, ctx, *client};

  // Each step from here to the manager is required, and the first failure ends the task with an
  // error. Only discovery errors from Generate are turned into a report with issues.
  auto collector = deps_->productCollector(ctx);
  if (!collector) {
    log.Errorf("Error while creating product collector: {}", collector.error().Text());
    return Fail(collector.error());
  }
  auto reportCfg = deps_->reportConfig(ctx);
  if (!reportCfg) {
    log.Errorf("Error while getting report gen config: {}", reportCfg.error().Text());
    return Fail(reportCfg.error());
  }
  auto updateCfg = deps_->updateConfig(ctx);
  if (!updateCfg) {
    log.Errorf("Error while getting update config: {}", updateCfg.error().Text());
    return Fail(updateCfg.error());
  }
  auto whitelist = deps_->whitelist(ctx);
  if (!whitelist) {
    log.Errorf("Error while getting product whitelist instance: {}", whitelist.error().Text());
    return Fail(whitelist.error());
  }
  auto manager = deps_->interopManager(ctx, *collector, *reportCfg, *updateCfg, *whitelist);
  if (!manager) return Fail(manager.error());
  // A session without a client gives Generate a null interface, and the report is still attempted.
  const ::kalto::zyvo25::ClientPtr api = *client ? (*client)->API() : nullptr;
  auto generated = (*manager)->Generate(ctx, api, target);
  dinterop::InteropResult result;
  // Of the four outcomes, a result is copied and a success without one leaves an empty report. A
  // discovery error becomes a notification inside a successful report. Any other error fails the
  // task with a general message, and its details go only to the log.
  if (generated && *generated) {
    result = **generated;
  } else if (!generated) {
    if (auto code = discovery::CodeOf(generated.error())) {
      log.Errorf("Error occurred while generating the interop report, Err: {}", generated.error().Text());
      result.Issues = handleDiscoveryError(ctx, *code, target, *deps_);
    } else {
      log.Errorf("Internal error occurred while generating interop report: {}", generated.error().Text());
      return Fail(kInteropUnexpectedError.Err());
    }
  }
  log.Infof("Got the interop result: {}", result.String());
  // Done after both sources of issues, Generate and handleDiscoveryError, so that one pass puts
  // them all in the language of the kept context.
  if (result.Issues) result.Issues = ReLocalized(*ectx_, *result.Issues);
  log.Infof("Reports csv is {}", result.CsvReport);
  return ToWire(result);
}

util::quarn::TaskOutcome InteropReportTask::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Interop task started.");
  // The answer is cached there; a failed query does not stop the report.
  IgnoreError(util::svcaccount::Supported(ctx));
  auto r = getInteropReport(ctx);
  if (!r) return {util::quarn::TaskResult{}, r.error()};
  log.Info("Interop task finished.");
  return {util::quarn::TaskResult::Of(std::move(*r)), std::nullopt};
}

// ---- interoperability validation

util::quarn::TaskOutcome SDDCInteropReportTask::Run(const Context& parent) {
  auto log = logger::WithCtxOpID(parent);
  log.Info("Interop task started.");
  // "en" holds when there is no application context, no accept-language property or an empty one.
  std::string locale = "en";
  if (const auto& ac = ectx_->GetApplicationContext()) {
    if (auto l = ac->GetProperty("accept-language"); l && !l->empty()) locale = *l;
  }
  // Later steps find the locale through this context, so they must be given ctx and not parent.
  Context ctx = WithValue(parent, interop::compatibility::kLocaleKey, locale);
  IgnoreError(util::svcaccount::Supported(ctx));
  log.Infof("Getting interop report {}", logger::Truncated(ComponentsText(spec_)));
  log.Info("Creating SDDC Component Collector...");
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  conn.Host = "localhost";
  auto collector = deps_->componentCollector(ctx, conn);
  if (!collector) {
    log.Errorf("Error while creating product collector: {}", collector.error().Text());
    return {util::quarn::TaskResult{}, collector.error()};
  }
  log.Info("Creating SDDC Interop Manager...");
  auto manager = deps_->validationManager(ctx, *collector);
  auto result = manager->Generate(ctx, spec_, filter_);
  if (!result) {
    log.Errorf("Error occurred while generating the interop report: {}", result.error().Text());
    return {util::quarn::TaskResult{}, result.error()};
  }
  log.Infof("Got the interop result: {}", ResultText(*result));
  // The result always carries its issues, even with no entries.
  const Notifications issues = result->Issues.value_or(Notifications{});
  // Not passed through ReLocalized, which would turn three absent lists into absent issues.
  result->Issues = localization::GetReLocalizedNotifications(*ectx_, issues.Info, issues.Warnings, issues.Errors);
  log.Info("Interop task finished.");
  return {util::quarn::TaskResult::Of(std::move(*result)), std::nullopt};
}

// ---- bundle import

Result<std::string> Gunzip(std::string_view bytes, size_t limit) {
  std::string out;
  // Start of the current gzip member. A file may hold several, one after another, and their
  // contents are joined in out.
  size_t pos = 0;
  do {
    // A gzip header takes at least 10 bytes and starts with 1f 8b. The loop runs at least once, so
    // empty input fails here too, and so do stray bytes behind a complete member.
    if (bytes.size() - pos < 10 || static_cast<unsigned char>(bytes[pos]) != 0x1f ||
        static_cast<unsigned char>(bytes[pos + 1]) != 0x8b) {
      return Fail(pos == 0 ? "gzip: invalid header" : "gzip: invalid header after the first member");
    }
    z_stream z{};
    // 15 is the largest window. Adding 16 makes zlib accept only the gzip wrapping and check its
    // trailer.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: cannot start the reader");
    // The cast serves zlib's interface, whose input pointer is not const by default; inflate only
    // reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    z.avail_in = static_cast<uInt>(bytes.size() - pos);
    int rc = Z_OK;
    char buf[65536];
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      size_t n = sizeof buf - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // Z_BUF_ERROR means that no progress is possible, which here is input that ended too
        // early. For some errors zlib sets no message, hence the fallback.
        std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (z.msg ? z.msg : "invalid data");
        inflateEnd(&z);
        return Fail("gzip: " + why);
      }
      // Checked before the append, so out cannot grow past the limit, and data of exactly that
      // size passes. The total spans all members. Inflating 64 KiB at a time means that at most
      // one buffer is unpacked beyond it.
      if (out.size() + n > limit) {
        inflateEnd(&z);
        return Fail(fmt::format("gzip: inflated data larger than {} bytes", limit));
      }
      out.append(buf, n);
      // All input is used up and this pass produced nothing, so the member lacks its end.
      if (rc == Z_OK && n == 0 && z.avail_in == 0) {
        inflateEnd(&z);
        return Fail("gzip: unexpected EOF");
      }
    }
    // Bytes that inflate left unread begin the next member: of 100 bytes with 30 left, pos becomes
    // 70.
    pos = bytes.size() - z.avail_in;
    inflateEnd(&z);
  } while (pos < bytes.size());
  return out;
}

util::quarn::TaskOutcome InteropBundleTask::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Import interop bundle task started.");
  // The steps sit in a lambda so that each failure leaves through one place, which logs it and
  // builds the outcome. The store is touched last, after the whole document has decoded, so a bad
  // file leaves the stored bundle as it was.
  auto saved = [&]() -> Status {
    log.Info("Saving Interop Bundle");
    auto text = Gunzip(data_, kMaxInflatedBundleBytes);
    if (!text) {
      log.Errorf("Unable to create gzip reader for interop bundle: {}", text.error().Text());
      return Fail(text.error());
    }
    // A JSON null would decode as an empty bundle and replace the stored
    // one with nothing.
    if (IsJSONNull(*text)) {
      log.Errorf("Error while unmarshiling imported file: {}", "the bundle is null");
      return Fail(Error("interop bundle: the imported document is null"));
    }
    auto doc = interop::datamodel::DecodeProductInterop(ctx, *text);
    if (!doc) {
      log.Errorf("Error while unmarshiling imported file: {}", logger::TruncatedError(doc.error().Text()));
      return Fail(doc.error());
    }
    // Without a store the import fails; otherwise the task would report success with nothing kept.
    if (!store_) return Fail(Error("no compatibility bundle store"));
    if (auto s = store_->Save(ctx, *doc); !s) {
      log.Errorf("Error while saving interop bundle: {}", s.error().Text());
      return s;
    }
    log.Info("Successfully saved interop bundle");
    return {};
  }();
  if (!saved) {
    log.Errorf("Error while saving interop bundle: {}", saved.error().Text());
    return {util::quarn::TaskResult{}, saved.error()};
  }
  log.Info("Import interop bundle task finished.");
  return {};
}

// ---- precheck report

discovery::precheck::ReporterPtr initReportGenerator(const Context&, upgrade::zor::tasks::precheckFunc precheckFn) {
  namespace pc = discovery::precheck;
  // Joins the precheck function with the CSV writer, the removal of old reports and the publishing
  // of telemetry. The default dependencies call this once for each request for a reporter.
  return pc::NewPreCheckReporter(pc::NewGeneralUpgradeReadinessExecutor(std::move(precheckFn)),
                                 pc::NewDefaultCSVReportWriter(), discovery::utils::DeleteOldReports,
                                 [](const Context& c, telemetry::Data& d) { return telemetry::Publish(c, d); });
}

// Reduces a failure to one of three messages in the caller's language. The original text is not
// carried over, so it has to be logged before this is called.
Error PrecheckReportTask::handleError(const Error& err) const {
  // Only the error itself counts; a discovery error wrapped in another is
  // the general case.
  const auto* own = err.OwnPayload<discovery::ErrorPayload>();
  // Only this message takes an argument, the version that was asked for.
  if (own && own->Code == discovery::UpdateNotFoundError) {
    return kPrecheckNotFound.MsgArgs(version_).WithExecutionContext(ectx_).Err();
  }
  if (own && own->Code == discovery::PrecheckRunningError) {
    return kPrecheckRunning.create().WithExecutionContext(ectx_).Err();
  }
  return kPrecheckUR.create().WithExecutionContext(ectx_).Err();
}

util::quarn::TaskOutcome PrecheckReportTask::Run(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Precheck task started.");
  auto report = [&]() -> Result<uapi::PrecheckReportResult> {
    auto reporter = deps_->reporter(ctx);
    auto kr = deps_->krConfig(ctx);
    if (!kr) {
      log.Errorf("Error while getting krConfig: {}", kr.error().Text());
      return Fail(handleError(kr.error()));
    }
    discovery::precheck::ExecutionRequest req{version_, *kr};
    log.Infof("execution request is: {{{} {{{} {} {}}}}}", req.TargetVersion, kr->Version, kr->Build, kr->DefaultURL);
    auto cfg = deps_->reportConfig(ctx);
    if (!cfg) {
      log.Errorf("Error while getting  report generator config: {}", cfg.error().Text());
      return Fail(handleError(cfg.error()));
    }
    // Checked only now, so a failure to read either configuration is reported ahead of a missing
    // reporter.
    if (!reporter) return Fail(handleError(Error("no precheck reporter")));
    auto rep = reporter->Report(ctx, req, *cfg);
    if (!rep) {
      log.Errorf("Error while generating pre check report: {}", rep.error().Text());
      return Fail(handleError(rep.error()));
    }
    log.Infof("execution result is: {{{} {}}}", rep->FilePath, rep->PreCheckResult.EstimatedTimeToUpdate);
    uapi::PrecheckReportResult out;
    const auto& res = rep->PreCheckResult;
    out.Report.DateCreated = res.ExecutedAt;
    out.Report.EstimatedTimeToUpdate = res.EstimatedTimeToUpdate;
    // A run without findings shows three empty lists, not absent ones.
    auto issues = res.Issues;
    for (auto* l : {&issues.Info, &issues.Warnings, &issues.Errors})
      if (!*l) l->emplace();
    out.Report.Issues = std::move(issues);
    // Counted from the untouched result, because the copy has just been moved away. An absent list
    // counts as 0.
    out.Report.Summary.ErrorCount = ListSize(res.Issues.Errors);
    out.Report.Summary.WarningCount = ListSize(res.Issues.Warnings);
    out.CsvReport = rep->FilePath;
    return out;
  }();
  if (!report) {
    log.Errorf("Error occurred while generating the precheck report, Err: {}", report.error().Text());
    // Unlike the other tasks, a failure here still carries a result object, an empty precheck
    // report, beside the error.
    return {util::quarn::TaskResult::Of(uapi::PrecheckReportResult{}), report.error()};
  }
  log.Info("Precheck task finished.");
  return {util::quarn::TaskResult::Of(std::move(*report)), std::nullopt};
}

// ---- the running service's dependencies and the starter

ReportTaskDependencies DefaultReportTaskDependencies(quarn::tasks::ManagerPtr taskManager,
                                                     interop::compatibility::CompatibilityBundlePtr bundleStore,
                                                     upgrade::zor::tasks::precheckFunc precheckFn) {
  ReportTaskDependencies d;
  d.taskManager = std::move(taskManager);
  d.session = [](const Context& ctx) {
    util::kaltoclient::Connection conn;
    conn.Auth = "token";
    return util::kaltoclient::Get(ctx, conn);
  };
  d.release = [](const Context& ctx, const util::kaltoclient::ClientPtr& c) {
    // A session may have given no client, and then there is nothing to release.
    if (c) util::kaltoclient::Release(ctx, c);
  };
  d.productCollector = [](const Context& ctx) { return products::NewCollector(ctx); };
  d.reportConfig = [](const Context& ctx) -> Result<discovery::config::ReportGeneratorConfig> {
    auto c = discovery::config::GetReportGeneratorConfig(ctx, "");
    // Logs the failure and passes it on unchanged, so the caller still sees the error itself.
    if (!c) {
      logger::WithCtxOpID(ctx).Errorf("Error while getting report generator configs: {}",
                                      logger::TruncatedError(c.error().Text()));
    }
    return c;
  };
  d.updateConfig = [](const Context& ctx) { return serviceconfig::GetUpdateConfig(ctx, ""); };
  d.whitelist = [](const Context& ctx) { return products::GetProductWhitelistInstance(ctx); };
  d.interopManager = [](const Context& ctx, products::CollectorPtr c, discovery::config::ReportGeneratorConfig rc,
                        serviceconfig::UpdateConfig uc, products::ProductWhitelistPtr wl) {
    return dinterop::NewManager(ctx, std::move(c), std::move(rc), std::move(uc), std::move(wl));
  };
  d.applianceVersion = [](const Context& ctx) -> Result<std::string> {
    auto v = util::appliance::GetVersion(ctx);
    if (!v) return Fail(v.error());
    return v->Version;
  };
  d.componentCollector = [](const Context& ctx, const util::kaltoclient::Connection& conn) {
    return interop::discovery::NewCollector(ctx, conn);
  };
  d.validationManager = [](const Context& ctx, interop::discovery::ComponentCollectorPtr c) {
    return interop::NewManager(ctx, std::move(c));
  };
  d.bundleStore = std::move(bundleStore);
  // The closure keeps its own copy of the precheck function and hands out another copy on each
  // call, so it can serve any number of tasks.
  d.reporter = [precheckFn = std::move(precheckFn)](const Context& ctx) { return initReportGenerator(ctx, precheckFn); };
  d.krConfig = [](const Context& ctx) { return discovery::config::GetKrConfig(ctx); };
  return d;
}

namespace {

// The caller a task is held for, named as the task builder names the
// task's user, letters of ASCII in one case; empty without one.
std::string CallerKey(const quarn::core::ExecutionContext& ec) {
  std::string name;
  if (const auto& sc = ec.GetSecurityContext()) {
    const std::any* ip = sc->Property(quarn::core::kAuthnIdentityKey);
    // The pointer form of any_cast gives null for another type where the value form would throw.
    // An identity that is missing, null or of another type falls through to the plain user name.
    const auto* id = ip ? std::any_cast<quarn::security::UserIdentityPtr>(ip) : nullptr;
    if (id && *id) {
      name = (*id)->UserName();
      // User Admin in domain Corp becomes admin@corp after the loop below, while a user of localos
      // keeps the bare name.
      if ((*id)->Domain() && *(*id)->Domain() != "localos") name += "@" + *(*id)->Domain();
    } else if (const std::any* p = sc->Property(quarn::core::kUserKey)) {
      if (const auto* user = std::any_cast<std::string>(p)) name = *user;
    }
  }
  // Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 letters alone. Callers
  // without a name all get the empty key and so share one allowance.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// A task's work holding its caller's place: given back as the work ends,
// before its task's end is recorded, so that a caller who sees its task
// ended finds its place free; or when a task that never ran goes.
class HeldWork final : public util::quarn::TaskImplementation {
 public:
  using Release = std::function<void()>;
  HeldWork(util::quarn::TaskImplementationPtr work, Release release)
      : work_(std::move(work)), release_(std::move(release)) {}
  // Covers work that was dropped before it ran. After a run the place is already free and this
  // does nothing.
  ~HeldWork() override { GiveBack(); }
  // A copy would carry its own flag and could release the same place a second time.
  HeldWork(const HeldWork&) = delete;
  HeldWork& operator=(const HeldWork&) = delete;
  util::quarn::TaskOutcome Run(const Context& ctx) override {
    // The destructor runs as Run is left, by return or by exception, and thus before the caller of
    // Run can record the end.
    struct Ends {
      HeldWork& w;
      ~Ends() { w.GiveBack(); }
    } ends{*this};
    return work_->Run(ctx);
  }

 private:
  void GiveBack() {
    // Both Run's guard and the destructor come here, perhaps from different threads. The exchange
    // lets only the first one release.
    if (!given_.exchange(true)) release_();
  }
  util::quarn::TaskImplementationPtr work_;
  Release release_;
  std::atomic<bool> given_{false};
};

}  // namespace

// Returns the ID of the new task. The place is reserved before the task is started, so two calls
// at the same moment cannot both take the last one.
Result<std::string> ReportTasks::start(quarn::core::ExecutionContext& ec, std::string_view description,
                                       util::quarn::TaskImplementationPtr work, std::string_view creating) {
  auto rc = logger::MakeTaskRequestContext(ec);
  if (!rc) {
    logger::Process().Errorf("Unable to get task invocation context: {}", rc.error().Text());
    return Fail(rc.error());
  }
  // These names refer into rc, which therefore has to live until the end of the method.
  auto& [ctx, log] = *rc;
  if (!creating.empty()) log.Info(creating);
  std::string caller = CallerKey(ec);
  {
    // The block ends the lock before the pool is called. The release function takes the same
    // mutex, and work dropped during a failed start would otherwise wait for it on this very
    // thread.
    std::lock_guard l(holds_->mu);
    size_t& held = holds_->byCaller[caller];
    // A new caller starts at 0. With a limit of 2, the third call finds 2 held and is refused
    // without changing the count.
    if (held >= perCaller_) {
      Error busy = util::quarn::TaskLimitError();
      log.Errorf("The task was not started: {}", busy.Text());
      return Fail(std::move(busy));
    }
    ++held;
  }
  // From here on the place belongs to the HeldWork. The release function captures its own copy of
  // holds_ and not this, because the work can run on after start has returned.
  work = std::make_shared<HeldWork>(std::move(work), [holds = holds_, caller = std::move(caller)] {
    std::lock_guard l(holds->mu);
    auto it = holds->byCaller.find(caller);
    // The entry goes away with the caller's last task, so the map does not grow with every caller
    // ever seen.
    if (it != holds->byCaller.end() && --it->second == 0) holds->byCaller.erase(it);
  });
  // The context still belongs to the caller, hence a deleter that does nothing. The pointer is
  // good only during this call, so the function given to the pool has to finish before start
  // returns.
  auto borrowed = quarn::core::ExecutionContextPtr(&ec, [](quarn::core::ExecutionContext*) {});
  auto id = pool_->Start([&] {
    return util::quarn::NewTaskBuilder(borrowed, deps_->taskManager)
        .WithDescription(localization::NewMessage(description))
        .UserBound()
        .Build(ctx, std::move(work));
  });
  // No count is undone here: when the last owner drops the HeldWork, its destructor frees the
  // place.
  if (!id) log.Errorf("The task was not started: {}", id.error().Text());
  return id;
}

Result<std::string> ReportTasks::StartInteropReport(quarn::core::ExecutionContext& ec,
                                                    const std::optional<dapi::InteropReportSpec>& spec) {
  logger::Process().Info("Creating interop report");
  // The context is copied now, while the caller's is still there; the task reads its language from
  // the copy later.
  return start(ec, "korvane.lcm.discovery.interop_report.desc",
               std::make_shared<InteropReportTask>(spec, KeptExecutionContext(ec), deps_));
}

Result<std::string> ReportTasks::StartInteropValidation(quarn::core::ExecutionContext& ec,
                                                        const std::vector<interop::iv::InteropValidationComponentSpec>& spec,
                                                        const std::optional<interop::iv::InteropValidationFilterSpec>& filter) {
  // Shares its description with the interoperability report, so the two kinds look alike in a list
  // of tasks.
  return start(ec, "korvane.lcm.discovery.interop_report.desc",
               std::make_shared<SDDCInteropReportTask>(spec, filter, KeptExecutionContext(ec), deps_));
}

Result<std::string> ReportTasks::StartInteropBundle(quarn::core::ExecutionContext& ec, std::string data) {
  // This work takes no execution context, since its Run localizes nothing; the uploaded bytes are
  // moved in, not copied.
  return start(ec, "korvane.lcm.discovery.interop_bundle.desc",
               std::make_shared<InteropBundleTask>(std::move(data), deps_->bundleStore));
}

Result<std::string> ReportTasks::StartPrecheckReport(quarn::core::ExecutionContext& ec, const std::string& version) {
  // The last argument is logged by start once the request context exists, so the line is tied to
  // the request, unlike the one StartInteropReport writes to the process log.
  return start(ec, "korvane.lcm.update.precheck_report.desc",
               std::make_shared<PrecheckReportTask>(version, KeptExecutionContext(ec), deps_),
               "Creating precheck report");
}

}  // namespace zelc::zelctask
