#include "server/util/kalto/kalto.h"

#include <gtest/gtest.h>

#include "kaltolib/fault/fault.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::util::kalto {
namespace {

class KaltoTest : public testsim::LoggedInTest {};

TEST_F(KaltoTest, AllHostsAndTheirView) {
  auto hosts = GetAllHosts(bg_, api_, {"name"});
  ASSERT_TRUE(hosts) << hosts.error().Text();
  std::vector<std::string> names;
  for (const auto& h : *hosts) names.push_back(h.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"host01.sim.local", "host02.sim.local", "host03.sim.local"}));
  EXPECT_EQ(Requests("CreateContainerView").size(), Requests("DestroyView").size());

  // No properties: refused before any request.
  Mark();
  auto none = GetAllHosts(bg_, api_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "properties must be set");
  EXPECT_TRUE(Requests("").empty());

  // A failed retrieval still destroys the view.
  Control("fault", {{"method", "RetrievePropertiesEx"}, {"fault", "RuntimeFault"}, {"message", "busy"}});
  auto failed = GetAllHosts(bg_, api_, {"name"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Requests("CreateContainerView").size(), 1u);
  EXPECT_EQ(Requests("DestroyView").size(), 1u);
}

TEST_F(KaltoTest, OptionValues) {
  auto v = QueryOption(bg_, api_, *api_->ServiceContent.Setting, "VirtualCenter.FQDN");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Key, "VirtualCenter.FQDN");
  auto bad = QueryOption(bg_, api_, *api_->ServiceContent.Setting, "no.such");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(::kalto::fault::Is<::kalto::types::InvalidName>(bad.error()));
}

}  // namespace
}  // namespace zelc::util::kalto
