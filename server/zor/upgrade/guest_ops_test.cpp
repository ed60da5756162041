// The connect transport's guest operations against the simulated managed
// server: the stored connection and VM reference of the peer reach the VM
// component as they are.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/util/crypto/sensitive_json.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/zor/upgrade/controller.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade {
namespace {

class VMGuestOpsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    testutil::WriteFile(Real("/etc/tarvik-zelc/zelc_db/encrypt.txt"), "guest-ops-test-key");
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    RootedTest::TearDown();
  }
  // The peer's connection as the VM adapter stores it.
  cfg::Connection Conn() const {
    nlohmann::json j{{"name", "target"},
                     {"auth", "password"},
                     {"host", sim_->Info().host},
                     {"port", sim_->Info().httpsPort},
                     {"username", "administrator@tarvik.local"},
                     {"password", util::crypto::Sensitive(std::string("Sim-Admin-1!"))},
                     {"insecureSkipVerify", false},
                     {"certificate", sim_->Info().certPem}};
    return cfg::Connection{j.dump()};
  }

  const cfg::Reference vm_{.UUID = "5010c0d1-2222-4e3f-9a4b-000000000041", .Value = "vm-41", .Name = "korvane-src",
                           .Username = "root", .Password = util::crypto::Sensitive(std::string("R00t!"))};
  Context ctx_ = Context::Background();
  std::unique_ptr<testsim::SimServer> sim_;
};

TEST_F(VMGuestOpsTest, UploadAndProgramGoThroughTheVmComponent) {
  auto ops = VMGuestOps();
  ASSERT_TRUE(ops.UploadFile && ops.StartProgram);
  testutil::WriteFile(Real("/event.request"), "H4sIAAAA");
  ASSERT_TRUE(ops.UploadFile(ctx_, "/event.request", "/tmp/event.request", Conn(), vm_));
  auto r = ops.StartProgram(ctx_, "/bin/sh", {"-c", "echo answer; echo note >&2"}, Conn(), vm_);
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "answer\n");
  EXPECT_EQ(r.ErrOutput, "note\n");

  auto failed = ops.StartProgram(ctx_, "/bin/sh", {"-c", "exit 2"}, Conn(), vm_);
  EXPECT_FALSE(failed.Status);
  // A stored connection that is no JSON object fails before any call.
  EXPECT_FALSE(ops.UploadFile(ctx_, "/event.request", "/tmp/x", cfg::Connection{"[1]"}, vm_));
}

}  // namespace
}  // namespace zelc::zor::upgrade
