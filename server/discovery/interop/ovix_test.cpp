// The data-app client against the simulator's analytics data app on a
// loopback port, with a short wait between attempts.
#include "server/discovery/interop/ovix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/discovery/error.h"
#include "tests/sim/sim_server.h"

namespace zelc::discovery::interop {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class DataApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
    const std::string base = sim_->Info().httpUrl;
    // The analytics client's CEIP query goes to the simulator too.
    telemetry::SetLocalURLResolver(
        [base](const Context&, std::string_view path) -> std::optional<std::string> { return base + std::string(path); });
  }
  static void TearDownTestSuite() {
    telemetry::SetLocalURLResolver(nullptr);
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_->Control("dataapp", R"({"clear":true,"ceip":true,"send":[],"results":[]})")); }

  DataAppClientPtr Client(std::chrono::milliseconds wait = 5ms) {
    DataAppOptions o;
    o.baseURL = sim_->Info().httpUrl;
    o.collectorID = std::string(kOvixCollectorID);
    o.wait = wait;
    o.instanceUUID = [](const Context&) -> Result<std::string> { return std::string("kr-uuid-1"); };
    o.analytics = telemetry::NewAnalyticsServiceWith(1, telemetry::HTTPPost, telemetry::HTTPGet);
    return NewDataAppClientWith(Context::Background(), std::move(o));
  }
  json Requests(std::string_view args = "{}") {
    auto r = sim_->Control("dataapp", args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? json::parse(*r) : json::array();
  }
  static OvixInteropInput Input() {
    OvixInteropInput in;
    in.TargetProduct.product = {"kr-uuid-1", "Tarvik Korvane Server", "com.tarvik.Korvane", "9.0.1", true,
                                {"kr.example.local"}, "KR"};
    in.TargetProduct.TargetVersion = "9.0.2";
    in.Products = {{"p1", "Nodri", "com.tarvik.Nodri", "8.0.3", true, {"10.0.0.7", "kr.example.local"}, "NODR"},
                   {"p2", "Other", "com.tarvik.Other", "1.0", false, {}, "Manual"}};
    return in;
  }
  static testsim::SimServer* sim_;
};
testsim::SimServer* DataApp::sim_ = nullptr;

// A data app that takes the connection and never answers: each request
// ends at the client's time-out, as the connection failure it is (code 7,
// not tried again), instead of holding the report's task.
TEST(DataAppTimeout, AnUnansweredRequestEndsAtTheTimeOut) {
  // A listening socket that never accepts: the kernel completes the
  // handshake and takes the request, and nothing ever answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  DataAppOptions o;
  o.baseURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.collectorID = std::string(kOvixCollectorID);
  o.wait = 1ms;
  o.instanceUUID = [](const Context&) -> Result<std::string> { return std::string("kr-uuid-1"); };
  o.requestTimeout = 200ms;
  auto c = NewDataAppClientWith(Context::Background(), std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto sent = c->SendRequest(Context::Background(), OvixInteropInput{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(CodeOf(sent.error()), AnalyticsServiceError) << sent.error().Text();
  auto got = c->RetrieveResult(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), AnalyticsServiceError) << got.error().Text();
  // Far below the general five-minute bound the client had before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ::close(fd);
}

TEST_F(DataApp, CEIPStateFromTheAnalyticsService) {
  auto c = Client();
  auto on = c->IsCEIPEnabled(Context::Background());
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  ASSERT_TRUE(sim_->Control("dataapp", R"({"ceip":false})"));
  EXPECT_EQ(c->IsCEIPEnabled(Context::Background()).value_or(true), false);
  ASSERT_TRUE(sim_->Control("dataapp", R"({"ceip_status":500})"));
  EXPECT_FALSE(c->IsCEIPEnabled(Context::Background()));
  ASSERT_TRUE(sim_->Control("dataapp", R"({"ceip_status":200})"));
}

// The send carries the hashed addresses, the query and the secret; the
// answer's hashes are put back, one never sent is dropped.
TEST_F(DataApp, SendThenRetrieveRestoresTheAddresses) {
  const std::string kr = ComputeSHA256Hash("kr.example.local"), host = ComputeSHA256Hash("10.0.0.7");
  ASSERT_EQ(kr.size(), 64u);
  json content = {{"status", "done"},
                  {"report",
                   {{"target_product", {{"Identifier", "kr-uuid-1"}, {"NAME", "Tarvik Korvane Server"},
                                        {"deployments", {kr}}, {"target_version", "9.0.2"}}},
                    {"interops", {{{"product", {{"name", "Nodri"}, {"version", "8.0.3"},
                                                {"deployments", {host, kr, std::string(64, 'f')}}}},
                                   {"compatible", true},
                                   {"compatible_releases", {{{"version", "9.0"}, {"note", "https://rn.example/9"}}}}}}},
                    {"summary", {{"compatible_count", 1}, {"incompatible_count", 0}}}}},
                  {"errors", json::array()}};
  ASSERT_TRUE(sim_->Control("dataapp", json{{"results", {{{"status", 200}, {"content", content}}}}}.dump()));
  auto c = Client();
  ASSERT_TRUE(c->SendRequest(Context::Background(), Input()));
  auto r = c->RetrieveResult(Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Report.TargetProduct.product.Name, "Tarvik Korvane Server");  // key read without case
  EXPECT_EQ(r->Report.TargetProduct.product.Deployments, std::vector<std::string>{"kr.example.local"});
  ASSERT_EQ(r->Report.Interops.size(), 1u);
  EXPECT_EQ(r->Report.Interops[0].Product.Deployments, (std::vector<std::string>{"10.0.0.7", "kr.example.local"}));
  EXPECT_EQ(r->Report.Interops[0].CompatibleReleases[0].ReleaseNote, std::optional<std::string>("https://rn.example/9"));

  json seen = Requests();
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  const json& send = seen[0];
  EXPECT_EQ(send["path"], std::string(kOvixSendPath));
  EXPECT_EQ(send["query"]["_c"], "interop_matrix.1_0");
  EXPECT_EQ(send["query"]["_v"], "1.0");
  const std::string id = send["query"]["_i"];
  EXPECT_EQ(id.rfind("kr-uuid-1", 0), 0u) << id;
  EXPECT_EQ(id.size(), 9u + 36 + 1 + 36) << id;
  EXPECT_EQ(send["headers"]["content-type"], "application/json");
  EXPECT_FALSE(send["gzip"]);
  json body = json::parse(send["body"].get<std::string>());
  EXPECT_EQ(body["target_product"]["deployments"], json({kr}));
  EXPECT_EQ(body["products"][0]["deployments"], json({host, kr}));
  EXPECT_EQ(body["products"][1]["deployments"], json::array());
  EXPECT_EQ(send["body"].get<std::string>().find("10.0.0.7"), std::string::npos);
  const json& get = seen[1];
  EXPECT_EQ(get["query"]["collectorId"], "interop_matrix.1_0");
  EXPECT_EQ(get["query"]["deploymentId"], id);
  EXPECT_EQ(get["query"]["type"], "");
  EXPECT_EQ(get["headers"]["accept"], "application/json");
  EXPECT_EQ(get["headers"]["accept-encoding"], "gzip");
  // One secret for the whole exchange, a fresh UUID.
  const std::string secret = send["headers"]["x-deployment-secret"];
  EXPECT_EQ(secret.size(), 36u);
  EXPECT_EQ(get["headers"]["x-deployment-secret"], secret);
}

TEST_F(DataApp, BodiesFrom512KiBGoCompressed) {
  auto c = Client();
  for (size_t pad : {size_t{1000}, size_t{600000}}) {
    OvixInteropInput in = Input();
    in.Products[1].Name = std::string(pad, 'x');
    ASSERT_TRUE(c->SendRequest(Context::Background(), in));
  }
  json seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]["gzip"]);
  EXPECT_TRUE(seen[1]["gzip"]);
  EXPECT_EQ(seen[1]["headers"]["content-encoding"], "gzip");
  EXPECT_LT(seen[1]["length"].get<size_t>(), 100000u);
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["products"][1]["name"].get<std::string>().size(), 600000u);
}

// Only "no answer yet" is polled again; every other failure ends the call
// at once.
TEST_F(DataApp, PollsOnlyWhileTheAnswerIsPending) {
  const json content = {{"report", {{"interops", json::array()}}}};
  struct Case {
    const char* name;
    json send, results;
    bool retrieve;
    std::optional<ErrorCode> code;
    std::string message;
    size_t requests;
  } cases[] = {
      {"four empty polls then content", json::array(),
       {{{"status", 200}}, {{"status", 200}}, {{"status", 200}}, {{"status", 200}}, {{"status", 200}, {"content", content}}},
       true, std::nullopt, "", 5},
      {"never an answer", json::array(), {{{"status", 200}}}, true, AnalyticsResultPendingError,
       "waiting for OVIX to respond...", 11},
      {"503 at once", json::array(), {{{"status", 503}}}, true, AnalyticsConnectionError,
       "Unable to connect to Tarvik Clound Environment", 1},
      {"500 at once", json::array(), {{{"status", 500}}}, true, AnalyticsServiceError,
       "received unexpected response from Analytics service", 1},
      {"send refused at once", {500}, json::array(), false, AnalyticsServiceError,
       "received unexpected response 500 from Analytics service", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Control("dataapp", json{{"clear", true}, {"send", c.send}, {"results", c.results}}.dump()));
    auto client = Client();
    Status st = Ok();
    if (c.retrieve) {
      auto r = client->RetrieveResult(Context::Background());
      if (!r) st = Fail(r.error());
    } else {
      st = client->SendRequest(Context::Background(), Input());
    }
    EXPECT_EQ(st ? std::nullopt : CodeOf(st.error()), c.code);
    if (!st) {
      const auto* p = st.error().Payload<ErrorPayload>();
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Message, c.message);
    }
    EXPECT_EQ(Requests().size(), c.requests);
  }
}

TEST_F(DataApp, ACancelledContextEndsTheWaits) {
  ASSERT_TRUE(sim_->Control("dataapp", R"({"results":[{"status":200}]})"));
  auto client = Client(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    // Once the first poll was answered.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (Requests().size() >= 1) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto r = client->RetrieveResult(ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(CodeOf(r.error()));
  EXPECT_EQ(Requests().size(), 1u);
}

TEST(ResultParser, AnalyticsErrorsAndWarningsBecomeNotifications) {
  OvixInteropResult r;
  r.Errors = {{"bad target", 102, {}}, {"no data", 201, {}}, {"x", 7, {}}, {"y", 9, {}}};
  r.Warnings = {{"name", 106, {"Foo"}}, {"version", 105, {"Bar", "1.0"}}, {"other", 42, {}}};
  ResultParser p;
  InteropResult out = p.ParseOVIXResponse(Context::Background(), r);
  ASSERT_TRUE(out.Issues && out.Issues->Errors && out.Issues->Warnings);
  std::vector<std::string> errors, warnings;
  for (const auto& n : *out.Issues->Errors) errors.push_back(n.Id);
  for (const auto& n : *out.Issues->Warnings) warnings.push_back(n.Id);
  EXPECT_EQ(errors, (std::vector<std::string>{"com.tarvik.korvane.zelc.interop.target_version.error",
                                              "com.tarvik.korvane.zelc.interop.interop_data_unavailable.error",
                                              "com.tarvik.korvane.zelc.interop.general.error"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"com.tarvik.korvane.zelc.interop.invalid_product_name.warning",
                                                "com.tarvik.korvane.zelc.interop.invalid_product_version.warning"}));
  EXPECT_EQ(out.Issues->Warnings->at(1).Message.DefaultMessage, "The analytics service does not know release 1.0 of Bar.");
  // The general error names the first code without a message of its own.
  EXPECT_EQ(out.Issues->Errors->at(2).Message.DefaultMessage,
            "The interoperability report could not be generated (error code 7).");
  EXPECT_TRUE(out.CsvReport.empty());
}

}  // namespace
}  // namespace zelc::discovery::interop
