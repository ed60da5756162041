#include "server/upgrade/zor/client/client.h"

#include <gtest/gtest.h>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/component/vm/config/config.h"
#include "server/util/file/file.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::zor::client {
namespace {

namespace net = component::network;

const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}

// The standard error's message IDs, in order, and their arguments.
std::vector<std::string> Ids(const Error& e, std::vector<std::string>* args = nullptr) {
  std::vector<std::string> out;
  auto q = Std(e);
  if (!q) return out;
  for (const auto& m : q->Messages) {
    out.push_back(m.Id);
    if (args != nullptr && out.size() == 1 && m.Params) {
      for (size_t i = 0; m.Params->contains(std::to_string(i)); ++i) args->push_back(*m.Params->at(std::to_string(i)).S);
    }
  }
  return out;
}

std::vector<net::Interface> Ifaces(const std::string& ip) {
  net::Interface i;
  i.Name = "eth0";
  net::config::Address a;
  a.Address = *net::IP::Parse(ip);
  i.Address.push_back(a);
  return {i};
}

class CreateClientTest : public testsim::LoggedInTest {
 protected:
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  void SetUp() override {
    testsim::LoggedInTest::SetUp();
    util::kaltoclient::ConfigurePool({});
    SetInterfacesReader([](const Context&) -> Result<std::vector<net::Interface>> { return Ifaces("192.0.2.7"); });
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(bg_);
    SetInterfacesReader(nullptr);
  }
  datamodels::Connection Spec(std::string password) {
    datamodels::Connection c;
    c.Hostname = sim_->Info().host;
    c.HTTPSPort = sim_->Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = std::move(password);
    c.SSLVerify = true;
    c.Certificate = sim_->Info().certPem;
    return c;
  }
};

TEST_F(CreateClientTest, ReachableEndpointGivesAPooledClient) {
  auto r = CreateClient(bg_, Spec(std::string(testsim::kAdminPassword)));
  ASSERT_FALSE(r.Err) << r.Err->Text();
  ASSERT_TRUE(r.Client);
  EXPECT_EQ(r.Conn.Auth, "password");
  EXPECT_FALSE(r.Conn.InsecureSkipVerify);
  EXPECT_EQ(util::kaltoclient::UseCount(r.Client), 1);
  util::kaltoclient::Release(bg_, r.Client);
}

TEST_F(CreateClientTest, FailuresAreTheLocalizedErrors) {
  const std::string port = std::to_string(sim_->Info().httpsPort);
  const std::string remote = "[127.0.0.1:" + port + "]";
  struct Case {
    const char* name;
    std::optional<datamodels::Connection> spec;
    bool interfacesFail;
    std::string msg, arg, auth;
  } cases[] = {
      {"refused login", Spec("wrong"), false, kRemoteConnect, remote, "password"},
      // The host is one of this appliance's own addresses: a token
      // connection, which no signer can serve here.
      {"own address", [&] {
         auto s = Spec("wrong");
         s.Hostname = "192.0.2.7";
         return s;
       }(), false, kLocalConnect, "", "token"},
      {"no connection", std::nullopt, false, kLocalConnect, "", "token"},
      // The record is built anyway and names the endpoint.
      {"interfaces unreadable", Spec(std::string(testsim::kAdminPassword)), true, kRemoteConnect, remote, "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.interfacesFail) {
      SetInterfacesReader([](const Context&) -> Result<std::vector<net::Interface>> { return Fail("netlink refused"); });
    }
    auto r = CreateClient(bg_, c.spec);
    ASSERT_TRUE(r.Err);
    EXPECT_FALSE(r.Client);
    EXPECT_EQ(r.Conn.Auth, c.auth);
    std::vector<std::string> args;
    EXPECT_EQ(Ids(*r.Err, &args), (std::vector<std::string>{c.msg, c.msg + ".resolution"}));
    if (c.arg.empty()) {
      EXPECT_TRUE(args.empty());
    } else {
      EXPECT_EQ(args, std::vector<std::string>{c.arg});
    }
    EXPECT_EQ(r.Err->Text().find("wrong"), std::string::npos);
    SetInterfacesReader([](const Context&) -> Result<std::vector<net::Interface>> { return Ifaces("192.0.2.7"); });
  }
}

// The record is the one the VM component makes of the same endpoint, for
// the appliance's own server as for another.
TEST_F(CreateClientTest, TheRecordIsTheVmComponentsConnection) {
  for (const char* host : {"192.0.2.7", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto spec = Spec("wrong");
    spec.Hostname = host;
    auto r = CreateClient(bg_, spec);
    auto want = component::vm::config::CreateConnection(bg_, &spec, Ifaces("192.0.2.7"));
    EXPECT_EQ(r.Conn.Auth, want.Auth);
    EXPECT_EQ(r.Conn.Host, want.Host);
    EXPECT_EQ(r.Conn.Port, want.Port);
    EXPECT_EQ(r.Conn.Username, want.Username);
    EXPECT_EQ(r.Conn.Certificate, want.Certificate);
    EXPECT_EQ(r.Conn.InsecureSkipVerify, want.InsecureSkipVerify);
    EXPECT_EQ(r.Conn.Username, testsim::kAdminUser);
    if (r.Client) util::kaltoclient::Release(bg_, r.Client);
  }
}

TEST_F(CreateClientTest, CancelledContextIsReturnedItself) {
  auto [ctx, cancel] = WithCancel(bg_);
  cancel();
  Mark();
  auto r = CreateClient(ctx, Spec(std::string(testsim::kAdminPassword)));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrCanceled));
  EXPECT_TRUE(Ids(*r.Err).empty());
  EXPECT_EQ(r.Conn.Host, "127.0.0.1");
  EXPECT_TRUE(Requests("Login").empty());
}

class ProtocolClientTest : public testutil::RootedTest {
 protected:
  void TearDown() override {
    SetNewZORUpgradeControllerClient(nullptr);
    testutil::RootedTest::TearDown();
  }
};

struct FakeClient : ZORUpgradeControllerClient {
  Result<ZORUpgradeControllerInfo> GetWithContext(const Context&) override {
    ZORUpgradeControllerInfo info;
    info.IsHealthy = info.IsTarget = true;
    return info;
  }
};

TEST_F(ProtocolClientTest, ProxyPortCredentialsAndGeneralErrors) {
  // No proxy configuration: a general error without messages.
  auto none = NewZorUpgradeProtocolClient("peer.example", "u", "p", "");
  ASSERT_FALSE(none);
  auto q = Std(none.error());
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Messages.empty());

  Put("/etc/tarvik-edgeproxy/config.xml", "<config><proxy><httpsPort>9443</httpsPort></proxy></config>");
  quarn::protocol::client::ConnectorPtr seen;
  SetNewZORUpgradeControllerClient([&](quarn::protocol::client::ConnectorPtr c) -> ZORClientPtr {
    seen = c;
    return std::make_shared<FakeClient>();
  });
  // Characters that would end the user part or change the host.
  auto c = NewZorUpgradeProtocolClient("peer.example", "root@local", "p:w/@evil.example#x", "");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Address(), "https://peer.example:9443/lcm/api");
  EXPECT_EQ(seen->SecurityContext()->StringProperty("userName"), "root@local");
  EXPECT_EQ(seen->SecurityContext()->StringProperty("password"), "p:w/@evil.example#x");
  EXPECT_TRUE((*c)->GetWithContext(Context::Background())->IsTarget);

  // Unset, the constructor is the generated client of the controller
  // interface.
  SetNewZORUpgradeControllerClient(nullptr);
  auto generated = NewZorUpgradeProtocolClient("peer.example", "u", "p", "");
  ASSERT_TRUE(generated) << generated.error().Text();
  EXPECT_TRUE(*generated);

  // No client from the constructor: the same general error.
  SetNewZORUpgradeControllerClient([](quarn::protocol::client::ConnectorPtr) -> ZORClientPtr { return nullptr; });
  auto empty = NewZorUpgradeProtocolClient("peer.example", "u", "p", "");
  ASSERT_FALSE(empty);
  ASSERT_TRUE(Std(empty.error()));
  EXPECT_TRUE(Std(empty.error())->Messages.empty());
}

}  // namespace
}  // namespace zelc::upgrade::zor::client
