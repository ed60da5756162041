// The management container's certificate fetch against real peers: an
// `openssl s_server` with a self-signed or an expired certificate, nothing
// listening, and `socat` taking TCP without ever answering TLS.
#include "server/upgrade/container/container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "tests/testutil/testutil.h"
#include "tests/tlsservers/tlsservers.h"

namespace zelc::upgrade::container {
namespace {

using namespace std::chrono_literals;
namespace lt = localization::testing;

// What openssl itself reads as the certificate's SHA-1 fingerprint.
std::string OpensslFingerprint(const std::string& pemFile) {
  std::string out;
  if (FILE* p = ::popen(("openssl x509 -noout -fingerprint -sha1 -in '" + pemFile + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // openssl prints a label, '=' and then the fingerprint. Without a '=' (openssl absent, file
  // unreadable) the result is empty, which cannot equal a real thumbprint, so the comparing test
  // fails instead of passing by accident.
  auto eq = out.find('=');
  out = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each test gets its own locales, caller context and temporary directory, so certificates made by
// one test are not seen by another.
class FetchCertTest : public ::testing::Test {
 protected:
  lt::Localized loc_{lt::FourLocales()};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
  testutil::TempDir dir_;
};

TEST_F(FetchCertTest, TheCertificateAPeerPresentsUnverified) {
  struct Case {
    const char* name;
    bool expired;
  } cases[] = {{"self-signed", false}, {"expired", true}};
  for (const auto& c : cases) {
    // One directory per case keeps the two servers' cert.pem files apart; the fingerprint check
    // below reads the file from there.
    const std::string d = dir_ / c.name;
    auto s = testtls::SServer::Start(d, {.expired = c.expired});
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    ContainerConnection loc;
    loc.Hostname = "127.0.0.1";
    loc.HttpsPort = (*s)->Port();
    auto got = NewManagementContainer()->FetchCert(loc, *ec_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Certificate, (*s)->CertPEM()) << c.name;
    ASSERT_TRUE(got->Thumbprint) << c.name;
    // A SHA-1 digest has 20 bytes: 40 hexadecimal digits and 19 colons between the pairs make 59
    // characters.
    EXPECT_EQ(got->Thumbprint->size(), 59u) << c.name;
    EXPECT_TRUE(std::regex_match(*got->Thumbprint, std::regex("([0-9A-F]{2}:){19}[0-9A-F]{2}"))) << *got->Thumbprint;
    EXPECT_EQ(*got->Thumbprint, OpensslFingerprint(d + "/cert.pem")) << c.name;
  }
}

TEST_F(FetchCertTest, NoPortAndPortZeroAre443) {
  std::vector<std::string> asked;
  auto mc = NewManagementContainer(1s, [&](const Context& ctx, const std::string& address)
                                           -> Result<std::pair<std::string, std::string>> {
    asked.push_back(address);
    // FetchWithin must have put its deadline on the context before it calls the fetcher.
    EXPECT_TRUE(ctx.Deadline());
    return std::pair<std::string, std::string>{"pem", "tp"};
  });
  for (std::optional<std::int64_t> port : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                                           std::optional<std::int64_t>(8443)}) {
    ContainerConnection loc;
    loc.Hostname = "kr.example";
    loc.HttpsPort = port;
    ASSERT_TRUE(mc->FetchCert(loc, *ec_));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"kr.example:443", "kr.example:443", "kr.example:8443"}));
}

TEST_F(FetchCertTest, NothingListeningOrAStalledHandshakeIsTheFetchsError) {
  testtls::ClosedPort nothing;
  ASSERT_GT(nothing.Port(), 0);
  ContainerConnection closed;
  closed.Hostname = "127.0.0.1";
  closed.HttpsPort = nothing.Port();
  auto refused = NewManagementContainer()->FetchCert(closed, *ec_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connect"), std::string::npos) << refused.error().Text();

  auto mute = testtls::Stalled::Start();
  ASSERT_TRUE(mute) << mute.error().Text();
  ContainerConnection stalled;
  stalled.Hostname = "127.0.0.1";
  stalled.HttpsPort = (*mute)->Port();
  const auto start = std::chrono::steady_clock::now();
  // The TCP connect succeeds here and the handshake then hangs, so the deadline has to cover both.
  // The upper bound of 5s lies well under the default of 20s, which shows that the 300ms given
  // here is what ended the wait.
  auto late = NewManagementContainer(300ms)->FetchCert(stalled, *ec_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// The bytes the log lines take, whatever their level.
class LogBytes : public pkg::logger::Output {
 public:
  // The lowest level lets the lines of every level through, so none escapes the count.
  LogBytes() { level = pkg::logger::Level::Trace; }
  void Write(const pkg::logger::Entry& e) override { bytes += e.message.size(); }
  std::atomic<std::size_t> bytes{0};
};

// A caller's host name of 100 KB (no lookup can send it) costs the log a
// bounded amount, not a copy of it per line.
TEST_F(FetchCertTest, AHugeHostNameTakesABoundedLog) {
  auto saved = logger::Process();
  auto counted = std::make_shared<LogBytes>();
  logger::SetProcessLoggerForTest(logger::Logger(counted));
  ContainerConnection huge;
  huge.Hostname = std::string(100 * 1024, 'a');
  huge.HttpsPort = 443;
  auto got = NewManagementContainer()->FetchCert(huge, *ec_);
  // Restored before the assertions: ASSERT_FALSE leaves the test at once on failure, and the
  // counting logger would then stay installed for later tests.
  logger::SetProcessLoggerForTest(saved);
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().Text().size(), 1024u);
  // Without this lower bound the next check would also pass if the counting logger had never been
  // used.
  EXPECT_GT(counted->bytes.load(), 0u);
  // A single full copy of the name is 102400 bytes, far over this limit of 8192.
  EXPECT_LT(counted->bytes.load(), 8u * 1024u);
}

}  // namespace
}  // namespace zelc::upgrade::container
