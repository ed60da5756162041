#include "kaltolib/list/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

namespace kalto::list {
namespace {

TEST(ListerTest, ToParts) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"/", {}},
      {"/dc1/vm/web01", {"dc1", "vm", "web01"}},
      {"//dc1///vm/", {"dc1", "vm"}},
      {"/dc1/./vm/../host", {"dc1", "host"}},
      {"/..", {}},
      {"/../dc1", {"dc1"}},
      {"vm/web01", {".", "vm", "web01"}},
      {"", {"."}},
      {"../x", {"..", "x"}},
      {"./a/../../b", {"..", "b"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(ToParts(tc.in), tc.out) << tc.in;
}

TEST(ListerTest, ListsChildrenByPath) {
  auto sim = zelc::testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  auto bg = zelc::Context::Background();
  auto sc = *soap::NewClient((*sim)->SdkUrl(), false);
  sc->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort), (*sim)->Info().thumbprintSha256);
  auto api = *zyvo25::NewClient(bg, sc);
  session::Manager sm(api);
  ASSERT_TRUE(sm.Login(bg, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
  auto pc = property::DefaultCollector(api);
  auto paths = [](const std::vector<Element>& es) {
    std::vector<std::string> p;
    for (const auto& e : es) p.push_back(e.Path);
    std::sort(p.begin(), p.end());
    return p;
  };
  auto dc = Lister{pc, {"Datacenter", "datacenter-1", ""}, "/dc1"}.List(bg);
  ASSERT_TRUE(dc) << dc.error().Text();
  EXPECT_EQ(paths(*dc), (std::vector<std::string>{"/dc1/datastore", "/dc1/host", "/dc1/network", "/dc1/vm"}));
  auto net = Lister{pc, (*dc)[0].Reference(), "/dc1"}.List(bg);
  ASSERT_TRUE(net);
  auto nf = std::find_if(dc->begin(), dc->end(), [](const Element& e) { return e.Path == "/dc1/network"; });
  auto nets = Lister{pc, nf->Reference(), nf->Path}.List(bg);
  ASSERT_TRUE(nets) << nets.error().Text();
  EXPECT_EQ(paths(*nets), (std::vector<std::string>{"/dc1/network/VM Network", "/dc1/network/dvs1",
                                                     "/dc1/network/pg-mgmt", "/dc1/network/pg-vmotion"}));
  // A resource pool lists only its pools; a VM is no container.
  auto bad = Lister{pc, {"VirtualMachine", "vm-42", ""}, "/dc1/vm"}.List(bg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cannot traverse type VirtualMachine");
}

}  // namespace
}  // namespace kalto::list
