// The interoperability report skeleton on a socket of its own: REST and
// JSON-RPC reach the provider with the spec, or with none, or not at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/quarn/korvane/lcm/discovery/interop_report.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::discovery {
namespace {

using json = nlohmann::json;
namespace core = ::quarn::core;
using namespace std::chrono_literals;

class Recording final : public InteropReportProvider {
 public:
  Result<std::string> Create(const std::optional<InteropReportSpec>& spec, core::ExecutionContext& ec) override {
    calls.push_back(spec ? "spec " + spec->TargetVersion : "none");
    // The task's invocation context names the interface and the operation.
    auto tic = core::GetTaskInvocationContext(ec.GetContext());
    if (!tic || tic->ServiceId != kInteropReportInterface || tic->OperationId != "create") {
      calls.back() += " (no task context)";
    }
    return std::string("task-1");
  }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  std::vector<std::string> calls;
};

class InteropReportSkeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp);
    std::vector<core::DualInterfacePtr> apis = {NewInteropReportApiInterface(provider_)};
    ASSERT_TRUE((*lp)->RegisterInterfaces(apis));
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, *lp, apis, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_->Serve(listener_)); });
  }
  void TearDown() override {
    if (serving_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      serving_.join();
    }
  }
  std::pair<int, std::string> Send(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                      (body.empty() ? "" : "Content-Type: application/json\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = raw.size() > 12 ? std::atoi(raw.substr(9, 3).c_str()) : 0;
    auto at = raw.find("\r\n\r\n");
    return {status, at == std::string::npos ? "" : raw.substr(at + 4)};
  }
  std::vector<std::string> Take() { return std::exchange(provider_->calls, {}); }

  std::shared_ptr<Recording> provider_ = std::make_shared<Recording>();
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "api.socket";
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

TEST_F(InteropReportSkeleton, RestForms) {
  const std::string path = "/lcm/rest/korvane/lcm/discovery/interop-report";
  struct Case {
    std::string target, body;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {path + "?tvk-task=true", R"({"target_version":"9.0.2"})", 202, {"spec 9.0.2"}},
      {path + "?tvk-task=true", "", 202, {"none"}},
      {path + "?tvk-task=true", R"({"target_version":""})", 202, {"spec "}},
      {path + "?tvk-task=true", "{}", 400, {}},                         // no target_version: no task
      {path + "?tvk-task=true", R"({"target_version":7})", 400, {}},
      {path, R"({"target_version":"9.0.2"})", 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto [status, body] = Send("POST", c.target, c.body);
    EXPECT_EQ(status, c.status) << body;
    if (status == 202) {
      EXPECT_EQ(body, "\"task-1\"");
    }
    EXPECT_EQ(Take(), c.calls);
  }
  EXPECT_EQ(Send("GET", path + "?tvk-task=true", "").first, 404);
}

TEST_F(InteropReportSkeleton, JsonRpcOnlyAsATask) {
  auto rpc = [&](const std::string& op, const json& input) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", std::string(kInteropReportInterface)},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
    json j = json::parse(Send("POST", "/lcm/api", body.dump()).second, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"] : json{{"transport", j}};
  };
  json spec = {{"STRUCTURE", {{"com.tarvik.korvane.lcm.discovery.interop_report.spec", {{"target_version", "9.0.1"}}}}}};
  EXPECT_EQ(rpc("create$task", {{"spec", {{"OPTIONAL", spec}}}})["output"], "task-1");
  EXPECT_EQ(rpc("create$task", {{"spec", {{"OPTIONAL", nullptr}}}})["output"], "task-1");
  EXPECT_EQ(Take(), (std::vector<std::string>{"spec 9.0.1", "none"}));
  json plain = rpc("create", {{"spec", {{"OPTIONAL", spec}}}});
  EXPECT_EQ(plain["error"]["ERROR"].begin().key(), "com.tarvik.quarn.std.errors.operation_not_found") << plain.dump();
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::discovery
