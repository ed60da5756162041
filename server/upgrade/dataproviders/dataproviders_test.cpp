/*
 * Tests the context store over real files in a temporary root, and over substitute providers where
 * a failure or shared memory is wanted. Most cases save through one store and read back through a
 * second, fresh one, so that the file and not the cache is checked. They cover encryption of
 * secrets, damaged files, subscriber queues, the wait flag and a writer killed in the middle of
 * its work. Field and the lambdas that edit the text depend on the exact JSON layout, with one
 * space after the colon.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "server/localization/localization_testing.h"
#include "server/upgrade/datamodels/context_json.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::dataproviders {
namespace {

using datamodels::StateByName;
using localization::testing::Level;
using progress::Status;

// Thirty bytes with the newline, which is part of the key. Being shorter than the 32 that AES-256
// takes, it makes the tests cover the stretching of short keys.
constexpr const char* kKey = "test-key-for-the-context-file\n";

Status Rec(std::string key, std::int64_t progress) {
  Status s;
  s.Key = std::move(key);
  s.StartTime = std::chrono::system_clock::now();
  // Reuses the start instant, so both times are equal.
  s.LastUpdate = *s.StartTime;
  s.Progress = progress;
  return s;
}

// Secrets with recognisable texts; the root password is left empty.
UpgradeContext WithSecrets() {
  auto c = datamodels::NewUpgradeContext("uuid-1", {}, "9.0.1");
  auto& p = c.UpgradeParameters;
  p.SourceContainer = datamodels::Connection{"src", "u", "SECRET-source", 443, true, ""};
  p.Location.Connection = datamodels::Connection{"kr", "u", "SECRET-location", 443, true, ""};
  p.Location.KRDeployment = datamodels::KorvaneInventory{};
  p.KrhaConfiguration = datamodels::KrhaConfiguration{};
  p.KrhaConfiguration->PassiveNodeContainerConnection.Password = "SECRET-passive";
  p.KrhaConfiguration->WitnessNodeContainerConnection.Password = "SECRET-witness";
  // The empty answer checks that a secret without text is still stored in encrypted form.
  p.Answers = {{"db.password", "SECRET-answer"}, {"empty", ""}};
  p.ScriptsLocation.RepositorySettings.Password = util::crypto::Sensitive("SECRET-repo");
  datamodels::TargetDeployment t;
  t.Password = "SECRET-target";
  t.PrivateKey = "/storage/lifecycle/zelc/.ssh/id_ecdsa";
  c.TargetDeployment = t;
  return c;
}

class StoreTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The key file and the directory are put in place before a test first saves.
    Put(std::string(util::crypto::kKeyFile), kKey);
    std::filesystem::create_directories(Real("/var/lib/tarvik-zelc"));
    store = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
  }
  std::string File() const { return Real(std::string(kUpgradeContextFile)); }
  std::string Text() const { return testutil::ReadFile(File()); }
  // The encrypted text stored under the JSON key (first occurrence after after).
  std::string Field(const std::string& key, const std::string& after = "") const {
    std::string t = Text();
    // With after missing from the text, from is npos, the search below finds nothing and the
    // expectation reports the key.
    std::size_t from = after.empty() ? 0 : t.find(after);
    // The opening quote keeps "Password" from matching inside "RootPassword".
    std::string head = "\"" + key + "\": \"";
    std::size_t at = t.find(head, from);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return "";
    at += head.size();
    // Base64 contains no quote, so the next one ends the value.
    return t.substr(at, t.find('"', at) - at);
  }

  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
  std::shared_ptr<UpgradeContextProvider> store;
};

TEST_F(StoreTest, PersistedSecretsAreEncryptedAndReadBack) {
  UpgradeContext c = WithSecrets();
  ASSERT_TRUE(store->Save(ctx, c));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = Text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The key's path is not a secret and stays readable.
  EXPECT_NE(text.find("/storage/lifecycle/zelc/.ssh/id_ecdsa"), std::string::npos);
  // 16 bytes make 24 Base64 characters, padding included.
  EXPECT_EQ(Field("RootPassword").size(), 24u);  // the IV alone
  EXPECT_EQ(Field("empty").size(), 24u);

  // A fresh store over the file reads back exactly the cached context.
  auto again = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
  ASSERT_TRUE(again->Reload(ctx));
  // Compares whole contexts, so a field lost on the way to the file or back shows up here.
  EXPECT_EQ(again->Get(), store->Get());
  EXPECT_EQ(again->Get().UpgradeParameters.Answers.at("db.password"), "SECRET-answer");
  // The cache itself was never encrypted.
  EXPECT_EQ(store->Get().UpgradeParameters.SourceContainer->Password, "SECRET-source");
}

// An independent decryption of one field: openssl with the key and IV taken
// apart by hand.
TEST_F(StoreTest, OpenSSLDecryptsAStoredField) {
  ASSERT_TRUE(store->Save(ctx, WithSecrets()));
  auto raw = util::crypto::Base64Decode(Field("Password", "\"SourceContainer\""), true);
  ASSERT_TRUE(raw);
  // The stored bytes are a 16-byte IV followed by the ciphertext; more than 16 proves there is
  // some.
  ASSERT_GT(raw->size(), 16u);
  // The key text is repeated and cut at 32 bytes: here all 30 and then the first two again.
  std::string key = kKey;
  while (key.size() < 32) key += kKey;
  auto hex = [](std::string_view b) {
    std::string out;
    for (unsigned char ch : b) out += fmt::format("{:02x}", ch);
    return out;
  };
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "ct", raw->substr(16));
  // The -K and -iv options take hex and use the key as given, with no passphrase derivation. The
  // IV was cut from the input file because it is passed separately.
  std::string cmd = "openssl enc -d -aes-256-cfb -K " + hex(key.substr(0, 32)) + " -iv " + hex(raw->substr(0, 16)) +
                    " -in " + (dir / "ct") + " -out " + (dir / "pt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(testutil::ReadFile(dir.path() / "pt"), "SECRET-source");
}

TEST_F(StoreTest, ReadFailuresAndTheSourcePasswordThatDoesNotDecrypt) {
  ASSERT_TRUE(store->Save(ctx, WithSecrets()));
  std::string good = Text();
  // Each call uses a new store, so a failed read can't be hidden by an earlier cache.
  auto reload = [&](const std::string& text) {
    testutil::WriteFile(File(), text);
    auto s = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
    auto r = s->Reload(ctx);
    return std::make_pair(r, s->Get());
  };
  auto replaced = [&](const std::string& key, const std::string& after, const std::string& with) {
    std::string t = good;
    std::size_t at = t.find("\"" + key + "\": \"", after.empty() ? 0 : t.find(after));
    // The 5 covers the two quotes around the key, the colon, the space and the value's opening
    // quote.
    std::size_t start = at + key.size() + 5;
    t.replace(start, t.find('"', start) - start, with);
    return t;
  };
  // Empty root password or answer texts are no encryption: the read fails.
  EXPECT_FALSE(reload(replaced("RootPassword", "", "")).first);
  EXPECT_FALSE(reload(replaced("empty", "", "")).first);
  // Four Base64 characters hold at most three bytes, too few for the IV. Outside the source
  // container such a password fails the read.
  EXPECT_FALSE(reload(replaced("Password", "\"Location\"", "bm90")).first);
  EXPECT_FALSE(reload("{").first);

  // The source container's password that does not decrypt is cleared, with
  // a warning, and the read goes on.
  loc.log->lines.clear();
  // The percent sign is not in the Base64 alphabet, so decoding fails before any decryption.
  auto [ok, c] = reload(replaced("Password", "\"SourceContainer\"", "%%%"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(c.UpgradeParameters.SourceContainer->Password, "");
  EXPECT_EQ(c.UpgradeParameters.Location.Connection->Password, "SECRET-location");
  EXPECT_EQ(loc.log->Count(Level::Warning), 1);

  // A failed reload keeps the cache.
  auto s = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
  ASSERT_TRUE(s->Reload(ctx));
  // Valid JSON, but an array where an object is expected.
  testutil::WriteFile(File(), "[]");
  EXPECT_FALSE(s->Reload(ctx));
  EXPECT_EQ(s->Get().UUID, "uuid-1");
}

TEST_F(StoreTest, NoFileIsAnEmptyContext) {
  // A missing file is a success, not an error.
  ASSERT_TRUE(store->Reload(ctx));
  EXPECT_TRUE(store->Get().IsEmpty());
  // Cache-only values are lost without a persisting operation.
  store->UpdateRemainingDbData(ctx, 42);
  // Save writes the context it is given, whose counter is 0, so the 42 set before doesn't reach
  // the file either.
  ASSERT_TRUE(store->Save(ctx, WithSecrets()));
  store->UpdateRemainingDbData(ctx, 77);
  store->UpdateServicesPrestarted(ctx, true);
  auto again = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
  ASSERT_TRUE(again->Reload(ctx));
  EXPECT_EQ(again->Get().RemainingDbData, 0);
  EXPECT_FALSE(again->Get().ServicesPrestarted);
  EXPECT_EQ(store->Get().RemainingDbData, 77);
}

TEST_F(StoreTest, StatusUpdatesAndSubscribers) {
  ASSERT_TRUE(store->Save(ctx, datamodels::NewUpgradeContext("u", {}, "v")));
  auto stageFailed = store->Subscribe({StateByName("Stage"), std::string(progress::kFailed)});
  // An empty filter receives updates of all states.
  auto all = store->Subscribe({});

  Status failed = Rec("Stage", 30);
  failed.FailureError = Error("x");
  ASSERT_TRUE(store->SetStatus(ctx, failed));  // persists, tells nobody
  EXPECT_EQ(all->Size(), 0u);
  ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Stage", 30)));
  ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Expand", 10)));
  ASSERT_TRUE(store->UpdateStatus(ctx, failed));
  EXPECT_EQ(all->Size(), 3u);
  // Of the three updates only the last is both "Stage" and failed; the first has the right state
  // but no failure.
  ASSERT_EQ(stageFailed->Size(), 1u);
  EXPECT_TRUE(stageFailed->TryReceive()->IsFailed());

  UpgradeContext c = store->Get();
  EXPECT_EQ(c.CombinedStatus.Key, "zor");
  ASSERT_EQ(c.CombinedStatus.SubStatus.size(), 2u);  // the new Stage replaced the old
  // "Stage" was updated after "Expand" yet comes first, because records are sorted by state order
  // and not by arrival.
  EXPECT_EQ(c.CombinedStatus.SubStatus[0].Key, "Stage");
  EXPECT_TRUE(c.CombinedStatus.SubStatus[0].IsFailed());

  // A subscriber that reads nothing misses the 101st status; the update
  // still succeeds.
  store->Unsubscribe(stageFailed);
  EXPECT_TRUE(stageFailed->Closed());
  // Three are already queued, so 97 more fill the queue to its limit of 100.
  for (int i = 0; i < 97; ++i) ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Expand", i)));
  EXPECT_EQ(all->Size(), 100u);
  loc.log->lines.clear();
  ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Expand", 99)));
  EXPECT_EQ(all->Size(), 100u);
  auto errors = loc.log->Messages(Level::Error);
  // The dropped status is logged once, and the queue keeps its older entries.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Channel 0x")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" is not responding")) << errors[0];
  store->Unsubscribe(all);
}

// A file provider whose persisting fails on demand.
class Flaky : public UpgradeContextFileProvider {
 public:
  // An empty optional stands for no stored context.
  Result<std::optional<UpgradeContext>> Get(const Context&) override { return std::optional<UpgradeContext>(); }
  // The result type needs its namespace, since plain Status names the progress record in this
  // file.
  zelc::Status Persist(const Context&, const UpgradeContext&) override {
    if (fail) return Fail("disk full");
    return Ok();
  }
  std::atomic<bool> fail{false};
};

TEST_F(StoreTest, ApplySpecSignals) {
  auto flaky = std::make_shared<Flaky>();
  auto s = NewUpgradeContextProvider(flaky);
  auto q = s->SubscribeSwitchoverBehaviorChanges();
  datamodels::ApplySpec spec;
  spec.Pause = "BEFORE_SWITCHOVER";
  flaky->fail = true;
  EXPECT_FALSE(s->UpdateApplySpec(ctx, spec));
  // Subscribers hear only of changes that were persisted, even though the cache already holds this
  // one.
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(s->Get().ApplySpec.Pause, "BEFORE_SWITCHOVER");  // the cache holds the change
  EXPECT_FALSE(s->UpdateStatus(ctx, Rec("Stage", 1)));

  flaky->fail = false;
  // However many changes arrive unread, a subscriber holds one pending
  // signal and the store never waits for it.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(s->UpdateApplySpec(ctx, spec));
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_TRUE(q->TryReceive());
  // Once the pending signal has been taken, the next change raises a new one.
  ASSERT_TRUE(s->UpdateApplySpec(ctx, spec));
  EXPECT_EQ(q->Size(), 1u);
  s->UnsubscribeSwitchoverBehaviorChanges(q);
  EXPECT_TRUE(q->Closed());
}

TEST_F(StoreTest, NetworkProductWaitFlag) {
  UpgradeContext c = datamodels::NewUpgradeContext("u", {}, "v");
  quarnapi::notifications::Notification w;
  w.Id = "unsupported.cadrix.version.text";
  quarnapi::notifications::Notification other;
  other.Id = "other";
  datamodels::Notifications n;
  // The same warning twice with another between them, to show how many are removed and which.
  n.Warnings = std::vector{w, other, w};
  c.Notifications = n;
  ASSERT_TRUE(store->Save(ctx, c));
  ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Switchover", 10)));

  ASSERT_TRUE(store->UpdateWaitingForCADRIXUpgrade(ctx, true));
  // Turning the flag on leaves the warnings alone.
  EXPECT_EQ(store->Get().Notifications->Warnings->size(), 3u);
  EXPECT_TRUE(store->Get().Status("Switchover").Blocked);
  EXPECT_TRUE(store->Get().CombinedStatus.Blocked);
  // The new record arrives without the flag, so the store has to set it again.
  ASSERT_TRUE(store->UpdateStatus(ctx, Rec("Switchover", 20)));
  EXPECT_TRUE(store->Get().Status("Switchover").Blocked);

  ASSERT_TRUE(store->UpdateWaitingForCADRIXUpgrade(ctx, false));
  auto warnings = *store->Get().Notifications->Warnings;
  // Turning the flag off removes only the first matching warning: the list goes from three entries
  // to two and the later duplicate stays.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].Id, "other");
  EXPECT_EQ(warnings[1].Id, "unsupported.cadrix.version.text");
  EXPECT_FALSE(store->Get().Status("Switchover").Blocked);
}

// A child that persists two contexts in turn is killed after a number of
// saves, a fixed row each, so that a failing round can be run again; the
// file then holds one of them whole.
TEST_F(StoreTest, KilledWriterLeavesOldOrNewContent) {
  UpgradeContext a = WithSecrets();
  UpgradeContext b = WithSecrets();
  b.UUID = "uuid-2";
  b.UpgradeParameters.Answers["big"] = std::string(200000, 'x');  // a write that takes a while
  // Gives the file valid content before the first child starts, so even an early kill leaves
  // something whole to read.
  ASSERT_TRUE(store->Save(ctx, a));
  for (int round = 0; int writes : {1, 2, 5, 12, 20}) {
    ++round;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
      // Runs until killed. It leaves by itself only through _exit, with 3 for a failed save or 4
      // for a failed write, which skips the cleanup and test code inherited from the parent.
      for (int i = 0;; ++i) {
        if (!s->Save(Context(), i % 2 ? a : b)) ::_exit(3);
        // One byte per finished save tells the parent how far the child has come.
        char ch = 'w';
        if (::write(fds[1], &ch, 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    char ch;
    // Waits for that many saves. The child doesn't pause in between, so the kill can land anywhere
    // in a later one. With the parent's write end closed, a dead child makes read return 0 instead
    // of blocking.
    for (int i = 0; i < writes; ++i) ASSERT_EQ(::read(fds[0], &ch, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    // Tells a killed child from one that gave up with an exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    auto fresh = NewUpgradeContextProvider(NewUpgradeContextFileProvider());
    auto r = fresh->Reload(ctx);
    ASSERT_TRUE(r) << round << ": " << r.error().Text();
    UpgradeContext got = fresh->Get();
    // Either context is fine, as long as it is complete; a mixed or cut file would match neither
    // or fail to load.
    EXPECT_TRUE(got == a || got == b) << round;
  }
}

TEST(InMemoryProvider, KeepsTheLastPersistedContext) {
  auto mem = NewInMemoryUpgradeContextProvider();
  auto s = NewUpgradeContextProvider(mem);
  ASSERT_TRUE(s->Reload(Context()));
  EXPECT_TRUE(s->Get().IsEmpty());
  ASSERT_TRUE(s->Save(Context(), datamodels::NewUpgradeContext("m", {}, "v")));
  // A second store over the same provider has its own empty cache, so the context it finds must
  // come from mem.
  auto other = NewUpgradeContextProvider(mem);
  ASSERT_TRUE(other->Reload(Context()));
  EXPECT_EQ(other->Get().UUID, "m");
}

}  // namespace
}  // namespace zelc::upgrade::dataproviders
