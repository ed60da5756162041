// For tests: the appliance as the plug-in registration reads it, staged in a
// test's root (the machine certificate in the stand-in certificate store,
// the primary network identifier, the appliance version, the stand-in tools
// first on PATH), and the pooled token sessions pointed at a simulator, as
// the service's start, its certificate notification and the upgrade's last
// step take them.
//
//   plugin::testing::StagedAppliance staged(Real("/"), "9.0.0");   // in a RootedTest
//   ASSERT_TRUE(staged.status) << staged.status.error().Text();
//   plugin::testing::TokenSessionsTo sessions(*sim);
//   sim->Control("fault", R"({"method":"UpdateExtension","fault":"InvalidArgument"})");
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "server/util/appliance/pnid.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/login/sim_login.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::plugin::testing {

// REQUIRES: root is the real path of the process's root prefix, a folder
// of the test's own. Undone at its end: the certificate stand-in's
// variable, and the process's PNID set back to what it was.
struct StagedAppliance {
  StagedAppliance(const std::string& root, const std::string& version)
      : systemName(root + std::string(util::appliance::kSystemNameFile)), previousPNID(util::appliance::PNID()) {
    namespace fs = std::filesystem;
    const std::string store = root + "/lumbo/MACHINE_SSL_CERT";
    fs::create_directories(store);
    certificate = store + "/__MACHINE_CERT.crt";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=appliance -keyout " +
                            store + "/__MACHINE_CERT.key -out " + certificate + " 2>/dev/null";
    int rc = std::system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
      status = Fail("openssl could not make the machine certificate");
      return;
    }
    ::setenv("ZELC_FAKE_LUMBO_DIR", (root + "/lumbo").c_str(), 1);
    testutil::WriteFile(systemName, R"({"PNID":"kr.example.local"})");
    testutil::WriteFile(root + "/etc/plomvar/appliance/update.conf", R"({"version":")" + version + "\"}");
    if (auto p = util::appliance::ReadPNID(Context::Background()); !p) status = Fail(p.error());
  }
  ~StagedAppliance() {
    ::unsetenv("ZELC_FAKE_LUMBO_DIR");
    testutil::WriteFile(systemName, nlohmann::json{{"PNID", previousPNID}}.dump());
    IgnoreError(util::appliance::ReadPNID(Context::Background()));
  }
  StagedAppliance(const StagedAppliance&) = delete;
  StagedAppliance& operator=(const StagedAppliance&) = delete;

  const std::string systemName;    // the system-name file under the root
  const std::string previousPNID;  // the process's PNID before
  fakes::FakePath path;            // the certificate store's tool
  Status status = Ok();
  std::string certificate;  // the PEM file of the machine certificate
};

// Token connections reach the simulator's plain endpoint with its
// holder-of-key token; the pool is emptied and set back at the end.
struct TokenSessionsTo {
  explicit TokenSessionsTo(const testsim::SimServer& sim) {
    util::kaltoclient::ConfigurePool(
        {.hokSigner = testsim::HolderOfKeySigner(sim), .localURL = sim.Info().httpUrl + "/sdk"});
  }
  ~TokenSessionsTo() {
    util::kaltoclient::ReleaseAll(Context::Background());
    util::kaltoclient::ConfigurePool({});
  }
  TokenSessionsTo(const TokenSessionsTo&) = delete;
  TokenSessionsTo& operator=(const TokenSessionsTo&) = delete;
};

}  // namespace zelc::component::plugin::testing
