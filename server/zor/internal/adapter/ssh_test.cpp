#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/component/network/config/interface.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SSHStepsTest : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    a->sshDir = "/storage/lifecycle/zelc/.ssh";
    a->sshUpgradeKey = "id_ecdsa";
  }
  // The public-key line stored for the peer.
  std::string PublicLine(const std::string& peer) {
    auto raw = Get(cfg::SshUpgradeKey.For(peer));
    auto j = nlohmann::json::parse(raw.Text, nullptr, false);
    if (!j.contains("public_key") || j["public_key"].size() != 1) return "";
    return j["public_key"][0].get<std::string>();
  }
  int Count(const std::string& file, const std::string& line) {
    if (!fs::exists(file)) return 0;
    std::istringstream in(testutil::ReadFile(file));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  std::shared_ptr<sshImpl> a = std::make_shared<sshImpl>();
  fakes::LogCapture log;
};

TEST_F(SSHStepsTest, UpgradeTrustAdmitsAStrictClientAndIsTakenBackWhole) {
  auto ns = fakes::NetNamespace::New();
  if (!ns) GTEST_SKIP() << "no network namespaces";
  auto sshd = fakes::SshTarget::Start(*ns, "192.0.2.5");
  if (!sshd) GTEST_SKIP() << "no sshd";

  // The upgrade key: a second one replaces the first.
  ASSERT_FALSE(Run(a->GenerateUpgradeKey("source")).Err);
  const std::string first = PublicLine("source");
  auto gen = a->GenerateUpgradeKey("target");
  EXPECT_EQ(gen->Name, "ssh.GenerateUpgradeKey(target)");
  ASSERT_FALSE(Run(gen).Err);
  const std::string second = PublicLine("target");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with(" ZOR-target-exec-1")) << second;
  EXPECT_EQ(testutil::ReadFile(Real("/storage/lifecycle/zelc/.ssh/id_ecdsa.pub")), second + "\n");

  // The peer's host key as the source reads it, pinned to its address.
  fs::create_directories(Real("/etc/ssh"));
  fs::copy_file(sshd->Base() + "/host_ecdsa", Real("/etc/ssh/ssh_host_ecdsa_key"));
  ASSERT_FALSE(Run(a->GetHostKeys("target")).Err);
  cfg::Interface eth0{.Managed = true, .Name = "eth0"};
  eth0.Address = {*component::network::config::ParseCIDR("192.0.2.5/24")};
  eth0.Address[0].Type = "Static";
  Set(cfg::NetInterfaces.For("target"), std::vector<cfg::Interface>{{.Name = "all"}, eth0});
  ASSERT_FALSE(Run(a->SetKnownHosts("target")).Err);

  // Root's authorized keys of the peer, reached through its root.
  fs::create_directories(Real("/root"));
  fs::create_directory_symlink(sshd->Root() + "/root/.ssh", Real("/root/.ssh"));
  auto add = a->AddAuthorizedKeys({"source", "target"});
  EXPECT_EQ(add->Name, "ssh.AddAuthorizedKeys(source,target)");
  ASSERT_FALSE(Run(add).Err);
  ASSERT_FALSE(Run(add).Err);
  const std::string keys = Real("/root/.ssh/authorized_keys");
  EXPECT_EQ(Count(keys, first), 2);
  EXPECT_EQ(Count(keys, second), 2);

  const std::string ssh =
      "ssh -i " + Real("/storage/lifecycle/zelc/.ssh/id_ecdsa") +
      " -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + Real("/storage/lifecycle/zelc/.ssh/known_hosts") +
      " -o BatchMode=yes -o ConnectTimeout=60 root@192.0.2.5 true";
  EXPECT_EQ(ns->Run(ssh + " 2>/dev/null"), 0) << sshd->Log();

  ASSERT_FALSE(Run(a->RemoveAuthorizedKeys({"source", "target"})).Err);
  EXPECT_EQ(Count(keys, first), 0);
  EXPECT_EQ(Count(keys, second), 0);
  EXPECT_NE(ns->Run(ssh + " 2>/dev/null"), 0);

  // No log line shows a private key.
  for (const auto& m : log.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(SSHStepsTest, ShortInterfaceListsAndMissingKeys) {
  Set(cfg::NetInterfaces.For("source"), std::vector<cfg::Interface>{{.Name = "all"}});
  auto r = Run(a->SetKnownHosts("source"));
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(testing::IDs(r.Err), IsEmpty());  // the bare error
  EXPECT_FALSE(fs::exists(Real("/storage/lifecycle/zelc/.ssh/known_hosts")));
  // No upgrade key of either peer: nothing to add, nothing fails.
  fs::create_directories(Real("/root/.ssh"));
  EXPECT_FALSE(Run(a->AddAuthorizedKeys({"source", "target"})).Err);
  // An empty stored list removes root's authorized keys.
  testutil::WriteFile(Real("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA old\n");
  EXPECT_FALSE(Run(a->GetAuthorizedKeys("source")).Err);
  EXPECT_THAT(Get(cfg::SshAuthorizedKeys.For("source")), ElementsAre("ssh-ed25519 AAAA old"));
  EXPECT_FALSE(Run(a->SetAuthorizedKeys("target")).Err);
  EXPECT_FALSE(fs::exists(Real("/root/.ssh/authorized_keys")));
}

TEST_F(SSHStepsTest, TheShadowRecordStaysOutOfLogsAndOutcomes) {
  testutil::WriteFile(Real("/etc/shadow"), "root:$6$saltsalt$secrethashvalue:19000:0:99999:7:::\n");
  auto os = NewAppliance();
  auto got = Run(os->GetShadowFileRecord("source"));
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Outcome, "");
  EXPECT_EQ(Get(cfg::OsShadowFile.For("source")), "root:$6$saltsalt$secrethashvalue:19000:0:99999:7:::");
  testutil::WriteFile(Real("/etc/shadow"), "root:!:1::::::\n");
  auto set = Run(os->SetShadowFileRecord("source"));
  ASSERT_FALSE(set.Err);
  EXPECT_EQ(set.Outcome, "");
  EXPECT_EQ(testutil::ReadFile(Real("/etc/shadow")), "root:$6$saltsalt$secrethashvalue:19000:0:99999:7:::\n");
  for (const auto& m : log.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("secrethash")));
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
