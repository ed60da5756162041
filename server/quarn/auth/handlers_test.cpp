#include "server/quarn/auth/handlers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/serving/unix_http.h"
#include "http/http.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/security/authn_filter.h"
#include "server/localization/localization_testing.h"
#include "server/logger/bounds.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/session_manager.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/thread.h"

namespace zelc::quarnapi::auth {
namespace {

namespace core = quarn::core;
namespace lt = localization::testing;
using namespace std::chrono_literals;

const Context hbg = Context::Background();

// Threads of a test, joined on every way out (a failed ASSERT included).
class Threads {
 public:
  ~Threads() { JoinAll(); }
  template <class F>
  void Start(F f) {
    std::lock_guard l(mu_);
    threads_.emplace_back(std::move(f));
  }
  void JoinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard l(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

lt::Bundles Messages() {
  return {{"en",
           "korvane.zelc.authentication.general = Authentication failed.\n"
           "korvane.zelc.authentication.general.resolution = Log in again.\n"
           "korvane.zelc.invalid.credentials = Bad credentials.\n"
           "korvane.zelc.authentication.noSAMLToken = No token.\n"}};
}

// The first message ID of a standard error, or its text.
std::string MessageOf(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  auto rec = p ? std::dynamic_pointer_cast<const quarn::common::StandardErrorFields>(p->record) : nullptr;
  return rec && !rec->Messages.empty() ? rec->Messages[0].Id : e.Text();
}

struct FakeTes : TesClientIf {
  std::atomic<int> calls{0};
  Result<std::string> IssueJWT(const Context&, const std::string& saml, const std::string& audience) override {
    ++calls;
    lastAudience = audience;
    if (saml == "bad") return Fail("the SAML token was not exchanged, as it is expired, invalid, or absent");
    return Fail("exchanged " + saml);
  }
  std::string lastAudience;
};

struct FakeSts : StsClientIf {
  std::vector<kalto::sts::TokenRequest> asked;
  bool refuse = false;
  std::optional<kalto::sts::Certificate> Certificate() const override { return std::nullopt; }
  Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context&, kalto::sts::TokenRequest req) override {
    asked.push_back(req);
    if (refuse) return Fail("ns0:FailedAuthentication");
    auto s = std::make_shared<kalto::sts::Signer>();
    s->Token = "<saml2:Assertion/>";
    return s;
  }
};

core::SecurityContextImpl UserPass(const char* user, const char* password) {
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kUserPasswordSchemeID));
  if (user) sc.SetProperty(core::kUserKey, std::string(user));
  if (password) sc.SetProperty(core::kPasswordKey, std::string(password));
  return sc;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sts = std::make_shared<FakeSts>();
    SetStsClientGetterForTest([this](const Context&) -> Result<std::shared_ptr<StsClientIf>> { return sts; });
    SetRootCheckForTest([this](const Context&, const std::string& pw) -> Status {
      ++rootChecks;
      return pw == "right" ? Ok() : Status(Fail("exit status 1"));
    });
    SetRootFailurePauseForTest(0ms);
    ForgetRootPasswordForTest();
    InitializeSessionManager(1000);
  }
  void TearDown() override {
    SetStsClientGetterForTest(nullptr);
    SetRootCheckForTest(nullptr);
    SetRootFailurePauseForTest(kRootFailurePause);
  }
  lt::Localized loc{Messages()};
  std::shared_ptr<FakeTes> tes = std::make_shared<FakeTes>();
  std::shared_ptr<FakeSts> sts;
  int rootChecks = 0;
};

TEST_F(HandlersTest, UserAndPassword) {
  auto h = NewUserPasswordAuthenticationHandler(tes);
  struct Case {
    const char* user;
    const char* password;
    std::string want;  // "" identity; else the error's first message or text
    int rootChecks, stsCalls;
  } cases[] = {
      {"root", "right", "", 1, 0},
      {"root", "wrong", "korvane.zelc.authentication.general", 1, 0},
      {"Root", "right", "korvane.zelc.invalid.credentials", 0, 0},
      {"alice", "right", "korvane.zelc.invalid.credentials", 0, 0},
      {"root", "", "korvane.zelc.invalid.credentials", 0, 0},
      {"", "pw", "korvane.zelc.invalid.credentials", 0, 0},
      {nullptr, "pw", "korvane.zelc.invalid.credentials", 0, 0},
      {"root", nullptr, "korvane.zelc.invalid.credentials", 0, 0},
      // "root@x" is an SSO user: the token service is asked, not PAM.
      {"root@x", "right", "exchanged <saml2:Assertion/>", 0, 1},
  };
  for (const auto& c : cases) {
    rootChecks = 0;
    sts->asked.clear();
    auto sc = UserPass(c.user, c.password);
    auto id = h->Authenticate(hbg, sc);
    std::string got = id ? (*id ? "" : "none") : MessageOf(id.error());
    EXPECT_EQ(got, c.want) << (c.user ? c.user : "-") << "/" << (c.password ? c.password : "-");
    EXPECT_EQ(rootChecks, c.rootChecks) << (c.user ? c.user : "-");
    EXPECT_EQ(sts->asked.size(), static_cast<size_t>(c.stsCalls)) << (c.user ? c.user : "-");
    if (id && *id) {
      EXPECT_EQ((*id)->UserName(), "root");
      EXPECT_FALSE((*id)->Domain());
      EXPECT_EQ(sc.Property(kTokenClaimsKey), nullptr);
      EXPECT_EQ(sc.Property(core::kSessionID), nullptr);
    }
  }
  sts->asked.clear();
  auto sc = UserPass("root@x", "pw");
  (void)h->Authenticate(hbg, sc);
  ASSERT_EQ(sts->asked.size(), 1u);
  EXPECT_EQ(sts->asked[0].Userinfo->Username, "root@x");
  EXPECT_EQ(sts->asked[0].Userinfo->Password, "pw");
  EXPECT_EQ(tes->lastAudience, "tarvik-tes:quarn");
  sts->refuse = true;
  auto refused = h->Authenticate(hbg, sc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(MessageOf(refused.error()), "korvane.zelc.authentication.general");
}

// A token service that holds every call until the test lets them go.
struct HeldSts : StsClientIf {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  std::optional<kalto::sts::Certificate> Certificate() const override { return std::nullopt; }
  Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context&, kalto::sts::TokenRequest) override {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return Fail("ns0:FailedAuthentication");
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Past the SSO check's bound a caller is refused as busy, not as a wrong
// password, and without a call to the token service.
TEST_F(HandlersTest, SsoChecksPastTheirBoundAreRefusedAsBusy) {
  auto held = std::make_shared<HeldSts>();
  SetStsClientGetterForTest([held](const Context&) -> Result<std::shared_ptr<StsClientIf>> { return held; });
  auto h = NewUserPasswordAuthenticationHandler(tes);
  std::atomic<int> refused{0};
  std::vector<testutil::Thread> callers;
  for (int i = 0; i < kMaxSsoCheckCallers; ++i) {
    callers.emplace_back(
        [&] {
          auto sc = UserPass("guess@tarvik.local", "wrong");
          if (!h->Authenticate(hbg, sc)) ++refused;
        },
        [held] { held->Open(); });
  }
  {
    std::unique_lock l(held->mu);
    ASSERT_TRUE(held->cv.wait_for(l, 60s, [&] { return held->inside == kMaxSsoCheckCallers; }));
  }
  // One past the bound: refused without a call to the token service.
  std::atomic<bool> answered{false};
  std::string message;
  bool busy = false;
  testutil::Thread past(
      [&] {
        auto sc = UserPass("guess@tarvik.local", "wrong");
        auto r = h->Authenticate(hbg, sc);
        message = r ? "an identity" : r.error().Text();
        busy = !r && r.error().Is(quarn::security::ErrAuthenticationBusy);
        std::lock_guard l(held->mu);
        answered = true;
        held->cv.notify_all();
      },
      [held] { held->Open(); });
  {
    std::unique_lock l(held->mu);
    ASSERT_TRUE(held->cv.wait_for(l, 60s, [&] { return answered || held->inside > kMaxSsoCheckCallers; }));
    EXPECT_TRUE(answered) << "the caller past the bound reached the token service";
  }
  held->Open();
  past.join();
  EXPECT_TRUE(busy) << message;
  callers.clear();
  EXPECT_EQ(refused.load(), kMaxSsoCheckCallers);
  // Once they are answered the check takes callers again.
  auto again = UserPass("guess@tarvik.local", "wrong");
  (void)h->Authenticate(hbg, again);
  std::lock_guard l(held->mu);
  EXPECT_EQ(held->inside, kMaxSsoCheckCallers + 1);
}

TEST_F(HandlersTest, OtherSchemesAreNotTheirs) {
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kOAuthSchemeID));
  for (auto h : {NewSessionAuthenticationHandler(), NewSamlHokAuthenticationHandler(tes),
                 NewSamlBearerAuthenticationHandler(tes), NewUserPasswordAuthenticationHandler(tes)}) {
    auto id = h->Authenticate(hbg, sc);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, nullptr);
  }
  EXPECT_EQ(tes->calls, 0);
}

TEST_F(HandlersTest, SamlTokensThatAreNoText) {
  core::SecurityContextImpl hok;
  hok.SetProperty(core::kSchemeID, std::string(core::kSAMLHokSchemeID));
  hok.SetProperty(core::kSAMLTokenKey, int64_t{5});
  auto a = NewSamlHokAuthenticationHandler(tes)->Authenticate(hbg, hok);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "invalid key in map");
  core::SecurityContextImpl bearer;
  bearer.SetProperty(core::kSchemeID, std::string(core::kSAMLBearerSchemeID));
  bearer.SetProperty(core::kSAMLTokenKey, int64_t{5});
  auto b = NewSamlBearerAuthenticationHandler(tes)->Authenticate(hbg, bearer);
  ASSERT_FALSE(b);
  EXPECT_EQ(MessageOf(b.error()), "korvane.zelc.authentication.noSAMLToken");
  bearer.SetProperty(core::kSAMLTokenKey, std::string("bad"));
  auto c = NewSamlBearerAuthenticationHandler(tes)->Authenticate(hbg, bearer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "the SAML token was not exchanged, as it is expired, invalid, or absent");
  EXPECT_EQ(tes->calls, 1);
}

TEST_F(HandlersTest, SessionHandler) {
  auto h = NewSessionAuthenticationHandler();
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kSessionSchemeID));
  auto missing = h->Authenticate(hbg, sc);
  ASSERT_FALSE(missing);
  sc.SetProperty(core::kSessionID, int64_t{1});
  ASSERT_FALSE(h->Authenticate(hbg, sc));
  sc.SetProperty(core::kSessionID, std::string("0123456789abcdef0123456789abcdef"));
  auto unknown = h->Authenticate(hbg, sc);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(MessageOf(unknown.error()), "korvane.zelc.authentication.general");
  ASSERT_TRUE(GetSessionManager()->Create(hbg, "0123456789abcdef0123456789abcdef",
                                          std::chrono::system_clock::now() + 30min, "erin", std::string("corp.local"),
                                          std::vector<std::string>{"Admins"}));
  auto id = h->Authenticate(hbg, sc);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->UserName(), "erin");
  EXPECT_EQ((*id)->Domain(), "corp.local");
  EXPECT_EQ((*id)->Groups(), std::vector<std::string>{"Admins"});
  // The session's identifier is never written to the log.
  for (const auto& line : loc.log->lines) {
    EXPECT_EQ(line.msg.find("0123456789abcdef"), std::string::npos) << line.msg;
  }
}

TEST_F(HandlersTest, ReplacingTheSharedClientRedirectsTheHandlers) {
  auto h = NewSamlBearerAuthenticationHandler(SharedTesClient());
  auto other = std::make_shared<FakeTes>();
  SharedTesClient()->Set(tes);
  core::SecurityContextImpl sc;
  sc.SetProperty(core::kSchemeID, std::string(core::kSAMLBearerSchemeID));
  sc.SetProperty(core::kSAMLTokenKey, std::string("t"));
  (void)h->Authenticate(hbg, sc);
  SharedTesClient()->Set(other);
  (void)h->Authenticate(hbg, sc);
  EXPECT_EQ(tes->calls, 1);
  EXPECT_EQ(other->calls, 1);
  SharedTesClient()->Set(nullptr);
}

// The appliance's PAM check (its stand-in): the password on standard input,
// byte for byte; a check that hangs ends with the caller's context.
class RootCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRootFailurePauseForTest(0ms);
    testutil::WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "s3cret\n");
  }
  void TearDown() override {
    SetRootFailurePauseForTest(kRootFailurePause);
    SetRootCheckTimeLimitForTest(kRootCheckTimeLimit);
    ::unsetenv("ZELC_FAKE_PAM_HANG");
  }
  testutil::TempDir root;
  fakes::StandIns tools{root.path().string()};
};

TEST_F(RootCheckTest, PasswordGoesWholeOnStandardInput) {
  EXPECT_TRUE(authenticateRootUser(hbg, "s3cret\n"));
  EXPECT_FALSE(authenticateRootUser(hbg, "s3cret"));
  EXPECT_FALSE(authenticateRootUser(hbg, "other"));
  EXPECT_EQ(tools.Calls("pam_auth.py").size(), 3u);
}

// A check that hangs ends at its own bound, not with its caller: a
// request's context ends when its client half-closes the socket, which
// says nothing of the password.
TEST_F(RootCheckTest, AHangingCheckEndsAtItsBoundNotWithTheCaller) {
  SetRootCheckTimeLimitForTest(1500ms);
  ::setenv("ZELC_FAKE_PAM_HANG", "1", 1);
  auto [ctx, cancel] = WithCancel(hbg);
  Threads stopper;
  stopper.Start([&, cancel = cancel] {
    // Once the script has started, the caller goes away.
    while (tools.Calls("pam_auth.py").empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(authenticateRootUser(ctx, "s3cret\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  stopper.JoinAll();
  cancel();
}

TEST_F(RootCheckTest, ARefusalIsAnsweredAfterThePause) {
  SetRootFailurePauseForTest(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(authenticateRootUser(hbg, "guess"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// The pause holds whatever the caller does: a request whose context ends
// (the server cancels it when the client half-closes its socket) before,
// during or after the check is refused only after the whole pause.
TEST_F(HandlersTest, ARefusalWaitsOutThePauseWhenTheCallerGoesAway) {
  SetRootFailurePauseForTest(kRootFailurePause);
  auto h = NewUserPasswordAuthenticationHandler(tes);
  for (const char* when : {"before", "during"}) {
    SCOPED_TRACE(when);
    auto [ctx, cancel] = WithCancel(hbg);
    if (std::string(when) == "before") {
      cancel();
    } else {
      SetRootCheckForTest([cancel = cancel](const Context&, const std::string&) -> Status {
        cancel();
        return Fail("exit status 1");
      });
    }
    auto sc = UserPass("root", "wrong");
    auto start = std::chrono::steady_clock::now();
    auto id = h->Authenticate(ctx, sc);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kRootFailurePause);
    ASSERT_FALSE(id);
    cancel();
  }
}

// Sets the pause to zero when it leaves its scope: declared after a test's
// threads, it ends their pauses before they are joined, on every way out.
struct EndPausesOnExit {
  ~EndPausesOnExit() { SetRootFailurePauseForTest(0ms); }
};

// Root's right password beside more wrong-password callers pausing at once
// than the check takes: a pausing guesser holds no place in the check (here
// called directly, so each waits out its pause on its own thread).
TEST_F(HandlersTest, PausingGuessersLeaveTheCheckToRoot) {
  constexpr int kGuessers = kMaxRootCheckCallers + 4;
  std::mutex mu;
  std::condition_variable cv;
  int checked = 0, answered = 0;
  SetRootCheckForTest([&](const Context&, const std::string& pw) -> Status {
    if (pw == "right") return Ok();
    std::lock_guard l(mu);
    ++checked;
    cv.notify_all();
    return Fail("exit status 1");
  });
  SetRootFailurePauseForTest(60s);
  auto h = NewUserPasswordAuthenticationHandler(tes);
  std::vector<std::string> got(kGuessers);
  Threads guessers;
  EndPausesOnExit endPauses;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.Start([&, i] {
      auto sc = UserPass("root", "wrong");
      auto r = h->Authenticate(hbg, sc);
      std::lock_guard l(mu);
      got[static_cast<size_t>(i)] = r ? "an identity" : MessageOf(r.error());
      ++answered;
      cv.notify_all();
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return checked + answered == kGuessers; }));
    EXPECT_EQ(checked, kGuessers) << "guessers were refused while others paused";
    EXPECT_EQ(answered, 0) << "a wrong password was answered before its pause ended";
  }
  // The last ones checked leave the check's bound just after their check.
  for (int i = 0; i < 6000 && RootCheckCallersForTest() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(RootCheckCallersForTest(), 0) << "pausing guessers hold places in the check";
  auto sc = UserPass("root", "right");
  auto id = h->Authenticate(hbg, sc);
  EXPECT_TRUE(id && *id) << (id ? "no identity" : id.error().Text());
  SetRootFailurePauseForTest(0ms);
  guessers.JoinAll();
  for (const auto& g : got) EXPECT_EQ(g, "korvane.zelc.authentication.general");
}

// A check that is full refuses with its own error, which the
// authentication filter answers with its own text: the caller can tell it
// from a wrong password.
TEST_F(HandlersTest, AFullCheckSaysSoApartFromAWrongPassword) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  SetRootCheckForTest([&](const Context&, const std::string& pw) -> Status {
    if (pw != "held") return Fail("exit status 1");
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return Fail("exit status 1");
  });
  auto letGo = [&] {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  };
  auto h = NewUserPasswordAuthenticationHandler(tes);
  std::vector<testutil::Thread> callers;
  for (int i = 0; i < kMaxRootCheckCallers; ++i) {
    callers.emplace_back(
        [&] {
          auto sc = UserPass("root", "held");
          (void)h->Authenticate(hbg, sc);
        },
        letGo);
  }
  {
    // kMaxRootChecks run, the others wait for a run.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return inside == kMaxRootChecks; }));
  }
  for (int i = 0; i < 6000 && RootCheckCallersForTest() < kMaxRootCheckCallers; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(RootCheckCallersForTest(), kMaxRootCheckCallers);
  auto busySc = UserPass("root", "right");
  auto busy = h->Authenticate(hbg, busySc);
  letGo();
  callers.clear();
  auto wrongSc = UserPass("root", "wrong");
  auto wrong = h->Authenticate(hbg, wrongSc);
  ASSERT_FALSE(busy);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(busy.error().Is(quarn::security::ErrAuthenticationBusy));
  EXPECT_EQ(busy.error().Text(), "the root password check is busy");
  EXPECT_FALSE(wrong.error().Is(quarn::security::ErrAuthenticationBusy));
  EXPECT_EQ(MessageOf(wrong.error()), "korvane.zelc.authentication.general");
  EXPECT_NE(MessageOf(busy.error()), MessageOf(wrong.error()));
}

// Every password a check refused is logged, root's and an SSO user's,
// however many a caller's guesses add: the checks' places already bound how
// often one can be, and the log's burst limit leaves none of them out.
TEST_F(HandlersTest, EveryPasswordTheCheckRefusedIsLogged) {
  struct Lines : pkg::logger::Output {
    void Write(const pkg::logger::Entry& e) override {
      std::lock_guard l(mu);
      refused += e.message.starts_with(prefix);
    }
    std::mutex mu;
    std::string prefix;
    int refused = 0;
  };
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  sts->refuse = true;
  const struct {
    const char* user;
    const char* line;
  } cases[] = {{"root", "Unable to authenticate local user, "}, {"guess@tarvik.local", "Unable to authenticate sso user, "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto lines = std::make_shared<Lines>();
    lines->level = pkg::logger::Level::Info;
    lines->prefix = c.line;
    logger::SetProcessLoggerForTest(logger::Logger(logger::NewBoundedOutput(lines, {3, std::chrono::seconds(5), {}})));
    quarn::log::CallerScope serving;
    auto h = NewUserPasswordAuthenticationHandler(tes);
    for (int i = 0; i < 20; ++i) {
      auto sc = UserPass(c.user, "wrong");
      EXPECT_FALSE(h->Authenticate(hbg, sc));
    }
    std::lock_guard l(lines->mu);
    EXPECT_EQ(lines->refused, 20);
  }
  EXPECT_EQ(rootChecks, 20);
  EXPECT_EQ(sts->asked.size(), 20u);
}

// A check whose guessers wait in it until let go, one run at a time: the
// passwords in the order the check saw them, and root's right password
// ("right"), which the script takes until it is told the password changed.
class HeldCheck {
 public:
  HeldCheck() {
    SetRootCheckForTest([this](const Context&, const std::string& pw) -> Status {
      std::unique_lock l(mu_);
      seen_.push_back(pw);
      cv_.notify_all();
      if (pw == "right") return changed_ ? Status(Fail("exit status 1")) : Ok();
      ++inside_;
      cv_.wait(l, [&] { return tickets_ > 0; });
      --tickets_;
      --inside_;
      cv_.notify_all();
      return Fail("exit status 1");
    });
  }
  // Lets n guessers' runs end.
  void Let(int n) {
    std::lock_guard l(mu_);
    tickets_ += n;
    cv_.notify_all();
  }
  void LetAll() { Let(1 << 20); }
  // Guessers wait again (once those let go have left).
  void Stop() {
    std::lock_guard l(mu_);
    tickets_ = 0;
  }
  void Change() {
    std::lock_guard l(mu_);
    changed_ = true;
  }
  // Waits (at most a minute) until the check has seen n passwords and
  // `inside` guessers are in it.
  bool WaitFor(std::size_t n, int inside) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return seen_.size() >= n && inside_ == inside; });
  }
  // Waits (at most a minute) until the check has seen n passwords, however
  // many guessers are in it by then.
  bool WaitForSeen(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  int inside_ = 0;
  int tickets_ = 0;
  bool changed_ = false;
};

// Root's password, once the script took it, is checked before the guessers
// that wait for a run, and past their callers' bound; once the script
// refuses it (the password changed) it is forgotten: a full check refuses
// it at once as any other caller, without a place in root's lane.
TEST_F(HandlersTest, ARememberedPasswordGoesAheadOfWaitingGuessersUntilTheScriptRefusesIt) {
  HeldCheck check;
  auto h = NewUserPasswordAuthenticationHandler(tes);
  auto root = [&] {
    auto sc = UserPass("root", "right");
    return h->Authenticate(hbg, sc);
  };
  auto proven = root();
  ASSERT_TRUE(proven && *proven);
  // The check full: kMaxRootChecks guessers in a run, the others waiting.
  std::vector<testutil::Thread> guessers;
  auto fill = [&] {
    for (int i = 0; i < kMaxRootCheckCallers; ++i) {
      guessers.emplace_back(
          [&, i] {
            auto sc = UserPass("root", ("guess-" + std::to_string(i)).c_str());
            (void)h->Authenticate(hbg, sc);
          },
          [&] { check.LetAll(); });
    }
    for (int i = 0; i < 6000 && RootCheckCallersForTest() < kMaxRootCheckCallers; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  fill();
  ASSERT_TRUE(check.WaitFor(1 + kMaxRootChecks, kMaxRootChecks));
  ASSERT_EQ(RootCheckCallersForTest(), kMaxRootCheckCallers);
  Result<quarn::security::UserIdentityPtr> ahead = Fail("not asked");
  {
    testutil::Thread rootThread([&] { ahead = root(); }, [&] { check.LetAll(); });
    for (int i = 0; i < 6000 && RootCheckCallersForTest() < kMaxRootCheckCallers + 1; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(RootCheckCallersForTest(), kMaxRootCheckCallers + 1) << "root's proven password was refused";
    // One run ends: the next goes to root, not to a waiting guesser. Root's
    // run ends at once, and a guesser may take its place before this
    // thread looks: only the order the check saw counts.
    check.Let(1);
    ASSERT_TRUE(check.WaitForSeen(2 + kMaxRootChecks));
    rootThread.join();
  }
  EXPECT_TRUE(ahead && *ahead) << (ahead ? "no identity" : ahead.error().Text());
  EXPECT_EQ(check.Seen().at(1 + kMaxRootChecks), "right");
  check.LetAll();
  guessers.clear();
  check.Stop();
  // The password changed: the script refuses it once, then it is one
  // caller among the others, and a full check refuses it unchecked.
  check.Change();
  EXPECT_FALSE(root());
  const std::size_t before = check.Seen().size();
  fill();
  ASSERT_TRUE(check.WaitFor(before + kMaxRootChecks, kMaxRootChecks));
  ASSERT_EQ(RootCheckCallersForTest(), kMaxRootCheckCallers);
  // Still remembered, it would wait in root's lane past the callers' bound
  // until a run is free or the check's time limit ends.
  Result<quarn::security::UserIdentityPtr> late = Fail("not asked");
  std::atomic<bool> answered{false};
  int most = 0;
  {
    testutil::Thread lateThread(
        [&] {
          late = root();
          answered = true;
        },
        [&] { check.LetAll(); });
    for (int i = 0; i < 60000 && !answered; ++i) {
      most = std::max(most, RootCheckCallersForTest());
      if (most > kMaxRootCheckCallers) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(most, kMaxRootCheckCallers) << "the refused password still had a place in root's lane";
    check.LetAll();
    lateThread.join();
  }
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(quarn::security::ErrAuthenticationBusy)) << late.error().Text();
  guessers.clear();
  for (std::size_t i = before; i < check.Seen().size(); ++i) EXPECT_NE(check.Seen()[i], "right") << i;
}

// The password handler as the service serves it, on the HTTP server's own
// request context (which the server ends when a client half-closes its
// socket) and on its handler threads (which guessers would take).
class ServedLoginTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    mux.Handle("/login", [this](http::ResponseWriter& w, const http::Request& r) {
      if (onRequest) onRequest(r);
      auto sc = UserPass(loginUser.c_str(), r.body.c_str());
      auto id = NewUserPasswordAuthenticationHandler(tes)->Authenticate(r.ctx, sc);
      const bool in = id && *id;
      const bool busy = !id && id.error().Is(quarn::security::ErrAuthenticationBusy);
      if (busy) ++servedBusy;
      http::WriteError(w, in ? "created" : busy ? "busy" : "refused", in ? 201 : 401);
    });
    mux.Handle("/other", [](http::ResponseWriter& w, const http::Request&) { w.Write("ok"); });
    // A request may wait for a thread as long as the test runs, so no
    // guesser is closed unanswered.
    limits.headerTimeout = 300s;
    server = std::make_unique<http::Server>(mux.AsHandler(), limits);
    auto ln = http::ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::thread([this] { (void)server->Serve(listener); });
  }
  void TearDown() override {
    SetRootFailurePauseForTest(0ms);  // ends any pause still under way
    if (serving.joinable()) {
      auto [ctx, cancel] = WithTimeout(hbg, 60s);
      EXPECT_TRUE(server->Shutdown(ctx));
      cancel();
      serving.join();
    }
    background.JoinAll();
    HandlersTest::TearDown();
  }
  // One call on its own connection: the answer's status, 0 for none within
  // the limit (a safety net; the tests wait for events).
  int Call(const std::string& path, const std::string& body, bool halfClose, std::chrono::seconds limit,
           std::string* answer = nullptr) {
    int fd = bench::unixhttp::Connect(sock);
    if (fd < 0) return 0;
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    int status = 0;
    if (bench::unixhttp::SendAll(fd, req) && (!halfClose || ::shutdown(fd, SHUT_WR) == 0)) {
      std::string got;
      auto until = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
      if (answer) *answer = got;
    }
    ::close(fd);
    return status;
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  // One wrong guess at "/login", held open until release: early counts
  // a guess answered before then.
  void Guess(const std::atomic<bool>& release, std::atomic<int>& early) {
    int fd = bench::unixhttp::Connect(sock);
    if (fd < 0) return;
    const std::string req = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nguess";
    std::string got;
    if (bench::unixhttp::SendAll(fd, req)) {
      char buf[4096];
      for (auto until = std::chrono::steady_clock::now() + 120s; !release && std::chrono::steady_clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) break;
      }
    }
    ::close(fd);
    if (!got.empty()) ++early;
  }
  // Who logs in at "/login", and the server's bounds (the service's thread
  // budget unless a test's fixture sets them before the server starts).
  std::string loginUser = "root";
  http::Limits limits;
  std::function<void(const http::Request&)> onRequest;
  std::atomic<int> servedBusy{0};  // busy refusals the handler gave
  Threads background;
  http::ServeMux mux;
  std::unique_ptr<http::Server> server;
  http::Listener listener;
  std::thread serving;
};

// The appliance's script checks the right password while the client has
// shut its side: the server ends the request's context then, and the check
// must not end with it. The stand-in answers only once that has happened.
TEST_F(ServedLoginTest, TheRightPasswordOverAHalfClosedSocketIsTaken) {
  SetRootCheckForTest(nullptr);
  testutil::TempDir bin;
  // In the fixture's folder: the request's thread writes it once the
  // request has ended, which may be after this body's own folders are gone.
  const std::string go = dir / "request-ended";
  testutil::WriteFile(bin.path() / "pam_auth.py",
                      "#!/bin/sh\npw=$(cat)\nwhile [ ! -e " + testutil::ShellQuote(go) +
                          " ]; do sleep 0.01; done\n[ \"$pw\" = right ]\n");
  std::filesystem::permissions(bin.path() / "pam_auth.py", std::filesystem::perms::owner_all);
  util::exec::TestStandIns standIns({bin.path().string()});
  onRequest = [&](const http::Request& r) {
    background.Start([ctx = r.ctx, go] {
      (void)ctx.Sleep(60s);
      testutil::WriteFile(go, "");
    });
  };
  EXPECT_EQ(Call("/login", "right", true, 60s), 201);
  // A wrong one is still refused.
  EXPECT_EQ(Call("/login", "wrong", true, 60s), 401);
}

// Two hundred callers guess the root password at once: a checked guess,
// and one refused because the check was full, waits out its pause on its
// connection, holding neither a handler thread nor a place in the check,
// so other calls and root's right password are served meanwhile, and no
// guess is answered before its pause ends.
TEST_F(ServedLoginTest, GuessersPausingOnTheirConnectionsLeaveRootItsLogin) {
  constexpr int kGuessers = 200;
  std::atomic<int> checks{0}, early{0};
  SetRootCheckForTest([&](const Context&, const std::string& pw) -> Status {
    if (pw == "right") return Ok();
    ++checks;
    return Fail("exit status 1");
  });
  // Longer than the test takes to get every guesser in: the pauses end with
  // the guessers' connections, which the test closes.
  SetRootFailurePauseForTest(60s);
  std::atomic<bool> release{false};
  Threads guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.Start([&] { Guess(release, early); });
  }
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }
  } releaseOnExit{release};
  // Every guesser checked and pausing, or refused because the check was
  // full for a moment as they came in together.
  for (int i = 0; i < 6000 && checks + servedBusy < kGuessers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(checks + servedBusy, kGuessers);
  EXPECT_GT(checks, kMaxRootCheckCallers) << "pausing guessers kept the others out";
  EXPECT_EQ(Call("/other", "", false, 20s), 200);
  EXPECT_EQ(Call("/login", "right", false, 20s), 201);
  EXPECT_EQ(early, 0) << "a guess was answered before its pause ended";
  release = true;
  guessers.JoinAll();
  EXPECT_EQ(early, 0);
}

// A wrong password's answer comes no sooner than the pause, on its
// connection's timer, also when the client has half-closed its socket (the
// server ended its request's context).
TEST_F(ServedLoginTest, AWrongPasswordIsAnsweredOnlyAfterThePause) {
  SetRootFailurePauseForTest(800ms);
  for (bool halfClose : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("/login", "wrong", halfClose, 60s), 401) << halfClose;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << halfClose;
  }
  EXPECT_EQ(Call("/login", "right", false, 60s), 201);
}

// Guesses sent one after the other on one connection are checked one at a
// time: the next is read only once the held answer went out, so a
// connection never has a second check running or pausing beside its first.
TEST_F(ServedLoginTest, OneConnectionsGuessesAreCheckedOneAfterAnother) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> checkedAt;
  SetRootCheckForTest([&](const Context&, const std::string&) -> Status {
    std::lock_guard l(mu);
    checkedAt.push_back(std::chrono::steady_clock::now());
    return Fail("exit status 1");
  });
  SetRootFailurePauseForTest(800ms);
  int fd = bench::unixhttp::Connect(sock);
  ASSERT_GE(fd, 0);
  const std::string one = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nguess";
  std::string got;
  if (bench::unixhttp::SendAll(fd, one + one + one)) {
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t answers = 0;
      for (size_t at = got.find("HTTP/1.1 401"); at != std::string::npos; at = got.find("HTTP/1.1 401", at + 1)) {
        ++answers;
      }
      if (answers == 3) break;
    }
  }
  ::close(fd);
  std::lock_guard l(mu);
  ASSERT_EQ(checkedAt.size(), 3u) << got;
  for (size_t i = 1; i < checkedAt.size(); ++i) EXPECT_GE(checkedAt[i] - checkedAt[i - 1], 800ms) << i;
}

// A caller refused because the check is full is answered "busy" no
// sooner than a wrong password would be, on its connection (also when it
// has half-closed its socket), so that it cannot come straight back for
// the next free place.
TEST_F(ServedLoginTest, ABusyRefusalIsAnsweredOnlyAfterThePause) {
  HeldCheck check;
  std::vector<testutil::Thread> inside;
  auto h = NewUserPasswordAuthenticationHandler(tes);
  for (int i = 0; i < kMaxRootCheckCallers; ++i) {
    inside.emplace_back(
        [&] {
          auto sc = UserPass("root", "held");
          (void)h->Authenticate(hbg, sc);
        },
        [&] { check.LetAll(); });
  }
  ASSERT_TRUE(check.WaitFor(kMaxRootChecks, kMaxRootChecks));
  for (int i = 0; i < 6000 && RootCheckCallersForTest() < kMaxRootCheckCallers; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(RootCheckCallersForTest(), kMaxRootCheckCallers);
  SetRootFailurePauseForTest(800ms);
  for (bool halfClose : {false, true}) {
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("/login", "guess", halfClose, 60s, &answer), 401) << halfClose;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << halfClose;
    EXPECT_NE(answer.find("busy"), std::string::npos) << answer;
  }
  EXPECT_EQ(servedBusy, 2);
  SetRootFailurePauseForTest(0ms);
  check.LetAll();
  inside.clear();
}

// A token service that refuses every password, from any number of threads.
struct RefusingSts : StsClientIf {
  std::atomic<int> calls{0};
  std::optional<kalto::sts::Certificate> Certificate() const override { return std::nullopt; }
  Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context&, kalto::sts::TokenRequest) override {
    ++calls;
    return Fail("ns0:FailedAuthentication");
  }
};

// SSO users log in at "/login", on a server with a small thread budget.
class ServedSsoLoginTest : public ServedLoginTest {
 protected:
  ServedSsoLoginTest() {
    loginUser = "guess@tarvik.local";
    limits.maxThreads = 8;
  }
  void SetUp() override {
    ServedLoginTest::SetUp();
    SetStsClientGetterForTest([this](const Context&) -> Result<std::shared_ptr<StsClientIf>> { return refusing; });
  }
  std::shared_ptr<RefusingSts> refusing = std::make_shared<RefusingSts>();
};

// An SSO user's wrong password, and a login refused because the SSO check
// is full, are answered as root's are: only after the pause, on the
// connection (also when the client half-closed its socket), the busy one
// said as such.
TEST_F(ServedSsoLoginTest, RefusalsAreAnsweredOnlyAfterThePauseTheBusyOneAsBusy) {
  auto held = std::make_shared<HeldSts>();
  std::vector<testutil::Thread> inside;
  struct Case {
    const char* name;
    bool full;  // the check's places taken by callers the token service holds
    const char* answer;
  } cases[] = {
      {"a wrong password", false, "refused"},
      {"a full check", true, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full) {
      SetStsClientGetterForTest([held](const Context&) -> Result<std::shared_ptr<StsClientIf>> { return held; });
      for (int i = 0; i < kMaxSsoCheckCallers; ++i) {
        inside.emplace_back(
            [&] {
              auto sc = UserPass("held@tarvik.local", "wrong");
              (void)NewUserPasswordAuthenticationHandler(tes)->Authenticate(hbg, sc);
            },
            [held] { held->Open(); });
      }
      std::unique_lock l(held->mu);
      ASSERT_TRUE(held->cv.wait_for(l, 60s, [&] { return held->inside == kMaxSsoCheckCallers; }));
    }
    SetRootFailurePauseForTest(800ms);
    for (bool halfClose : {false, true}) {
      std::string answer;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Call("/login", "guess", halfClose, 60s, &answer), 401) << halfClose;
      EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << halfClose;
      EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(refusing->calls, 2);
  EXPECT_EQ(servedBusy, 2);
  SetRootFailurePauseForTest(0ms);
  held->Open();
  inside.clear();
}

// More SSO guessers than the server has threads, each pausing on its
// connection after its refusal: no guess is answered before its pause
// ends, and meanwhile the server has threads for other calls.
TEST_F(ServedSsoLoginTest, GuessersPausingOnTheirConnectionsHoldNoThread) {
  constexpr int kGuessers = 24;
  SetRootFailurePauseForTest(60s);
  std::atomic<bool> release{false};
  std::atomic<int> early{0};
  Threads guessers;
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }
  } releaseOnExit{release};
  for (int i = 0; i < kGuessers; ++i) {
    guessers.Start([&] { Guess(release, early); });
  }
  // Every guesser refused by the token service and pausing, or refused as
  // busy for a moment as they came in together.
  for (int i = 0; i < 6000 && refusing->calls + servedBusy < kGuessers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(refusing->calls + servedBusy, kGuessers);
  EXPECT_EQ(Call("/other", "", false, 20s), 200);
  EXPECT_EQ(early, 0) << "a guess was answered before its pause ended";
  release = true;
  guessers.JoinAll();
  EXPECT_EQ(early, 0);
}

}  // namespace
}  // namespace zelc::quarnapi::auth
