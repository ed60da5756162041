#include "server/util/net/net.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>

#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"

namespace zelc::util::net {
namespace {

// The shape of the appliance's interface records.
struct Addr {
  std::string Address;
};
struct Iface {
  std::vector<Addr> Address;
};

TEST(IsLocalAddress, MatchesInterfaceAddresses) {
  fakes::LogCapture log;
  std::vector<Iface> ifaces = {{{{"192.168.1.2"}}}, {{{"fd00::1"}, {"10.0.0.5"}}}};
  struct Case {
    std::string addr;
    bool local;
  } cases[] = {
      {"10.0.0.5", true},         {"::ffff:10.0.0.5", true}, {"fd00:0:0::1", true},
      {"192.168.1.2", true},      {"10.0.0.6", false},       {"fd00::2", false},
      {"::ffff:192.168.1.3", false},
  };
  for (const auto& c : cases) {
    log.Clear();
    auto r = IsLocalAddress(Context::Background(), ifaces, c.addr);
    ASSERT_TRUE(r) << c.addr;
    EXPECT_EQ(*r, c.local) << c.addr;
    EXPECT_TRUE(log.Has("Checking if address " + c.addr + " is local"));
    EXPECT_TRUE(log.Has(c.local ? "It is local KR address" : "Address provided is not of local KR"));
  }
  EXPECT_FALSE(*IsLocalAddress(Context::Background(), std::vector<Iface>{}, "10.0.0.5"));
}

TEST(IsLocalAddress, TheMachinesOwnAddresses) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<Iface> ifaces;
  std::vector<std::string> own;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char host[NI_MAXHOST];
    socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string h = host;
    if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // link-local zone
    own.push_back(h);
    ifaces.push_back({{{h}}});
  }
  ::freeifaddrs(list);
  ASSERT_FALSE(own.empty());
  for (const auto& a : own) EXPECT_TRUE(*IsLocalAddress(Context::Background(), ifaces, a)) << a;
  EXPECT_FALSE(*IsLocalAddress(Context::Background(), ifaces, "203.0.113.77"));
}

TEST(IsLocalAddress, UnresolvableNameIsNotLocal) {
  // Resolving a name asks the appliance's resolver: only inside a private
  // namespace, where nothing leaves the machine.
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "needs a network namespace";
  fakes::LogCapture log;
  std::vector<Iface> ifaces = {{{{"127.0.0.1"}}}};
  auto r = IsLocalAddress(Context::Background(), ifaces, "nothing.test.invalid");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(log.Containing("Run command [").size(), 2u);  // A and AAAA

  // A cancelled request fails the resolution, and so the check.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = IsLocalAddress(ctx, ifaces, "nothing.test.invalid");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

TEST(SameIP, Forms) {
  EXPECT_TRUE(SameIP("10.0.0.5", "::ffff:10.0.0.5"));
  EXPECT_TRUE(SameIP("FD00::1", "fd00:0::1"));
  EXPECT_FALSE(SameIP("10.0.0.5", "kr.local"));
  EXPECT_FALSE(SameIP("", ""));
}

}  // namespace
}  // namespace zelc::util::net
