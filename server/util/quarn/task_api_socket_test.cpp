// A demo long operation run as a task and followed through the task API
// over the service's real HTTP stack on a unix socket: JSON-RPC at
// "/lcm/api" and REST under "/lcm/rest/".
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "server/localization/localization_testing.h"
#include "server/logger/request_context.h"
#include "http/http.h"
#include "server/util/quarn/task.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::quarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace data = ::quarn::data;
namespace tasks = ::quarn::tasks;

constexpr const char* kDemo = "com.example.demo";

// Lets the test hold the demo work at a point and release it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
  void Arrive() {
    std::unique_lock l(mu);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void WaitReached() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reached; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// A served interface with one long operation, "check", run as a task when
// invoked as "check$task": it reports progress 40/100, waits at the gate,
// then gives its report.
class DemoInterface : public core::ApiInterface {
 public:
  DemoInterface(tasks::ManagerPtr m, Gate* gate)
      : manager_(std::move(m)), gate_(gate),
        def_(core::NewInterfaceDefinition(core::InterfaceIdentifier(kDemo),
                                          {core::NewMethodIdentifier(kDemo, "check$task")})) {
    auto in = ::quarn::bindings::NewStructType("operation-input", {}, nullptr, {});
    method_ = std::make_shared<const core::MethodDefinition>(core::NewMethodDefinition(
        kDemo, "check", *::quarn::bindings::ConvertToDataDefinition(in),
        *::quarn::bindings::ConvertToDataDefinition(::quarn::bindings::NewStringType()), {}));
  }
  const core::InterfaceDefinition& Definition() const override { return def_; }
  core::InterfaceIdentifier Identifier() const override { return core::InterfaceIdentifier(kDemo); }
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier& id) const override {
    return id.Name() == "check$task" ? method_ : nullptr;
  }
  core::MethodResultPtr Invoke(const core::ExecutionContextPtr& ec, const core::MethodIdentifier&,
                               const data::DataValuePtr&) override {
    ec->WithContext(core::WithTaskInvocationContext(ec->GetContext(),
                                                    {kDemo, "check", ::quarn::bindings::NewStringType()}));
    auto rc = logger::MakeTaskRequestContext(*ec);
    if (!rc) return core::NewErrorResult(::quarn::bindings::GetQUARNError(&rc.error()));
    auto task = NewTaskBuilder(ec, manager_).UserBound().Build(rc->first, std::make_shared<Work>(manager_, gate_));
    if (!task) return core::NewErrorResult(::quarn::bindings::GetQUARNError(&task.error()));
    std::thread([t = *task]() mutable { t.Run(); }).detach();
    return core::NewDataResult(data::NewStringValue(task->ID));
  }

 private:
  class Work : public TaskImplementation {
   public:
    Work(tasks::ManagerPtr m, Gate* g) : m_(std::move(m)), g_(g) {}
    TaskOutcome Run(const Context& ctx) override {
      const std::string& id = *ctx.Value(kTaskIDKey);
      auto info = m_->GetTaskInfo(id);
      info->Progress->Completed = 40;
      info->Progress->Message.Id = "demo.checking";
      IgnoreError(m_->SetTaskInfo(id, *info));
      g_->Arrive();
      return {TaskResult::Of(std::string("all checks passed")), std::nullopt};
    }

   private:
    tasks::ManagerPtr m_;
    Gate* g_;
  };

  tasks::ManagerPtr manager_;
  Gate* gate_;
  core::InterfaceDefinition def_;
  core::MethodDefinitionPtr method_;
};

struct Reply {
  long status = 0;
  std::string body;
};

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

class TaskApiSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loc_.status.has_value());
    // Work threads log; the capturing logger is not for them.
    logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
    manager_ = tasks::NewInMemoryManager({tasks::WithTaskPreservationTime(24h)});
    auto lp = ::quarn::provider::local::NewLocalProvider("", false);
    ASSERT_TRUE(lp.has_value());
    provider_ = *lp;
    auto api = ::quarn::pqy::server::NewTasksApiInterface(manager_);
    ASSERT_TRUE(provider_->AddInterface(api).has_value());
    ASSERT_TRUE(provider_->AddInterface(std::make_shared<DemoInterface>(manager_, &gate_)).has_value());
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, provider_, {api}, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_->Serve(listener_)); });
  }
  void TearDown() override {
    gate_.Open();
    if (serving_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      serving_.join();
    }
  }

  Reply Http(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock_.c_str());
    std::string url = "http://localhost" + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    struct curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = curl_slist_append(h, "Authorization: Basic YWxpY2U6c2VjcmV0");  // alice:secret
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return r;
  }

  // The "output" of a JSON-RPC invoke, in typed JSON.
  json Rpc(const std::string& service, const std::string& op, const json& fields) {
    json req = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "invoke"},
                {"params",
                 {{"serviceId", service},
                  {"operationId", op},
                  {"input", {{"STRUCTURE", {{"operation-input", fields}}}}},
                  {"ctx", {{"appCtx", json::object()}}}}}};
    Reply r = Http("POST", "/lcm/api", req.dump());
    EXPECT_EQ(r.status, 200);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.contains("result")) << r.body;
    return j.value("result", json::object());
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "zelc.socket";
  Gate gate_;
  tasks::InMemoryManagerPtr manager_;
  ::quarn::provider::local::LocalProviderPtr provider_;
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

// The typed form of an Info inside a JSON-RPC result.
json TypedInfo(const json& result) { return result.at("output").at("STRUCTURE").at("com.tarvik.pqy.task.info"); }

TEST_F(TaskApiSocketTest, DemoOperationRunsAsATaskFollowedOverRestAndJsonRpc) {
  json started = Rpc(kDemo, "check$task", json::object());
  ASSERT_TRUE(started.contains("output")) << started.dump();
  std::string id = started["output"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}:com\\.example\\.demo"))
      << id;
  gate_.WaitReached();

  Reply running = Http("GET", "/lcm/rest/pqy/tasks/" + id);
  ASSERT_EQ(running.status, 200) << running.body;
  json r = json::parse(running.body);
  EXPECT_EQ(r["status"], "RUNNING");
  EXPECT_EQ(r["progress"]["total"], 100);
  EXPECT_EQ(r["progress"]["completed"], 40);
  EXPECT_EQ(r["progress"]["message"]["id"], "demo.checking");
  EXPECT_EQ(r["service"], kDemo);
  EXPECT_EQ(r["operation"], "check");
  EXPECT_FALSE(r.contains("result"));

  json viaRpc = TypedInfo(Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}, {"spec", {{"OPTIONAL", nullptr}}}}));
  EXPECT_EQ(viaRpc["status"], "RUNNING");
  EXPECT_EQ(viaRpc["progress"]["OPTIONAL"]["STRUCTURE"]["com.tarvik.pqy.task.progress"]["completed"], 40);

  gate_.Open();
  auto wait = manager_->GetTaskResult(Context::Background(), id);
  ASSERT_TRUE(wait.has_value());

  json done = json::parse(Http("GET", "/lcm/rest/pqy/tasks/" + id).body);
  EXPECT_EQ(done["status"], "SUCCEEDED");
  EXPECT_EQ(done["result"], "all checks passed");
  EXPECT_EQ(done["progress"]["completed"], 100);
  EXPECT_EQ(done["progress"]["total"], 100);
  EXPECT_TRUE(done.contains("start_time") && done.contains("end_time"));

  json lean = json::parse(Http("GET", "/lcm/rest/pqy/tasks/" + id + "?exclude_result=true").body);
  EXPECT_EQ(lean["status"], "SUCCEEDED");
  EXPECT_FALSE(lean.contains("result"));

  json doneRpc = TypedInfo(Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}, {"spec", {{"OPTIONAL", nullptr}}}}));
  EXPECT_EQ(doneRpc["status"], "SUCCEEDED");
  EXPECT_EQ(doneRpc["result"]["OPTIONAL"], "all checks passed");
  json doneProgress = doneRpc["progress"]["OPTIONAL"]["STRUCTURE"]["com.tarvik.pqy.task.progress"];
  EXPECT_EQ(doneProgress["completed"], 100);
  EXPECT_EQ(doneProgress["total"], 100);
}

TEST_F(TaskApiSocketTest, ListWithAndWithoutFilter) {
  gate_.Open();
  std::string id = Rpc(kDemo, "check$task", json::object())["output"].get<std::string>();
  ASSERT_TRUE(manager_->GetTaskResult(Context::Background(), id).has_value());

  Reply all = Http("POST", "/lcm/rest/pqy/tasks?action=list", "{}");
  ASSERT_EQ(all.status, 200) << all.body;
  json list = json::parse(all.body);
  EXPECT_EQ(list.dump().find(id) != std::string::npos, true) << all.body;

  Reply lean = Http("POST", "/lcm/rest/pqy/tasks?action=list", R"({"result_spec": {"exclude_result": true}})");
  ASSERT_EQ(lean.status, 200) << lean.body;
  EXPECT_EQ(lean.body.find("all checks passed"), std::string::npos);

  // The manager selects nothing by filter and refuses with an error that
  // list does not declare, so REST answers with the not-supported failure.
  Reply filtered = Http("POST", "/lcm/rest/pqy/tasks?action=list", R"({"filter_spec": {"status": ["RUNNING"]}})");
  EXPECT_EQ(filtered.status, 400) << filtered.body;
  EXPECT_NE(filtered.body.find("quarn.protocol.server.rest.error.not_supported"), std::string::npos);
  json rpcFiltered = Rpc("com.tarvik.pqy.tasks", "list",
                         {{"filter_spec", {{"OPTIONAL", {{"STRUCTURE", {{"com.tarvik.pqy.tasks.filter_spec", json::object()}}}}}}},
                          {"result_spec", {{"OPTIONAL", nullptr}}}});
  EXPECT_NE(rpcFiltered.dump().find("com.tarvik.quarn.std.errors.internal_server_error"), std::string::npos)
      << rpcFiltered.dump();

  json rpcList = Rpc("com.tarvik.pqy.tasks", "list",
                     {{"filter_spec", {{"OPTIONAL", nullptr}}}, {"result_spec", {{"OPTIONAL", nullptr}}}});
  EXPECT_NE(rpcList.dump().find(id), std::string::npos) << rpcList.dump();
}

TEST_F(TaskApiSocketTest, CancelAndUnknownRoutes) {
  gate_.Open();
  std::string built = Rpc(kDemo, "check$task", json::object())["output"].get<std::string>();
  // Built tasks are not cancelable; the manager's refusal is an error that
  // cancel does not declare.
  Reply refused = Http("POST", "/lcm/rest/pqy/tasks/" + built + "?action=cancel");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("quarn.protocol.server.rest.error.not_supported"), std::string::npos);
  json rpcRefused = Rpc("com.tarvik.pqy.tasks", "cancel", {{"task", built}});
  EXPECT_NE(rpcRefused.dump().find("com.tarvik.quarn.std.errors.internal_server_error"), std::string::npos)
      << rpcRefused.dump();
  EXPECT_FALSE(manager_->IsMarkedForCancellation(built));
  ASSERT_TRUE(manager_->GetTaskResult(Context::Background(), built).has_value());  // its work is done with the gate

  // A cancelable task is only marked.
  auto ctx = core::WithTaskInvocationContext(Context::Background(), {kDemo, "check", ::quarn::bindings::NewStringType()});
  std::string cancelable = *manager_->CreateTask(ctx, {"", {}, true});
  json ok = Rpc("com.tarvik.pqy.tasks", "cancel", {{"task", cancelable}});
  EXPECT_TRUE(ok.contains("output")) << ok.dump();
  EXPECT_TRUE(manager_->IsMarkedForCancellation(cancelable));
  EXPECT_EQ(json::parse(Http("GET", "/lcm/rest/pqy/tasks/" + cancelable).body)["status"], "PENDING");
  // Over REST the answer is 204 without a body.
  std::string viaRest = *manager_->CreateTask(ctx, {"", {}, true});
  Reply cancelled = Http("POST", "/lcm/rest/pqy/tasks/" + viaRest + "?action=cancel");
  EXPECT_EQ(cancelled.status, 204) << cancelled.body;
  EXPECT_EQ(cancelled.body, "");
  EXPECT_TRUE(manager_->IsMarkedForCancellation(viaRest));

  Reply missing = Http("GET", "/lcm/rest/pqy/tasks/nope:x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("quarn.task.not_found"), std::string::npos) << missing.body;

  for (auto [method, path] : {std::pair{"DELETE", "/lcm/rest/pqy/tasks/a:b"}, std::pair{"POST", "/lcm/rest/pqy/tasks"},
                              std::pair{"POST", "/lcm/rest/pqy/tasks?action=list&action=list"}}) {
    Reply r = Http(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_NE(r.body.find("quarn.protocol.server.rest.http_not_found"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace zelc::util::quarn
