/*
 * Exercises the runner, the selection and its stored file, several real validators and the task
 * adapter. Many tests swap the catalogue for Fake prechecks whose answers they set, or pass such
 * fakes straight to internal::Run; the fixture puts the saved catalogue back after each test. File
 * paths go through a root of the test's own. Where the order of threads matters, the fakes meet on
 * condition variables instead of sleeping, so the outcome does not hang on timing.
 */
#include "server/component/upgradeprecheck/upgradeprecheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "server/component/upgradeprecheck/config/validators.h"
#include "server/component/upgradeprecheck/internal/internal.h"
#include "server/component/upgradeprecheck/tasks/tasks.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using config::Outcome;
using config::Perspective;
using config::PrecheckExecution;
using config::Wrapper;

util::notifications::Notification Note(const std::string& id) { return {.Id = id}; }

// A precheck whose answers the test sets; Validate runs the hook first.
class Fake : public config::Precheck {
 public:
  Fake(std::string id, std::vector<Perspective> ps = {config::kCheck}) : id_(std::move(id)), ps_(std::move(ps)) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return "Fake " + id_; }
  std::vector<Perspective> Perspectives() const override { return ps_; }
  Result<bool> IsApplicable(const Context&, const Params&) override {
    if (applicableErr) return Fail(*applicableErr);
    return applies;
  }
  Outcome Validate(const Context& ctx, const Params&) override {
    // Counted before the hook, so a hook that blocks or throws still leaves its mark.
    ++validated;
    if (hook) hook(ctx);
    Outcome o;
    // With no warnings the notifications stay unset rather than empty, and an error set by the
    // test is returned beside whatever was gathered.
    if (!warnings.empty()) {
      o.Notifications = util::notifications::NewWrapper();
      for (const auto& w : warnings) o.Notifications->WithWarning(Note(w));
    }
    o.Err = err;
    return o;
  }

  bool applies = true;
  std::optional<Error> applicableErr, err;
  std::vector<std::string> warnings;
  std::function<void(const Context&)> hook;
  // Raised on a runner thread and read from the test's thread, hence atomic. It adds up over
  // several runs of the same fake.
  std::atomic<int> validated{0};

 private:
  std::string id_;
  std::vector<Perspective> ps_;
};

// Shares the fakes with the runner, so a test can read their counters afterwards; each starts out
// enabled.
std::vector<config::PrecheckWrapper> Wrap(const std::vector<std::shared_ptr<Fake>>& fakes) {
  std::vector<config::PrecheckWrapper> out;
  for (const auto& f : fakes) out.push_back({f, false});
  return out;
}

std::vector<std::string> IDs(const std::vector<PrecheckExecution>& execs) {
  std::vector<std::string> out;
  for (const auto& e : execs) out.push_back(e.ID);
  return out;
}

// Points into execs, so the vector must outlive the result; nullptr when no execution has that
// identifier.
const PrecheckExecution* Find(const std::vector<PrecheckExecution>& execs, const std::string& id) {
  for (const auto& e : execs)
    if (e.ID == id) return &e;
  return nullptr;
}

// Gives each test its own file root and puts the global catalogue reference back, since a fake
// catalogue left there would reach the tests that follow.
class PrecheckTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Real("/var/lib/tarvik-zelc"));
    saved_ = getPrechecks;
  }
  void TearDown() override {
    getPrechecks = saved_;
    RootedTest::TearDown();
  }
  // The catalogue replaced by the fakes, in their order.
  void Catalogue(const std::vector<std::shared_ptr<Fake>>& fakes) {
    // Captures the vector by value: the fakes live as long as the reference, and each call hands
    // out a new vector of the same instances, whose pointers the listing may move from.
    getPrechecks = [fakes] { return std::vector<config::PrecheckPtr>(fakes.begin(), fakes.end()); };
  }
  std::string Selection() { return testutil::ReadFile(Real(internal::kSelectionFile)); }

  Context ctx;
  Params params;
  decltype(getPrechecks) saved_;
};

TEST_F(PrecheckTest, CatalogueHoldsTheThirtySevenInOrder) {
  const std::vector<std::string> golden = {
      "answers", "spec.location.container_type", "spec.cancellation_policy", "spec.certificates", "spec.location",
      "alarms", "spec.deployment.vmname", "standalone_host.managed_by_kr", "source.root_account",
      "spec.deployment.password", "spec.deployment.network.static", "spec.deployment.size", "ova", "source.network",
      "spec.shutdown_policy", "source.file_system", "source.version", "yiq", "target.health",
      "spec.location.mac_changes", "service_health", "health.storage", "health.system", "upgrader.version",
      "defer_import", "ssh", "spec.source_container", "same_network", "database.inventory",
      "source.unknown_packages", "spec.location.quall_cluster_health", "cadrix.unsupported", "health.memory",
      "spec.source_certificate", "backup_present", "inplace_upgrade.running", "source.interop"};
  std::vector<std::string> want;
  for (const auto& g : golden) want.push_back("migration_upgrade.precheck." + g);
  EXPECT_THAT(GetAllPrecheckIDs(ctx), ElementsAreArray(want));

  auto a = config::GetPrechecks(), b = config::GetPrechecks();
  ASSERT_EQ(a.size(), 37u);
  EXPECT_NE(a[0].get(), b[0].get());  // fresh instances on every call
  // Perspectives of a few, as declared.
  auto ps = [&](size_t i) { return a[i]->Perspectives(); };
  // The number is the position in the golden list: 0 is answers, 8 source.root_account, 15
  // source.file_system, 29 source.unknown_packages, 31 cadrix.unsupported. ElementsAre also fixes
  // the order within each list.
  EXPECT_THAT(ps(0), ElementsAre(0, 3));
  EXPECT_THAT(ps(8), ElementsAre(0, 2, 3));
  EXPECT_THAT(ps(15), ElementsAre(0, 2, 1, 3));
  EXPECT_THAT(ps(29), ElementsAre(0, 1));
  EXPECT_THAT(ps(31), ElementsAre(0, 2, 1));
  for (size_t i : {17u, 20u, 21u, 22u, 24u, 32u}) EXPECT_THAT(ps(i), ElementsAre(0, 2, 1, 3)) << a[i]->ID();
  EXPECT_EQ(a[22]->Name(), "*validator.SystemHealthValidator");
  EXPECT_EQ(a[27]->Name(), "*validator.SameNetworkValidator");
  // Every type has its validator; one without is refused by name, which
  // ends the start-up.
  EXPECT_TRUE(config::CheckCatalogue());
  // Two of the four types exist; the error must name just the other two, in the order asked.
  auto missing = config::CheckValidatorTypes({"SSHValidator", "NoSuchValidator", "Alarms", "OtherValidator"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no validator for the precheck types NoSuchValidator, OtherValidator");
  EXPECT_EQ(config::NewPrecheck("NoSuchValidator"), nullptr);
  auto offered = [&](Perspective p) {
    std::vector<std::string> out;
    for (const auto& c : a) {
      auto list = c->Perspectives();
      // Cuts the prefix migration_upgrade.precheck., which is 27 characters long: 17, a dot, 8 and
      // a dot.
      if (std::find(list.begin(), list.end(), p) != list.end()) out.push_back(c->ID().substr(27));
    }
    return out;
  };
  EXPECT_EQ(offered(config::kGeneralReadiness).size(), 11u);
  // Agrees with the lists above: answers has 0 and 3 and is offered here, cadrix.unsupported has
  // 0, 2 and 1 and is not.
  EXPECT_THAT(offered(config::kReadinessCheck),
              ElementsAre("answers", "source.root_account", "source.file_system", "source.version", "yiq",
                          "service_health", "health.storage", "health.system", "upgrader.version", "defer_import", "ssh",
                          "database.inventory", "health.memory", "spec.source_certificate"));
}

// Before the stage only; a state that does not read is a warning, a
// running update an error.
TEST_F(PrecheckTest, RunningUpgradeBeforeTheStage) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  auto all = config::GetPrechecks();
  auto it = std::find_if(all.begin(), all.end(), [](const auto& p) { return p->Name() == "*validator.RunningUpgrade"; });
  ASSERT_NE(it, all.end());
  auto* v = dynamic_cast<config::RunningUpgrade*>(it->get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ID(), "migration_upgrade.precheck.inplace_upgrade.running");
  struct Case {
    bool running;
    std::optional<Error> err;
    std::vector<std::string> errors, warnings;
  };
  // In the last case the flag says running but the error wins: only the warning about the unread
  // state comes out, not the error about a running update.
  const Case cases[] = {
      {false, std::nullopt, {}, {}},
      {true, std::nullopt, {"korvane.deployment.migration_upgrade.running.patching"}, {}},
      {true, Error("connect: connection refused"), {}, {"korvane.deployment.migration_upgrade.failed.to.get.state"}},
  };
  // An unset list reads as an empty one, so the cases can expect {} for both.
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) out.push_back(n.Id);
    return out;
  };
  for (const auto& c : cases) {
    v->isInPlaceUpgradeRunning = [&](const Context&) { return std::pair{c.running, c.err}; };
    auto o = v->Validate(ctx, params);
    // A state that cannot be read is no error of the precheck itself, so it would not stop a run.
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(ids(o.Notifications->Errors), c.errors);
    EXPECT_EQ(ids(o.Notifications->Warnings), c.warnings);
  }
  EXPECT_TRUE(*v->IsApplicable(ctx, params));
  Params staging = params;
  staging.UpgradeState.StageStatus.StartTime = std::chrono::system_clock::now();
  EXPECT_FALSE(*v->IsApplicable(ctx, staging));
}

TEST_F(PrecheckTest, NeverMoreThanTheLimitAtOnce) {
  constexpr int kLimit = 3, kCount = 10;
  // The hooks use these locals by reference; Run joins its threads before it returns, so none
  // outlives them.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, maxActive = 0, started = 0;
  std::vector<std::shared_ptr<Fake>> fakes;
  for (int i = 0; i < kCount; ++i) {
    auto f = std::make_shared<Fake>("p" + std::to_string(i));
    // Each holds its slot until the limit was reached once (or everything
    // has started), so a runner that let more run would show it.
    f->hook = [&](const Context&) {
      std::unique_lock l(mu);
      ++started;
      // Rises with each hook that enters; a fourth one at the same time would push it to 4 and
      // fail the check for equality below.
      maxActive = std::max(maxActive, ++active);
      cv.notify_all();
      // Waiting gives up mu but not the runner's slot, so the next hook can enter and be counted.
      // The third makes maxActive 3, and from then on the condition holds for good and the
      // remaining seven pass straight through.
      cv.wait(l, [&] { return maxActive >= kLimit || started == kCount; });
      --active;
    };
    fakes.push_back(f);
  }
  auto [execs, err] = internal::Run(ctx, Wrap(fakes), kLimit, params);
  EXPECT_FALSE(err);
  EXPECT_EQ(execs.size(), size_t(kCount));
  EXPECT_EQ(maxActive, kLimit);
  for (const auto& e : execs) EXPECT_TRUE(e.Performed) << e.ID;
}

TEST_F(PrecheckTest, FewerPrechecksThanTheLimitLowerIt) {
  fakes::LogCapture log;
  auto [execs, err] = internal::Run(ctx, Wrap({std::make_shared<Fake>("a"), std::make_shared<Fake>("b"),
                                               std::make_shared<Fake>("c")}),
                                    5, params);
  EXPECT_EQ(execs.size(), 3u);
  // The first line gives the limit as passed, the second what three prechecks leave of it.
  EXPECT_TRUE(log.Has("Running 3 prechecks with concurrency limit 5"));
  EXPECT_TRUE(log.Has("Concurrency update to: 3"));
}

// With two slots, "c" can only start once "b" has finished and posted; "a"
// holds its slot until then, so "b" comes back first.
TEST_F(PrecheckTest, ExecutionsComeBackInFinishingOrder) {
  auto a = std::make_shared<Fake>("a"), b = std::make_shared<Fake>("b"), c = std::make_shared<Fake>("c");
  std::mutex mu;
  std::condition_variable cv;
  bool cStarted = false;
  c->hook = [&](const Context&) {
    std::lock_guard l(mu);
    cStarted = true;
    cv.notify_all();
  };
  a->hook = [&](const Context&) {
    std::unique_lock l(mu);
    // The flag is tested under the lock, so it does not matter whether c starts before or after a
    // begins to wait.
    cv.wait(l, [&] { return cStarted; });
  };
  a->warnings = {"w.a", "w.shared"};
  b->warnings = {"w.b", "w.shared"};
  ValidationResult r;
  std::tie(r.Prechecks, r.Err) = internal::Run(ctx, Wrap({a, b, c}), 2, params);
  ASSERT_EQ(r.Prechecks.size(), 3u);
  EXPECT_EQ(r.Prechecks[0].ID, "b");
  // Once c has started, a and c may finish in either order, so only b's place is fixed.
  EXPECT_NE(r.Prechecks[2].ID, "b");
  // Merged in result order, the duplicate kept once.
  auto merged = r.Notifications();
  ASSERT_TRUE(merged.Warnings);
  std::vector<std::string> ids;
  for (const auto& n : *merged.Warnings) ids.push_back(n.Id);
  // b comes first with w.b and w.shared; a then adds only w.a. c has no warnings, so its place
  // does not matter.
  EXPECT_THAT(ids, ElementsAre("w.b", "w.shared", "w.a"));
}

TEST_F(PrecheckTest, FirstErrorStopsTheStartOfTheRest) {
  auto ok = std::make_shared<Fake>("ok"), bad = std::make_shared<Fake>("bad"),
       badApplies = std::make_shared<Fake>("bad-applies"), later = std::make_shared<Fake>("later");
  bad->err = Error("validation broke");
  bad->warnings = {"w.bad"};
  badApplies->applicableErr = Error("applicability broke");
  // With one slot each precheck ends before the next starts, so the stop is set in time: ok runs,
  // bad fails, and the other two are only recorded.
  auto [execs, err] = internal::Run(ctx, Wrap({ok, bad, badApplies, later}), 1, params);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "validation broke");
  // One slot also makes the finishing order the starting order, and prechecks that were not
  // started still have a record.
  EXPECT_THAT(IDs(execs), ElementsAre("ok", "bad", "bad-applies", "later"));
  EXPECT_TRUE(Find(execs, "ok")->Performed);
  const auto* b = Find(execs, "bad");
  EXPECT_TRUE(b->Performed);
  ASSERT_TRUE(b->Err);
  EXPECT_TRUE(b->Notifications);  // kept beside the error
  for (const char* id : {"bad-applies", "later"}) {
    EXPECT_FALSE(Find(execs, id)->Performed) << id;
    // Not even bad-applies has an error here, since it was not asked.
    EXPECT_FALSE(Find(execs, id)->Err) << id;
  }
  EXPECT_EQ(badApplies->validated.load(), 0);
  EXPECT_EQ(later->validated.load(), 0);

  // A precheck that throws fails the run like an error instead of ending
  // the process.
  auto throws = std::make_shared<Fake>("throws");
  throws->hook = [](const Context&) { throw std::runtime_error("json: type must be string"); };
  auto [execsT, errT] = internal::Run(ctx, Wrap({throws, later}), 1, params);
  ASSERT_TRUE(errT);
  // The runner puts its own words before the exception's text, here "precheck throws failed: json:
  // type must be string", hence the search for a part.
  EXPECT_NE(errT->Text().find("type must be string"), std::string::npos);
  EXPECT_TRUE(Find(execsT, "throws")->Err);
  EXPECT_EQ(later->validated.load(), 0);

  // An applicability error is an error too, and a done context starts
  // nothing without being one.
  auto [execs2, err2] = internal::Run(ctx, Wrap({badApplies, later}), 1, params);
  ASSERT_TRUE(err2);
  EXPECT_FALSE(Find(execs2, "bad-applies")->Performed);
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  auto [execs3, err3] = internal::Run(done, Wrap({ok, later}), 2, params);
  EXPECT_FALSE(err3);
  for (const auto& e : execs3) EXPECT_FALSE(e.Performed) << e.ID;
}

TEST_F(PrecheckTest, SelectionByPerspectiveIdentifierAndStoredFlags) {
  auto check = std::make_shared<Fake>("check", std::vector<Perspective>{0});
  auto ready = std::make_shared<Fake>("ready", std::vector<Perspective>{0, 2});
  auto off = std::make_shared<Fake>("off", std::vector<Perspective>{0, 2});
  auto offFalse = std::make_shared<Fake>("off-false", std::vector<Perspective>{0});
  auto notHere = std::make_shared<Fake>("not-here", std::vector<Perspective>{0});
  // Answers not applicable, which the runner still counts as performed.
  notHere->applies = false;
  Catalogue({check, ready, off, offFalse, notHere});
  Put(internal::kSelectionFile, R"({"disabled":{"off":true,"off-false":false,"unknown":true}})");

  auto byID = [](const ValidationResult& r) {
    std::map<std::string, std::string> out;
    // Disabled goes first, as such an execution also has Performed false; skipped would mean
    // neither.
    for (const auto& e : r.Prechecks) out[e.ID] = e.Disabled ? "disabled" : e.Performed ? "performed" : "skipped";
    return out;
  };
  auto [r0, err0] = Validate(ctx, {.Perspective = 0}, params);
  EXPECT_FALSE(err0);
  // All five have perspective 0. off-false comes out disabled because the key alone counts.
  EXPECT_EQ(byID(r0), (std::map<std::string, std::string>{{"check", "performed"},
                                                           {"ready", "performed"},
                                                           {"off", "disabled"},
                                                           {"off-false", "disabled"},
                                                           {"not-here", "performed"}}));
  EXPECT_EQ(off->validated.load(), 0);
  EXPECT_EQ(notHere->validated.load(), 0);
  EXPECT_FALSE(Find(r0.Prechecks, "not-here")->Notifications);

  auto [r2, err2] = Validate(ctx, {.Perspective = 2}, params);
  EXPECT_EQ(byID(r2), (std::map<std::string, std::string>{{"ready", "performed"}, {"off", "disabled"}}));
  EXPECT_EQ(r2.Perspective, 2);

  // By identifier the perspective is ignored; force runs a disabled one;
  // an identifier of no precheck selects nothing.
  auto [rf, errf] = Validate(ctx, {.IDs = {"off", "unknown"}, .ForcePrechecks = true, .Perspective = 3}, params);
  EXPECT_EQ(byID(rf), (std::map<std::string, std::string>{{"off", "performed"}}));
  EXPECT_EQ(off->validated.load(), 1);

  fakes::LogCapture log;
  // No fake has perspective 1. With nothing selected the limit drops to 0 and the runner returns
  // without starting a thread and without an error.
  auto [rn, errn] = Validate(ctx, {.Perspective = 1}, params);
  EXPECT_TRUE(rn.Prechecks.empty());
  EXPECT_FALSE(errn);
  EXPECT_TRUE(log.Has("Concurrency update to: 0"));
}

TEST_F(PrecheckTest, SelectionFileIsSortedCompactJSONReadableOnlyByItsOwner) {
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, {"z.last", "a.first", "<both>"}));
  // <both>, stored by the first call and now in both lists, is gone afterwards; enabling
  // never.disabled changes nothing and is no failure.
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {"<both>", "never.disabled"}, {"<both>", "m.middle"}));
  // The whole text is compared, so key order, missing spaces and the newline at the end are all
  // fixed here.
  EXPECT_EQ(Selection(), "{\"disabled\":{\"a.first\":true,\"m.middle\":true,\"z.last\":true}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Real(internal::kSelectionFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto m = GetDisabledPrecheckIDs(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 3u);  // identifiers of no precheck are kept
}

// Identifiers of no precheck (another product's) are stored, up to their
// bound: exactly that many are taken, one more is refused and the stored
// selection stays as it was, as it does for an identifier past its length;
// enabling still works. So the file never grows past its read bound, and
// no read drops what the user turned off; a file past that bound (not
// ours) is kept where it is.
TEST_F(PrecheckTest, TheSelectionIsBoundedAtTheWriteAndKeptOnTheRead) {
  // Only a and b are known, which makes every other identifier count against the bound.
  Catalogue({std::make_shared<Fake>("a"), std::make_shared<Fake>("b")});
  // a is known and does not count. The identifier of exactly 256 bytes and the 127 from the loop
  // make 128, the most that is taken.
  std::vector<std::string> b2b{"a", std::string(kMaxPrecheckIDBytes, 'x')};
  for (size_t i = 1; i < kMaxUnknownPrechecks; ++i) b2b.push_back("b2b." + std::to_string(i));
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, b2b));
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, {"a", "b2b.1"}));  // nothing new
  const std::string stored = Selection();
  // The first would be number 129. In the second, b alone would be fine, but the 257-byte
  // identifier refuses the whole call. The third is as long as the whole file may be.
  for (const std::vector<std::string>& disable :
       {std::vector<std::string>{"b2b.one-more"}, std::vector<std::string>{"b", std::string(kMaxPrecheckIDBytes + 1, 'x')},
        std::vector<std::string>{std::string(internal::kMaxSelectionBytes, 'x')}}) {
    // Also asks to enable a, which must not happen when the call is refused.
    auto s = UpdatePrecheckStatus(ctx, {"a"}, disable);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kSelectionBound)) << s.error().Text();
    // Only the first 64 bytes of a long identifier go into the message, so even the one of 1048576
    // bytes keeps it short.
    EXPECT_LT(s.error().Text().size(), 200u);
    EXPECT_EQ(Selection(), stored);
  }
  auto m = GetDisabledPrecheckIDs(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), kMaxUnknownPrechecks + 1);
  EXPECT_TRUE(m->contains("a"));
  // Enabling b2b.1 brings the unknown ones down to 127; b is known and takes no room, so the next
  // call can add one and reach 128 again.
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {"b2b.1"}, {"b"}));  // room again: one enabled, a known one disabled
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, {"b2b.again"}));

  // Exactly at the read bound the file is read; one byte more and the
  // read fails with the file left in place.
  const std::string head = R"({"disabled":{"a":true},"pad":")", tail = "\"}";
  std::string at = head + std::string(internal::kMaxSelectionBytes - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(at.size(), internal::kMaxSelectionBytes);
  Put(internal::kSelectionFile, at);
  auto read = GetDisabledPrecheckIDs(ctx);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->size(), 1u);
  // A space after the closing brace is still valid JSON, so the size alone makes this read fail.
  Put(internal::kSelectionFile, at + " ");
  EXPECT_FALSE(GetDisabledPrecheckIDs(ctx));
  EXPECT_EQ(Selection(), at + " ");
  EXPECT_FALSE(fs::exists(Real(std::string(internal::kSelectionFile) + ".corrupt")));
}

TEST_F(PrecheckTest, SelectionFileThatDoesNotDecodeIsMovedAsideAndDisablesNothing) {
  struct Case {
    const char* text;
    size_t disabled;
    bool corrupt;
  };
  // Null or a missing member is an empty selection; an array in its place, like text that is cut
  // short or empty, counts as broken.
  const Case cases[] = {
      {"{}", 0, false},
      {R"({"disabled":null})", 0, false},
      {R"({"disabled":{"x":true}})", 1, false},
      {"{broken", 0, true},
      {"[]", 0, true},
      {R"({"disabled":["x"]})", 0, true},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    // Removed first, or the file from one case would answer for the next.
    fs::remove(Real(std::string(internal::kSelectionFile) + ".corrupt"));
    Put(internal::kSelectionFile, c.text);
    auto m = GetDisabledPrecheckIDs(ctx);
    // The read succeeds even for a broken text. The message is built only on failure, so error()
    // is not touched on a good result.
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->size(), c.disabled) << c.text;
    EXPECT_EQ(fs::exists(Real(std::string(internal::kSelectionFile) + ".corrupt")), c.corrupt) << c.text;
    EXPECT_EQ(fs::exists(Real(internal::kSelectionFile)), !c.corrupt) << c.text;
  }
  // Validations go on, and the next change writes a fresh file.
  Put(internal::kSelectionFile, "{broken");
  Catalogue({std::make_shared<Fake>("a")});
  auto [r, err] = Validate(ctx, {}, params);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Prechecks.size(), 1u);
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, {"a"}));
  EXPECT_EQ(Selection(), "{\"disabled\":{\"a\":true}}\n");
}

// A linked server is skipped, one whose mode is unknown gets a warning that
// nothing was checked; otherwise the youngest successful backup decides:
// recent, old (a warning), too old (an error), none at all (a warning), no
// list (an error). Unset ages are a day and a week.
TEST_F(PrecheckTest, BackupAgeAgainstTheTwoSettings) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  // Warn after 24 hours, fail after 72; RefreshConfig below then loads the file.
  Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
      "timeouts:\n  default: {}\nupgrade:\n  backup-age-warning: 24h\n  backup-age-error: 72h\n");
  ASSERT_TRUE(serviceconfig::RefreshConfig(ctx));
  using namespace std::chrono_literals;
  // A fixed clock, so ages that lie exactly on a bound can be tested.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 12h;
  using Jobs = config::BackupValidator::Jobs;
  struct Case {
    std::string name;
    Result<bool> linked;
    Result<Jobs> jobs;
    std::vector<std::string> errors, warnings;
  };
  const std::string p = "korvane.deployment.migration_upgrade.";
  // Both bounds are exclusive: exactly 24 hours passes and one second more warns, exactly 72 still
  // only warns and 73 is an error. The youngest job decides, so one of 100 hours does no harm
  // beside one of 24, and a job without an end time does not count as recent.
  const Case cases[] = {
      {"linked", true, Jobs{}, {}, {}},
      {"mode unknown", Fail("topology unreachable"), Jobs{}, {}, {p + "backup_not_validated.warning"}},
      {"list fails", false, Fail("connection refused"), {p + "failed_to_list_backups"}, {}},
      {"no successful job", false, Jobs{}, {}, {p + "no_korvane_backups.warning"}},
      {"one a day old, one older", false, Jobs{{"b-1", now - 24h}, {"b-2", now - 100h}}, {}, {}},
      {"just over a day", false, Jobs{{"b-1", now - 24h - 1s}}, {}, {p + "no_recent_korvane_backup.warning"}},
      {"ends in the future", false, Jobs{{"b-1", now + 1h}}, {}, {}},
      {"two days old", false, Jobs{{"b-1", now - 48h}}, {}, {p + "no_recent_korvane_backup.warning"}},
      {"three days old exactly", false, Jobs{{"b-1", now - 72h}}, {}, {p + "no_recent_korvane_backup.warning"}},
      {"older", false, Jobs{{"b-1", now - 73h}, {"b-2", std::nullopt}}, {p + "no_recent_korvane_backup.error"}, {}},
  };
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) out.push_back(n.Id);
    return out;
  };
  // A new validator per case, with its three sources replaced; the two ages still come from the
  // configuration.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    config::BackupValidator v;
    v.getYiq = [&](const Context&) { return c.linked; };
    v.listSucceededBackups = [&](const Context&) { return c.jobs; };
    v.now = [&] { return now; };
    auto o = v.Validate(ctx, params);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(ids(o.Notifications->Errors), c.errors);
    EXPECT_EQ(ids(o.Notifications->Warnings), c.warnings);
  };
  for (const auto& c : cases) run(c);
  // Without the settings: a day, then a week.
  Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default: {}\n");
  ASSERT_TRUE(serviceconfig::RefreshConfig(ctx));
  // The bounds are now 24 and 168 hours: 144 lies between them and warns, exactly 168 still warns,
  // and a second more is an error.
  const Case unset[] = {
      {"unset: a day old", false, Jobs{{"b-1", now - 24h}}, {}, {}},
      {"unset: six days old", false, Jobs{{"b-1", now - 144h}}, {}, {p + "no_recent_korvane_backup.warning"}},
      {"unset: a week old", false, Jobs{{"b-1", now - 168h}}, {}, {p + "no_recent_korvane_backup.warning"}},
      {"unset: over a week", false, Jobs{{"b-1", now - 168h - 1s}}, {p + "no_recent_korvane_backup.error"}, {}},
  };
  for (const auto& c : unset) run(c);
  config::BackupValidator v;
  EXPECT_TRUE(*v.IsApplicable(ctx, params));
  Params switching = params;
  switching.UpgradeState.SwitchoverStatus.StartTime = std::chrono::system_clock::now();
  EXPECT_FALSE(*v.IsApplicable(ctx, switching));
  serviceconfig::ResetForTest();
}

// The API's check tasks get the runner's executions in their own records,
// which give each precheck's state in the task's result.
TEST_F(PrecheckTest, CheckTasksGetTheRunnersExecutions) {
  auto ran = std::make_shared<Fake>("migration_upgrade.precheck.a");
  ran->warnings = {"w.a"};
  auto skipped = std::make_shared<Fake>("migration_upgrade.precheck.b");  // not applicable
  skipped->applies = false;
  auto off = std::make_shared<Fake>("migration_upgrade.precheck.c");
  Catalogue({ran, skipped, off});
  // Goes through the stored file, so the task's run has to read the flag back.
  ASSERT_TRUE(UpdatePrecheckStatus(ctx, {}, {"migration_upgrade.precheck.c"}));
  auto out = TaskPrecheck(ctx, params, {.Perspective = config::kCheck});
  EXPECT_FALSE(out.Err);
  auto details = upgrade::zor::tasks::ConstructPrecheckDetails(out.Result.Prechecks);
  std::map<std::string, std::string> states;
  for (const auto& d : details) states[d.id] = d.state;
  // b is EXECUTED like a, because the answer not applicable already sets Performed.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"migration_upgrade.precheck.a", "EXECUTED"},
                                                         {"migration_upgrade.precheck.b", "EXECUTED"},
                                                         {"migration_upgrade.precheck.c", "DISABLED"}}));
  EXPECT_EQ(skipped->validated.load(), 0);  // answered not applicable: performed, not validated
  EXPECT_EQ(off->validated.load(), 0);
  auto gathered = out.Result.GatherNotifications();
  ASSERT_TRUE(gathered.Warnings);
  ASSERT_EQ(gathered.Warnings->size(), 1u);
  EXPECT_EQ((*gathered.Warnings)[0].Id, "w.a");

  // A failing precheck's error reaches the task as the run's error.
  ran->err = Error("validator crashed");
  auto failed = TaskPrecheck(ctx, params, {.IDs = {"migration_upgrade.precheck.a"}});
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Text(), "validator crashed");
}

// The same-network precheck as the upgrade's step asks for it: by
// identifier, forced, from the real list, over the interfaces that the
// network component reads with ip inside a namespace of the test.
TEST_F(PrecheckTest, SameNetworkThroughTheListOverRealInterfaces) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  auto ns = fakes::NetNamespace::New(), lan = fakes::NetNamespace::New();
  if (!ns || !lan) GTEST_SKIP() << "no network namespaces";
  ASSERT_TRUE(fakes::AddVeth(*ns, "eth0", *lan, "p0", "02:00:00:00:78:02"));
  ASSERT_EQ(ns->Run("ip address add 192.168.1.10/24 dev eth0"), 0);
  fs::create_directories(Real("/proc"));
  fs::create_directory_symlink("/proc/sys", Real("/proc/sys"));
  fs::create_directories(Real("/etc/systemd/network"));
  fakes::StandIns tools(root_.path().string());
  // Must stand before Validate: a thread starts in the network namespace of the one that creates
  // it, so the runner's threads then see eth0 as well.
  fakes::ThreadIn in(*ns);
  // The first address shares its first three octets with eth0 and passes; the second is outside
  // that /24 and gives the one error.
  struct Case {
    std::string address;
    std::vector<std::string> errors;
  } cases[] = {{"192.168.1.50", {}},
               {"10.0.0.5", {"korvane.deployment.migration_upgrade.network.different_subnets.error"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Params p;
    p.Deployment.NetworkInfo = {.Mode = "STATIC", .IPAddress = c.address};
    // Forced, so a stored disabled flag could not skip it; the perspective plays no part because
    // an identifier is given.
    auto [r, err] = Validate(ctx, {.IDs = {"migration_upgrade.precheck.same_network"}, .ForcePrechecks = true}, p);
    ASSERT_FALSE(err) << err->Text();
    ASSERT_EQ(r.Prechecks.size(), 1u);
    EXPECT_TRUE(r.Prechecks[0].Performed);
    std::vector<std::string> got;
    for (const auto& n : r.Notifications().Errors.value_or(std::vector<util::notifications::Notification>{}))
      got.push_back(n.Id);
    EXPECT_EQ(got, c.errors);
  }
}

}  // namespace
}  // namespace zelc::component::upgradeprecheck
