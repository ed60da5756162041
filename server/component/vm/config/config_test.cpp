#include "server/component/vm/config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::vm::config {
namespace {

using json = nlohmann::json;

TEST(ReferenceTest, PrintedForms) {
  EXPECT_EQ((Reference{.UUID = "abc"}).String(), "ref:[abc:?]");
  EXPECT_EQ((Reference{.UUID = "abc", .Name = "vm1"}).String(), "ref:[abc:vm1]");
  EXPECT_EQ((Reference{.Name = "vm1"}).String(), "ref:[:vm1]");
  EXPECT_EQ(String({{"cpu", {}}, {"memory", {}}}), "[cpu memory]");
}

TEST(ReferenceTest, SensitiveKeys) {
  for (auto k : {"guestinfo.pqy.appliance.root.passwd", "guestinfo.pqy.mirvo.password", "GUESTINFO.ROOT.PASSWORD",
                 "guestinfo.License.key"})
    EXPECT_TRUE(IsSensitiveProperty(k)) << k;
  EXPECT_FALSE(IsSensitiveProperty("guestinfo.pqy.appliance.net.addr"));
}

class DeployJSONTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "0123456789abcdef0123456789abcdef\n");
  }
  static Deploy Sample() {
    Deploy d;
    d.OvaPath = "/storage/target.ova";
    d.ResourcePool = {"ResourcePool", "resgroup-8", ""};
    d.Datastore = {"Datastore", "datastore-11", "guid-1"};
    d.ImportSpecParams.EntityName = "target";
    d.ImportSpecParams.DeploymentOption = "small";
    kalto::types::OvfNetworkMapping m;
    m.Name = "Network 1";
    m.Network = {"Network", "network-14", ""};
    d.ImportSpecParams.NetworkMapping.push_back(m);
    for (auto [k, v] : {std::pair{"guestinfo.pqy.appliance.root.passwd", "R00t-secret!"},
                        {"guestinfo.pqy.appliance.net.addr", "192.0.2.5"},
                        {"guestinfo.pqy.mirvo.password", ""}}) {
      kalto::types::KeyValue kv;
      kv.Key = k;
      kv.Value = v;
      d.ImportSpecParams.PropertyMapping.push_back(kv);
    }
    return d;
  }
};

TEST_F(DeployJSONTest, RoundTripKeepsNoClearSecret) {
  Deploy d = Sample();
  auto text = MarshalDeploy(d);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->find("R00t-secret!"), std::string::npos) << *text;
  EXPECT_EQ(d.ImportSpecParams.PropertyMapping[0].Value, "R00t-secret!");  // the record stays clear
  json j = json::parse(*text);
  EXPECT_EQ(j["resourcePool"], (json{{"type", "ResourcePool"}, {"value", "resgroup-8"}}));
  EXPECT_EQ(j["datastore"]["serverGuid"], "guid-1");
  EXPECT_EQ(j["folder"], (json{{"type", ""}, {"value", ""}}));
  auto& p = j["importSpecParams"];
  EXPECT_EQ(p["entityName"], "target");
  EXPECT_EQ(p["deploymentOption"], "small");
  EXPECT_TRUE(p.contains("locale"));
  EXPECT_FALSE(p.contains("msgBundle"));
  EXPECT_EQ(p["networkMapping"][0]["name"], "Network 1");
  EXPECT_EQ(p["propertyMapping"][1]["value"], "192.0.2.5");
  EXPECT_EQ(p["propertyMapping"][2]["value"], "");

  Deploy back;
  ASSERT_TRUE(UnmarshalDeploy(*text, &back));
  EXPECT_EQ(back.OvaPath, d.OvaPath);
  EXPECT_EQ(back.ResourcePool, d.ResourcePool);
  EXPECT_EQ(back.Datastore, d.Datastore);
  ASSERT_EQ(back.ImportSpecParams.PropertyMapping.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.ImportSpecParams.PropertyMapping[i].Key, d.ImportSpecParams.PropertyMapping[i].Key);
    EXPECT_EQ(back.ImportSpecParams.PropertyMapping[i].Value, d.ImportSpecParams.PropertyMapping[i].Value);
  }
  EXPECT_EQ(back.ImportSpecParams.NetworkMapping.at(0).Network.Value, "network-14");
}

TEST_F(DeployJSONTest, ClearSecretWrittenByHandIsRefused) {
  json j = json::parse(*MarshalDeploy(Sample()));
  j["importSpecParams"]["propertyMapping"][0]["value"] = "clear";
  Deploy back;
  EXPECT_FALSE(UnmarshalDeploy(j.dump(), &back));
  EXPECT_FALSE(UnmarshalDeploy("{not json", &back));
}

TEST(ConnectionTest, RemoteEndpointUsesPassword) {
  upgrade::datamodels::Connection e{.Hostname = "192.0.2.77", .Username = "u", .Password = "p", .HTTPSPort = 443,
                                    .SSLVerify = true, .Certificate = "PEM"};
  auto c = CreateConnection(Context::Background(), &e, {});
  EXPECT_EQ(c.Auth, "password");
  EXPECT_EQ(c.Host, "192.0.2.77");
  EXPECT_EQ(c.Port, 443);
  EXPECT_EQ(c.Password.Value(), "p");
  EXPECT_FALSE(c.InsecureSkipVerify);
  EXPECT_EQ(c.Name, "");
  e.SSLVerify = false;
  EXPECT_TRUE(CreateConnection(Context::Background(), &e, {}).InsecureSkipVerify);
}

TEST(ConnectionTest, OwnAddressOrNoEndpointUsesToken) {
  network::config::Interface eth;
  eth.Name = "eth0";
  network::config::Address a;
  a.Family = "inet";
  a.Address = *network::config::IP::Parse("192.0.2.10");
  eth.Address.push_back(a);
  upgrade::datamodels::Connection e{.Hostname = "192.0.2.10", .Username = "u", .Password = "", .HTTPSPort = 9443, .SSLVerify = false, .Certificate = ""};
  auto c = CreateConnection(Context::Background(), &e, {network::config::Interface{}, eth});
  EXPECT_EQ(c.Auth, "token");
  EXPECT_NE(c.Host, "192.0.2.10");
  EXPECT_NE(c.Port, 9443);
  EXPECT_EQ(c.Username, "u");
  auto none = CreateConnection(Context::Background(), nullptr, {});
  EXPECT_EQ(none.Auth, "token");
  EXPECT_EQ(none.Username, "");
}

}  // namespace
}  // namespace zelc::component::vm::config
