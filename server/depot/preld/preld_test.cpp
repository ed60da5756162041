#include "server/depot/preld/preld.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/depot/depot_testing.h"
#include "tests/sim/sim_server.h"

namespace zelc::depot::preld {
namespace {

using json = nlohmann::json;
using quarnapi::korvane::lcm::depot::ServicesAddressTypeEnum;
using quarnapi::korvane::lcm::depot::ServicesNode;

ServicesAddress A(const char* type, const char* value) { return {ServicesAddressTypeEnum(type), value}; }

// The simulator's reverse-proxy stand-in over plain HTTP; the token a
// fixed one.
class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() { delete sim_; }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    before_ = SetEdgeproxyEndpoint(sim_->Info().httpUrl);
    SetTokenSource([this](const Context&, const std::string& audience) -> Result<std::string> {
      audience_ = audience;
      if (tokenFails_) return Fail(Error("no token"));
      return std::string("tok-1");
    });
  }
  void TearDown() override {
    SetEdgeproxyEndpoint(before_);
    SetTokenSource(nullptr);
  }
  static json Proxy(json args = json::object()) { return json::parse(*sim_->Control("edgeproxy", args.dump())); }
  static std::string Header(const json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }
  ServicesService Depot(std::vector<ServicesAddress> addrs, std::vector<std::string> certs = {},
                        std::optional<std::string> port = std::nullopt, std::optional<std::string> base = std::nullopt) {
    ServicesService s{"depot", "HVFOLD_DEPOT", "k", std::nullopt, {}};
    s.Nodes.push_back({"node-1", std::move(addrs), std::move(port), std::move(base), std::move(certs)});
    return s;
  }

  static testsim::SimServer* sim_;
  std::string before_, audience_;
  bool tokenFails_ = false;
  Context ctx_ = Context::Background();
  testing::Chain chain_;
};
testsim::SimServer* Listener::sim_ = nullptr;

TEST_F(Listener, TheFqdnAddressIsChosenAndWrittenUnderTheVersionRead) {
  auto st = ConfigureEnvoy(ctx_, Depot({A("IPv6", "fd00::5"), A("IPv4", "192.0.2.5"), A("Fqdn", "depot.example")},
                                       {chain_.leaf.pem, chain_.inter.pem, chain_.root.pem}, std::string("8443"),
                                       std::string("/repo")));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(audience_, "tarvik-tes:kr:edgeproxy");
  json p = Proxy();
  ASSERT_EQ(p["requests"].size(), 2u);
  const json& get = p["requests"][0];
  const json& put = p["requests"][1];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], kClustersPath);
  EXPECT_EQ(Header(get, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], kListenerPath);
  EXPECT_EQ(Header(put, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(Header(put, "Content-Type"), "application/json");
  EXPECT_EQ(Header(put, "If-Match"), "\"v1\"");
  const std::string body = put["body"];
  EXPECT_NE(body.find("\n  \"proxy_configuration\": {"), std::string::npos) << body;  // two-space indent
  json doc = json::parse(body);
  EXPECT_EQ(p["stored"], body);
  const json& cluster = doc["proxy_configuration"]["clusters"][0];
  EXPECT_EQ(cluster["endpoints"][0]["socket_address"]["address"], "depot.example");
  EXPECT_EQ(cluster["endpoints"][0]["socket_address"]["port_value"], "8443");
  EXPECT_EQ(cluster["connect_timeout"], 30);
  EXPECT_EQ(cluster["tls_context"]["sni"], "depot.example");
  const json& vc = cluster["tls_context"]["common_tls_context"]["validation_context"];
  EXPECT_EQ(vc["subject_alt_names_matchers"][0]["matcher"]["exact"], "depot.example");
  EXPECT_EQ(vc["subject_alt_names_matchers"][0]["san_type"], "DNS");
  EXPECT_EQ(vc["trusted_ca"]["inline_string"], chain_.inter.pem + "\n" + chain_.root.pem);
  const json& route = doc["proxy_configuration"]["listeners"][0]["filter_chains"][0]["filters"][0]["config"]
                          ["route_config"]["virtual_hosts"][0]["routes"][0];
  EXPECT_EQ(route["match"]["path_separated_prefix"], "/depot");
  EXPECT_EQ(route["route"]["prefix_rewrite"], "/repo");
  EXPECT_EQ(route["route"]["cluster"], "preld-depot");
}

TEST_F(Listener, DocumentTable) {
  struct Case {
    std::string name;
    std::vector<ServicesAddress> addrs;
    std::vector<std::string> certs;
    std::optional<std::string> port, base;
    std::string address, portValue, prefix, trusted;
    bool hostname;
  } cases[] = {
      {"IPv6 and IPv4: IPv4, no host-name form", {A("IPv6", "fd00::5"), A("IPv4", "192.0.2.5")}, {}, std::nullopt,
       std::nullopt, "192.0.2.5", "443", "/", "", false},
      {"IPv6 only", {A("IPv6", "fd00::5")}, {}, std::string(""), std::string(""), "fd00::5", "443", "/", "", false},
      {"intermediate and root both stay", {A("Fqdn", "d.example")}, {chain_.inter.pem, chain_.root.pem},
       std::nullopt, std::nullopt, "d.example", "443", "/", chain_.inter.pem + "\n" + chain_.root.pem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = getListenerConfig(ctx_, "n", c.addrs, c.port.value_or(""), c.base.value_or(""), c.certs);
    ASSERT_TRUE(text) << text.error().Text();
    json doc = json::parse(*text);
    const json& cluster = doc["proxy_configuration"]["clusters"][0];
    EXPECT_EQ(cluster["endpoints"][0]["socket_address"]["address"], c.address);
    EXPECT_EQ(cluster["endpoints"][0]["socket_address"]["port_value"], c.portValue);
    EXPECT_EQ(cluster["tls_context"].contains("sni"), c.hostname);
    const json& vc = cluster["tls_context"]["common_tls_context"]["validation_context"];
    EXPECT_EQ(vc.contains("subject_alt_names_matchers"), c.hostname);
    EXPECT_EQ(vc["trusted_ca"]["inline_string"], c.trusted);
  }
  auto lower = getListenerConfig(ctx_, "n", {A("fqdn", "d.example"), A("ipv4", "192.0.2.1")}, "", "", {});
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Text(), "no valid address found");
  // A text of two blocks would be trusted whole: refused.
  auto two = getListenerConfig(ctx_, "n", {A("Fqdn", "d.example")}, "", "", {chain_.inter.pem + chain_.root.pem});
  EXPECT_FALSE(two);
  auto bad = getListenerConfig(ctx_, "n", {A("Fqdn", "d.example")}, "", "",
                               {"-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to parse first certificate: ", 0), 0u) << bad.error().Text();
}

TEST_F(Listener, ProxyAnswersTable) {
  struct Case {
    std::string name;
    json control;
    bool ok;
    std::string err;
    size_t requests;
  } cases[] = {
      {"204 succeeds", {{"put_status", 204}}, true, "", 2},
      {"412 fails", {{"put_status", 412}}, false, "unexpected response code: 412", 2},
      {"the version read is the one sent", {{"etag", "\"v9\""}, {"put_status", nullptr}}, true, "", 2},
      // The version read failing stops before the write.
      {"version read answered 503", {{"get_status", 503}}, false,
       "unexpected response code from edgeproxy clusters endpoint: 503", 1},
      {"no ETag", {{"etag", ""}}, false, "edgeproxy clusters endpoint sent no ETag", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Control("reset"));
    Proxy(c.control);
    auto st = ConfigureEnvoy(ctx_, Depot({A("Fqdn", "d.example")}));
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (!c.ok && !st) { EXPECT_EQ(st.error().Text(), c.err); }
    EXPECT_EQ(Proxy()["requests"].size(), c.requests);
  }
}

TEST_F(Listener, OnlyTheFirstNodeAndNoNodeIsAnError) {
  auto s = Depot({A("IPv4", "192.0.2.1")});
  s.Nodes.push_back({"node-2", {A("Fqdn", "second.example")}, std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(ConfigureEnvoy(ctx_, s));
  json doc = json::parse(std::string(Proxy()["stored"]));
  EXPECT_EQ(doc["proxy_configuration"]["clusters"][0]["endpoints"][0]["socket_address"]["address"], "192.0.2.1");
  s.Nodes.clear();
  EXPECT_FALSE(ConfigureEnvoy(ctx_, s));
  tokenFails_ = true;
  auto st = ConfigureEnvoy(ctx_, Depot({A("IPv4", "192.0.2.1")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no token");
}

}  // namespace
}  // namespace zelc::depot::preld
