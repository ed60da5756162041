#include "server/component/deployment/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/localization/localization_testing.h"
#include "tests/fakes/namespaces.h"

namespace zelc::component::deployment {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace cfg = network::config;
using util::notifications::Wrapper;

constexpr std::string_view kNV = "korvane.deployment.migration_upgrade.network_validation.";

// "E:<id after the prefix>(args)" and "W:..." of a wrapper, in order.
std::vector<std::string> Findings(const Wrapper& w) {
  std::vector<std::string> out;
  auto add = [&](const char* tag, const auto& list) {
    if (!list) return;
    for (const auto& n : *list) {
      std::string id = n.Id.starts_with(kNV) ? n.Id.substr(kNV.size()) : n.Id;
      std::string args;
      // The arguments are the message's text parameters "0", "1", ...
      if (n.Message.Params) {
        for (size_t i = 0; i < n.Message.Params->size(); ++i) {
          auto p = n.Message.Params->find(std::to_string(i));
          if (p != n.Message.Params->end() && p->second.S) args += (args.empty() ? "" : ",") + *p->second.S;
        }
      }
      out.push_back(std::string(tag) + id + (args.empty() ? "" : "(" + args + ")"));
    }
  };
  add("I:", w.Info);
  add("W:", w.Warnings);
  add("E:", w.Errors);
  return out;
}

class AddressChecksTest : public ::testing::Test {
 protected:
  // The shipped English texts, so that messages keep their arguments.
  static localization::testing::Bundles English() {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
    return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
  }
  localization::testing::Localized loc_{English()};
};

TEST_F(AddressChecksTest, DNSCount) {
  Context ctx;
  EXPECT_THAT(Findings(ValidateDNSCount(ctx, {})), ElementsAre("E:dns_insufficient_count_error"));
  EXPECT_THAT(Findings(ValidateDNSCount(ctx, {"192.0.2.1"})), IsEmpty());
  EXPECT_THAT(Findings(ValidateDNSCount(ctx, {"192.0.2.1", "not checked here"})), IsEmpty());
  EXPECT_THAT(Findings(ValidateDNSCount(ctx, {"192.0.2.1", "192.0.2.2", "192.0.2.3"})),
              ElementsAre("W:dns_exceeds_count_warning"));
}

TEST_F(AddressChecksTest, AddressAndFamily) {
  struct Case {
    const char* address;
    const char* family;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"192.0.2.10", "IPv4", {}},
      {"192.0.2.10/24", "IPv4", {}},
      {"2001:db8::10/64", "IPv6", {}},
      {"2001:db8::10", "IPv4", {"E:ip_family_error(2001:db8::10,IPv4)"}},
      {"192.0.2.10", "IPv6", {"E:ip_family_error(192.0.2.10,IPv6)"}},
      {"192.0.2.10", "", {}},  // another family value is not checked
      {"2001:db8::10", "ipv4", {}},
      {"192.0.2.300", "IPv4", {"E:ip_format_error(192.0.2.300)"}},
      {"appliance.example", "IPv4", {"E:ip_format_error(appliance.example)"}},
      {"192.0.2.10/33", "IPv4", {"E:ip_format_error(192.0.2.10/33)"}},
      {"", "IPv4", {"E:ip_format_error"}},
  };
  Context ctx;
  for (const auto& c : cases) {
    EXPECT_EQ(Findings(ValidateIPAddress(ctx, c.address, c.family)), c.want) << c.address << " " << c.family;
  }
}

cfg::IP IP(const char* text) { return *cfg::IP::Parse(text); }

std::vector<cfg::Interface> Holding(const char* address) {
  cfg::Interface eth;
  eth.Name = "eth0";
  eth.Address.push_back(*cfg::ParseCIDR(address));
  return {eth};
}

// An address of the appliance itself is taken without any probe: the
// probe programs are pointed at nothing, so a probe would fail the call.
TEST_F(AddressChecksTest, OwnAddressIsUnavailableWithoutAProbe) {
  ProbePrograms saved = Probes();
  Probes() = {"/nonexistent/arping", "/nonexistent/ping6"};
  Context ctx;
  for (const char* own : {"192.0.2.10", "2001:db8::10", "::ffff:192.0.2.10"}) {
    auto [w, err] = ValidateIPAvailability(ctx, IP(own), Holding(own[0] == ':' ? "192.0.2.10/24" : own));
    ASSERT_FALSE(err) << own << ": " << err->Text();
    ASSERT_TRUE(w);
    EXPECT_THAT(Findings(*w), ElementsAre("E:ip_availability_error")) << own;
  }
  Probes() = saved;
}

// A missing probe program fails the check instead of reading as an answer.
TEST_F(AddressChecksTest, MissingProbeProgramIsAnError) {
  ProbePrograms saved = Probes();
  Probes() = {"/nonexistent/arping", "/nonexistent/ping6"};
  Context ctx;
  for (const char* a : {"192.0.2.77", "::ffff:192.0.2.77", "2001:db8::77"}) {
    auto [w, err] = ValidateIPAvailability(ctx, IP(a), Holding("192.0.2.10/24"));
    EXPECT_FALSE(w) << a;
    ASSERT_TRUE(err) << a;
    EXPECT_THAT(err->Text(), ::testing::HasSubstr("could not be run")) << a;
  }
  Probes() = saved;
}

// A probe that runs but cannot probe (here: a namespace with no "eth0"
// and no route) is an error, neither "in use" nor "free".
TEST_F(AddressChecksTest, ProbeThatCannotProbeIsAnError) {
  if (access(Probes().arping.c_str(), X_OK) != 0 || access(Probes().ping6.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "arping or ping6 missing";
  }
  auto bare = fakes::NetNamespace::New();
  if (!bare) GTEST_SKIP() << "no network namespaces";
  struct Restore {
    ProbePrograms saved = Probes();
    ~Restore() { Probes() = saved; }
  } restore;
  Probes().count = 1;
  fakes::ThreadIn in(*bare);
  ASSERT_TRUE(in.ok());
  Context ctx;
  for (const char* a : {"192.0.2.30", "2001:db8::30"}) {
    auto [w, err] = ValidateIPAvailability(ctx, IP(a), Holding("192.0.2.10/24"));
    EXPECT_FALSE(w) << a;
    ASSERT_TRUE(err) << a;
    EXPECT_THAT(err->Text(), ::testing::HasSubstr("could not be run")) << a;
  }
}

// The source appliance's "eth0" and a peer joined by a veth pair; the peer
// holds one address of each family, the other is free.
class ProbeTest : public AddressChecksTest {
 protected:
  void SetUp() override {
    if (access(Probes().arping.c_str(), X_OK) != 0 || access(Probes().ping6.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "arping or ping6 missing";
    }
    lan_ = fakes::NetNamespace::New();
    app_ = fakes::NetNamespace::New();
    if (!lan_ || !app_) GTEST_SKIP() << "no network namespaces";
    const char* noDad = "sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0";
    ASSERT_EQ(app_->Run(noDad), 0);
    ASSERT_EQ(lan_->Run(noDad), 0);
    ASSERT_TRUE(fakes::AddVeth(*app_, "eth0", *lan_, "p0", "02:00:00:00:49:01"));
    ASSERT_EQ(app_->Run("ip address add 192.0.2.10/24 dev eth0 && ip address add 2001:db8::10/64 dev eth0"), 0);
    ASSERT_EQ(lan_->Run("ip address add 192.0.2.20/24 dev p0 && ip address add 2001:db8::20/64 dev p0"), 0);
  }
  std::unique_ptr<fakes::NetNamespace> lan_, app_;
};

TEST_F(ProbeTest, HeldAddressesAreInUseFreeOnesPass) {
  struct Case {
    const char* address;
    bool free;
  };
  const Case cases[] = {
      {"192.0.2.20", false}, {"192.0.2.30", true}, {"2001:db8::20", false}, {"2001:db8::30", true}};
  // One probe each: a holder answers the first, and each further probe of
  // arping and ping6 waits a second.
  struct Restore {
    ProbePrograms saved = Probes();
    ~Restore() { Probes() = saved; }
  } restore;
  Probes().count = 1;
  fakes::ThreadIn in(*app_);
  ASSERT_TRUE(in.ok());
  Context ctx;
  for (const auto& c : cases) {
    auto [w, err] = ValidateIPAvailability(ctx, IP(c.address), Holding("192.0.2.10/24"));
    ASSERT_FALSE(err) << c.address << ": " << err->Text();
    ASSERT_TRUE(w);
    if (c.free) {
      EXPECT_THAT(Findings(*w), IsEmpty()) << c.address;
    } else {
      EXPECT_THAT(Findings(*w), ElementsAre("E:ip_availability_error")) << c.address;
    }
  }
}

// Whether a child process of this test runs the program.
bool ChildRunning(const std::string& comm) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(t.path() / "children");
    for (std::string pid; children >> pid;) {
      std::ifstream c("/proc/" + pid + "/comm");
      std::string name;
      if (std::getline(c, name) && name == comm) return true;
    }
  }
  return false;
}

// Cancelling the request while arping waits for answers ends the check with
// an error and no notifications.
TEST_F(ProbeTest, CancelDuringTheProbeIsAnErrorOnly) {
  auto [ctx, cancel] = WithCancel(Context());
  auto check = std::async(std::launch::async, [&, c = ctx] {
    fakes::ThreadIn in(*app_);
    return ValidateIPAvailability(c, IP("192.0.2.30"), Holding("192.0.2.10/24"));
  });
  while (!ChildRunning("arping") && check.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
  }
  cancel();
  auto [w, err] = check.get();
  EXPECT_FALSE(w);
  ASSERT_TRUE(err);
}

}  // namespace
}  // namespace zelc::component::deployment
