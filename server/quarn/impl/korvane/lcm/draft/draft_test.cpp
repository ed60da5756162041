// The draft service over the real engine on a temporary root: one draft
// under concurrent creates, and notifications rebuilt for the caller.
#include "server/quarn/impl/korvane/lcm/draft/draft.h"

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::quarnimpl::korvane::lcm::draft {
namespace {

namespace lt = localization::testing;
using quarn::bindings::LocalizableMessage;
using quarn::bindings::LocalizationParam;

// Reduces an error to the ID of its first message, so a test can compare it with a definition's
// MsgID. The payload must be a standard error of type ERROR with exactly two messages; anything
// else gives a fixed text that then shows up in the failed comparison.
std::string MsgID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f || f->Messages.size() != 2 || !f->ErrorType || f->ErrorType->Text() != "ERROR") return "not a standard error";
  return f->Messages[0].Id;
}

// An engine whose update answers with the findings it is given.
struct Findings : ud::UpgradeDraft {
  // Copied out by UpdateDraft and Validate alike, so one filling serves both paths and a second
  // call sees the same findings.
  ud::UpgradeDraftAppliancePlacementValidation result;
  // A bare failure for an answer no test here looks at; a call that strayed into it could not pass
  // for a success.
  Result<std::string> CreateDraft(const ud::UpgradeDraftCreateSpec&, ExecutionContext&) override { return Fail("x"); }
  Status DeleteDraft(ExecutionContext&, const std::string&) override { return Ok(); }
  Result<ud::UpgradeDraftCeip> FetchCeip(ExecutionContext&) override { return Fail("x"); }
  Result<ud::UpgradeDraftInfo> FetchDraft(ExecutionContext&, const std::optional<std::string>&) override {
    return Fail("x");
  }
  Result<ud::UpgradeDraftEula> FetchEula(ExecutionContext&) override { return Fail("x"); }
  Result<ud::UpgradeDraftAppliancePlacementValidation> UpdateDraft(const ud::UpgradeDraftUpdateSpec&,
                                                                   ExecutionContext&) override {
    return result;
  }
  Result<ud::UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext&) override { return result; }
  Result<ud::UpgradeDraftResource> FetchComputeResource(const std::optional<ud::UpgradeDraftResourceMoRef>&,
                                                        ExecutionContext&) override {
    return Fail("x");
  }
  Result<ud::UpgradeDraftDatastore> FetchDatastore(ExecutionContext&) override { return Fail("x"); }
  Result<ud::UpgradeDraftDeploymentSizeSummary> FetchDeploymentSize(ExecutionContext&) override { return Fail("x"); }
  Result<ud::UpgradeDraftNetworkInfo> FetchNetwork(ExecutionContext&) override { return Fail("x"); }
  Result<ud::UpgradeDraftSourceDeploymentConfig> FetchSourceDeploymentConfig(ExecutionContext&) override {
    return source;
  }
  Result<ud::UpgradeDraftFolder> FetchUpgradeDraftFolder(const std::optional<ud::UpgradeDraftFolderMoRef>&,
                                                         ExecutionContext&) override {
    return Fail("x");
  }
  ud::UpgradeDraftSourceDeploymentConfig source;
};

// One request to the localiser as the service made it: the message ID, the arguments in their
// final order and the locale of the caller.
struct Call {
  std::string id;
  std::vector<std::string> args;
  std::string locale;
};

// calls_ is shared between the recording localiser and the test body, so a test that counts calls
// over several passes must clear it between them.
class DraftServiceTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The key file and the configuration folder are in place before a test body builds its
    // service.
    Put(std::string(util::crypto::kKeyFile), "test-service-key-0123456789abcdef");
    std::filesystem::create_directories(Real("/etc/tarvik-zelc"));
  }
  // A localiser that records what it is asked.
  LocalizationFunc Recording() {
    // Captures this, so a service holding the function must not outlive the fixture; the tests
    // keep theirs local. The locale is read from the context's accept-language property and is
    // blank when that is absent.
    return [this](ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args) {
      calls_.push_back({std::string(id), args, ec.GetApplicationContext()->GetProperty("accept-language").value_or("")});
      LocalizableMessage m;
      m.Id = std::string(id);
      m.DefaultMessage = "rebuilt";
      return m;
    };
  }
  lt::Localized loc_{lt::FourLocales()};
  std::vector<Call> calls_;
};

// Two threads create on one service. Which of them wins is left open; what must hold is that the
// loser gets the already-exists error and that the file on disk belongs to the winner.
TEST_F(DraftServiceTest, ConcurrentCreatesGiveOneDraftAndOneRefusal) {
  auto svc = NewDraftImpl();
  // Both threads have their context ready before either calls, so that the two creates overlap as
  // closely as they can.
  std::barrier start(2);
  // Each thread writes its own slot, so no lock is needed; the slots are read after both joins.
  Result<std::string> results[2] = {Fail("unset"), Fail("unset")};
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      auto ec = lt::CallerIn("");
      start.arrive_and_wait();
      // The index goes into the version, 9.0.0 or 9.0.1, so the draft file tells which thread
      // wrote it.
      results[i] = svc->Create({.TargetKorvaneVersion = "9.0." + std::to_string(i), .TargetKorvaneBuildNumber = "1"},
                               *ec);
    });
  }
  for (auto& th : t) th.join();
  // If both calls failed this is 1 and the next assertion prints that error; if both succeeded it
  // is 0 and the check for a refusal fails.
  const int winner = results[0] ? 0 : 1;
  ASSERT_TRUE(results[winner]) << results[winner].error().Text();
  ASSERT_FALSE(results[1 - winner]);
  EXPECT_EQ(MsgID(results[1 - winner].error()), kAlreadyExist.MsgID);
  auto d = ud::ReadDraftFile(Real(std::string(ud::kDraftFile)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TargetVersion, "9.0." + std::to_string(winner));
  // The identifier that Create answers with is the Version stored in the draft file.
  EXPECT_EQ(d->Version, *results[winner]);
}

TEST_F(DraftServiceTest, NotificationsAreRebuiltWithoutTimeOrResolution) {
  auto engine = std::make_shared<Findings>();
  Notification n;
  // Differs from Message.Id below, to show that the text is looked up by the notification's own
  // ID.
  n.Id = "test.disk.error";
  // Time and Resolution are filled in so that their absence from the answer shows they were
  // dropped.
  n.Time = std::chrono::system_clock::now();
  n.Message.Id = "other.id";
  n.Message.Args = {"ignored"};
  // The arguments must come from here; the text in Args must not turn up in a call.
  n.Message.Params.emplace();
  // Stored out of order, a key past 9, an integer and a kind that gives nothing.
  (*n.Message.Params)["1"] = LocalizationParam{.S = "host1"};
  (*n.Message.Params)["10"] = LocalizationParam{.S = "tenth"};
  (*n.Message.Params)["0"] = LocalizationParam{.S = "sdb"};
  (*n.Message.Params)["2"] = LocalizationParam{.I = 5};
  (*n.Message.Params)["3"] = LocalizationParam{.D = 1.5};
  n.Resolution = LocalizableMessage{.Id = "test.disk.resolution"};
  // The same notification sits in the folder's errors, the data store's warnings and the top-level
  // infos, so nested and outer lists are both covered, each through a different severity.
  engine->result.Folder.emplace().Notifications.Errors.emplace().push_back(n);
  engine->result.DataStore.emplace().Notifications.Warnings.emplace().push_back(n);
  engine->result.Notifications.Info.emplace().push_back(n);
  engine->result.Resource.emplace().Notifications.Errors.emplace();  // empty: stays absent
  DraftImpl svc(engine, Recording());
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "validate");
    calls_.clear();
    auto ec = lt::CallerIn("fr-FR");
    auto r = update ? svc.Update({}, *ec) : svc.Validate(*ec);
    ASSERT_TRUE(r);
    // One call each for the folder, the data store and the top level; the empty list of the
    // resource adds none.
    ASSERT_EQ(calls_.size(), 3u);
    for (const auto& c : calls_) {
      EXPECT_EQ(c.id, "test.disk.error");
      // Keys are ordered as numbers: 0, 1, 2, 10. Ordered as text, "10" would come before "2" and
      // "tenth" before "5". Key 3 holds a double and gives no argument, so five parameters become
      // four arguments.
      EXPECT_EQ(c.args, (std::vector<std::string>{"sdb", "host1", "5", "tenth"}));
      EXPECT_EQ(c.locale, "fr-FR");
    }
    for (const auto* list : {&r->Folder->Notifications.Errors, &r->DataStore->Notifications.Warnings,
                             &r->Notifications.Info}) {
      ASSERT_TRUE(*list);
      ASSERT_EQ((*list)->size(), 1u);
      const auto& got = (**list)[0];
      EXPECT_EQ(got.Id, "test.disk.error");
      EXPECT_EQ(got.Message.DefaultMessage, "rebuilt");
      EXPECT_FALSE(got.Time);
      EXPECT_FALSE(got.Resolution);
    }
    EXPECT_FALSE(r->Folder->Notifications.Warnings);
    // The engine gave a list that was set but empty; it comes back unset, the same as the lists
    // nobody filled.
    EXPECT_FALSE(r->Resource->Notifications.Errors);
    EXPECT_FALSE(r->Network);
  }
}

// A call waits for the lock no longer than its limit and only while it is
// among the few that may wait; one whose request ends stops waiting.
TEST(DraftLock, WaitsBoundedAndFew) {
  using namespace std::chrono_literals;
  // The arguments are the longest wait and the number of callers that may wait at a time.
  DraftLock shortWait(50ms, 1);
  {
    auto held = shortWait.Acquire(Context::Background());
    ASSERT_TRUE(held);
    const auto t0 = Clock::now();
    auto late = shortWait.Acquire(Context::Background());
    ASSERT_FALSE(late);
    // Just the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_NE(late.error().Text().find("busy"), std::string::npos);
  }
  ASSERT_TRUE(shortWait.Acquire(Context::Background()));  // released with its hold

  // With a limit of an hour nothing below can end by running out of time: the refusal comes from
  // the count, the end of the wait from the cancel, and the later success from the release.
  DraftLock lock(std::chrono::hours(1), 1);
  // Kept in an optional so that the hold can be dropped at a chosen point further down.
  std::optional<Result<DraftLock::Hold>> held(lock.Acquire(Context::Background()));
  ASSERT_TRUE(*held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<DraftLock::Hold>> waited;
  // The waiter has its own copy of the context and is handed cancel as well, the call that ends
  // its wait.
  testutil::Thread waiter([&, ctx = ctx] { waited.emplace(lock.Acquire(ctx)); }, [&] { cancel(); });
  while (lock.Waiting() == 0) std::this_thread::yield();
  // One waits already: the next is refused at once.
  auto refused = lock.Acquire(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("busy"), std::string::npos);
  cancel();
  waiter.join();
  // Written by the waiter's thread, so it is read after the join.
  ASSERT_TRUE(waited && !*waited);
  EXPECT_TRUE(waited->error().Is(ErrCanceled));
  // The cancelled waiter has given its place back; with room for one, a place still counted would
  // get the next caller refused.
  EXPECT_EQ(lock.Waiting(), 0);

  // A waiter gets the lock once the holder lets it go.
  waited.reset();
  std::thread next([&] { waited.emplace(lock.Acquire(Context::Background())); });
  while (lock.Waiting() == 0) std::this_thread::yield();
  // Dropped after the other thread is seen waiting, so the lock is passed to a queued caller and
  // not to a late one.
  held.reset();
  next.join();
  EXPECT_TRUE(waited && *waited);
}

// An engine call that runs until it is let go.
struct Blocking : Findings {
  // Guards both flags. The one condition variable serves both directions: entered tells the test
  // that the engine is running, go tells the engine to finish.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  Result<ud::UpgradeDraftDatastore> FetchDatastore(ExecutionContext&) override {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    // The wait gives up the mutex, so letGo can take it. With go already set it returns at once,
    // so an early release is not lost.
    cv.wait(l, [&] { return go; });
    return ud::UpgradeDraftDatastore{};
  }
};

TEST_F(DraftServiceTest, AQueuedCallEndsWithTheBusyError) {
  using namespace std::chrono_literals;
  auto engine = std::make_shared<Blocking>();
  DraftImpl svc(engine, Recording(), 20ms, 4);
  // May run more than once: setting the flag again changes nothing. The flag is set under the
  // mutex so that the engine cannot miss the wake-up between its check and its wait.
  auto letGo = [&] {
    {
      std::lock_guard l(engine->m);
      engine->go = true;
    }
    engine->cv.notify_all();
  };
  testutil::Thread slow(
      [&] {
        auto ec = lt::CallerIn("");
        EXPECT_TRUE(svc.GetDatastore(*ec));
      },
      letGo);
  {
    // Get must not start before the engine call is under way, or it could take the lock first and
    // never meet a busy service.
    std::unique_lock l(engine->m);
    engine->cv.wait(l, [&] { return engine->entered; });
  }
  auto ec = lt::CallerIn("");
  auto r = svc.Get(std::nullopt, *ec);
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgID(r.error()), kBusy.MsgID);
  // Before the join: the slow call stays in the engine until it is let go.
  letGo();
  slow.join();
}

// With the service's own localiser the message is in the caller's locale.
TEST_F(DraftServiceTest, RebuiltMessageFollowsTheCallersLocale) {
  auto svc = NewDraftImpl();
  Notification n;
  n.Id = "test.disk.error";
  n.Message.Params.emplace();
  (*n.Message.Params)["0"] = LocalizationParam{.S = "sdb"};
  (*n.Message.Params)["1"] = LocalizationParam{.I = 5};
  auto ec = lt::CallerIn("fr");
  // Calls the rebuilding step directly, so no engine answer and no draft are needed.
  auto got = svc->localizeNotification(*ec, n);
  // The integer parameter fills the second placeholder as text. Localized follows the caller while
  // DefaultMessage stays English.
  EXPECT_EQ(got.Message.Localized, "Le disque sdb de l'hôte 5 est plein.");
  EXPECT_EQ(got.Message.DefaultMessage, "Disk sdb on host 5 is full.");
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::draft
