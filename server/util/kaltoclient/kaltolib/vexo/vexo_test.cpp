#include "server/util/kaltoclient/kaltolib/vexo/vexo.h"

#include <gtest/gtest.h>

#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/session/session.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::util::kaltoclient::kaltolib::vexo {
namespace {

class VexoTest : public testsim::LoggedInTest {
 protected:
  // The paths of the recorded requests of a method since the last Mark.
  std::vector<std::string> Paths(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : Control("requests", {{"method", method}})) out.push_back(r.value("path", ""));
    return out;
  }
};

TEST_F(VexoTest, BesideTheApiWithItsSessionCookie) {
  auto c = NewClient(bg_, *api_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->SoapClient->URL().Path, "/vexo");
  EXPECT_EQ((*c)->SoapClient->URL().HostPort(), api_->SoapClient->URL().HostPort());
  EXPECT_EQ((*c)->ServiceContent.AboutInfo.Name, "Vexo");
  auto body = Requests("VexoRetrieveServiceContent");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find("krSessionCookie"), std::string::npos) << body[0];

  // A prefix before "/sdk" stays in front of the service's path.
  auto sc = ::kalto::soap::NewClient(sim_->Info().httpsUrl + "/prefixed/sdk", false);
  ASSERT_TRUE(sc);
  (*sc)->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort),
                       sim_->Info().thumbprintSha256);
  auto api = ::kalto::zyvo25::NewClient(bg_, *sc);
  ASSERT_TRUE(api) << api.error().Text();
  ASSERT_TRUE(::kalto::session::Manager(*api).Login(
      bg_, ::kalto::session::UserInfo{std::string(testsim::kAdminUser), std::string(testsim::kAdminPassword)}));
  auto pc = NewClient(bg_, **api);
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ(Paths("VexoRetrieveServiceContent").back(), "/prefixed/vexo");
}

}  // namespace
}  // namespace zelc::util::kaltoclient::kaltolib::vexo
