// The simulator with an API client logged in as its administrator, for
// tests of the managed-object client and the code above it.
//
//   class MyTest : public zelc::testsim::LoggedInTest {};
//   TEST_F(MyTest, X) {
//     Control("property", {{"obj", "VirtualMachine:vm-42"}, {"name", "guest.ipAddress"}, {"value", "10.0.0.1"}});
//     Mark();
//     ... api_ ...
//     auto reqs = Requests("ReconfigVM_Task");   // bodies recorded since Mark
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/sts/sts.h"
#include "kaltolib/zyvo25/client.h"
#include "tests/sim/sim_server.h"

namespace zelc::testsim {

inline constexpr std::string_view kAdminUser = "administrator@tarvik.local";
inline constexpr std::string_view kAdminPassword = "Sim-Admin-1!";

// A new API client over the simulator's HTTPS endpoint, its certificate
// pinned; logged in as the administrator when login is set.
Result<kalto::zyvo25::ClientPtr> NewApiClient(const Context& ctx, const SimServer& sim, bool login = true);

// A holder-of-key signer with a token of the simulator's token service for
// a certificate made once per call, as the service's pool takes it for
// token connections.
using SignerFunc = std::function<Result<std::shared_ptr<kalto::sts::Signer>>(const Context&)>;
SignerFunc HolderOfKeySigner(const SimServer& sim);

class LoggedInTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs a test control; a failure fails the test.
  nlohmann::json Control(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The bodies of the requests of a method recorded since the last Mark
  // (or the start); an empty method: every request.
  std::vector<std::string> Requests(std::string_view method);
  // Later Requests calls see only what comes after this point.
  void Mark();

  Context bg_ = Context::Background();
  std::unique_ptr<SimServer> sim_;
  kalto::zyvo25::ClientPtr api_;
  SimOptions opts_;  // set in the constructor of a derived fixture to change the start

 private:
  int64_t since_ = 0;
};

}  // namespace zelc::testsim
