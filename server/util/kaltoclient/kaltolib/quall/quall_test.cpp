#include "server/util/kaltoclient/kaltolib/quall/quall.h"

#include <gtest/gtest.h>

#include "kaltolib/zyvo25/soap/client.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::util::kaltoclient::kaltolib::quall {
namespace {

class QuallTest : public testsim::LoggedInTest {};

TEST_F(QuallTest, PathBesideTheApiAndNoRequestToMake) {
  Mark();
  auto c = NewClient(bg_, api_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(Requests("").empty());
  EXPECT_EQ((*c)->SoapClient->URL().Path, "/quallHealth");
  EXPECT_EQ((*c)->SoapClient->URL().HostPort(), api_->SoapClient->URL().HostPort());
  auto h = (*c)->QueryClusterHealthSummary(bg_, ::kalto::types::ManagedObjectReference{"ClusterComputeResource", "domain-c20", ""});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->OverallHealth, "green");

  // A prefix before "/sdk" stays.
  auto prefixed = std::make_shared<::kalto::zyvo25::Client>(*api_);
  auto sc = ::kalto::soap::NewClient(sim_->Info().httpsUrl + "/prefixed/sdk", false);
  ASSERT_TRUE(sc);
  prefixed->SoapClient = *sc;
  auto pc = NewClient(bg_, prefixed);
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->SoapClient->URL().Path, "/prefixed/quallHealth");
  EXPECT_EQ((*pc)->Zyvo25Client, prefixed);
}

}  // namespace
}  // namespace zelc::util::kaltoclient::kaltolib::quall
