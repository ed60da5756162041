#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/component/vm/vm.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::vm {
namespace {

using json = nlohmann::json;

TEST(ProgramArgsTest, QuotedForTheShellWithBothRedirections) {
  struct Case {
    std::vector<util::exec::Arg> args;
    std::string arguments, logged;
  } cases[] = {
      {{"-c", "it's"}, "'-c' 'it'\"'\"'s' 1> /tmp/guestcmd.42.stdout 2> /tmp/guestcmd.42.stderr", "-c it's"},
      {{}, "1> /tmp/guestcmd.42.stdout 2> /tmp/guestcmd.42.stderr", ""},
      {{"--pw", util::exec::LogMask{"s3cret"}}, "'--pw' 's3cret' 1> /tmp/guestcmd.42.stdout 2> /tmp/guestcmd.42.stderr",
       "--pw ***"},
  };
  for (const auto& c : cases) {
    auto pa = MakeProgramArgs(c.args, 42);
    EXPECT_EQ(pa.arguments, c.arguments);
    EXPECT_EQ(pa.logged, c.logged);
    EXPECT_EQ(pa.stdoutPath, "/tmp/guestcmd.42.stdout");
    EXPECT_EQ(pa.stderrPath, "/tmp/guestcmd.42.stderr");
  }
}

class GuestOpsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    RootedTest::TearDown();
  }
  Connection Conn() const {
    Connection c;
    c.Name = "target";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  json Control(std::string_view name, const json& args) {
    auto r = sim_->Control(name, args.dump());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? json::parse(*r) : json();
  }
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  const Reference ref_{.UUID = "5010c0d1-2222-4e3f-9a4b-000000000041", .Name = "korvane-src", .Username = "root",
                       .Password = util::crypto::Sensitive(std::string("R00t!"))};
  Context ctx_ = Context::Background();
  std::unique_ptr<testsim::SimServer> sim_;
  testutil::TempDir tmp_;
  std::optional<std::string> oldTmp_;
};

TEST_F(GuestOpsTest, ProgramOutputComesBackAndNothingStaysBehind) {
  auto r = StartProgram(ctx_, "/bin/echo", {"it's", "a b"}, Conn(), ref_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->first, "it's a b\n");
  EXPECT_EQ(r->second, "");
  auto sent = Control("requests", {{"method", "StartProgramInGuest"}});
  ASSERT_EQ(sent.size(), 1u);
  std::string body = sent[0]["body"];
  for (auto p = body.find("&#39;"); p != std::string::npos; p = body.find("&#39;")) body.replace(p, 5, "'");
  for (auto p = body.find("&#34;"); p != std::string::npos; p = body.find("&#34;")) body.replace(p, 5, "\"");
  for (auto p = body.find("&gt;"); p != std::string::npos; p = body.find("&gt;")) body.replace(p, 4, ">");
  EXPECT_NE(body.find("<arguments>'it'\"'\"'s' 'a b' 1> /tmp/guestcmd."), std::string::npos) << body;
  EXPECT_NE(body.find(".stdout 2> /tmp/guestcmd."), std::string::npos) << body;
  // Both output files were deleted in the guest, and the local copies with
  // their private folder are gone.
  EXPECT_EQ(Control("requests", {{"method", "DeleteFileInGuest"}}).size(), 2u);
  EXPECT_TRUE(TmpEmpty());

  auto both = StartProgram(ctx_, "/bin/sh", {"-c", "echo out; echo warn >&2"}, Conn(), ref_);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->first, "out\n");
  EXPECT_EQ(both->second, "warn\n");
}

TEST_F(GuestOpsTest, NonZeroExitIsAnErrorWithTheStandardErrorText) {
  auto silent = StartProgram(ctx_, "/bin/sh", {"-c", "exit 1"}, Conn(), ref_);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "startGuestProgram");
  auto loud = StartProgram(ctx_, "/bin/sh", {"-c", "echo no such thing >&2; exit 3"}, Conn(), ref_);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().Text(), "startGuestProgram: no such thing\n");
  auto unknown = StartProgram(ctx_, "/bin/true", {}, Conn(), Reference{.UUID = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrStartGuestProgram().Kind()));
  EXPECT_TRUE(unknown.error().Is(config::ErrNotFound().Kind()));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(GuestOpsTest, FilesGoInAndOutAndAFailedDownloadLeavesNoFile) {
  std::string local = root_ / "in.txt";
  testutil::WriteFile(local, "first");
  ASSERT_TRUE(UploadFile(ctx_, "/in.txt", "/etc/copied.txt", Conn(), ref_));
  testutil::WriteFile(local, "second, longer");
  ASSERT_TRUE(UploadFile(ctx_, "/in.txt", "/etc/copied.txt", Conn(), ref_));  // replaces it
  ASSERT_TRUE(DownloadFile(ctx_, "/out.txt", "/etc/copied.txt", Conn(), ref_));
  EXPECT_EQ(testutil::ReadFile(root_ / "out.txt"), "second, longer");

  auto missing = UploadFile(ctx_, "/absent.txt", "/etc/x", Conn(), ref_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrUploadGuestFile().Kind()));
  EXPECT_TRUE(Control("requests", {{"method", "InitiateFileTransferToGuest"}}).size() == 2u);

  auto gone = DownloadFile(ctx_, "/out.txt", "/etc/none", Conn(), ref_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrDownloadGuestFile().Kind()));
  EXPECT_EQ(errorx::Param<std::string>(gone.error(), &ErrDownloadGuestFile(), "file"), "/etc/none");
  EXPECT_FALSE(std::filesystem::exists(root_ / "out.txt"));
}

}  // namespace
}  // namespace zelc::component::vm
