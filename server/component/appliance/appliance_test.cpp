#include "server/component/appliance/appliance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "server/util/http/http.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pkg::logger::Level;

class ApplianceToolsTest : public ::testing::Test {
 protected:
  testutil::TempDir root_;
  fakes::StandIns tools_{root_.path().string()};
  fakes::LogCapture log_;
  Context ctx_ = Context::Background();
};

TEST(FormatTime, Table) {
  struct Case {
    int64_t millis;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1700000000000, "2023-11-14 22:13:20"},
      {1700000000120, "2023-11-14 22:13:20.12"},
      {1700000000005, "2023-11-14 22:13:20.005"},
      {1700000000999, "2023-11-14 22:13:20.999"},
      {-1, "1969-12-31 23:59:59.999"},
      {253402300799000, "9999-12-31 23:59:59"},
      {-62167219200000, "0000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    auto got = internal::formatTime(c.millis);
    ASSERT_TRUE(got) << c.millis;
    EXPECT_EQ(*got, c.want) << c.millis;
  }
  for (int64_t bad : {int64_t{253402300800000}, int64_t{-62167219200001}, INT64_MIN, INT64_MAX}) {
    EXPECT_FALSE(internal::formatTime(bad)) << bad;
  }
}

TEST_F(ApplianceToolsTest, SetTimeRunsDateWithTheUtcText) {
  ASSERT_TRUE(SetTime(ctx_, 1700000000120));
  ASSERT_TRUE(SetTime(ctx_, 1700000000000));
  EXPECT_THAT(tools_.Calls("date"), ElementsAre("-u -s 2023-11-14 22:13:20.12", "-u -s 2023-11-14 22:13:20"));
  EXPECT_TRUE(log_.Has("Setting system date and time to 2023-11-14 22:13:20.12 UTC"));

  // Out of the date tool's range: nothing is run.
  tools_.Clear();
  EXPECT_FALSE(SetTime(ctx_, INT64_MAX));
  EXPECT_TRUE(tools_.Calls("date").empty());
}

TEST_F(ApplianceToolsTest, ToolFailuresAreReturnedAndLogged) {
  ::setenv("ZELC_FAKE_DATE_FAIL", "1", 1);
  auto s = SetTime(ctx_, 0);
  ::unsetenv("ZELC_FAKE_DATE_FAIL");
  ASSERT_FALSE(s);
  EXPECT_TRUE(log_.Has(Level::Error, "Failed to set system date and time, err: " + s.error().Text()));
  EXPECT_TRUE(log_.Has(Level::Error, "date output: date: cannot set date: Operation not permitted\n"));

  ::setenv("ZELC_FAKE_SYSTEMCTL_FAIL", "poweroff", 1);
  s = Shutdown(ctx_);
  ::unsetenv("ZELC_FAKE_SYSTEMCTL_FAIL");
  ASSERT_FALSE(s);
  EXPECT_TRUE(log_.Has(Level::Error, "Shutdown failed: " + s.error().Text()));

  ::setenv("ZELC_FAKE_TOOLBOX_FAIL", "update", 1);
  s = UpdateGuestInfo(ctx_);
  ::unsetenv("ZELC_FAKE_TOOLBOX_FAIL");
  ASSERT_FALSE(s);
  EXPECT_TRUE(log_.Has(Level::Error, "Update VM guest info failed: " + s.error().Text()));
  EXPECT_FALSE(log_.Has("VM guest info updated"));
}

TEST_F(ApplianceToolsTest, ShutdownAndGuestInfoCommandLines) {
  ASSERT_TRUE(Shutdown(ctx_));
  ASSERT_TRUE(UpdateGuestInfo(ctx_));
  EXPECT_THAT(tools_.Lines(), ElementsAre("systemctl poweroff", "tarvik-toolbox-cmd info update network"));
  EXPECT_TRUE(log_.Has("Shutdown the system"));
  EXPECT_TRUE(log_.Has("VM guest info updated"));
}

TEST(ProcessNoProxy, SetKeepsTheListForTheHttpClientsWithoutTouchingTheEnvironment) {
  fakes::LogCapture log;
  auto ctx = Context::Background();
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  EXPECT_EQ(GetProcessNO_PROXY(ctx), "");
  EXPECT_TRUE(log.Has("Retrieved Zelc environment 'NO_PROXY='"));

  util::http::RefreshProxy();
  auto before = util::http::Proxy("http://excluded.example/");
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->has_value());

  ASSERT_TRUE(SetProcessNO_PROXY(ctx, "excluded.example,localhost"));
  EXPECT_TRUE(log.Has("Setting Zelc environment 'NO_PROXY=excluded.example,localhost'"));
  EXPECT_EQ(GetProcessNO_PROXY(ctx), "excluded.example,localhost");
  EXPECT_EQ(::getenv("NO_PROXY"), nullptr);
  auto after = util::http::Proxy("http://excluded.example/");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // A later refresh from the environment keeps the list that was set.
  util::http::RefreshProxy();
  after = util::http::Proxy("http://excluded.example/");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  for (const std::string& bad : {std::string("a\0b", 3), std::string(64 * 1024 + 1, 'a')}) {
    auto s = SetProcessNO_PROXY(ctx, bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(log.Has(Level::Error, "Failed to set the environment variable: " + s.error().Text()));
  }
  EXPECT_EQ(GetProcessNO_PROXY(ctx), "excluded.example,localhost");
  ::unsetenv("HTTP_PROXY");
  util::http::RefreshProxy();
}

TEST(Reachability, Address) {
  EXPECT_EQ(internal::address("::1", 0), "[::1]:22");
  EXPECT_EQ(internal::address("fe80::1", -5), "[fe80::1]:22");
  EXPECT_EQ(internal::address("10.0.0.1", 2222), "10.0.0.1:2222");
  EXPECT_EQ(internal::address("old.example", 0), "old.example:22");
}

// A loopback listener that accepts connections for its lifetime; or, not
// listening, a port held bound whose connections are refused and that no
// other program can take while the object lives.
class Listener {
 public:
  explicit Listener(int family = AF_INET, bool listening = true) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listening || ::listen(fd_, 64) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

TEST(Reachability, ClosedPortIsUnreachableAtTheFirstProbe) {
  fakes::LogCapture log;
  Listener closed(AF_INET, false);
  ASSERT_TRUE(closed.ok());
  int port = closed.port();
  EXPECT_TRUE(WaitHostUnreachable(Context::Background(), "127.0.0.1", port, 30));
  auto done = log.Containing("Host [127.0.0.1:" + std::to_string(port) + "] is unreachable (retries: 1, duration: ");
  EXPECT_EQ(done.size(), 1u);
  EXPECT_TRUE(log.Has("Waiting for host [127.0.0.1:" + std::to_string(port) + "] to become unreachable"));
}

TEST(Reachability, ListeningHostRunsUntilTheTimeOut) {
  fakes::LogCapture log;
  Listener l;
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(internal::connect(Context::Background(), internal::address("127.0.0.1", l.port())),
            std::string(internal::kReachable));
  EXPECT_FALSE(WaitHostUnreachable(Context::Background(), "127.0.0.1", l.port(), 1));
  auto lines = log.Containing("is not unreachable (retries: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  // One probe at once, then at most one every 250 ms within the second.
  int probes = std::stoi(lines[0].msg.substr(lines[0].msg.find("retries: ") + 9));
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, 5);
}

TEST(Reachability, Ipv6LoopbackInBrackets) {
  Listener l(AF_INET6);
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(internal::connect(Context::Background(), internal::address("::1", l.port())),
            std::string(internal::kReachable));
  Listener closed(AF_INET6, false);
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(WaitHostUnreachable(Context::Background(), "::1", closed.port(), 5));
}

TEST(Reachability, CancelledContextEndsTheWaitWithFalse) {
  fakes::LogCapture log;
  Listener l;
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    // Cancel once the wait has begun probing.
    while (log.Containing("Waiting for host [").empty()) std::this_thread::yield();
    c();
  });
  // No time-out: only the cancel ends it.
  EXPECT_FALSE(WaitHostUnreachable(ctx, "127.0.0.1", l.port(), 0));
  t.join();
  EXPECT_EQ(log.Containing("is not unreachable").size(), 1u);
}

TEST(Reachability, UnresolvableOrMalformedAddressIsUnreachable) {
  auto ctx = Context::Background();
  EXPECT_EQ(internal::connect(ctx, "no-port"), std::string(internal::kUnreachable));
  EXPECT_EQ(internal::connect(ctx, "[]:22"), std::string(internal::kUnreachable));
  EXPECT_EQ(internal::connect(ctx, std::string(300, 'a') + ":22"), std::string(internal::kUnreachable));
  EXPECT_EQ(internal::connect(ctx, "127.0.0.1:notaport"), std::string(internal::kUnreachable));
}

}  // namespace
}  // namespace zelc::component::appliance
