#include "server/util/quarnurl/quarnurl.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::util::quarnurl {
namespace {

class QuarnURLTest : public testutil::RootedTest {
 protected:
  void TearDown() override {
    ResetForTest();
    RootedTest::TearDown();
  }
};

TEST_F(QuarnURLTest, SidecarFollowsTheApplianceVersionOnce) {
  Context ctx;
  ResetForTest();
  EXPECT_FALSE(EnvoyServicesAvailable(ctx));  // no version file: no
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.1"})");
  EXPECT_FALSE(EnvoyServicesAvailable(ctx));  // kept for the process
  ResetForTest();
  EXPECT_TRUE(EnvoyServicesAvailable(ctx));
}

TEST_F(QuarnURLTest, AutoSelectForms) {
  Context ctx;
  auto u = *quarn::bindings::Uri::Parse("https://[fd00::1]:8443/depot/a/../b?x=1");
  ResetForTest(false);
  auto same = ExternalProxyAutoSelect(ctx, u, false, "", "");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->String(), u.String());

  ResetForTest(true);
  struct Case {
    std::string cert, tp, want;
  } cases[] = {
      {"", "", "http://localhost:1080/external-ca/http1/fd00::1/8443/depot/b?x=1"},
      {"MIIB", "", "http://localhost:1080/external-cert/http1/fd00::1/8443/depot/b?x=1"},
      {"MIIB", "AB:CD", "http://localhost:1080/external-tp/http1/fd00::1/8443/ABCD/depot/b?x=1"},
  };
  for (const auto& c : cases) {
    auto r = ExternalProxyAutoSelect(ctx, u, false, c.cert, c.tp);
    ASSERT_TRUE(r && *r) << c.want;
    EXPECT_EQ((*r)->String(), c.want);
  }
  // Insecure without a sidecar socket: the trust check fails, trust by CA.
  auto r = ExternalProxyAutoSelect(ctx, *quarn::bindings::Uri::Parse("https://repo/x"), true, "", "");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->String(), "http://localhost:1080/external-ca/http1/repo/443/x");
}

}  // namespace
}  // namespace zelc::util::quarnurl
