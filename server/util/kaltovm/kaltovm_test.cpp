#include "server/util/kaltovm/kaltovm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/sim/sim_server.h"

namespace zelc::util::kaltovm {
namespace {

using json = nlohmann::json;
using kalto::object::VirtualMachine;

constexpr const char* kSrcInstance = "5010c0d1-2222-4e3f-9a4b-000000000041";

class Lines : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override { msgs.emplace_back(e.message); }
  std::vector<std::string> msgs;
};

class KaltoVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    kaltoclient::ConfigurePool(kaltoclient::PoolSettings{});
    lines_ = std::make_shared<Lines>();
    lines_->level = pkg::logger::Level::Trace;
    ctx_ = logger::WithLogger(Context::Background(), pkg::logger::Logger(lines_));
  }
  void TearDown() override { kaltoclient::ReleaseAll(ctx_); }
  kaltoclient::Connection Conn() const {
    kaltoclient::Connection c;
    c.Name = "vm";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = crypto::Sensitive(std::string("Sim-Admin-1!"));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  // The number of unreleased Gets of the pooled client, seen through one
  // more Get of our own.
  int Holds() {
    auto c = kaltoclient::Get(ctx_, Conn());
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return -1;
    int n = kaltoclient::UseCount(*c) - 1;
    kaltoclient::Release(ctx_, *c);
    return n;
  }

  std::unique_ptr<testsim::SimServer> sim_;
  std::shared_ptr<Lines> lines_;
  Context ctx_ = Context::Background();
};

TEST_F(KaltoVmTest, DoFindsRunsAndReleases) {
  std::string seen;
  auto st = Do(ctx_, kSrcInstance, [&](const Context& c, const VirtualMachine& vm) {
    seen = vm.String();
    kalto::types::VirtualMachineConfigSpec spec;
    spec.MemoryMB = 8192;
    return Reconfigure(c, vm, spec);
  }, Conn());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, "VirtualMachine:vm-41 @ /dc1/vm/infra/korvane-src");
  EXPECT_EQ(Holds(), 0);

  // The operation's own failure comes back as it is, and the client is
  // still released.
  st = Do(ctx_, kSrcInstance, [](const Context&, const VirtualMachine&) -> Status { return Fail("op failed"); },
          Conn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "op failed");
  EXPECT_EQ(Holds(), 0);

  // A task fault is the reconfiguration's error.
  ASSERT_TRUE(sim_->Control("task_schedule",
                            json{{"method", "ReconfigVM_Task"},
                                 {"steps", {{{"state", "error"}, {"fault", {{"type", "InvalidState"}, {"message", "busy"}}}}}}}
                                .dump()));
  st = Do(ctx_, kSrcInstance, [](const Context& c, const VirtualMachine& vm) {
    return Reconfigure(c, vm, kalto::types::VirtualMachineConfigSpec{});
  }, Conn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "busy");
}

TEST_F(KaltoVmTest, UnknownUuidNeverRunsTheOperation) {
  bool ran = false;
  auto st = Do(ctx_, "1234", [&](const Context&, const VirtualMachine&) -> Status {
    ran = true;
    return Ok();
  }, Conn());
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().Text(), "find(uuid:1234): not found");
  EXPECT_TRUE(st.error().Is(ErrFind().Kind()));
  EXPECT_TRUE(st.error().Is(ErrNotFound().Kind()));
  EXPECT_EQ(errorx::Param<std::string>(st.error(), &ErrFind(), "uuid"), "1234");
  EXPECT_EQ(Holds(), 0);
  EXPECT_NE(std::find(lines_->msgs.begin(), lines_->msgs.end(), "Find VM (uuid:1234): not found"), lines_->msgs.end());
}

TEST_F(KaltoVmTest, SearchFailureIsAFindError) {
  ASSERT_TRUE(sim_->Control("fault", json{{"method", "FindByUuid"}, {"fault", "RuntimeFault"}, {"message", "down"}}.dump()));
  auto c = kaltoclient::Get(ctx_, Conn());
  ASSERT_TRUE(c);
  auto vm = FindByInstanceUuid(ctx_, (*c)->API(), "abcd");
  kaltoclient::Release(ctx_, *c);
  ASSERT_FALSE(vm);
  EXPECT_TRUE(vm.error().Is(ErrFind().Kind()));
  EXPECT_FALSE(vm.error().Is(ErrNotFound().Kind()));
  EXPECT_EQ(vm.error().Text(), "find(uuid:abcd): ServerFaultCode: down");
  EXPECT_NE(std::find(lines_->msgs.begin(), lines_->msgs.end(),
                      "Find VM (uuid) failed: find(uuid:abcd): ServerFaultCode: down"),
            lines_->msgs.end());
}

}  // namespace
}  // namespace zelc::util::kaltovm
