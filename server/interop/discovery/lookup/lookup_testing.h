// Test support of the interoperability discovery: this appliance's
// addresses as the locality checks see them, and the simulator standing in
// for the server beside the service (its local endpoint) and for the
// products around it (reached through the simulator's sidecar stand-in).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/component/network/network.h"
#include "server/quarn/connector/connector.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop::discovery::testing {

namespace network = component::network;

// One interface with 192.0.2.50 ("appliance.example.test"); the remote
// products' names resolve to documentation addresses of their own.
class ApplianceAddresses {
 public:
  ApplianceAddresses() {
    oldReader_ = network::SetInterfaceReader([](const Context&) -> Result<std::vector<network::Interface>> {
      network::Interface eth0{.Name = "eth0"};
      auto a = network::config::ParseCIDR("192.0.2.50/24");
      if (a) eth0.Address = {*a};
      return std::vector<network::Interface>{eth0};
    });
    oldResolver_ = network::SetResolver([](const Context&, const std::string& h) -> Result<std::vector<std::string>> {
      if (h == "appliance.example.test") return std::vector<std::string>{"192.0.2.50"};
      if (h == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
      if (h == "cadrix.remote.test") return std::vector<std::string>{"198.51.100.7"};
      if (h == "ulmar.remote.test") return std::vector<std::string>{"198.51.100.8"};
      return Fail(Error("lookup " + h + ": no such host"));
    });
  }
  ~ApplianceAddresses() {
    network::SetInterfaceReader(oldReader_);
    network::SetResolver(oldResolver_);
  }

 private:
  network::InterfaceReader oldReader_;
  network::Resolver oldResolver_;
};

inline constexpr const char* kWhitelist = R"({"products": {
  "Korvane Server": {"internal_name": "com.tarvik.Korvane", "bexim_product_id": 1},
  "Nodri": {"internal_name": "com.tarvik.Nodri", "bexim_product_id": 2},
  "Korvane Supervisor": {"internal_name": "com.tarvik.korvane.supervisor", "bexim_product_id": 3},
  "Tarvik CADRIX": {"internal_name": "com.tarvik.cadrix.management.cadrixt", "bexim_product_id": 4},
  "Tarvik ULMAR": {"internal_name": "com.tarvik.cadrix.ulmar", "bexim_product_id": 5},
  "Kubernetes Runtime": {"internal_name": "runtime.pakra.tarvik.com", "bexim_product_id": 6},
  "Tarvik Backup": {"internal_name": "com.tarvik.backup", "bexim_product_id": 7}}})";

// A simulator with the discovery's inventory for a whole suite, optionally
// with its sidecar stand-in; each test's root gets the appliance's files
// that name it as the local server and, with the sidecar, the sidecar's
// socket at its place.
class DiscoverySim {
 public:
  explicit DiscoverySim(bool sidecar) {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    testsim::SimOptions o;
    o.fixture = std::string(src ? src : ".") + "/tests/sim/fixtures/interop.json";
    if (sidecar) {
      socket_ = (dir_.path() / "https_proxy").string();
      o.args = {"--sidecar-socket", socket_};
    }
    auto s = testsim::SimServer::Start(o);
    if (!s) {
      error_ = s.error().Text();
      return;
    }
    sim_ = std::move(*s);
  }
  const std::string& StartError() const { return error_; }
  testsim::SimServer& Sim() { return *sim_; }

  // Lays out the root; a password connection to the simulator as the
  // server (its certificate pinned).
  util::kaltoclient::Connection Prepare(const testutil::RootedTest& t, const std::string& root) {
    auto put = [&](const std::string& fixed, const std::string& text) {
      testutil::WriteFile(util::file::JoinElements({root, fixed}), text);
    };
    put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.0"})");
    put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    put("/etc/tarvik-edgeproxy/config.xml",
        fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>", sim_->Info().httpsPort));
    put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    put("/var/lib/tarvik-zelc/operator/current/productWhitelist.json", kWhitelist);
    (void)t;
    serviceconfig::ResetForTest();
    if (auto st = serviceconfig::Initialize(Context::Background()); !st) ADD_FAILURE() << st.error().Text();
    (void)util::appliance::ReadPNID(Context::Background());
    util::quarnurl::ResetForTest(!socket_.empty());
    if (!socket_.empty()) {
      std::string place = util::file::JoinElements({root, std::string(util::quarnurl::kSidecarSocket)});
      std::filesystem::create_directories(std::filesystem::path(place).parent_path());
      (void)::symlink(socket_.c_str(), place.c_str());
    }
    // The session endpoint is asked as a remote server would be, with the
    // password; the local server's token login needs no part here.
    connector::SetLocalAddressCheck([](const Context&, std::string_view) -> Result<bool> { return false; });
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    util::kaltoclient::Connection c;
    c.Name = "kr";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  static void Finish() {
    util::kaltoclient::ReleaseAll(Context::Background());
    connector::SetLocalAddressCheck(nullptr);
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
  }

 private:
  testutil::TempDir dir_;
  std::string socket_;
  std::string error_;
  std::unique_ptr<testsim::SimServer> sim_;
};

}  // namespace zelc::interop::discovery::testing
