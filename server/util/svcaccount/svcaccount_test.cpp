#include "server/util/svcaccount/svcaccount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "server/util/crypto/crypto.h"
#include "server/util/http/http.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::svcaccount {
namespace {

using json = nlohmann::json;

constexpr const char* kMachineID = "5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60";  // the ktaf-cli stand-in's

class SvcAccountTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetForTest();
    SetPasswordClientFactory(nullptr);
  }
  void TearDown() override {
    ResetForTest();
    SetPasswordClientFactory(nullptr);
    RootedTest::TearDown();
  }
  void PutPassword(const std::string& text) { Put(std::string(kPasswordFile), text); }
  std::string FileText() { return testutil::ReadFile(Real(std::string(kPasswordFile))); }
  fakes::FakePath path_;
  Context ctx_;
};

TEST_F(SvcAccountTest, SupportFollowsTheVersion) {
  auto none = Supported(ctx_);
  EXPECT_FALSE(none);  // no version record: an error, tried again next time
  struct {
    const char* version;
    bool want;
  } cases[] = {{"9.0.0", true}, {"8.0.3", false}, {"9.1.2.3", true}};
  for (const auto& c : cases) {
    ResetForTest();
    Put("/etc/plomvar/appliance/update.conf", fmt::format(R"({{"version":"{}"}})", c.version));
    auto s = Supported(ctx_);
    ASSERT_TRUE(s) << c.version << ": " << s.error().Text();
    EXPECT_EQ(*s, c.want) << c.version;
  }
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"8.0.0"})");
  EXPECT_TRUE(*Supported(ctx_));  // kept once known
}

TEST_F(SvcAccountTest, RecordFromTheToolAndTheFile) {
  PutPassword(crypto::Base64Encode("pw-with/+?chars", true) + "\n");
  auto a = Get(ctx_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->UserName, std::string("zelc-") + kMachineID);
  EXPECT_EQ(a->UPN, std::string("zelc-") + kMachineID + "@tarvik.local");
  EXPECT_EQ(a->Password, "pw-with/+?chars");

  // Replaced by the appliance's tooling: seen after Reload only.
  PutPassword(crypto::Base64Encode("second", true));
  EXPECT_EQ(Get(ctx_)->Password, "pw-with/+?chars");
  ASSERT_TRUE(Reload(ctx_));
  EXPECT_EQ(Get(ctx_)->Password, "second");

  // A broken file fails the reload and keeps the record.
  PutPassword("not base64 !");
  EXPECT_FALSE(Reload(ctx_));
  EXPECT_EQ(Get(ctx_)->Password, "second");
  ResetForTest();
  EXPECT_FALSE(Get(ctx_));  // and no record at all when there was none

  ::setenv("ZELC_FAKE_KTAF_FAIL", "get-domain-name", 1);
  PutPassword(crypto::Base64Encode("x", true));
  auto failed = Get(ctx_);
  ::unsetenv("ZELC_FAKE_KTAF_FAIL");
  EXPECT_FALSE(failed);
}

TEST_F(SvcAccountTest, PasswordIsReplacedAtomically) {
  PutPassword(crypto::Base64Encode("old", true));
  ASSERT_TRUE(Get(ctx_));
  struct stat before{}, after{};
  ASSERT_EQ(::stat(Real(std::string(kPasswordFile)).c_str(), &before), 0);
  ASSERT_TRUE(UpdatePassword(ctx_, "new?>pw"));
  ASSERT_EQ(::stat(Real(std::string(kPasswordFile)).c_str(), &after), 0);
  EXPECT_EQ(FileText(), crypto::Base64Encode("new?>pw", true));
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // A new file renamed into place, never the old one truncated and rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(Get(ctx_)->Password, "new?>pw");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(std::filesystem::path(Real(std::string(kPasswordFile))).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(SvcAccountTest, ChangePasswordAtTheSimulator) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  std::string upn = std::string("zelc-") + kMachineID + "@tarvik.local";
  ASSERT_TRUE((*sim)->Control("users", json{{"name", upn}, {"password", "Old-1!"}, {"passwordExpired", true}}.dump()));
  PutPassword(crypto::Base64Encode("Old-1!", true));
  std::string api = (*sim)->Info().httpUrl + "/api";
  SetPasswordClientFactory([api](const Context& ctx) -> Result<svcaccountmgmt::PasswordClientPtr> {
    auto c = quarn::protocol::client::NewConnector(api, {quarn::protocol::client::WithHttpClient(http::NewClient(ctx))});
    return svcaccountmgmt::NewPasswordClient(c);
  });
  ASSERT_TRUE(ChangePassword(ctx_));
  std::string fresh = Get(ctx_)->Password;
  EXPECT_NE(fresh, "Old-1!");
  EXPECT_EQ(FileText(), crypto::Base64Encode(fresh, true));
  auto calls = json::parse(*(*sim)->Control("rest_requests"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/api");
  auto body = json::parse(calls[0]["body"].get<std::string>());
  EXPECT_EQ(body["params"]["serviceId"], "com.tarvik.korvane.svcaccountmgmt.password");
  EXPECT_EQ(body["params"]["operationId"], "change");
  EXPECT_NE(calls[0]["body"].get<std::string>().find(std::string("\"zelc-") + kMachineID + "\""), std::string::npos);

  // The server refuses a wrong old password: the error comes back, nothing is stored.
  ASSERT_TRUE((*sim)->Control("users", json{{"name", upn}, {"password", "Other-1!"}}.dump()));
  auto st = ChangePassword(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(Get(ctx_)->Password, fresh);
  EXPECT_EQ(FileText(), crypto::Base64Encode(fresh, true));
}

// The change runs on the caller's context: cancelling it ends the call,
// and nothing is stored.
TEST_F(SvcAccountTest, CancelledCallerEndsThePasswordChange) {
  PutPassword(crypto::Base64Encode("Old-1!", true));
  struct Hanging : svcaccountmgmt::PasswordClient {
    std::mutex mu;
    std::condition_variable_any cv;
    bool entered = false, released = false;
    Result<svcaccountmgmt::PasswordOutputSpec> ChangeWithContext(const Context& ctx,
                                                                 const svcaccountmgmt::PasswordChangeSpec&) override {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      // Answers only when its context ends (or the test gives up on it).
      ctx.Wait(cv, l, [&] { return released; });
      if (auto e = ctx.Err()) return Fail(*e);
      svcaccountmgmt::PasswordOutputSpec out;
      out.NewPassword = "New-1!";
      return out;
    }
    Result<svcaccountmgmt::PasswordOutputSpec> Change(const svcaccountmgmt::PasswordChangeSpec& s) override {
      return ChangeWithContext(Context(), s);
    }
    Result<svcaccountmgmt::PasswordOutputSpec> Reset(const svcaccountmgmt::PasswordResetSpec&) override { return Fail("no"); }
    Result<svcaccountmgmt::PasswordOutputSpec> ResetWithContext(const Context&,
                                                                const svcaccountmgmt::PasswordResetSpec&) override {
      return Fail("no");
    }
    Result<svcaccountmgmt::PasswordResultSpec> Status(const svcaccountmgmt::PasswordStatusSpec&) override { return Fail("no"); }
    Result<svcaccountmgmt::PasswordResultSpec> StatusWithContext(const Context&,
                                                                 const svcaccountmgmt::PasswordStatusSpec&) override {
      return Fail("no");
    }
    zelc::Status Expire(const svcaccountmgmt::PasswordExpireSpec&) override { return Fail("no"); }
    zelc::Status ExpireWithContext(const Context&, const svcaccountmgmt::PasswordExpireSpec&) override { return Fail("no"); }
  };
  auto client = std::make_shared<Hanging>();
  SetPasswordClientFactory([client](const Context&) -> Result<svcaccountmgmt::PasswordClientPtr> { return client; });
  auto [ctx, cancel] = WithCancel(ctx_);
  auto change = std::async(std::launch::async, [&, c = ctx] { return ChangePassword(c); });
  {
    std::unique_lock l(client->mu);
    ASSERT_TRUE(client->cv.wait_for(l, std::chrono::seconds(60), [&] { return client->entered; }));
  }
  cancel();
  if (change.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the change did not end with its caller's context";
    std::lock_guard l(client->mu);
    client->released = true;
    client->cv.notify_all();
  }
  auto st = change.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Text();
  EXPECT_EQ(Get(ctx_)->Password, "Old-1!");
  EXPECT_EQ(FileText(), crypto::Base64Encode("Old-1!", true));
}

}  // namespace
}  // namespace zelc::util::svcaccount
