#include "kaltolib/view/view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

namespace kalto::view {
namespace {

using json = nlohmann::json;

TEST(ContainerViewTest, RetrieveFindAndDestroy) {
  auto sim = zelc::testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  auto bg = zelc::Context::Background();
  auto sc = *soap::NewClient((*sim)->SdkUrl(), false);
  sc->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort), (*sim)->Info().thumbprintSha256);
  auto api = *zyvo25::NewClient(bg, sc);
  session::Manager sm(api);
  ASSERT_TRUE(sm.Login(bg, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));

  Manager m(api);
  auto v = m.CreateContainerView(bg, api->ServiceContent.RootFolder, {"HostSystem"}, true);
  ASSERT_TRUE(v) << v.error().Text();
  std::vector<mo::HostSystem> hosts;
  ASSERT_TRUE((*v)->Retrieve(bg, {"HostSystem"}, {"name", "summary"}, &hosts));
  ASSERT_EQ(hosts.size(), 3u);
  std::vector<std::string> names;
  for (const auto& h : hosts) names.push_back(h.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"host01.sim.local", "host02.sim.local", "host03.sim.local"}));
  EXPECT_NE(hosts[0].Summary.Hardware.get(), nullptr);

  // An empty filter finds every object with a name; a pattern only some.
  auto all = (*v)->FindAny(bg, {"HostSystem"}, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  property::Match f;
  f.Set("name", std::string("host0[12]*"));
  auto some = (*v)->FindAny(bg, {"HostSystem"}, f);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
  ASSERT_TRUE((*v)->Destroy(bg));

  // No kinds: every managed entity in the view, all properties.
  auto any = m.CreateContainerView(bg, api->ServiceContent.RootFolder, {}, true);
  ASSERT_TRUE(any);
  std::vector<mo::ManagedEntity> entities;
  ASSERT_TRUE((*any)->Retrieve(bg, {}, {}, &entities));
  EXPECT_GT(entities.size(), 10u);
  std::string body = json::parse(*(*sim)->Control("requests", R"({"method":"RetrievePropertiesEx"})")).back()["body"];
  EXPECT_NE(body.find("<type>ManagedEntity</type><all>true</all>"), std::string::npos) << body;
  ASSERT_TRUE((*any)->Destroy(bg));
  EXPECT_EQ(json::parse(*(*sim)->Control("requests", R"({"method":"DestroyView"})")).size(), 2u);
  // A destroyed view is gone on the server.
  EXPECT_FALSE((*any)->Retrieve(bg, {}, {"name"}, &entities));
}

}  // namespace
}  // namespace kalto::view
