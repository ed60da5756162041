#include "server/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/helper/instance_uuid.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::telemetry {
namespace {

using namespace std::chrono_literals;

// A loopback stand-in of the analytics service: answers every request with
// the configured status and body, and records what it got.
class AnalyticsStub {
 public:
  struct Request {
    std::string method, target, contentType, body;
  };
  AnalyticsStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AnalyticsStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Answer(int status, std::string body, bool hang = false) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
    hang_ = hang;
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }
  void Handle(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    std::string head = in.substr(0, headEnd);
    Request r;
    r.method = head.substr(0, head.find(' '));
    r.target = head.substr(r.method.size() + 1, head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    size_t len = 0;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
      std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
      std::string lower = line;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("content-length:", 0) == 0) len = std::stoul(line.substr(15));
      if (lower.rfind("content-type:", 0) == 0) r.contentType = line.substr(line.find(':') + 2);
    }
    while (in.size() < headEnd + 4 + len) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    r.body = in.substr(headEnd + 4);
    int status;
    std::string body;
    bool hang;
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
      status = status_;
      body = body_;
      hang = hang_;
    }
    if (hang) {
      for (int i = 0; i < 1200 && !stop_; ++i) std::this_thread::sleep_for(50ms);  // until the test ends
      return;
    }
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
    ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool hang_ = false;
  std::vector<Request> requests_;
};

struct StagedPayload : Data {
  std::string krID;
  std::string version = "9.1.0";
  void SetKrID(const std::string& id) override { krID = id; }
  Result<std::string> MarshalJSON() const override {
    return nlohmann::json{{"krId", krID}, {"targetVersion", version}}.dump();
  }
  std::string String() const override { return "{" + krID + " " + version + "}"; }
};

struct Unencodable : Record {
  Result<std::string> MarshalJSON() const override { return Fail("json: unsupported value"); }
  std::string String() const override { return "{}"; }
};

class TelemetryTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(helper::kInstanceFile), "instanceUuid=4a3b2c1d-0000-4000-8000-000000000001\n");
    std::string base = stub_.Base();
    SetLocalURLResolver([base](const Context&, std::string_view path) { return base + std::string(path); });
    ::setenv("ZELC_FAKE_KTAF_DOMAIN_ID", "dom-42", 1);
  }
  void TearDown() override {
    SetLocalURLResolver(nullptr);
    ::unsetenv("ZELC_FAKE_KTAF_DOMAIN_ID");
    ::unsetenv("ZELC_FAKE_KTAF_FAIL");
    RootedTest::TearDown();
  }
  AnalyticsStub stub_;
  fakes::FakePath path_;
  fakes::LogCapture log_;
};

TEST_F(TelemetryTest, PublishStampsAndPosts) {
  stub_.Answer(202, "");
  StagedPayload rec;
  EXPECT_TRUE(Publish(Context::Background(), rec));
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/analytics/telemetry/ph/api/hyper/send?_c=kr_zelc_zez_7.0&_i=4a3b2c1d-0000-4000-8000-000000000001");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"krId", "dom-42"}, {"targetVersion", "9.1.0"}}));
  EXPECT_TRUE(log_.Has("Retrieved krID as : dom-42"));
  EXPECT_TRUE(log_.Has("Finished publishing telemetry data: {dom-42 9.1.0}"));
  EXPECT_TRUE(log_.Has("Pushing telemetry to: " + stub_.Base() +
                       "/analytics/telemetry/ph/api/hyper/send?_c=kr_zelc_zez_7.0&_i=4a3b2c1d-0000-4000-8000-000000000001"));
}

TEST_F(TelemetryTest, ThreeAttemptsAgainst503AreNotSent) {
  stub_.Answer(503, "busy");
  StagedPayload rec;
  auto start = Clock::now();
  EXPECT_FALSE(Publish(Context::Background(), rec));
  auto took = Clock::now() - start;
  EXPECT_EQ(stub_.Requests().size(), 3u);
  EXPECT_GE(took, 1900ms);  // one second apart by default
  EXPECT_EQ(log_.Containing("Tarvik Analytics service returned error code: 503").size(), 3u);
  EXPECT_EQ(log_.Containing("Tarvik Analytics service Telemetry failed.").size(), 3u);
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Warning,
                       "Telemetry service returned error: &telemetry.AnalyticsConnectionError{StatusCode:503}"));
  EXPECT_TRUE(log_.Has("retry: failed, limit 3 reached"));
}

TEST_F(TelemetryTest, NothingSentWithoutIdentity) {
  // No instance UUID: nothing is sent, and that is not reported as sent.
  std::filesystem::remove(Real(std::string(helper::kInstanceFile)));
  StagedPayload rec;
  EXPECT_FALSE(Publish(Context::Background(), rec));
  EXPECT_TRUE(stub_.Requests().empty());
  EXPECT_FALSE(log_.Containing("Cannot create telemetry services due to inability to read kr UUID: ").empty());

  // No domain identifier.
  ::setenv("ZELC_FAKE_KTAF_FAIL", "get-domain-id", 1);
  log_.Clear();
  EXPECT_FALSE(Publish(Context::Background(), rec));
  EXPECT_TRUE(stub_.Requests().empty());
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Error, "Error while getting kr domain ID : exit status 1"));
}

TEST_F(TelemetryTest, PushErrors) {
  auto svc = NewAnalyticsServiceWith(1, HTTPPost, HTTPGet);
  Status enc = svc->PushTelemetry(Context::Background(), Unencodable{}, false);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(log_.Has(pkg::logger::Level::Warning, "Failed to marshal telemetry data; err: json: unsupported value"));
  EXPECT_TRUE(stub_.Requests().empty());

  // Without a sidecar the push goes to localhost:15080.
  SetLocalURLResolver(nullptr);
  StagedPayload rec;
  Status s = svc->PushTelemetry(Context::Background(), rec, false);
  EXPECT_TRUE(log_.Has("Pushing telemetry to: http://localhost:15080/analytics/telemetry/ph/api/hyper/send"
                       "?_c=kr_zelc_zez_7.0&_i=4a3b2c1d-0000-4000-8000-000000000001"));
  if (!s) {
    const auto* c = s.error().Payload<AnalyticsConnectionError>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(s.error().Text(), "got none OK status code (" + std::to_string(c->StatusCode) + ") from analytics service.");
  }

  // A server that never answers does not hold the request past its context.
  std::string base = stub_.Base();
  SetLocalURLResolver([base](const Context&, std::string_view path) { return base + std::string(path); });
  stub_.Answer(200, "", true);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = Clock::now();
  Status hung = svc->PushTelemetry(ctx, rec, false);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(log_.Has("Could not send telemetry to Analytics service so dropping it: " + *rec.MarshalJSON() + "."));
  cancel();
}

TEST_F(TelemetryTest, CEIPState) {
  auto svc = NewAnalyticsService();
  stub_.Answer(200, R"({"value":{"ceip_enabled":true}})");
  auto on = svc->IsCEIPEnabled(Context::Background());
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  ASSERT_EQ(stub_.Requests().size(), 1u);
  EXPECT_EQ(stub_.Requests()[0].method, "GET");
  EXPECT_EQ(stub_.Requests()[0].target, "/analytics/ceip/api/state");
  EXPECT_TRUE(log_.Has("Successfully retrieved CEIP = 'true' from Analytics Service"));

  stub_.Answer(200, R"({"value":{"ceip_enabled":false}})");
  EXPECT_FALSE(*svc->IsCEIPEnabled(Context::Background()));

  stub_.Answer(200, R"({"value":{"ceip_enabled":"yes"}})");
  auto text = svc->IsCEIPEnabled(Context::Background());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "CEIP call result in unknown structure format");
  EXPECT_EQ(stub_.Requests().size(), 5u);  // three attempts
}

}  // namespace
}  // namespace zelc::telemetry
