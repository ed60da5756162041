/*
 * Runs the report tasks and the pool that starts them against fakes, and checks what comes back:
 * outcome, error ids, localized texts, log lines and session counts. A test fills a
 * ReportTaskDependencies with lambdas over recording fakes, builds a task for a caller in some
 * language, runs it on the test's thread and reads the typed result through an unchecked cast of
 * the outcome's pointer. Tests of the pool go through ReportTasks and an in-memory task manager
 * instead, where a gated validation holds workers until the test closes its gate. The lambdas
 * capture the fakes by reference or pointer, so the fakes must outlive the tasks.
 */
#include "server/zelctask/report_tasks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "server/discovery/error.h"
#include "server/interop/compatibility/manager.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/auth/authz_filter.h"
#include "base/channel.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/login/sim_login.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::zelctask {
namespace report_tasks_test {

namespace lt = localization::testing;
namespace dinterop = discovery::interop;
using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

// The path is appended without a separator, so rel has to start with a slash. A file that cannot
// be opened gives an empty string, not an error, because the iterator over a failed stream is at
// its end at once.
std::string Read(const std::string& rel) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + rel);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the message files the server itself uses, so the expected texts in these tests have to
// change together with those files. A language that a test asks for must be in this list.
lt::Bundles Shipped() {
  lt::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) b[l] = Read("/server/localization/locale/" + std::string(l) + "/zelc.kelmsg");
  return b;
}

// The pointer leads into the error's own payload and dies with the error. It is null both without
// a structure payload and when the record has another type, so callers check it or go through
// MsgIDs.
const quarn::common::StandardErrorFields* Fields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}

// An error without standard fields gives an empty list, so comparing with expected ids also
// catches an error of the wrong kind.
std::vector<std::string> MsgIDs(const Error& e) {
  std::vector<std::string> out;
  if (const auto* f = Fields(e)) {
    for (const auto& m : f->Messages) out.push_back(m.Id);
  }
  return out;
}

// An absent list and an empty one both come out as no ids. A test that cares about the difference
// has to look at the optional itself.
std::vector<std::string> IDs(const std::optional<std::vector<Notification>>& l) {
  std::vector<std::string> out;
  for (const auto& n : l.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}

// Compresses in one deflate call, which works because the output is sized for the worst case
// beforehand. The result is one complete gzip member, so two results joined together form a valid
// two-member stream.
std::string Gzip(const std::string& text) {
  z_stream z{};
  // The window of 15 bits is zlib's largest, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound depends on the settings of the stream, so it comes after the init. Too small a
  // buffer would make the single deflate call below return Z_OK instead of Z_STREAM_END.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib declares its input pointer without const by default, though deflate does not write
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. The unused tail has to go, or it would be read as
  // data after the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A planning manager that answers what it was given.
class FixedManager final : public dinterop::Manager {
 public:
  explicit FixedManager(Result<std::shared_ptr<dinterop::InteropResult>> r) : r_(std::move(r)) {}
  Result<std::shared_ptr<dinterop::InteropResult>> Generate(const Context&, const ::kalto::zyvo25::ClientPtr&,
                                                            const std::string& target) override {
    // Kept so that a test can tell which target reached the manager. An empty value after a run
    // with a non-empty target means that Generate was not called.
    asked = target;
    // Hands out a copy of the stored result, so repeated calls give the same answer and share one
    // InteropResult.
    return r_;
  }
  std::string asked;

 private:
  Result<std::shared_ptr<dinterop::InteropResult>> r_;
};

// The dependencies of the tasks, every outside part a stand-in.
struct Stand {
  // Read when the interopManager lambda runs, not when Deps is called, but it has to be set before
  // a task gets that far.
  std::shared_ptr<FixedManager> manager;
  // Counts of sessions taken and given back. They run on over the life of the Stand, so a test
  // that runs several tasks compares totals.
  int sessions = 0, releases = 0;
  // Emptying this makes the version lookup fail with "no update.conf" instead of returning an
  // empty version.
  std::string applianceVersion = "9.0.1.0";
  // The lambdas hold this Stand by pointer, so the returned value may be copied freely but must
  // not be called after the Stand is gone. Fields not filled here, such as the reporter, stay
  // unset for the test to add.
  ReportTaskDependencies Deps() {
    ReportTaskDependencies d;
    d.session = [this](const Context&) -> Result<util::kaltoclient::ClientPtr> {
      ++sessions;
      // A null client is enough, since the fakes that receive it do not use it.
      return util::kaltoclient::ClientPtr{};
    };
    d.release = [this](const Context&, const util::kaltoclient::ClientPtr&) { ++releases; };
    d.productCollector = [](const Context&) -> Result<discovery::products::CollectorPtr> { return nullptr; };
    d.reportConfig = [](const Context&) -> Result<discovery::config::ReportGeneratorConfig> {
      return discovery::config::ReportGeneratorConfig{};
    };
    d.updateConfig = [](const Context&) -> Result<serviceconfig::UpdateConfig> { return serviceconfig::UpdateConfig{}; };
    d.whitelist = [](const Context&) -> Result<discovery::products::ProductWhitelistPtr> { return nullptr; };
    d.interopManager = [this](const Context&, auto, auto, auto, auto) -> Result<dinterop::ManagerPtr> {
      return dinterop::ManagerPtr(manager);
    };
    d.applianceVersion = [this](const Context&) -> Result<std::string> {
      if (applianceVersion.empty()) return Fail(Error("no update.conf"));
      return applianceVersion;
    };
    return d;
  }
};

class ReportTasksTest : public ::testing::Test {
 protected:
  // A message file that fails to load stops the test here, instead of showing up later as many
  // wrong texts.
  void SetUp() override { ASSERT_TRUE(loc_.status.has_value()) << loc_.status.error().Text(); }
  // Runs one interop task to its end with the manager answering r. The counters of stand_ are not
  // reset between calls.
  util::quarn::TaskOutcome RunInterop(Result<std::shared_ptr<dinterop::InteropResult>> r, std::string target,
                                      const std::string& lang = "") {
    stand_.manager = std::make_shared<FixedManager>(std::move(r));
    auto deps = std::make_shared<const ReportTaskDependencies>(stand_.Deps());
    std::optional<dapi::InteropReportSpec> spec;
    // An empty target leaves the whole spec absent, which is how a test asks for a report without
    // a target version.
    if (!target.empty()) spec = dapi::InteropReportSpec{{}, target};
    InteropReportTask t(spec, lt::CallerIn(lang), deps);
    return t.Run(Context::Background());
  }
  // The cast is unchecked and the reference points into the outcome. Call it on an outcome that
  // has a result, and keep that outcome alive while the reference is used.
  static const dapi::InteropReportResult& Of(const util::quarn::TaskOutcome& o) {
    return *static_cast<const dapi::InteropReportResult*>(o.Result.Ref().ptr);
  }
  // Holds the loaded bundles, the status that SetUp checks and the log that tests search for
  // warnings.
  lt::Localized loc_{Shipped()};
  Stand stand_;
};

// A discovery error with a known code does not fail the task: it ends with a result whose report
// is empty and whose single notification tells the cause. The table fixes which code gives which
// message, and that a missing product is a warning where the other codes give errors.
TEST_F(ReportTasksTest, InteropDiscoveryErrorsBecomeOneNotificationOfAnEmptyReport) {
  struct Case {
    discovery::ErrorCode code;
    // Wraps the error once more, to show that the interop task finds the code beneath the
    // wrapping. The precheck task differs: there a wrapped code gets the general message.
    bool wrapped;
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {discovery::NoProductsError, false, {}, {"com.tarvik.korvane.zelc.interop.no_products.warning"}},
      {discovery::AnalyticsServiceError, false, {"com.tarvik.korvane.zelc.interop.analytics.connection.error"}, {}},
      {discovery::AnalyticsConnectionError, false, {"com.tarvik.korvane.zelc.interop.ovix.connection.error"}, {}},
      {discovery::AnalyticsResultPendingError, false, {"com.tarvik.korvane.zelc.interop.ovix.result.error"}, {}},
      {discovery::ConsentDisabledError, false, {"com.tarvik.korvane.zelc.interop.ceip.error"}, {}},
      {discovery::BundleMissingError, true, {"com.tarvik.korvane.zelc.interop.missing.bundle.error"}, {}},
      {discovery::InvalidTargetVersionError, false, {"com.tarvik.korvane.zelc.interop.invalid_version.error"}, {}},
      // A code the report has no message for names itself in a general
      // error instead of passing for a clean report.
      {discovery::DirectoryError, false, {"com.tarvik.korvane.zelc.interop.general.error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Error e = discovery::NewError(c.code, "failed");
    if (c.wrapped) e = Error::Wrap(e, "generating");
    auto out = RunInterop(Fail(e), "9.0.2");
    ASSERT_FALSE(out.Err) << out.Err->Text();
    ASSERT_TRUE(out.Result.Present());
    const auto& r = Of(out);
    EXPECT_TRUE(r.Report_.Products.empty());
    EXPECT_EQ(r.Report_.Summary_.CompatibleCount, 0);
    ASSERT_TRUE(r.Report_.Issues);
    EXPECT_EQ(IDs(r.Report_.Issues->Errors), c.errors);
    EXPECT_EQ(IDs(r.Report_.Issues->Warnings), c.warnings);
    // The CSV name is present and empty, not absent.
    EXPECT_EQ(r.CsvReport, std::optional<std::string>(""));
    // Both counts grow by the same amount with each case, so equality here means that no session
    // is left open after a failed report.
    EXPECT_EQ(stand_.sessions, stand_.releases);
  }
  // The general message carries the numeric code, 5 for DirectoryError, so that an unforeseen
  // failure can still be told apart.
  auto general = RunInterop(Fail(discovery::NewError(discovery::DirectoryError, "x")), "9.0.2");
  EXPECT_EQ(Of(general).Report_.Issues->Errors->at(0).Message.DefaultMessage,
            "The interoperability report could not be generated (error code 5).");
}

TEST_F(ReportTasksTest, InvalidVersionNamesTheTargetOrTheAppliancesOwnVersion) {
  auto named = [&](const std::string& target) {
    auto out = RunInterop(Fail(discovery::NewError(discovery::InvalidTargetVersionError, "bad")), target);
    // The lambda's return type is deduced by value, so the text is copied before the outcome it
    // lives in is destroyed.
    return Of(out).Report_.Issues->Errors->at(0).Message.DefaultMessage;
  };
  EXPECT_EQ(named("10.x"), "The target version 10.x is not valid.");
  // Without a target the message falls back to the appliance version that Stand supplies, 9.0.1.0.
  EXPECT_EQ(named(""), "The target version 9.0.1.0 is not valid.");
  stand_.applianceVersion.clear();
  // With the lookup failing too, the version is empty and the message keeps its two blanks. The
  // task still returns its notification and leaves a warning in the log.
  EXPECT_EQ(named(""), "The target version  is not valid.");
  bool warned = false;
  // The comparison binds tighter than the assignment, so one matching line is enough and later
  // lines cannot undo it.
  for (const auto& m : loc_.log->Messages(lt::Level::Warning)) warned |= m == "Could not get appliance version: no update.conf.";
  EXPECT_TRUE(warned);
}

// An error without a discovery code is a real failure: the outcome has an error and no result, and
// the original text is replaced by the standard pair of message and resolution.
TEST_F(ReportTasksTest, OtherInteropFailuresFailTheTaskWithTheUnexpectedPair) {
  auto out = RunInterop(Fail(Error("analytics client broke")), "9.0.2");
  ASSERT_TRUE(out.Err);
  EXPECT_FALSE(out.Result.Present());
  EXPECT_EQ(MsgIDs(*out.Err), (std::vector<std::string>{"com.tarvik.korvane.zelc.interop.unexpected.error",
                                                        "com.tarvik.korvane.zelc.general_resolution"}));
  EXPECT_EQ(stand_.releases, 1);

  // A failure before the manager comes back as it is; the session still goes.
  stand_.manager = std::make_shared<FixedManager>(Fail(Error("unused")));
  // A fresh copy of the dependencies with one step replaced. The whitelist fails after the session
  // is taken, which lets the release count below prove the cleanup on this path.
  auto d = stand_.Deps();
  d.whitelist = [](const Context&) -> Result<discovery::products::ProductWhitelistPtr> {
    return Fail(Error("catalogue unreadable"));
  };
  InteropReportTask t({}, lt::CallerIn(""), std::make_shared<const ReportTaskDependencies>(d));
  auto before = t.Run(Context::Background());
  ASSERT_TRUE(before.Err);
  // The error text is unchanged, in contrast to the manager's failure above, which became the
  // unexpected pair.
  EXPECT_EQ(before.Err->Text(), "catalogue unreadable");
  // One release from the first run and one from this run, both on the same Stand.
  EXPECT_EQ(stand_.releases, 2);
}

// Follows one full result through the conversion, with values chosen so that a swapped or dropped
// field shows. The notification is built without a language and has to come out in French.
TEST_F(ReportTasksTest, InteropResultInTheWireFormInTheCallersLanguage) {
  auto r = std::make_shared<dinterop::InteropResult>();
  r->DateCreated = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  r->CsvReport = "interop_report_x.csv";
  auto& t = r->Report.TargetProduct;
  t.product = {"kr-uuid-1", "Korvane Server", "com.tarvik.Korvane", "8.0.3", false, {"kr-uuid-1"}, "KR"};
  t.TargetVersion = "9.0.2";
  dinterop::Interop row;
  // The id "id-n" differs from the type name on purpose: the assertions below show that a row is
  // identified by its type name, while the target product is identified by its id.
  row.Product = {"id-n", "Nodri", "com.tarvik.Nodri", "8.0 U2", true, {"host-801", "host-802"}, "NODR"};
  row.Compatible = false;
  // One release for each way a note is handled: a URI, plain text with characters that need
  // encoding, and no note.
  row.CompatibleReleases = {{"9.0.1", std::string("https://docs.example/rn-9.0.1")},
                            {"9.0.2", std::string("Fixes 100% of issues")},
                            {"9.0.3", std::nullopt}};
  r->Report.Interops = {row};
  // Zero compatible products and one incompatible, matching the single row above.
  r->Report.Summary = {0, 1};
  util::notifications::Wrapper w;
  // The argument is the error code that reappears as "3" in the French text below.
  w.WithWarning(kInteropGeneralError.MsgArgs("3").Notification());
  r->Issues = w;

  // The task gets a copy of the pointer, so r can still be compared with the result afterwards.
  auto out = RunInterop(r, "9.0.2", "fr");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(stand_.manager->asked, "9.0.2");
  const auto& got = Of(out);
  EXPECT_EQ(got.Report_.DateCreated, r->DateCreated);
  EXPECT_EQ(got.Report_.TargetProduct.InstalledProduct, "kr-uuid-1");
  EXPECT_EQ(got.Report_.TargetProduct.TargetVersion, std::optional<std::string>("9.0.2"));
  EXPECT_EQ(got.Report_.TargetProduct.Deployments, std::vector<std::string>{"kr-uuid-1"});
  ASSERT_EQ(got.Report_.Products.size(), 1u);
  const auto& p = got.Report_.Products[0];
  EXPECT_EQ(p.Product_.InstalledProduct, "com.tarvik.Nodri");
  EXPECT_EQ(p.Product_.Name, "Nodri");
  // A row has no target version, unlike the target product, which carries "9.0.2".
  EXPECT_FALSE(p.Product_.TargetVersion);
  EXPECT_TRUE(p.Product_.Auto);
  EXPECT_FALSE(p.Compatible);
  ASSERT_EQ(p.CompatibleReleases.size(), 3u);
  // A note that is a URI is carried as it is, other text percent-encoded.
  ASSERT_TRUE(p.CompatibleReleases[0].Note && p.CompatibleReleases[1].Note);
  EXPECT_EQ(p.CompatibleReleases[0].Note->String(), "https://docs.example/rn-9.0.1");
  // The blank becomes %20 and the percent sign %25, so "100% of" turns into "100%25%20of".
  EXPECT_EQ(p.CompatibleReleases[1].Note->String(), "Fixes%20100%25%20of%20issues");
  // A release without a note carries an empty one.
  ASSERT_TRUE(p.CompatibleReleases[2].Note);
  EXPECT_EQ(p.CompatibleReleases[2].Note->String(), "");
  EXPECT_EQ(got.Report_.Summary_.IncompatibleCount, 1);
  EXPECT_EQ(got.CsvReport, std::optional<std::string>("interop_report_x.csv"));
  ASSERT_TRUE(got.Report_.Issues && got.Report_.Issues->Warnings);
  EXPECT_FALSE(got.Report_.Issues->Errors);  // an empty list comes back absent
  EXPECT_EQ(got.Report_.Issues->Warnings->at(0).Message.Localized,
            "Le rapport d'interopérabilité n'a pas pu être généré (code d'erreur 3).");
  // The wire record converts.
  EXPECT_TRUE(quarn::bindings::TypeConverter().ConvertToQuarn(out.Result.Ref(), dapi::InteropReportResult::Type__()));
}

// ---- validation

class RecordingValidation final : public interop::Manager {
 public:
  // Records the call and answers with the preset issues and csv. The fields are written without a
  // lock, so runs sharing one instance must not overlap.
  Result<interop::iv::InteropValidationResult> Generate(const Context& ctx, const std::vector<interop::iv::InteropValidationComponentSpec>& c,
                                                    const std::optional<interop::iv::InteropValidationFilterSpec>& f) override {
    // The locale travels in the context, not as a parameter. The dash marks a missing value, which
    // keeps it distinct from a locale that is present but empty.
    const std::string* l = ctx.Value(interop::compatibility::kLocaleKey);
    locale = l ? *l : "-";
    components = c.size();
    filtered = f.has_value();
    interop::iv::InteropValidationResult r;
    r.Issues = issues;
    r.CsvReport = csv;
    return r;
  }
  // Set by the test before the run and copied into the result. The record carries no language, so
  // the same notifications can serve callers in different ones.
  Notifications issues;
  std::optional<std::string> csv;
  std::string locale;
  size_t components = 0;
  bool filtered = false;
};

// Covers the language passed to the validation, the filter and components passed through, and the
// text of the result. A collector that fails must end the task with that same error.
TEST_F(ReportTasksTest, ValidationRunsInTheCallersLocaleOrEnglish) {
  auto rec = std::make_shared<RecordingValidation>();
  util::kaltoclient::Connection seen;
  ReportTaskDependencies d;
  // Captures by reference, so the connection can be checked after the run, and seen has to outlive
  // the tasks built below.
  d.componentCollector = [&](const Context&, const util::kaltoclient::Connection& c)
      -> Result<interop::discovery::ComponentCollectorPtr> {
    seen = c;
    return interop::discovery::ComponentCollectorPtr{};
  };
  d.validationManager = [&](const Context&, interop::discovery::ComponentCollectorPtr) { return rec; };
  // This copies d. The change made to d further down does not reach the tasks that already hold
  // deps.
  auto deps = std::make_shared<const ReportTaskDependencies>(d);
  interop::iv::InteropValidationComponentSpec korvane;
  korvane.ProductName = "com.tarvik.Korvane";
  korvane.Version = "9.0";
  std::vector<interop::iv::InteropValidationComponentSpec> spec{korvane};
  interop::iv::InteropValidationFilterSpec nodri;
  nodri.ProductNames = {"Nodri"};

  SDDCInteropReportTask plain(spec, std::nullopt, lt::CallerIn(""), deps);
  auto out = plain.Run(Context::Background());
  ASSERT_FALSE(out.Err);
  // A caller without a language gets "en" explicitly. A missing locale would have been recorded as
  // a dash.
  EXPECT_EQ(rec->locale, "en");
  EXPECT_EQ(rec->components, 1u);
  EXPECT_FALSE(rec->filtered);
  EXPECT_EQ(seen.Auth, "token");
  EXPECT_EQ(seen.Host, "localhost");
  const auto& r = *static_cast<const interop::iv::InteropValidationResult*>(out.Result.Ref().ptr);
  // Always there, its lists absent without notifications.
  ASSERT_TRUE(r.Issues);
  EXPECT_FALSE(r.Issues->Info || r.Issues->Warnings || r.Issues->Errors);

  util::notifications::Wrapper w;
  w.WithWarning(kInteropUnexpectedError.create().Notification());
  rec->issues = w;
  // Same validation object as before, now with a warning and a filter, so the differences below
  // come from the caller's language and these two inputs.
  SDDCInteropReportTask french(spec, nodri, lt::CallerIn("fr"), deps);
  auto fr = french.Run(Context::Background());
  ASSERT_FALSE(fr.Err);
  EXPECT_EQ(rec->locale, "fr");
  EXPECT_TRUE(rec->filtered);
  const auto& rf = *static_cast<const interop::iv::InteropValidationResult*>(fr.Result.Ref().ptr);
  ASSERT_TRUE(rf.Issues && rf.Issues->Warnings);
  // The warning was created without a language, so the French text shows that the task localizes
  // the result after the validation has returned.
  EXPECT_EQ(rf.Issues->Warnings->at(0).Message.Localized,
            "Une erreur inattendue s'est produite lors de la génération du rapport d'interopérabilité.");

  d.componentCollector = [](const Context&, const util::kaltoclient::Connection&)
      -> Result<interop::discovery::ComponentCollectorPtr> { return Fail(Error("no inventory")); };
  // A new shared copy is needed for the task to see the failing collector.
  SDDCInteropReportTask failing(spec, std::nullopt, lt::CallerIn(""), std::make_shared<const ReportTaskDependencies>(d));
  auto f = failing.Run(Context::Background());
  ASSERT_TRUE(f.Err);
  EXPECT_EQ(f.Err->Text(), "no inventory");
}

// A validation whose work throws fails its own task; the process and the
// task manager go on.
class ThrowingValidation final : public interop::Manager {
 public:
  Result<interop::iv::InteropValidationResult> Generate(const Context&, const std::vector<interop::iv::InteropValidationComponentSpec>&,
                                                        const std::optional<interop::iv::InteropValidationFilterSpec>&) override {
    // Leaves Generate as an exception instead of a Result, so the test covers the path that no
    // error return takes.
    throw std::runtime_error("broken environment record");
  }
};

// A component collector that finds nothing.
Result<interop::discovery::ComponentCollectorPtr> NoComponents(const Context&, const util::kaltoclient::Connection&) {
  // The null pointer suffices because the validationManager lambda in ValidationDeps ignores it.
  return interop::discovery::ComponentCollectorPtr{};
}

// Validation tasks kept by manager, each run by validation.
ReportTaskDependencies ValidationDeps(quarn::tasks::ManagerPtr manager, interop::ManagerPtr validation) {
  ReportTaskDependencies d;
  // May be null when the test runs a SDDCInteropReportTask directly and so registers nothing with
  // a manager.
  d.taskManager = std::move(manager);
  d.componentCollector = NoComponents;
  d.validationManager = [validation](const Context&, interop::discovery::ComponentCollectorPtr) { return validation; };
  return d;
}

// ec as the validation's create task runs it.
quarn::core::ExecutionContextPtr InCreateTask(quarn::core::ExecutionContextPtr ec) {
  ec->WithContext(quarn::core::WithTaskInvocationContext(
      Context::Background(), {"com.tarvik.korvane.lcm.interop.interop_validation", "create",
                              interop::iv::InteropValidationResultBindingType()}));
  return ec;
}

// A create refused with the pool's busy answer.
void ExpectTheLimitError(const Result<std::string>& refused) {
  ASSERT_FALSE(refused);
  EXPECT_EQ(MsgIDs(refused.error()), (std::vector<std::string>{"com.tarvik.korvane.zelc.task.limit.error",
                                                               "com.tarvik.korvane.zelc.task.limit.resolution"}));
  // Guards the dereference on the next line, where a null would crash the test program instead of
  // failing the test.
  ASSERT_NE(Fields(refused.error()), nullptr);
  EXPECT_EQ(Fields(refused.error())->ErrorType->Text(), "SERVICE_UNAVAILABLE");
}

// The create itself succeeds, because the exception comes later on a worker. The failure is
// therefore looked for in the task's state, by polling.
TEST_F(ReportTasksTest, AThrowingValidationFailsItsTask) {
  auto manager = quarn::tasks::NewInMemoryManager({});
  ReportTasks tasks(ValidationDeps(manager, std::make_shared<ThrowingValidation>()));
  auto ec = InCreateTask(lt::CallerIn("en"));
  auto id = tasks.StartInteropValidation(*ec, {}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  std::optional<quarn::tasks::Info> info;
  // Gives up after 30 seconds and asks again every 10 milliseconds. The steady clock keeps a
  // change of the system time from cutting the wait short, and info keeps the last state seen for
  // the checks below.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    if (auto got = manager->GetTaskInfo(*id)) info = *got;
    if (info && info->Status == quarn::pqy::task::kFailed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, quarn::pqy::task::kFailed);
  EXPECT_TRUE(info->Error_);
}

// A validation that waits for the test's word.
class GatedValidation final : public interop::Manager {
 public:
  Result<interop::iv::InteropValidationResult> Generate(const Context&, const std::vector<interop::iv::InteropValidationComponentSpec>&,
                                                        const std::optional<interop::iv::InteropValidationFilterSpec>&) override {
    // Announces the run before blocking, so a test that has received from started knows that a
    // worker is occupied.
    IgnoreError(started.Send(Context::Background(), 1));
    // No test sends on the gate. Closing it ends this wait for the current runs and for those that
    // come later.
    IgnoreError(gate.Receive(Context::Background()));
    // A released run ends with an error, which is why the tests expect the status kFailed after
    // the gate opens.
    return Fail(Error("released"));
  }
  // started holds 16 entries so that the announcement does not block. The largest use here is ten
  // runs on one instance, nine of one caller and one of another.
  Channel<int> started{16}, gate{1};
};

// Creates past the workers and the queue answer the limit error at once,
// with nothing started; the stop waits for the running report.
TEST_F(ReportTasksTest, CreatesPastTheBoundAnswerTheLimitErrorAtOnce) {
  auto manager = quarn::tasks::NewInMemoryManager({});
  auto gated = std::make_shared<GatedValidation>();
  // Two workers and a queue of three make five places. Declared before the guard below, the pool
  // is destroyed after it, so the gate is already closed when the pool shuts down.
  ReportTasks tasks(ValidationDeps(manager, gated), 2, 3);
  // Opened on every way out: a failed check must not leave the pool's
  // stop waiting for a gated run.
  struct Opened {
    GatedValidation& g;
    ~Opened() { g.gate.Close(); }
  } opened{*gated};
  auto ec = InCreateTask(lt::CallerIn("en"));
  // All five must be accepted whether or not a worker has picked one up yet, so the bound has to
  // count places in total and not just the length of the queue.
  for (int i = 0; i < 5; ++i) {
    auto id = tasks.StartInteropValidation(*ec, {}, std::nullopt);
    ASSERT_TRUE(id) << i << ": " << id.error().Text();
  }
  // Waits until both workers sit at the gate. From here on nothing can finish, so no place becomes
  // free during the refusals.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(gated->started.Receive(Context::Background()));
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectTheLimitError(tasks.StartInteropValidation(*ec, {}, std::nullopt))) << i;
  }
  // The 20 refused creates left no entry behind in the task manager.
  EXPECT_EQ(manager->Size(), 5u);
  // Stop blocks while runs are gated, so it needs a thread of its own while this thread opens the
  // gate. Called here directly before the close, it would wait forever.
  std::thread stopper([&] { tasks.Stop(); });
  gated->gate.Close();
  stopper.join();
  auto infos = manager->GetTaskInfos(std::nullopt, std::nullopt);
  ASSERT_TRUE(infos);
  // Covers the three queued tasks as well as the two running ones: a stop must leave none of them
  // pending.
  for (const auto& [id, info] : *infos) EXPECT_EQ(info.Status, quarn::pqy::task::kFailed) << id;
}

// A caller of the given name, as the authentication leaves it.
quarn::core::ExecutionContextPtr CallerNamed(const std::string& user) {
  return InCreateTask(quarn::core::NewExecutionContext(
      quarn::core::NewApplicationContext({}),
      quarn::core::NewSecurityContextImpl(
          {{std::string(quarn::core::kAuthnIdentityKey),
            std::any(quarn::security::NewUserIdentity(user, std::string("corp.local"), {}))}})));
}

// A caller at its share of the pool's places is refused with the pool's
// busy answer while another caller's create is still taken; the tasks are
// their callers'. At the defaults a caller holds nine of the 36 places.
TEST_F(ReportTasksTest, ACallerAtItsShareOfThePoolIsRefusedWhileAnotherIsTaken) {
  const struct {
    const char* name;
    std::optional<std::array<size_t, 3>> sizes;  // workers, queue, share; none: the defaults
    int share;
  } cases[] = {{"one worker, share 3", std::array<size_t, 3>{1, 8, 3}, 3}, {"the defaults", std::nullopt, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = quarn::tasks::NewInMemoryManager({});
    auto gated = std::make_shared<GatedValidation>();
    auto deps = ValidationDeps(manager, gated);
    // An optional lets the two cases use different constructor calls while the pool is built in
    // place and outlives the guard below.
    std::optional<ReportTasks> tasks;
    if (c.sizes) {
      tasks.emplace(std::move(deps), (*c.sizes)[0], (*c.sizes)[1], (*c.sizes)[2]);
    } else {
      tasks.emplace(std::move(deps));
    }
    struct Opened {
      GatedValidation& g;
      ReportTasks& t;
      // The gate has to close first, because Stop waits for the runs held at it. As the guard is
      // declared after the pool, this also happens when a check fails halfway.
      ~Opened() {
        g.gate.Close();
        t.Stop();
      }
    } opened{*gated, *tasks};
    auto eve = CallerNamed("eve"), bob = CallerNamed("Bob");
    std::vector<std::string> eves;
    for (int i = 0; i < c.share; ++i) {
      auto id = tasks->StartInteropValidation(*eve, {}, std::nullopt);
      ASSERT_TRUE(id) << i << ": " << id.error().Text();
      eves.push_back(*id);
    }
    // Waits for one start only, since the first case has a single worker. That run stays at the
    // gate, so the caller's places remain taken.
    ASSERT_TRUE(gated->started.Receive(Context::Background()));
    for (int i = 0; i < 5; ++i) {
      ASSERT_NO_FATAL_FAILURE(ExpectTheLimitError(tasks->StartInteropValidation(*eve, {}, std::nullopt))) << i;
    }
    auto bobs = tasks->StartInteropValidation(*bob, {}, std::nullopt);
    ASSERT_TRUE(bobs) << bobs.error().Text();
    // The share plus one is 4 tasks in the first case and 10 with the defaults. The five refused
    // creates add nothing.
    EXPECT_EQ(manager->Size(), static_cast<size_t>(c.share) + 1);
    auto info = manager->GetTaskInfo(eves[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->User, std::optional<std::string>("eve@corp.local"));
    info = manager->GetTaskInfo(*bobs);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->User, std::optional<std::string>("Bob@corp.local"));
  }
}

// Ended tasks give their callers' places back before their end is seen: a
// caller's quick tasks one after another are all taken, however many more
// than its share.
TEST_F(ReportTasksTest, ACallersEndedTasksGiveTheirPlacesBack) {
  auto manager = quarn::tasks::NewInMemoryManager({});
  // Two workers, a queue of eight and a share of two. Ten creates in a row can pass only if places
  // come back as tasks end.
  ReportTasks tasks(ValidationDeps(manager, std::make_shared<RecordingValidation>()), 2, 8, 2);
  auto eve = CallerNamed("eve");
  for (int i = 0; i < 10; ++i) {
    auto id = tasks.StartInteropValidation(*eve, {}, std::nullopt);
    ASSERT_TRUE(id) << i << ": " << id.error().Text();
    // Waits for the task to end. If the place were given back after the end became visible, the
    // next create could still find it taken, and a third one could then exceed the share of two.
    auto ended = manager->GetTaskResult(Context::Background(), *id);
    ASSERT_TRUE(ended) << ended.error().Text();
  }
}

// ---- bundle import

class RecordingStore final : public interop::compatibility::CompatibilityBundle {
 public:
  // Fails on purpose: an import that read the stored bundle and relied on it would not succeed
  // here.
  Result<interop::datamodel::ProductInterop> Get(const Context&) override { return Fail(Error("unused")); }
  Result<std::optional<interop::datamodel::InteropBundleMetadata>> GetMetadata(const Context&) override {
    return std::optional<interop::datamodel::InteropBundleMetadata>{};
  }
  Status Save(const Context&, const interop::datamodel::ProductInterop& doc) override {
    // Keeps a copy of each document, so the size of the list is the number of saves and the
    // contents can be checked later.
    saved.push_back(doc);
    return {};
  }
  std::vector<interop::datamodel::ProductInterop> saved;
};

TEST_F(ReportTasksTest, BundleImport) {
  const std::string doc = R"({"metadata":{"checksum":"abc"},"products":[]})";
  // The good cases fix how the stream is read: the first JSON value counts and what follows is
  // ignored, and two gzip members are joined before parsing, as neither the first ten characters
  // nor the rest is JSON alone. The cut at 20 bytes lies past the ten-byte gzip header, so it
  // gives an unexpected end and not an invalid header.
  struct Case {
    std::string name, data;
    bool ok;
    // Left empty in a failing case when the wording belongs to the JSON parser. Then the failure
    // is checked but not its text.
    std::string err;
  } cases[] = {
      {"gzip JSON", Gzip(doc), true, ""},
      {"trailing data after the first value", Gzip(doc + "\n{\"second\": garbage"), true, ""},
      {"two gzip members", Gzip(doc.substr(0, 10)) + Gzip(doc.substr(10)), true, ""},
      {"not gzip", doc, false, "gzip: invalid header"},
      {"empty", "", false, "gzip: invalid header"},
      {"cut short", Gzip(doc).substr(0, 20), false, "gzip: unexpected EOF"},
      {"gzip but not JSON", Gzip("not json"), false, ""},
      // Would replace the stored bundle by an empty one.
      {"a compressed null", Gzip("null"), false, "interop bundle: the imported document is null"},
      {"a compressed null among blanks", Gzip(" \n null \n"), false, "interop bundle: the imported document is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>();
    InteropBundleTask t(c.data, store);
    auto out = t.Run(Context::Background());
    // An import has no result in either case, so success shows only in the missing error.
    EXPECT_FALSE(out.Result.Present());
    EXPECT_EQ(!out.Err, c.ok) << (out.Err ? out.Err->Text() : "");
    // A failed import must not reach Save, which leaves the stored bundle as it was.
    EXPECT_EQ(store->saved.size(), c.ok ? 1u : 0u);
    if (c.ok) {
      ASSERT_TRUE(store->saved[0].Metadata);
      EXPECT_EQ(store->saved[0].Metadata->Checksum, "abc");
    }
    if (!c.err.empty() && out.Err) {
      EXPECT_EQ(out.Err->Text(), c.err);
    }
  }
}

TEST(Gunzip, TheInflatedSizeIsCapped) {
  // Equal characters compress well, so a small input stands for a large inflated size. The limit
  // is inclusive: 5000 bytes pass at 5000 and fail at 4999.
  const std::string zeros(5000, '0');
  auto gz = Gzip(zeros);
  EXPECT_LT(gz.size(), 200u);
  ASSERT_TRUE(Gunzip(gz, 5000));
  auto over = Gunzip(gz, 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "gzip: inflated data larger than 4999 bytes");
}

// ---- precheck report

class FixedReporter final : public discovery::precheck::Reporter {
 public:
  Result<discovery::precheck::Report> Report(const Context&, const discovery::precheck::ExecutionRequest& req,
                                             const discovery::config::ReportGeneratorConfig&) override {
    ++calls;
    // Kept to show that the version given to the task reaches the request unchanged.
    version = req.TargetVersion;
    return out;
  }
  // Starts as an empty successful report. A test may replace it with a report or an error before
  // the run.
  Result<discovery::precheck::Report> out = discovery::precheck::Report{};
  int calls = 0;
  std::string version;
};

// Unlike the interop report, a failed precheck returns an error together with a result whose parts
// are absent. The table pairs each cause with its message ids and says whether the reporter was
// reached at all.
TEST_F(ReportTasksTest, PrecheckReportFailuresAreOnePairWithAnEmptyPartialResult) {
  auto reporter = std::make_shared<FixedReporter>();
  struct Case {
    std::string name;
    std::optional<Error> kr, report;
    std::vector<std::string> ids;
    // Zero means that the task gave up before asking the reporter, as it must when its settings
    // cannot be read.
    int reports;
  } cases[] = {
      {"update settings unreadable", Error("update.conf: no such file"), std::nullopt,
       {"com.tarvik.korvane.zelc.precheck.ur.error", "com.tarvik.korvane.zelc.precheck.ur.resolution"}, 0},
      {"no such update", std::nullopt, discovery::NewError(discovery::UpdateNotFoundError, "none"),
       {"com.tarvik.korvane.lcm.precheck.update.notfound.error",
        "com.tarvik.korvane.lcm.precheck.update.notfound.resolution"},
       1},
      {"already running", std::nullopt, discovery::NewError(discovery::PrecheckRunningError, "busy"),
       {"com.tarvik.korvane.zelc.precheck.running.error", "com.tarvik.korvane.zelc.precheck.running.resolution"}, 1},
      {"a wrapped code is not looked for", std::nullopt,
       Error::Wrap(discovery::NewError(discovery::UpdateNotFoundError, "none"), "report"),
       {"com.tarvik.korvane.zelc.precheck.ur.error", "com.tarvik.korvane.zelc.precheck.ur.resolution"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reporter is shared by the cases, so its count starts again for each.
    reporter->calls = 0;
    reporter->out = c.report ? Result<discovery::precheck::Report>(Fail(*c.report)) : discovery::precheck::Report{};
    ReportTaskDependencies d;
    d.reporter = [&](const Context&) { return reporter; };
    d.krConfig = [&](const Context&) -> Result<discovery::config::KrConfig> {
      if (c.kr) return Fail(*c.kr);
      return discovery::config::KrConfig{};
    };
    d.reportConfig = [](const Context&) -> Result<discovery::config::ReportGeneratorConfig> {
      return discovery::config::ReportGeneratorConfig{};
    };
    PrecheckReportTask t("9.0.2.0", lt::CallerIn("fr"), std::make_shared<const ReportTaskDependencies>(d));
    auto out = t.Run(Context::Background());
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(MsgIDs(*out.Err), c.ids);
    EXPECT_EQ(reporter->calls, c.reports);
    ASSERT_TRUE(out.Result.Present());
    const auto& r = *static_cast<const uapi::PrecheckReportResult*>(out.Result.Ref().ptr);
    EXPECT_FALSE(r.CsvReport);
    EXPECT_FALSE(r.Report.Issues);
    EXPECT_FALSE(r.Report.EstimatedTimeToUpdate);
    // Only this message is checked for its text, to show that the requested version is filled in
    // and that the caller's language is used.
    if (c.reports == 1 && c.ids[0] == kPrecheckNotFound.MsgID) {
      const auto* f = Fields(*out.Err);
      EXPECT_EQ(f->Messages[0].Localized, "Aucune mise à jour 9.0.2.0 n'a été trouvée dans le référentiel.");
    }
  }
}

// The report settings as the service reads them, from a settings file that
// cannot be read: the read logs its own line and the reading step the
// settings' line, then each task its own, and both tasks fail.
class ReportSettingsUnread : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status.has_value()) << loc_.status.error().Text();
  }
  // Declared again because this fixture does not derive from ReportTasksTest.
  lt::Localized loc_{Shipped()};
};

TEST_F(ReportSettingsUnread, TheReadingStepSaysSoAndEachTaskFails) {
  const std::string file = Real(std::string(discovery::config::kReportGeneratorConfigFile));
  const std::string opened = "error while opening report generator config file";
  struct Case {
    std::string name;
    // Puts the settings path into the state the case describes. The order of the cases matters,
    // because the folder made by the second stays in place.
    std::function<void()> spoil;
  } cases[] = {
      {"no settings file", [] {}},
      {"a folder in its place", [&] { std::filesystem::create_directories(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    // Built for its reportConfig reader alone. The null arguments do not matter, since no other
    // member of it is called.
    const auto defaults = DefaultReportTaskDependencies(nullptr, nullptr, {});
    auto reporter = std::make_shared<FixedReporter>();
    Stand stand;
    // Holds a good answer, so the tasks can fail here only because of their settings.
    stand.manager = std::make_shared<FixedManager>(std::make_shared<dinterop::InteropResult>());
    ReportTaskDependencies d = stand.Deps();
    d.reportConfig = defaults.reportConfig;
    d.reporter = [&](const Context&) { return reporter; };
    d.krConfig = [](const Context&) -> Result<discovery::config::KrConfig> { return discovery::config::KrConfig{}; };
    auto deps = std::make_shared<const ReportTaskDependencies>(d);
    struct Task {
      // Compared character for character, so the two blanks in the first text are part of what is
      // expected.
      std::string line;  // the task's own line
      std::function<util::quarn::TaskOutcome()> run;
    } tasks[] = {
        {"Error while getting  report generator config: " + opened,
         [&] { return PrecheckReportTask("9.0.2.0", lt::CallerIn("en"), deps).Run(Context::Background()); }},
        {"Error while getting report gen config: " + opened,
         [&] {
           return InteropReportTask(dapi::InteropReportSpec{{}, "9.0.2.0"}, lt::CallerIn("en"), deps)
               .Run(Context::Background());
         }},
    };
    for (auto& t : tasks) {
      SCOPED_TRACE(t.line);
      // A new capture for each task, so the lines of one run are not counted in the other.
      fakes::LogCapture log;
      EXPECT_TRUE(t.run().Err);
      std::vector<std::string> errors;
      for (const auto& l : log.Lines()) {
        // The shared piece "report gen" matches the lines about "report generator" as well as the
        // shorter "report gen config", and leaves out unrelated errors.
        if (l.level == pkg::logger::Level::Error && l.msg.find("report gen") != std::string::npos) {
          errors.push_back(l.msg);
        }
      }
      // Exactly three lines, in the order read, reading step, task. A step that logged twice or
      // not at all would change the count.
      ASSERT_EQ(errors.size(), 3u) << testing::PrintToString(errors);
      // Only the start is compared, because the rest gives the cause, which differs between a
      // missing file and a folder.
      EXPECT_TRUE(errors[0].starts_with("Error while reading report generator properties: ")) << errors[0];
      EXPECT_EQ(errors[1], "Error while getting report generator configs: " + opened);
      EXPECT_EQ(errors[2], t.line);
    }
    EXPECT_EQ(reporter->calls, 0);
    EXPECT_EQ(stand.manager->asked, "") << "no report without its settings";
  }
}

TEST_F(ReportTasksTest, PrecheckReportResultCountsTheFindings) {
  auto reporter = std::make_shared<FixedReporter>();
  discovery::precheck::Report rep;
  rep.FilePath = "precheck_report_1.csv";
  rep.PreCheckResult.ExecutedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  util::notifications::Wrapper w;
  // Two errors and one warning. The same message appears in both lists, so a count over distinct
  // ids or over the total would not give 2 and 1.
  w.WithError(kPrecheckUR.create().Notification()).WithError(kPrecheckRunning.create().Notification());
  w.WithWarning(kPrecheckUR.create().Notification());
  rep.PreCheckResult.Issues = w;
  reporter->out = rep;
  ReportTaskDependencies d;
  d.reporter = [&](const Context&) { return reporter; };
  d.krConfig = [](const Context&) -> Result<discovery::config::KrConfig> { return discovery::config::KrConfig{}; };
  d.reportConfig = [](const Context&) -> Result<discovery::config::ReportGeneratorConfig> {
    return discovery::config::ReportGeneratorConfig{};
  };
  PrecheckReportTask t("9.0.2.0", lt::CallerIn(""), std::make_shared<const ReportTaskDependencies>(d));
  auto out = t.Run(Context::Background());
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(reporter->version, "9.0.2.0");
  const auto& r = *static_cast<const uapi::PrecheckReportResult*>(out.Result.Ref().ptr);
  EXPECT_EQ(r.CsvReport, std::optional<std::string>("precheck_report_1.csv"));
  EXPECT_EQ(r.Report.DateCreated, rep.PreCheckResult.ExecutedAt);
  // Present with the value 0 on success, where a failed precheck leaves it absent.
  EXPECT_EQ(r.Report.EstimatedTimeToUpdate, std::optional<std::int64_t>(0));
  EXPECT_EQ(r.Report.Summary.ErrorCount, 2);
  EXPECT_EQ(r.Report.Summary.WarningCount, 1);
  EXPECT_TRUE(quarn::bindings::TypeConverter().ConvertToQuarn(out.Result.Ref(), uapi::PrecheckReportResult::Type__()));
}

// Without findings: counts 0 and the three lists present and empty on the
// wire.
TEST_F(ReportTasksTest, PrecheckReportWithoutFindings) {
  auto reporter = std::make_shared<FixedReporter>();
  discovery::precheck::Report rep;
  rep.FilePath = "precheck_report_2.csv";
  reporter->out = rep;
  ReportTaskDependencies d;
  d.reporter = [&](const Context&) { return reporter; };
  d.krConfig = [](const Context&) -> Result<discovery::config::KrConfig> { return discovery::config::KrConfig{}; };
  d.reportConfig = [](const Context&) -> Result<discovery::config::ReportGeneratorConfig> {
    return discovery::config::ReportGeneratorConfig{};
  };
  PrecheckReportTask t("9.0.2.0", lt::CallerIn(""), std::make_shared<const ReportTaskDependencies>(d));
  auto out = t.Run(Context::Background());
  ASSERT_FALSE(out.Err);
  const auto& r = *static_cast<const uapi::PrecheckReportResult*>(out.Result.Ref().ptr);
  EXPECT_EQ(r.Report.Summary.ErrorCount, 0);
  EXPECT_EQ(r.Report.Summary.WarningCount, 0);
  // Goes through the binding and the JSON encoder, because whether an empty list is written at all
  // is not visible in the C++ record.
  auto wire = quarn::bindings::TypeConverter().ConvertToQuarn(out.Result.Ref(), uapi::PrecheckReportResult::Type__());
  ASSERT_TRUE(wire);
  auto text = quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(*wire);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  // A missing or null list would read as null and differ from the empty array, so both are caught.
  for (const char* list : {"info", "warnings", "errors"}) EXPECT_EQ(j["report"]["issues"][list], nlohmann::json::array()) << *text;
}

// The caller's texts in the log lines of the tasks are cut to a bound.
TEST_F(ReportTasksTest, CallerTextsAreLoggedCut) {
  const std::string huge(20000, 'v');
  // The widest line tested quotes four caller texts, two components with a name and a version
  // each. The 200 characters leave room for the fixed words around them.
  const size_t bound = 4 * logger::kCallerTextLimit + 200;
  // Also demands at least one matching line. Without that, the loops over the result would pass
  // when the log text changed and nothing was checked.
  auto linesWith = [](const fakes::LogCapture& log, const std::string& head) {
    auto lines = log.Containing(head);
    EXPECT_FALSE(lines.empty()) << head;
    return lines;
  };
  {
    fakes::LogCapture log;
    RunInterop(std::make_shared<dinterop::InteropResult>(), huge);
    for (const auto& l : linesWith(log, "Getting interop report {")) EXPECT_LE(l.msg.size(), bound);
  }
  {
    fakes::LogCapture log;
    ReportTaskDependencies d = ValidationDeps(nullptr, std::make_shared<RecordingValidation>());
    interop::iv::InteropValidationComponentSpec c;
    c.ProductName = huge;
    c.Version = huge;
    // The same component twice gives the four long texts on which the bound is based.
    SDDCInteropReportTask t({c, c}, std::nullopt, lt::CallerIn("en"), std::make_shared<const ReportTaskDependencies>(d));
    t.Run(Context::Background());
    for (const auto& l : linesWith(log, "Getting interop report [")) EXPECT_LE(l.msg.size(), bound);
  }
  {
    // The validation's result as the log line gives it, cut.
    fakes::LogCapture log;
    auto rec = std::make_shared<RecordingValidation>();
    rec->csv = huge;
    ReportTaskDependencies d = ValidationDeps(nullptr, rec);
    SDDCInteropReportTask t({}, std::nullopt, lt::CallerIn("en"), std::make_shared<const ReportTaskDependencies>(d));
    ASSERT_FALSE(t.Run(Context::Background()).Err);
    for (const auto& l : linesWith(log, "Got the interop result: ")) {
      EXPECT_EQ(l.msg.rfind("Got the interop result: {", 0), 0u) << l.msg.substr(0, 200);
      // Shows that the start of the long value survives, so that cutting does not mean dropping it
      // altogether.
      EXPECT_NE(l.msg.find("vvvv"), std::string::npos) << l.msg.substr(0, 200);
      EXPECT_LE(l.msg.size(), bound);
    }
  }
  {
    fakes::LogCapture log;
    // The parser's error quotes the token it read, here the whole string.
    InteropBundleTask t(Gzip(R"({"products":[")" + huge + "\x01\"]}"), std::make_shared<RecordingStore>());
    // The raw control character near the end makes the JSON invalid, and it comes after the long
    // string so that the parser has read all of that when it fails.
    EXPECT_TRUE(t.Run(Context::Background()).Err);
    for (const auto& l : linesWith(log, "Error while unmarshiling imported file: ")) EXPECT_LE(l.msg.size(), bound);
  }
}

// A validation that finds nothing, safe to run on several workers at once.
class EmptyValidation final : public interop::Manager {
 public:
  Result<interop::iv::InteropValidationResult> Generate(const Context&, const std::vector<interop::iv::InteropValidationComponentSpec>&,
                                                        const std::optional<interop::iv::InteropValidationFilterSpec>&) override {
    // Makes a new result for each call and keeps no fields, so concurrent runs have nothing to
    // share.
    return interop::iv::InteropValidationResult{};
  }
};

// The served create behind the authorization filter: starts a report task.
struct ServedCreates : quarn::core::APIProvider {
  // Keeps a reference, so the pool has to outlive this provider.
  explicit ServedCreates(ReportTasks& t) : tasks(t) {}
  quarn::core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                                      const quarn::core::ExecutionContextPtr& ec) override {
    // Answers with success even when the create was refused. Acceptance therefore has to be read
    // from accepted, and the success of the reply tells only that the filter let the call through.
    if (tasks.StartInteropValidation(*ec, {}, std::nullopt)) ++accepted;
    return quarn::core::NewDataResult(quarn::data::NewVoidValue());
  }
  ReportTasks& tasks;
  // Atomic because the filter calls Invoke from several caller threads.
  std::atomic<int> accepted{0};
};

// Viewers' creates ask the server their privilege at once, over the one
// pooled session logged in once: the server holds every question together,
// so a create costs its caller one answer's time and never waits for
// another caller's, and later creates log in no more.
TEST_F(ReportTasksTest, AViewersCreatesAskTheServerAtOnceOverOneSession) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  util::kaltoclient::ConfigurePool(
      {.hokSigner = testsim::HolderOfKeySigner(**sim), .localURL = (*sim)->Info().httpUrl + "/sdk"});
  // Replaces the connection for the whole process, so it has to be undone at the end of the test.
  quarnapi::auth::SetKaltoClientConnectionForTest([](const Context&) {
    util::kaltoclient::Connection c;
    c.Auth = "token";
    c.Host = "simulator";
    return c;
  });
  // Declared after the simulator, so it runs while the server is still there to take the logouts.
  // The sessions are released before the pool loses its configuration.
  struct Restore {
    ~Restore() {
      util::kaltoclient::ReleaseAll(Context::Background());
      quarnapi::auth::SetKaltoClientConnectionForTest(nullptr);
      util::kaltoclient::ConfigurePool({});
    }
  } restore;
  auto manager = quarn::tasks::NewInMemoryManager({});
  ReportTasks tasks(ValidationDeps(manager, std::make_shared<EmptyValidation>()));
  auto creates = std::make_shared<ServedCreates>(tasks);
  auto filter = quarnapi::auth::NewAuthorizationFilter(creates, quarnapi::auth::AuthorizationTable(), [] { return true; });
  constexpr int kCallers = 4;
  constexpr double kHeldSeconds = 3.0;
  // The delay covers as many questions as there are callers, 3000 milliseconds each. The later
  // creates fall outside that count and are not held.
  ASSERT_TRUE((*sim)->Control("delay", nlohmann::json{{"method", "HasUserPrivilegeOnEntities"},
                                                      {"ms", static_cast<int>(kHeldSeconds * 1000)},
                                                      {"count", kCallers}}.dump()));
  std::atomic<int> answered{0};
  {
    // The threads join when this block ends, so all held questions have been answered before the
    // requests are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto r = filter->Invoke("com.tarvik.korvane.lcm.interop.interop_validation", "create$task", nullptr,
                                CallerNamed("viewer" + std::to_string(i)));
        if (r && r->IsSuccess()) ++answered;
      });
    }
  }
  // Read before the later creates, so the list holds just the questions of the concurrent callers.
  auto asked = nlohmann::json::parse(
      *(*sim)->Control("requests", nlohmann::json{{"method", "HasUserPrivilegeOnEntities"}}.dump()));
  // Later creates, one after another, go on over the same session.
  constexpr int kLater = 2;
  for (int i = 0; i < kLater; ++i) {
    auto r = filter->Invoke("com.tarvik.korvane.lcm.interop.interop_validation", "create$task", nullptr,
                            CallerNamed("viewer0"));
    if (r && r->IsSuccess()) ++answered;
  }
  tasks.Stop();
  EXPECT_EQ(answered.load(), kCallers + kLater);
  EXPECT_EQ(creates->accepted.load(), kCallers + kLater);
  ASSERT_EQ(asked.size(), static_cast<size_t>(kCallers));
  // Both ends start from the first entry, so the loop finds the range of arrival times without
  // relying on the order of the list.
  double first = asked[0].value("time", 0.0), last = first;
  for (const auto& q : asked) {
    first = std::min(first, q.value("time", 0.0));
    last = std::max(last, q.value("time", 0.0));
  }
  // Every question came while the first was still held.
  EXPECT_LT(last - first, kHeldSeconds);
  auto logins = nlohmann::json::parse(*(*sim)->Control("requests", nlohmann::json{{"method", "LoginByToken"}}.dump()));
  // One login for all six creates, the four at once and the two that follow.
  EXPECT_EQ(logins.size(), 1u);
}

}  // namespace report_tasks_test
}  // namespace zelc::zelctask
