#include "server/component/network/internal/sysctl/sysctl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace zelc::component::network::internal::sysctl {
namespace {

// The live values are files under the test root's /proc/sys.
class SysCtl : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    for (const char* i : {"all", "eth0"}) {
      Put(std::string("/proc/sys/net/ipv4/conf/") + i + "/rp_filter", "1\n");
      Put(std::string("/proc/sys/net/ipv6/conf/") + i + "/disable_ipv6", " 0 ");
      Put(std::string("/proc/sys/net/ipv6/conf/") + i + "/accept_dad", "1");
      Put(std::string("/proc/sys/net/ipv6/conf/") + i + "/dad_transmits", "1");
    }
    Put("/proc/sys/net/ipv4/conf/eth1/rp_filter", "0");  // no IPv6 entries
    std::filesystem::create_directories(Real("/etc/sysctl.d"));
  }
  Context ctx_;
};

TEST_F(SysCtl, AmendReadsTheFourKeysTrimmed) {
  std::vector<Interface> list{Interface{.Name = "all"}, Interface{.Name = "eth0"}, Interface{.Name = "a/b"}};
  list[2].SysCtl = {{"keep", "me"}};
  ASSERT_TRUE(AmendConfig(ctx_, &list));
  EXPECT_EQ(list[1].SysCtl, (std::map<std::string, std::string>{{"net.ipv4.conf.rp_filter", "1"},
                                                               {"net.ipv6.conf.accept_dad", "1"},
                                                               {"net.ipv6.conf.dad_transmits", "1"},
                                                               {"net.ipv6.conf.disable_ipv6", "0"}}));
  EXPECT_EQ(list[2].SysCtl.size(), 1u);  // invalid name skipped
  list.push_back(Interface{.Name = "eth1"});
  EXPECT_FALSE(AmendConfig(ctx_, &list));  // strict: eth1 has no IPv6 values
  EXPECT_EQ(paramPath("net.ipv6.conf.accept_dad", "eth0.5"), Real("/proc/sys/net/ipv6/conf/eth0.5/accept_dad"));
}

TEST_F(SysCtl, WriteKeepsOtherKeysAndSorts) {
  Put("/etc/sysctl.d/99-sysctl.conf", "vm.swappiness=10\nnet.ipv4.conf.eth0.rp_filter=1\n");
  Interface eth0{.Name = "eth0"};
  eth0.SysCtl = {{"net.ipv4.conf.rp_filter", "2"}, {"net.ipv6.conf.accept_dad", "1"},
                 {"net.ipv6.conf.disable_ipv6", "0"}, {"bogus", "1"}};
  Interface all{.Name = "all"};
  all.SysCtl = {{"net.ipv6.conf.dad_transmits", "3"}, {"net.ipv4.conf.rp_filter", "2"}};
  auto noDAD = [](const std::string& k, const Interface& i) -> std::string {
    if (k == "net.ipv6.conf.accept_dad" || k == "net.ipv6.conf.dad_transmits") return "";
    return i.SysCtl.at(k);
  };
  ASSERT_TRUE(WriteSysCtl(ctx_, {all, eth0}, noDAD));
  EXPECT_EQ(testutil::ReadFile(Real("/etc/sysctl.d/99-sysctl.conf")),
            "vm.swappiness=10\nnet.ipv4.conf.eth0.rp_filter=2\nnet.ipv4.conf.all.rp_filter=2\n"
            "net.ipv6.conf.eth0.disable_ipv6=0\n");
}

TEST_F(SysCtl, ApplyWarnsForMissingEntriesAndGoesOn) {
  Interface eth1{.Name = "eth1"};
  eth1.SysCtl = {{"net.ipv4.conf.rp_filter", "2"}, {"net.ipv6.conf.accept_dad", "0"}};
  ASSERT_TRUE(ApplySysCtl(ctx_, {eth1}));
  EXPECT_EQ(testutil::ReadFile(Real("/proc/sys/net/ipv4/conf/eth1/rp_filter")), "2");
  // Any other failure stops at once.
  std::filesystem::create_directories(Real("/proc/sys/net/ipv4/conf/eth0/rp_filter.d"));
  std::filesystem::remove(Real("/proc/sys/net/ipv4/conf/eth0/rp_filter"));
  std::filesystem::create_directories(Real("/proc/sys/net/ipv4/conf/eth0/rp_filter"));
  Interface eth0{.Name = "eth0"};
  eth0.SysCtl = {{"net.ipv4.conf.rp_filter", "2"}};
  EXPECT_FALSE(ApplySysCtl(ctx_, {eth0}));
}

}  // namespace
}  // namespace zelc::component::network::internal::sysctl
