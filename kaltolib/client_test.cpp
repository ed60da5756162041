#include "kaltolib/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kaltolib/zyvo25/methods/methods.h"
#include "tests/sim/sim_server.h"

namespace kalto {
namespace {

using json = nlohmann::json;

const zelc::Context& Bg() {
  static const zelc::Context c = zelc::Context::Background();
  return c;
}

// A round tripper that is not a SOAP client: answers the service content.
struct Canned : soap::RoundTripper {
  int calls = 0;
  zelc::Status RoundTrip(const zelc::Context&, const soap::HasFault&, soap::HasFault& res) override {
    ++calls;
    auto* body = dynamic_cast<soap::MethodBody<methods::desc::RetrieveServiceContent>*>(&res);
    if (body == nullptr) return zelc::Fail("unexpected call");
    body->Res.emplace().Returnval.About.ApiType = "HostAgent";
    return zelc::Ok();
  }
};

TEST(RootClientTest, LoginLogoutAndServerKind) {
  auto sim = zelc::testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  auto sc = *soap::NewClient((*sim)->SdkUrl(), false);
  sc->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort),
                    (*sim)->Info().thumbprintSha256);
  sc->Namespace = "zyvo25";  // a bare namespace gets its "urn:"
  auto c = NewClient(Bg(), sc);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(sc->Namespace, "urn:zyvo25");
  EXPECT_EQ(sc->Version, "9.1.0.0");
  EXPECT_TRUE((*c)->IsKR());

  // A wrong password is the server's fault; nothing is stored.
  auto bad = (*c)->Login(Bg(), session::UserInfo{"administrator@tarvik.local", "wrong"});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().Payload<soap::SoapFaultError>(), nullptr);
  EXPECT_NE(bad.error().Payload<soap::SoapFaultError>()->As<types::InvalidLogin>(), nullptr);
  EXPECT_FALSE((*c)->SessionManager.UserSession());

  // No password: the element is sent empty.
  EXPECT_FALSE((*c)->Login(Bg(), session::UserInfo{"administrator@tarvik.local", std::nullopt}));
  auto reqs = json::parse(*(*sim)->Control("requests", R"({"method":"Login"})"));
  std::string body = reqs.back()["body"];
  EXPECT_NE(body.find("<userName>administrator@tarvik.local</userName><password></password><locale>en_US</locale>"),
            std::string::npos)
      << body;

  ASSERT_TRUE((*c)->Login(Bg(), session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
  ASSERT_TRUE((*c)->SessionManager.UserSession());
  EXPECT_EQ((*c)->SessionManager.UserSession()->UserName, "administrator@tarvik.local");
  mo::Folder root;
  ASSERT_TRUE((*c)->RetrieveOne(Bg(), (*c)->API()->ServiceContent.RootFolder, {"name", "childEntity"}, &root));
  EXPECT_EQ(root.Self, (*c)->API()->ServiceContent.RootFolder);
  EXPECT_FALSE(root.ChildEntity.empty());
  ASSERT_TRUE((*c)->Logout(Bg()));
  EXPECT_FALSE((*c)->SessionManager.UserSession());
  // After logout the session is gone on the server too.
  auto again = (*c)->RetrieveOne(Bg(), (*c)->API()->ServiceContent.RootFolder, {"name"}, &root);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Payload<soap::SoapFaultError>()->As<types::NotAuthenticated>(), nullptr);

  // Over a round tripper that is no SOAP client nothing is adjusted.
  auto canned = std::make_shared<Canned>();
  auto other = zyvo25::NewClient(Bg(), canned);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->SoapClient, nullptr);
  EXPECT_FALSE(Client(*other).IsKR());
  EXPECT_EQ(canned->calls, 1);
}

}  // namespace
}  // namespace kalto
