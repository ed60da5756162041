/*
 * Logs one API client in to a simulated server and builds the lookup, storage-policy and
 * storage-health clients on top of it. Answers are checked first, then the simulator's record of
 * the received requests is parsed to see what travelled in the body, the operation ID and the SOAP
 * action. Login has to come before the policy client, whose requests are expected to carry the
 * session cookie. The indexes into the recorded List requests depend on the order of the calls.
 */
#include "kaltolib/lookup/lookup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context_keys.h"
#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

namespace kalto {
namespace {

using json = nlohmann::json;

TEST(ServiceClientsTest, LookupStoragePolicyAndHealth) {
  auto sim = zelc::testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  auto bg = zelc::Context::Background();
  auto sc = *soap::NewClient((*sim)->SdkUrl(), false);
  sc->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort), (*sim)->Info().thumbprintSha256);
  auto api = *zyvo25::NewClient(bg, sc);
  session::Manager m(api);
  ASSERT_TRUE(m.Login(bg, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
  // The same context value goes to the lookup and the policy client, so a difference in the
  // recorded IDs comes from the clients and not from the caller.
  auto opctx = zelc::WithValue(bg, zelc::kSoapOpIDKey, std::string("op-77"));
  auto requests = [&](std::string_view method) {
    return json::parse(*(*sim)->Control("requests", json{{"method", method}}.dump()));
  };

  // Lookup: no operation ID travels; a filter of only a service type.
  auto lc = lookup::NewClient(opctx, lookup::ServiceClient(*api));
  ASSERT_TRUE(lc) << lc.error().Text();
  auto all = (*lc)->List(opctx, std::nullopt);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ServiceId, "korvane-sdk");
  // Without a filter the element has to be absent, not merely empty.
  EXPECT_EQ(requests("List")[0]["body"].get<std::string>().find("filterCriteria"), std::string::npos);
  types::LookupServiceRegistrationFilter f;
  f.ServiceType = types::LookupServiceRegistrationServiceType{"com.tarvik.cis", "cs.identity"};
  auto sso = (*lc)->List(opctx, f);
  ASSERT_TRUE(sso);
  ASSERT_EQ(sso->size(), 1u);
  ASSERT_FALSE((*sso)[0].ServiceEndpoints.empty());
  EXPECT_TRUE((*sso)[0].ServiceEndpoints[0].Url.ends_with("/sts/STSService/tarvik.local"));
  // Fetched again because each call parses a fresh snapshot; index 1 is the second List, the
  // filtered one.
  auto list = requests("List");
  std::string body = list[1]["body"];
  EXPECT_NE(body.find("<filterCriteria><serviceType><product>com.tarvik.cis</product><type>cs.identity</type>"
                      "</serviceType></filterCriteria>"),
            std::string::npos)
      << body;
  // Null and an empty string both count as no ID, although opctx carried "op-77".
  EXPECT_TRUE(list[1]["operationID"].is_null() || list[1]["operationID"] == "");
  EXPECT_EQ(list[1]["soapAction"], "urn:lookup/2.0");

  // Storage policy: the session cookie in the header, the operation ID kept.
  auto vc = vexo::NewClient(opctx, *api);
  ASSERT_TRUE(vc) << vc.error().Text();
  auto profiles = (*vc)->RetrieveContent(opctx, {"aa6d5a82-1c88-45da-85d3-3d74b91a5bad"});
  ASSERT_TRUE(profiles) << profiles.error().Text();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].Get()->Name, "Default Storage Policy");
  auto vr = requests("VexoRetrieveContent");
  EXPECT_EQ(vr[0]["operationID"], "op-77");
  EXPECT_EQ(vr[0]["soapAction"], "urn:vexo/");
  EXPECT_NE(vr[0]["body"].get<std::string>().find("<krSessionCookie>"), std::string::npos) << vr[0]["body"];

  // Storage health: the same server's "/quallHealth".
  auto qc = quall::NewClient(bg, api);
  ASSERT_TRUE(qc);
  EXPECT_EQ((*qc)->SoapClient->URL().Path, "/quallHealth");
  auto h = (*qc)->QueryClusterHealthSummary(bg, std::nullopt);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->OverallHealth, "green");
}

}  // namespace
}  // namespace kalto
