// The pending-updates and precheck-report skeletons served over the
// service's HTTP stack on a unix socket in front of fake providers: the
// REST routes with the path's version, the wire form of the results, and
// the task operation that has no plain name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/quarn/korvane/lcm/update/update.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::update {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = ::quarn::core;

struct Asked {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

PendingSummary Summary() {
  PendingSummary s;
  s.PendingUpdate = s.Version = "9.0.1.0";
  s.ReleaseDate = TimePoint(1709647629123ms);
  s.Severity = PendingSeverityTypeEnum("CRITICAL");
  s.Build = "24000";
  s.UpdateType = PendingUpdateTypeEnum("PATCH");
  s.Category = PendingCategoryEnum("SECURITY");
  s.ExecuteURL = *Uri::Parse("https://appliance.example:5480/#/ui/update");
  s.ReleaseNotes = {*Uri::Parse("https://docs.example/es/notes.html")};
  return s;
}

struct FakePending : PendingProvider {
  explicit FakePending(Asked& a) : asked(a) {}
  Result<PendingInfo> Get(const std::string& version, core::ExecutionContext&) override {
    asked.Add("get " + version);
    if (version == "9.9.9.9") {
      // The service answers an unknown update with the plain error kind.
      ::quarn::common::Error e;
      e.ErrorType = ::quarn::common::ErrorTypeEnum("ERROR");
      e.Messages = {{.Id = "com.tarvik.korvane.zelc.discovery.update.not_found", .DefaultMessage = "not found"}};
      return Fail(e.ToError());
    }
    PendingInfo i;
    static_cast<PendingFields&>(i) = Summary();
    i.Version = version;
    i.Description = "fixes";
    return i;
  }
  Result<PendingListResult> List(core::ExecutionContext&) override {
    asked.Add("list");
    PendingListResult r;
    r.LastCheckTime = TimePoint(1709647629000ms);
    r.UpdateCount = 1;
    r.UpgradeCount = 0;
    r.Updates = {Summary()};
    return r;
  }
  Asked& asked;
};

struct FakeReport : PrecheckReportProvider {
  explicit FakeReport(Asked& a) : asked(a) {}
  Result<std::string> Create(const std::string& version, core::ExecutionContext&) override {
    asked.Add("create " + version);
    return std::string("task-1");
  }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  Asked& asked;
};

struct Reply {
  int status = 0;
  std::string body;
};

class UpdateSkeletons : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp);
    std::vector<core::DualInterfacePtr> apis = {NewPendingApiInterface(std::make_shared<FakePending>(asked_)),
                                                NewPrecheckReportApiInterface(std::make_shared<FakeReport>(asked_))};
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
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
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
    Reply r;
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
  }
  json Rpc(const std::string& service, const std::string& op, const json& input) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
    json j = json::parse(Send("POST", "/lcm/api", body.dump()).body, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"] : json{{"transport", j}};
  }

  Asked asked_;
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "api.socket";
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

TEST_F(UpdateSkeletons, PendingRoutes) {
  const std::string path = "/lcm/rest/korvane/lcm/update/pending";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"GET", path, 200, {"list"}},
      {"GET", path + "/9.0.1.0", 200, {"get 9.0.1.0"}},
      {"GET", path + "/9.9.9.9", 500, {"get 9.9.9.9"}},
      {"POST", path, 404, {}},
      {"PUT", path + "/9.0.1.0", 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(asked_.Take(), c.calls);
  }
}

TEST_F(UpdateSkeletons, TheWireFormOfAListAndAnUpdate) {
  json list = json::parse(Send("GET", "/lcm/rest/korvane/lcm/update/pending").body, nullptr, false);
  EXPECT_EQ(list.dump(), R"({"last_check_time":"2024-03-05T14:07:09.000Z","update_count":1,"updates":[{"build":"24000",)"
            R"("category":"SECURITY","execute_URL":"https://appliance.example:5480/#/ui/update",)"
            R"("pending_update":"9.0.1.0","reboot_required":false,"release_date":"2024-03-05T14:07:09.123Z",)"
            R"("release_notes":["https://docs.example/es/notes.html"],"severity":"CRITICAL","update_type":"PATCH",)"
            R"("version":"9.0.1.0"}],"upgrade_count":0})");
  json one = json::parse(Send("GET", "/lcm/rest/korvane/lcm/update/pending/9.0.1.0").body, nullptr, false);
  EXPECT_EQ(one.dump(), R"({"build":"24000","category":"SECURITY","description":"fixes",)"
           R"("execute_URL":"https://appliance.example:5480/#/ui/update","pending_update":"9.0.1.0",)"
           R"("reboot_required":false,"release_date":"2024-03-05T14:07:09.123Z",)"
           R"("release_notes":["https://docs.example/es/notes.html"],"severity":"CRITICAL","update_type":"PATCH",)"
           R"("version":"9.0.1.0"})");
}

// Records the framework log's error lines.
class ErrorLines : public ::quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Error(std::string_view m) override {
    std::lock_guard l(mu_);
    all_.append(m).append("\n");
  }
  std::string All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

TEST_F(UpdateSkeletons, ThePrecheckReportIsATaskOnly) {
  // The skeleton itself knows only "create$task"; the local provider in
  // front of it refuses the plain name before the skeleton sees it.
  auto lines = std::make_shared<ErrorLines>();
  ::quarn::log::SetLogger(lines);
  auto api = NewPrecheckReportApiInterface(std::make_shared<FakeReport>(asked_));
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  auto r = api->Invoke(ec, core::MethodIdentifier(core::InterfaceIdentifier(std::string(kPrecheckReportInterface)), "create"),
                       nullptr);
  ::quarn::log::SetLogger(std::make_shared<::quarn::log::DefaultLogger>());
  ASSERT_TRUE(r->Error());
  EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_NE(lines->All().find("Invalid method call"), std::string::npos) << lines->All();
  json plain = Rpc(std::string(kPrecheckReportInterface), "create", {{"version", "9.0.1.0"}});
  EXPECT_EQ(plain["error"]["ERROR"].begin().key(), "com.tarvik.quarn.std.errors.operation_not_found") << plain.dump();

  json task = Rpc(std::string(kPrecheckReportInterface), "create$task", {{"version", "9.0.1.0"}});
  EXPECT_EQ(task["output"], "task-1") << task.dump();
  EXPECT_EQ(asked_.Take(), std::vector<std::string>{"create 9.0.1.0"});
  const std::string path = "/lcm/rest/korvane/lcm/update/pending/9.0.1.0/precheck-report";
  EXPECT_EQ(Send("POST", path).status, 404);
  Reply rest = Send("POST", path + "?tvk-task=true");
  EXPECT_EQ(rest.status, 202) << rest.body;
  EXPECT_EQ(rest.body, "\"task-1\"");
  EXPECT_EQ(asked_.Take(), std::vector<std::string>{"create 9.0.1.0"});
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::update
