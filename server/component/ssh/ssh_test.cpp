#include "server/component/ssh/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::ssh {
namespace {

namespace fs = std::filesystem;
namespace file = util::file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

unsigned ModeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

HostKey Pub(std::vector<std::string> lines) { return HostKey{.Name = "", .PrivateKey = {}, .PublicKey = std::move(lines)}; }

// The systemctl stand-in (argv recorded) alone; ssh-keygen stays the real
// one.
class SshTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    std::string dir = bin_ / "";
    fs::create_symlink(fakes::BinDir() + "/systemctl", dir + "systemctl");
    ownTools_ = std::make_unique<util::exec::TestStandIns>(std::vector<std::string>{dir});
  }
  void TearDown() override {
    ownTools_.reset();
    tools_.reset();
    RootedTest::TearDown();
  }
  std::vector<std::string> Reloads() const { return tools_->Calls("systemctl"); }
  // A host key pair made by the real tool under the test root.
  void MakeHostKey(const std::string& name, const std::string& type, const std::string& comment) {
    fs::create_directories(Real("/etc/ssh"));
    ASSERT_EQ(Sh("ssh-keygen -q -t " + type + " -N '' -C '" + comment + "' -f " + Real("/etc/ssh/" + name)), 0);
  }

  Context ctx_;
  testutil::TempDir bin_;
  std::unique_ptr<fakes::StandIns> tools_;
  std::unique_ptr<util::exec::TestStandIns> ownTools_;
};

TEST_F(SshTest, AuthorizedKeysAddRemoveAndEmpty) {
  const std::string dir = "/root/.ssh";
  auto none = GetAuthorizedKeys(ctx_, dir);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());
  ASSERT_TRUE(SetAuthorizedKeys(ctx_, dir, {}));  // no file: still a success

  ASSERT_TRUE(SetAuthorizedKeys(ctx_, dir, {"# kept", "ssh-ed25519 AAAA old", ""}));
  EXPECT_EQ(ModeOf(Real(dir)), 0700u);
  EXPECT_EQ(ModeOf(Real(dir + "/authorized_keys")), 0600u);

  // A record with two lines takes no part; a key already there is added again.
  HostKey a = Pub({"ssh-ed25519 AAAA old"}), b = Pub({"ecdsa-sha2-nistp384 BBBB peer"});
  ASSERT_TRUE(AddAuthorizedKeys(ctx_, dir, {a, Pub({"x", "y"}), b}));
  EXPECT_EQ(testutil::ReadFile(Real(dir + "/authorized_keys")),
            "# kept\nssh-ed25519 AAAA old\n\nssh-ed25519 AAAA old\necdsa-sha2-nistp384 BBBB peer\n");

  // Every equal line goes, duplicates included; a line that differs in blanks stays.
  ASSERT_TRUE(SetAuthorizedKeys(ctx_, dir, {"ssh-ed25519 AAAA old", "ssh-ed25519  AAAA old", "ssh-ed25519 AAAA old"}));
  ASSERT_TRUE(RemoveAuthorizedKeys(ctx_, dir, {a, Pub({"ssh-ed25519 AAAA old", "second"})}));
  EXPECT_THAT(*GetAuthorizedKeys(ctx_, dir), ElementsAre("ssh-ed25519  AAAA old"));

  // Removing the last line removes the file.
  ASSERT_TRUE(RemoveAuthorizedKeys(ctx_, dir, {Pub({"ssh-ed25519  AAAA old"})}));
  EXPECT_FALSE(fs::exists(Real(dir + "/authorized_keys")));
}

TEST_F(SshTest, AuthorizedKeysRefuseLineBreaksAndKeepTheFile) {
  const std::string dir = "/root/.ssh";
  ASSERT_TRUE(SetAuthorizedKeys(ctx_, dir, {"ssh-ed25519 AAAA old"}));
  for (std::string bad : {"ssh-ed25519 AAAA x\nssh-rsa EVIL", "ssh-ed25519 AAAA x\rssh-rsa EVIL"}) {
    EXPECT_FALSE(AddAuthorizedKeys(ctx_, dir, {Pub({bad})}));
  }
  EXPECT_EQ(testutil::ReadFile(Real(dir + "/authorized_keys")), "ssh-ed25519 AAAA old\n");
}

TEST_F(SshTest, AuthorizedKeysReadErrorIsReturned) {
  fs::create_directories(Real("/root/.ssh/authorized_keys"));  // a folder where the file should be
  EXPECT_FALSE(GetAuthorizedKeys(ctx_, "/root/.ssh"));
  EXPECT_FALSE(AddAuthorizedKeys(ctx_, "/root/.ssh", {Pub({"ssh-ed25519 AAAA k"})}));
}

TEST_F(SshTest, GetHostKeysDerivesPublicKeysAndComments) {
  MakeHostKey("ssh_host_ecdsa_key", "ecdsa", "root@source host");
  MakeHostKey("ssh_host_ed25519_key", "ed25519", "unused");
  // A .pub with two fields only: the comment falls back.
  auto f = file::ReadWithFilter(Real("/etc/ssh/ssh_host_ed25519_key.pub"));
  ASSERT_TRUE(f);
  auto two = (*f)[0].substr(0, (*f)[0].rfind(' '));
  testutil::WriteFile(Real("/etc/ssh/ssh_host_ed25519_key.pub"), two + "\n");
  // Not a key: left out with a warning; not "_key": not looked at.
  testutil::WriteFile(Real("/etc/ssh/broken_key"), "garbage\n");
  ::chmod(Real("/etc/ssh/broken_key").c_str(), 0600);
  testutil::WriteFile(Real("/etc/ssh/sshd_config"), "Port 22\n");

  auto keys = GetHostKeys(ctx_);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  const auto& ecdsa = (*keys)[0];
  EXPECT_EQ(ecdsa.Name, "ssh_host_ecdsa_key");
  EXPECT_EQ(ecdsa.PrivateKey, *file::ReadWithFilter(Real("/etc/ssh/ssh_host_ecdsa_key")));
  EXPECT_THAT(ecdsa.PublicKey, ElementsAre(*file::ReadWithFilter(Real("/etc/ssh/ssh_host_ecdsa_key.pub"))->begin()));
  EXPECT_EQ((*keys)[1].Name, "ssh_host_ed25519_key");
  EXPECT_THAT((*keys)[1].PublicKey, ElementsAre(two + " root@localhost"));

  // The record survives its JSON form.
  auto back = config::HostKeysFromJSON(config::ToJSON(*keys));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *keys);
}

TEST_F(SshTest, SetHostKeysReplacesTheKeysAndReloads) {
  MakeHostKey("ssh_host_rsa_key", "ed25519", "old");
  HostKey k{.Name = "ssh_host_ecdsa_key", .PrivateKey = {"-----BEGIN-----", "abc", "-----END-----"},
            .PublicKey = {"ecdsa-sha2-nistp256 AAAA c"}};
  HostKey privOnly{.Name = "ssh_host_ed25519_key", .PrivateKey = {"p"}, .PublicKey = {}};
  testutil::WriteFile(Real("/etc/ssh/ssh_host_ed25519_key.pub"), "stale\n");
  ASSERT_TRUE(SetHostKeys(ctx_, {k, privOnly}));
  EXPECT_EQ(testutil::ReadFile(Real("/etc/ssh/ssh_host_ecdsa_key")), "-----BEGIN-----\nabc\n-----END-----\n");
  EXPECT_EQ(ModeOf(Real("/etc/ssh/ssh_host_ecdsa_key")), 0600u);
  EXPECT_EQ(testutil::ReadFile(Real("/etc/ssh/ssh_host_ecdsa_key.pub")), "ecdsa-sha2-nistp256 AAAA c\n");
  EXPECT_EQ(ModeOf(Real("/etc/ssh/ssh_host_ecdsa_key.pub")), 0644u);
  EXPECT_FALSE(fs::exists(Real("/etc/ssh/ssh_host_rsa_key")));
  EXPECT_FALSE(fs::exists(Real("/etc/ssh/ssh_host_rsa_key.pub")));
  EXPECT_FALSE(fs::exists(Real("/etc/ssh/ssh_host_ed25519_key.pub")));
  EXPECT_THAT(Reloads(), ElementsAre("reload sshd"));
}

TEST_F(SshTest, SetHostKeysRefusesBadRecordsBeforeTouchingAFile) {
  MakeHostKey("ssh_host_ed25519_key", "ed25519", "old");
  const std::string before = testutil::ReadFile(Real("/etc/ssh/ssh_host_ed25519_key"));
  HostKey good{.Name = "ssh_host_ecdsa_key", .PrivateKey = {"p"}, .PublicKey = {"t k c"}};
  for (std::string name : {"", ".", "..", "../../root/.ssh/authorized_keys", "a/b_key"}) {
    HostKey bad = good;
    bad.Name = name;
    EXPECT_FALSE(SetHostKeys(ctx_, {good, bad})) << name;
  }
  HostKey injected = good;
  injected.PublicKey = {"t k c\nother"};
  EXPECT_FALSE(SetHostKeys(ctx_, {injected}));
  EXPECT_EQ(testutil::ReadFile(Real("/etc/ssh/ssh_host_ed25519_key")), before);
  EXPECT_FALSE(fs::exists(Real("/etc/ssh/ssh_host_ecdsa_key")));
  EXPECT_THAT(Reloads(), IsEmpty());
}

TEST_F(SshTest, SetHostKeysFailingWriteKeepsTheOldKeys) {
  MakeHostKey("ssh_host_ed25519_key", "ed25519", "old");
  // The second record's target is a folder: its write fails.
  fs::create_directories(Real("/etc/ssh/ssh_host_rsa_key"));
  HostKey a{.Name = "ssh_host_ecdsa_key", .PrivateKey = {"p"}, .PublicKey = {}};
  HostKey b{.Name = "ssh_host_rsa_key", .PrivateKey = {"p"}, .PublicKey = {}};
  EXPECT_FALSE(SetHostKeys(ctx_, {a, b}));
  EXPECT_TRUE(fs::exists(Real("/etc/ssh/ssh_host_ed25519_key")));
  EXPECT_TRUE(fs::exists(Real("/etc/ssh/ssh_host_ed25519_key.pub")));
  EXPECT_THAT(Reloads(), IsEmpty());
}

TEST_F(SshTest, GenerateKeyReplacesAnExistingPair) {
  const std::string k = "/storage/lifecycle/zelc/.ssh/id_ecdsa";
  auto first = GenerateKey(ctx_, k, "ZOR-peer-7");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ModeOf(Real("/storage/lifecycle/zelc/.ssh")), 0700u);
  ASSERT_EQ(first->PublicKey.size(), 1u);
  EXPECT_THAT(first->PublicKey[0], ::testing::MatchesRegex("ecdsa-sha2-nistp384 [A-Za-z0-9+/=]+ ZOR-peer-7"));
  EXPECT_TRUE(first->Name.empty());
  EXPECT_TRUE(first->PrivateKey.empty());
  auto second = GenerateKey(ctx_, k, "ZOR-peer-8");
  ASSERT_TRUE(second);
  EXPECT_NE(second->PublicKey, first->PublicKey);
  EXPECT_EQ(*file::ReadWithFilter(Real(k + ".pub")), second->PublicKey);
}

TEST_F(SshTest, KnownHostsEntries) {
  namespace nc = network::config;
  nc::Interface iface;
  auto addr = [](const char* ip, std::string_view type) {
    nc::Address a;
    a.Address = *nc::IP::Parse(ip);
    a.Type = std::string(type);
    return a;
  };
  iface.Address = {addr("192.0.2.5", nc::kStatic), addr("127.0.0.1", nc::kLoopback),
                   addr("2001:db8::5", nc::kSLAAC)};
  ASSERT_TRUE(SetKnownHosts("/storage/lifecycle/zelc/.ssh",
                            {Pub({"ssh-ed25519   AAAA   root@peer  x"}), Pub({"short"}), Pub({"a b", "c d"}),
                             Pub({"ecdsa-sha2-nistp256\tBBBB"})},
                            iface));
  const std::string p = Real("/storage/lifecycle/zelc/.ssh/known_hosts");
  EXPECT_EQ(testutil::ReadFile(p),
            "192.0.2.5,2001:db8::5 ssh-ed25519 AAAA\n192.0.2.5,2001:db8::5 ecdsa-sha2-nistp256 BBBB\n");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(SetKnownHosts("/storage/lifecycle/zelc/.ssh", {Pub({"short"})}, iface));
  EXPECT_EQ(testutil::ReadFile(p), "");
}

TEST(SshConfigTest, HostKeyJSON) {
  auto k = config::HostKeyFromJSON(R"({"name":"ssh_host_ecdsa_key","private_key":["a","b"],"public_key":null})");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->Name, "ssh_host_ecdsa_key");
  EXPECT_THAT(k->PrivateKey, ElementsAre("a", "b"));
  EXPECT_THAT(k->PublicKey, IsEmpty());
  EXPECT_EQ(config::ToJSON(*k), R"({"name":"ssh_host_ecdsa_key","private_key":["a","b"],"public_key":null})");
  for (std::string bad : {"{", "[1]", R"({"name":3})", R"({"public_key":"x"})", R"({"private_key":[1]})"}) {
    EXPECT_FALSE(config::HostKeysFromJSON("[" + bad + "]")) << bad;
  }
  EXPECT_FALSE(config::HostKeysFromJSON(std::string(config::kMaxJSONBytes + 1, ' ')));
  EXPECT_EQ(config::PublicKeyFileName("/etc/ssh/x_key"), "/etc/ssh/x_key.pub");
}

// The keys moved and pinned by the component let a strict client log in to
// a real sshd that serves them, in a network namespace of the test.
TEST_F(SshTest, MovedHostKeysAndGeneratedKeyLogIn) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "no sshd";
  auto ns = fakes::NetNamespace::New();
  if (!ns) GTEST_SKIP() << "no network namespace";
  testutil::TempDir source, client;

  // Source: its host keys as the peer sends them.
  file::SetRoot(source.path().string());
  fs::create_directories(source / "etc/ssh");
  ASSERT_EQ(Sh("ssh-keygen -A -f " + source.path().string() + " >/dev/null"), 0);
  auto keys = GetHostKeys(ctx_);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_FALSE(keys->empty());

  // Target (the test root): an old key, replaced by the source's.
  file::SetRoot(root_.path().string());
  MakeHostKey("ssh_host_old_key", "ed25519", "old");
  ASSERT_TRUE(SetHostKeys(ctx_, *keys));

  // Client: its own key, authorized on the target; the target pinned.
  file::SetRoot(client.path().string());
  auto id = GenerateKey(ctx_, "/storage/lifecycle/zelc/.ssh/id_ecdsa", "ZOR-peer");
  ASSERT_TRUE(id) << id.error().Text();
  network::config::Interface iface;
  network::config::Address a;
  a.Address = *network::config::IP::Parse("127.0.0.1");
  a.Type = std::string(network::config::kStatic);
  iface.Address = {a};
  ASSERT_TRUE(SetKnownHosts("/storage/lifecycle/zelc/.ssh", *keys, iface));
  file::SetRoot(root_.path().string());
  ASSERT_TRUE(AddAuthorizedKeys(ctx_, "/root/.ssh", {*id}));

  std::string conf = "Port 22\nListenAddress 127.0.0.1\nPermitRootLogin prohibit-password\n"
                     "AuthorizedKeysFile " + Real("/root/.ssh/authorized_keys") +
                     "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                     "PidFile none\n";
  for (const auto& e : fs::directory_iterator(Real("/etc/ssh"))) {
    if (e.path().string().ends_with("_key")) conf += "HostKey " + e.path().string() + "\n";
  }
  EXPECT_THAT(conf, ::testing::Not(::testing::HasSubstr("ssh_host_old_key")));
  testutil::WriteFile(Real("/sshd_config"), conf);
  fs::create_directories("/run/sshd");
  pid_t pid = ns->Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", Real("/sshd_config")}, Real("/sshd.log"));
  ASSERT_GT(pid, 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ns->Listens(22)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << testutil::ReadFile(Real("/sshd.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string dir = client.path().string() + "/storage/lifecycle/zelc/.ssh";
  auto login = [&](const std::string& knownHosts) {
    return ns->Run("/usr/bin/ssh -F none -i " + dir + "/id_ecdsa -o BatchMode=yes -o StrictHostKeyChecking=yes"
                   " -o UserKnownHostsFile=" + knownHosts + " -o ConnectTimeout=20 root@127.0.0.1 true");
  };
  EXPECT_EQ(login(dir + "/known_hosts"), 0) << testutil::ReadFile(Real("/sshd.log"));
  // A pin of other keys is refused: the check above is real.
  testutil::WriteFile(dir + "/empty_known_hosts", "");
  EXPECT_NE(login(dir + "/empty_known_hosts"), 0);
  ns->StopSpawned(pid);
}

}  // namespace
}  // namespace zelc::component::ssh
