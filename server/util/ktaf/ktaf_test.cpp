#include "server/util/ktaf/ktaf.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"

namespace zelc::util::ktaf {
namespace {

TEST(Ktaf, CommandsAndFailure) {
  fakes::FakePath path;
  fakes::LogCapture log;
  ::setenv("ZELC_FAKE_KTAF_DOMAIN_ID", "  dom-123  ", 1);
  EXPECT_EQ(*GetDomainID(Context::Background()), "dom-123");
  EXPECT_EQ(*GetDomainName(Context::Background()), "tarvik.local");
  EXPECT_EQ(*GetEdgeProxyPort(Context::Background()), "443");
  EXPECT_FALSE(GetMachineID(Context::Background())->empty());
  auto runs = log.Containing("Run command [");
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_NE(runs[0].msg.find("ktaf-cli get-domain-id --server-name localhost]"), std::string::npos) << runs[0].msg;

  log.Clear();
  ::setenv("ZELC_FAKE_KTAF_FAIL", "get-domain-id", 1);
  auto r = GetDomainID(Context::Background());
  ::unsetenv("ZELC_FAKE_KTAF_FAIL");
  ::unsetenv("ZELC_FAKE_KTAF_DOMAIN_ID");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 1");
  EXPECT_TRUE(log.Has(pkg::logger::Level::Error, "Failed to run ktaf 'get-domain-id' command"));
  EXPECT_TRUE(log.Has("OUT:001 Error: cannot reach the authentication daemon"));
}

}  // namespace
}  // namespace zelc::util::ktaf
