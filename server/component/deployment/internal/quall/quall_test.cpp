/*
 * Checks the mapping from an optional container connection to session settings, with no server
 * involved.
 */
#include <gtest/gtest.h>

#include "server/component/deployment/internal/quall/quall.h"

namespace zelc::component::deployment::internal::quall {
namespace {

TEST(ConnectionFor, TokenWithoutAContainerPasswordWithOne) {
  auto local = ConnectionFor(std::nullopt);
  EXPECT_EQ(local.Auth, "token");
  EXPECT_TRUE(local.Host.empty());
  EXPECT_TRUE(local.Name.empty());
  upgrade::datamodels::Connection c;
  c.Hostname = "kr.example";
  c.HTTPSPort = 8443;
  c.Username = "admin";
  c.Password = "pw";
  c.Certificate = "PEM";
  // Both values are run because the flag is inverted on the way: verify true must give
  // InsecureSkipVerify false, and verify false must give true. The other fields must stay the same
  // in both rounds.
  for (bool verify : {true, false}) {
    c.SSLVerify = verify;
    auto r = ConnectionFor(c);
    EXPECT_EQ(r.Auth, "password");
    EXPECT_EQ(r.Host, "kr.example");
    EXPECT_EQ(r.Port, 8443);
    EXPECT_EQ(r.Username, "admin");
    EXPECT_EQ(r.Password.Value(), "pw");
    EXPECT_EQ(r.Certificate, "PEM");
    EXPECT_EQ(r.InsecureSkipVerify, !verify);
  }
}

}  // namespace
}  // namespace zelc::component::deployment::internal::quall
