#include "server/util/dns/dns.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"

namespace zelc::util::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Two DNS servers with overlapping records, inside the test's own network
// namespace; 127.0.0.2 has no server at all.
class DnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fakes::EnterNetNamespace()) return;
    a_ = new fakes::Dnsmasq("127.0.0.1", {"--host-record=kr.test.local,10.0.0.5,fd00::5",
                                          "--host-record=peer.test.local,10.0.0.9",
                                          "--cname=alias.test.local,kr.test.local"});
    b_ = new fakes::Dnsmasq("127.0.0.3", {"--host-record=kr.test.local,10.0.0.5,10.0.0.7"});
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  void SetUp() override {
    if (!a_ || !a_->Running() || !b_->Running()) GTEST_SKIP() << "needs a network namespace and dnsmasq";
  }
  std::vector<std::string> DigLines() const {
    std::vector<std::string> out;
    for (auto& l : log_.Containing("Run command [")) out.push_back(l.msg.substr(0, l.msg.find("] ") + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether a line containing the text shows up within a generous bound.
  bool WaitForLog(const std::string& text) const {
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      if (!log_.Containing(text).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static inline fakes::Dnsmasq* a_ = nullptr;
  static inline fakes::Dnsmasq* b_ = nullptr;
  fakes::LogCapture log_;
};

TEST_F(DnsTest, ParallelQueriesAreMerged) {
  auto ans = LookupHost(Context::Background(), "kr.test.local", {"127.0.0.1", "127.0.0.3"});
  ASSERT_TRUE(ans.status);
  EXPECT_THAT(ans.records, UnorderedElementsAre("10.0.0.5", "10.0.0.7", "fd00::5"));
  EXPECT_EQ(DigLines(), (std::vector<std::string>{
                            "Run command [/usr/bin/dig @127.0.0.1 A +noedns +short kr.test.local]",
                            "Run command [/usr/bin/dig @127.0.0.1 AAAA +noedns +short kr.test.local]",
                            "Run command [/usr/bin/dig @127.0.0.3 A +noedns +short kr.test.local]",
                            "Run command [/usr/bin/dig @127.0.0.3 AAAA +noedns +short kr.test.local]",
                        }));
  // An alias answers with its target's name, as dig prints it.
  auto alias = Lookup(Context::Background(), "alias.test.local", "A", {"127.0.0.1"});
  EXPECT_THAT(alias.records, UnorderedElementsAre("kr.test.local.", "10.0.0.5"));
  EXPECT_TRUE(log_.Has("Lookup A records for alias.test.local via [127.0.0.1]"));
}

TEST_F(DnsTest, ReverseLookupTrimsDots) {
  auto ans = LookupAddr(Context::Background(), "10.0.0.5", {"127.0.0.1", "127.0.0.3"});
  ASSERT_TRUE(ans.status);
  EXPECT_EQ(ans.records, std::vector<std::string>{"kr.test.local"});
  EXPECT_EQ(DigLines()[0], "Run command [/usr/bin/dig @127.0.0.1 PTR +noedns +short -x 10.0.0.5]");
  EXPECT_TRUE(log_.Has("Lookup PTR records for 10.0.0.5: [kr.test.local]"));
}

TEST_F(DnsTest, DeadServerContributesNothing) {
  auto ans = Lookup(Context::Background(), "peer.test.local", "A", {"127.0.0.2", "127.0.0.1"});
  ASSERT_TRUE(ans.status);
  EXPECT_EQ(ans.records, std::vector<std::string>{"10.0.0.9"});
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Warning, "Failed to resolve peer.test.local via [127.0.0.2]: exit status 9"));

  // NXDOMAIN is an answer: only the dead server is unreachable.
  log_.Clear();
  auto dead = CheckServers(Context::Background(), {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "nx.test.local");
  ASSERT_TRUE(dead.status);
  EXPECT_EQ(dead.records, std::vector<std::string>{"127.0.0.2"});
  EXPECT_TRUE(log_.Has("Unreachable DNS servers: [127.0.0.2]"));
  EXPECT_TRUE(log_.Has("Check DNS server 127.0.0.2 reachability"));
  EXPECT_EQ(DigLines()[0], "Run command [/usr/bin/dig @127.0.0.1 +noedns +short nx.test.local]");
}

TEST_F(DnsTest, NoServersAsksTheResolverOnce) {
  // Inside the namespace the appliance's resolver cannot be reached.
  auto ans = Lookup(Context::Background(), "kr.test.local", "A", {});
  EXPECT_TRUE(ans.status);
  EXPECT_TRUE(ans.records.empty());
  EXPECT_EQ(DigLines(), std::vector<std::string>{"Run command [/usr/bin/dig A +noedns +short kr.test.local]"});
  EXPECT_TRUE(log_.Has("Lookup A records for kr.test.local: []"));
}

TEST_F(DnsTest, OptionLikeNamesAreNotPassedToDig) {
  auto ans = Lookup(Context::Background(), "-f/etc/passwd", "A", {"127.0.0.1"});
  EXPECT_TRUE(ans.status);
  EXPECT_TRUE(ans.records.empty());
  EXPECT_TRUE(DigLines().empty());
  EXPECT_FALSE(log_.Containing("invalid name to look up: -f/etc/passwd").empty());
}

TEST_F(DnsTest, CancelReturnsWhatWasGathered) {
  // A server that reads queries and does not answer until told.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.4", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  // Cancel once the first server's answer is in and the second holds the
  // query: events, not a time, so a loaded machine sees the same order.
  auto [ctx, cancel] = WithCancel(Context::Background());
  unsigned char buf[512];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = -1;
  Clock::time_point cancelledAt;
  std::thread t([&, c = cancel] {
    n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    WaitForLog("Lookup A record for host peer.test.local via [127.0.0.1]: [10.0.0.9]");
    cancelledAt = Clock::now();
    c();
  });
  auto ans = Lookup(ctx, "peer.test.local", "A", {"127.0.0.1", "127.0.0.4"});
  auto returnedAt = Clock::now();
  t.join();
  // dig itself would wait 15 s for the silent server.
  EXPECT_LT(returnedAt - cancelledAt, 10s);
  ASSERT_FALSE(ans.status);
  EXPECT_TRUE(ans.status.error().Is(ErrCanceled));
  EXPECT_EQ(ans.records, std::vector<std::string>{"10.0.0.9"});
  EXPECT_TRUE(log_.Has("Lookup A records for peer.test.local via [127.0.0.1 127.0.0.4] was interrupted"));

  // Let the orphaned dig finish: answer its query with NXDOMAIN.
  ASSERT_GT(n, 12);
  buf[2] |= 0x80;
  buf[3] = (buf[3] & 0xf0) | 3;
  ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  ::close(fd);
  EXPECT_TRUE(WaitForLog("Run command [/usr/bin/dig @127.0.0.4"));
}

}  // namespace
}  // namespace zelc::util::dns
