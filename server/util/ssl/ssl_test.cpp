// TLS profile limits checked against a real `openssl s_server`.
#include "server/util/ssl/ssl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/util/certificates/certificates.h"
#include "server/util/tls/tls.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace zelc::util::ssl {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One `openssl s_server` on a loopback port, stopped with the object.
class SServer {
 public:
  SServer(const std::string& dir, std::vector<std::string> extra) {
    auto made = certificates::GenerateSelfSigned("localhost", std::chrono::system_clock::now() - std::chrono::hours(1),
                                                 std::chrono::system_clock::now() + std::chrono::hours(1));
    certPEM = made->first;
    testutil::WriteFile(dir + "/cert.pem", made->first);
    testutil::WriteFile(dir + "/key.pem", made->second);
    port = FreePort();
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept",
                                  "127.0.0.1:" + std::to_string(port), "-cert", dir + "/cert.pem",
                                  "-key", dir + "/key.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/s_server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600 && !CanConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::string certPEM;

 private:
  pid_t pid_ = -1;
};

class TLSProfileHandshake : public testutil::RootedTest {
 protected:
  void Profile(const std::string& json) { Put(tls::kGlobalProfilePath, json); }
  std::string Dir() { return root_ / "srv"; }
};

struct HandshakeCase {
  const char* name;
  std::vector<std::string> server;
  const char* profile;
  bool ok;
};

TEST_F(TLSProfileHandshake, ProfileLimitsWhatTheClientOffers) {
  const HandshakeCase cases[] = {
      {"no profile", {}, nullptr, true},
      {"tls 1.2 server, tls 1.3 only client", {"-tls1_2"}, R"({"tls_protocols":[{"version":"tlsv1_3"}]})", false},
      {"tls 1.2 server, 1.2-1.3 client", {"-tls1_2"},
       R"({"tls_protocols":[{"version":"tlsv1_2"},{"version":"tlsv1_3"}]})", true},
      {"tls 1.3 server, tls 1.2 only client", {"-tls1_3"}, R"({"tls_protocols":[{"version":"tlsv1_2"}]})", false},
      {"no common cipher", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       R"({"tls_protocols":[{"version":"tlsv1_2","ciphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}]})", false},
      {"common cipher", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       R"({"tls_protocols":[{"version":"tlsv1_2","ciphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}]})", true},
      {"no common tls 1.3 suite", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       R"({"tls_protocols":[{"version":"tlsv1_3","ciphers":"TLS_AES_128_GCM_SHA256"}]})", false},
      {"no common group", {"-groups", "X25519"}, R"({"groups":"secp384r1"})", false},
      {"common group", {"-groups", "P-384"}, R"({"groups":"x25519:secp384r1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.profile) Profile(c.profile);
    else std::filesystem::remove(Real(tls::kGlobalProfilePath));
    SServer srv(Dir(), c.server);
    auto r = GetCertPEMAndThumbprint(Context::Background(), srv.Address());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(r->first, srv.certPEM);
      EXPECT_EQ(r->second.size(), 59u);
    }
  }
}

TEST_F(TLSProfileHandshake, ThumbprintMatchesOpenSSL) {
  SServer srv(Dir(), {});
  auto r = GetCertPEMAndThumbprint(Context::Background(), srv.Address());
  ASSERT_TRUE(r) << r.error().Text();
  std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in " + Dir() + "/cert.pem";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {0};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  std::string line = buf;
  EXPECT_EQ(r->second, line.substr(line.find('=') + 1, 59));
}

TEST_F(TLSProfileHandshake, RefusedAndCancelled) {
  int port = FreePort();
  auto r = GetCertPEMAndThumbprint(Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  SServer srv(Dir(), {});
  auto c = GetCertPEMAndThumbprint(ctx, srv.Address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zelc::util::ssl
