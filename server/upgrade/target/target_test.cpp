// The target container's check of a location against the simulated server:
// the login (pooled, handed back every time), the version against the
// current operator's minimum, the kind from the product name and the
// certificate the server presents.
#include "server/upgrade/target/target.h"

#include <gtest/gtest.h>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/util/certificates/certificates.h"
#include "server/util/file/file.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::target {
namespace {

using json = nlohmann::json;
namespace lt = localization::testing;
namespace net = component::network;
using V = std::vector<std::string>;

// Null when the error has no structure payload or the record is of another type. The pointer leads
// into the error's payload, so use it only while the error lives.
const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
// The message ids in order. Any other kind of error gives one entry with its text, so a failed
// comparison shows the cause.
V Ids(const Error& e) {
  V out;
  if (const auto* f = Std(e)) {
    for (const auto& m : f->Messages) out.push_back(m.Id);
  } else {
    out.push_back("not a standard error: " + e.Text());
  }
  return out;
}

// One interface with one address. The parse result is dereferenced unchecked, so ip must be a
// valid address.
std::vector<net::Interface> Ifaces(const std::string& ip) {
  net::Interface i;
  i.Name = "eth0";
  net::config::Address a;
  a.Address = *net::IP::Parse(ip);
  i.Address.push_back(a);
  return {i};
}

// Wraps the login and the release in counters that pass on to the real functions, so each test
// also checks that the sessions taken equal those handed back. A test that puts in its own
// createClient has to raise taken_ itself, or TearDown reports a difference.
class TargetContainerTest : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    testsim::LoggedInTest::SetUp();
    // The root, the pool and the interfaces reader outlive the fixture object, so TearDown resets
    // the root and the reader and empties the pool.
    util::file::SetRoot(root_.path().string());
    MinVersion("8.0.0");
    util::kaltoclient::ConfigurePool({});
    // The simulator is not one of this appliance's addresses.
    zor::client::SetInterfacesReader(
        [](const Context&) -> Result<std::vector<net::Interface>> { return Ifaces("192.0.2.7"); });
    deps_.createClient = [this](const Context& ctx, const std::optional<datamodels::Connection>& c) {
      seen_.push_back(c);
      auto r = zor::client::CreateClient(ctx, c);
      // Only a login that gave a client is counted, because the code under test has nothing to
      // release after a failed one.
      if (r.Client) ++taken_;
      return r;
    };
    deps_.release = [this](const Context& ctx, const util::kaltoclient::ClientPtr& c) {
      ++released_;
      util::kaltoclient::Release(ctx, c);
    };
  }
  void TearDown() override {
    // Compares sums over the whole test, so one early return without a release is enough to fail
    // it. ReleaseAll below bypasses the counted release and does not change them.
    EXPECT_EQ(taken_, released_) << "a session was not handed back";
    util::kaltoclient::ReleaseAll(bg_);
    // Null brings back the real reader of the network interfaces.
    zor::client::SetInterfacesReader(nullptr);
    util::file::SetRoot("");
  }
  void MinVersion(const std::string& v) {
    testutil::WriteFile(root_.path() / "var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml",
                        "MIN_HOST_VERSION: " + v + "\n");
  }
  // The server's product and version; the pool is emptied so that the
  // next login reads them.
  void Server(const std::string& name, const std::string& version) {
    Control("about", {{"set", {{"name", name}, {"version", version}}}});
    util::kaltoclient::ReleaseAll(bg_);
  }
  // A location that passes: the simulator's address, a valid login and the certificate it
  // presents. SslVerify stays unset, so where the login verifies, it is the certificate that
  // turned this on. The failure rows start from this and change one thing.
  Connection Location() const {
    Connection c;
    c.Hostname = sim_->Info().host;
    c.HttpsPort = sim_->Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = std::string(testsim::kAdminPassword);
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  // Builds a new object from a copy of deps_ on each call, so a case may replace a collaborator
  // just before it.
  Result<TargetLocationConfig> Check(const std::optional<Connection>& loc) {
    return NewTargetContainer(deps_)->ConnectToTargetContainer(loc, *ec_);
  }

  lt::Localized loc_{lt::FourLocales()};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
  testutil::TempDir root_;
  Deps deps_;
  std::vector<std::optional<datamodels::Connection>> seen_;
  int taken_ = 0, released_ = 0;
};

// The minimum is 8.0.0. 9.1.0 and 8.0.0 pass, 7.9.9 is too old although its later parts are
// larger, and the two-part "7.0" is still read as a version. The too-old rows must succeed as
// results, with one error notification and no warnings.
TEST_F(TargetContainerTest, KindVersionAndCertificate) {
  struct Case {
    std::string name, version;
    std::string hostType;  // empty: the version notification
  } cases[] = {
      {"Tarvik Korvane Server", "9.1.0", "KORVANE"},
      {"Tarvik Nodri", "8.0.0", "NODR"},  // the minimum itself
      {"Tarvik Korvane Server", "7.9.9", ""},
      // The version comes before the kind.
      {"Another Product", "7.0", ""},
  };
  for (const auto& c : cases) {
    Server(c.name, c.version);
    auto got = Check(Location());
    ASSERT_TRUE(got) << c.name << " " << c.version << ": " << got.error().Text();
    EXPECT_FALSE(got->IsManaged);
    // Empty for the too-old rows, even where the product is a known one: the check returned before
    // it looked at the kind.
    EXPECT_EQ(got->HostType.Text(), c.hostType) << c.name;
    if (!c.hostType.empty()) {
      EXPECT_EQ(got->Notifications, Notifications{}) << c.name;
      EXPECT_EQ(got->ThumbPrint, sim_->Info().thumbprintSha1) << c.name;
      EXPECT_EQ(got->Certificate, sim_->Info().certPem) << c.name;
      continue;
    }
    ASSERT_TRUE(got->Notifications.Errors) << c.name;
    ASSERT_EQ(got->Notifications.Errors->size(), 1u);
    const auto& n = got->Notifications.Errors->front();
    EXPECT_EQ(n.Id, kIncompatibleVersion);
    EXPECT_EQ(n.Message.Id, kIncompatibleVersion);
    // Arguments are kept by position under "0", "1" and so on. The message holds the version
    // exactly as the server reported it, "7.0" included, and the resolution holds the minimum.
    EXPECT_EQ(n.Message.Params->at("0").S, c.version);
    ASSERT_TRUE(n.Resolution);
    EXPECT_EQ(n.Resolution->Id, kIncompatibleVersionResolution);
    EXPECT_EQ(n.Resolution->Params->at("0").S, "8.0.0");
    EXPECT_TRUE(n.Time);
    EXPECT_FALSE(got->Notifications.Warnings);
    // Nothing was fetched for a server that is too old, though the simulator would have presented
    // its certificate.
    EXPECT_EQ(got->ThumbPrint, "");
    EXPECT_FALSE(got->Certificate);
  }
  // The given certificate was verified at every login.
  for (const auto& s : seen_) EXPECT_TRUE(s && s->SSLVerify);
}

// The rows run in order on one fixture, and what they do to the server, the minimum file and deps_
// lasts. The product row therefore writes back the minimum that the row before it removed, and the
// row that replaces fetchCert stands last because nothing puts the real one back.
TEST_F(TargetContainerTest, Failures) {
  const std::string remote =
      "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect";
  Server("Tarvik Korvane Server", "9.1.0");
  // A well-formed certificate within its dates, but not the one the server presents, so the
  // refusal comes from the comparison and not from unreadable text.
  auto other = util::certificates::GenerateSelfSigned("localhost", std::chrono::system_clock::now(),
                                                      std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::function<void(std::optional<Connection>&)> change;
    V ids;
  } cases[] = {
      {"a wrong password: the login's own error",
       [](std::optional<Connection>& l) { l->Password = "wrong"; },
       {remote, remote + ".resolution"}},
      {"another certificate: the login is refused",
       [&](std::optional<Connection>& l) { l->Certificate = other->first; },
       {remote, remote + ".resolution"}},
      {"no location", [](std::optional<Connection>& l) { l.reset(); }, {remote, remote + ".resolution"}},
      {"a version that is no version",
       [this](std::optional<Connection>&) { Server("Tarvik Korvane Server", "nine"); },
       {std::string(kUnableToConnect)}},
      {"no minimum",
       [this](std::optional<Connection>&) {
         // Undoes the version "nine" of the row before. Both causes end in the same id, so with
         // the bad version still set this row could not show that the missing minimum is what
         // fails.
         Server("Tarvik Korvane Server", "9.1.0");
         std::filesystem::remove(root_.path() / "var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml");
       },
       {std::string(kUnableToConnect)}},
      {"another product",
       [this](std::optional<Connection>&) {
         MinVersion("8.0.0");
         // One letter short of the known product name: a partial match must not count.
         Server("Tarvik Korvane Serve", "9.1.0");
       },
       {std::string(kNodrNotSupported)}},
      {"no certificate from the address",
       [this](std::optional<Connection>&) {
         Server("Tarvik Korvane Server", "9.1.0");
         deps_.fetchCert = [](const Context&, const std::string&) -> Result<std::pair<std::string, std::string>> {
           return Fail("tls: handshake failure");
         };
       },
       {std::string(kUnableToConnect)}},
  };
  for (const auto& c : cases) {
    std::optional<Connection> loc = Location();
    c.change(loc);
    auto got = Check(loc);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Ids(got.error()), c.ids) << c.name << ": " << got.error().Text();
  }
}

// Records the process log's warnings.
class Warnings : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    // The output's level lets other entries through as well; only warnings are kept, so the exact
    // comparison below is not upset by them.
    if (e.level == pkg::logger::Level::Warning) msgs.emplace_back(e.message);
  }
  std::vector<std::string> msgs;
};

// The target's host is the caller's text: its line takes the first bytes.
TEST_F(TargetContainerTest, AnUnverifiedTargetsHostIsLoggedCut) {
  auto warnings = std::make_shared<Warnings>();
  warnings->level = pkg::logger::Level::Info;
  logger::SetProcessLoggerForTest(logger::Logger(warnings));
  // The process logger is shared by the tests of this program, so the destructor puts the default
  // one back however the test ends.
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  const std::string rest = " is logged in to without verifying its certificate: none was given";
  // The sizes stand on both sides of the limit. At the limit the host is logged whole; one byte
  // more gives the first limit bytes and the mark, the same line as for 60 KiB.
  struct Case {
    std::size_t size;
    std::string logged;
  } cases[] = {
      {logger::kCallerTextLimit, std::string(logger::kCallerTextLimit, 'h')},
      {logger::kCallerTextLimit + 1, std::string(logger::kCallerTextLimit, 'h') + "...truncated"},
      {60 * 1024, std::string(logger::kCallerTextLimit, 'h') + "...truncated"},
  };
  for (const auto& c : cases) {
    warnings->msgs.clear();
    Connection l;
    l.Hostname = std::string(c.size, 'h');
    // No certificate and no SslVerify, so this call logs the warning, while the returned
    // connection keeps the full host.
    EXPECT_EQ(ToUpgradeConnection(bg_, l).Hostname, l.Hostname);
    EXPECT_EQ(warnings->msgs, std::vector<std::string>{"The target container " + c.logged + rest}) << c.size;
  }
}

// First the field-by-field translation of a location, then the address that is asked for the
// certificate when the location names no usable port.
TEST_F(TargetContainerTest, TheConnectionOfALocation) {
  Connection l;
  l.Hostname = "kr.example";
  l.Username = "u";
  l.Password = "p";
  auto plain = ToUpgradeConnection(bg_, l);
  EXPECT_EQ(plain.HTTPSPort, 0);
  EXPECT_FALSE(plain.SSLVerify);
  EXPECT_EQ(plain.Certificate, "");
  l.HttpsPort = 8443;
  // Any text that is not empty counts here; it is not parsed. It alone turns verification on, as
  // SslVerify is still unset.
  l.Certificate = "PEM";
  auto pinned = ToUpgradeConnection(bg_, l);
  EXPECT_EQ(pinned.HTTPSPort, 8443);
  EXPECT_TRUE(pinned.SSLVerify);
  EXPECT_EQ(pinned.Certificate, "PEM");
  EXPECT_EQ(ToUpgradeConnection(bg_, std::nullopt).Hostname, "");
  // The certificate's address: port 443 without a port, or with 0.
  std::vector<std::string> asked;
  // Passes every version, so the check goes on to the certificate step without the minimum file.
  deps_.validateVersion = [](const Context&, const std::string&) -> Result<Notifications> { return Notifications{}; };
  deps_.fetchCert = [&](const Context&, const std::string& a) -> Result<std::pair<std::string, std::string>> {
    asked.push_back(a);
    return std::pair<std::string, std::string>{"pem", "tp"};
  };
  Server("Tarvik Korvane Server", "9.1.0");
  auto loc = Location();
  // The login goes to the simulator's port; the certificate is asked of
  // the address the location names.
  deps_.createClient = [this, port = loc.HttpsPort](const Context& ctx, const std::optional<datamodels::Connection>& c) {
    // The port was copied into the lambda because loc loses its own below. The connection is
    // present on each call, since ToUpgradeConnection returns one even without a location.
    auto to = c;
    to->HTTPSPort = *port;
    auto r = zor::client::CreateClient(ctx, to);
    if (r.Client) ++taken_;
    return r;
  };
  loc.HttpsPort.reset();
  ASSERT_TRUE(Check(loc));
  // Zero is a value and not a missing one, so this takes another way to the same port 443.
  loc.HttpsPort = 0;
  ASSERT_TRUE(Check(loc));
  EXPECT_EQ(asked, (V{sim_->Info().host + ":443", sim_->Info().host + ":443"}));
}

}  // namespace
}  // namespace zelc::upgrade::target
