/*
 * Checks the simulator's launcher against real child processes. The first test takes one simulator
 * through its whole life: start line, SOAP call, injected fault, unknown control and stop. The
 * second checks that a child which quits early is reported as an error.
 */
#include "tests/sim/sim_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

namespace zelc::testsim {
namespace {

const char* kServiceContent =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body>)"
    R"(<RetrieveServiceContent xmlns="urn:zyvo25"><_this type="ServiceInstance">ServiceInstance</_this>)"
    R"(</RetrieveServiceContent></Body></Envelope>)";

TEST(SimServerTest, StartsAnswersControlsAndStops) {
  auto sim = SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  const SimInfo& info = (*sim)->Info();
  EXPECT_EQ(info.host, "127.0.0.1");
  EXPECT_GT(info.httpsPort, 0);
  EXPECT_GT(info.httpPort, 0);
  EXPECT_EQ((*sim)->SdkUrl(), info.httpsUrl + "/sdk");
  // Pairs of hex digits with colons between: 20 bytes give 40 + 19 = 59 characters, 32 bytes give
  // 64 + 31 = 95.
  EXPECT_EQ(info.thumbprintSha1.size(), 59u);
  EXPECT_EQ(info.thumbprintSha256.size(), 95u);
  EXPECT_NE(info.certPem.find("BEGIN CERTIFICATE"), std::string::npos);

  auto r = (*sim)->Http("POST", "/sdk", kServiceContent, {"Content-Type: text/xml"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("KorvaneHub"), std::string::npos);

  auto c = (*sim)->Control("fault", R"({"method":"RetrieveServiceContent","fault":"NotAuthenticated"})");
  ASSERT_TRUE(c) << c.error().Text();
  // The same request as before, so only the fault set by the control can explain the different
  // answer.
  r = (*sim)->Http("POST", "/sdk", kServiceContent, {"Content-Type: text/xml"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find(R"(xsi:type="NotAuthenticated")"), std::string::npos);

  auto bad = (*sim)->Control("nosuchcontrol");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("unknown control"), std::string::npos);

  // Taken before Stop, which resets the stored pid to -1.
  pid_t pid = (*sim)->Pid();
  (*sim)->Stop();
  // Signal 0 only asks whether the process exists. A zombie would still count, so ESRCH shows that
  // Stop also reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SimServerTest, MissingFixtureFailsToStart) {
  auto sim = SimServer::Start({.fixture = "/nonexistent/fixture.json", .args = {}});
  ASSERT_FALSE(sim);
  // This text comes from ReadLine meeting the end of the output, not from its timeout.
  EXPECT_NE(sim.error().Text().find("exited before it was ready"), std::string::npos);
}

}  // namespace
}  // namespace zelc::testsim
