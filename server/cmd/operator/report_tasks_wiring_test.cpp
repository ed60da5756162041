// The planning report tasks as the API wiring builds them: one starter over
// the process's task manager, bundle store and precheck runner; each task
// runs on that manager and is read back from it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "http/http.h"
#include "server/cmd/operator/components.h"
#include "server/cmd/operator/served_api.h"
#include "server/interop/compatibility/store.h"
#include "server/localization/localization.h"
#include "server/zelctask/report_tasks.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace report_tasks_wiring {

using json = nlohmann::json;
namespace core = ::quarn::core;

using served::Gzip;

json ToJson(const ::quarn::data::DataValuePtr& v) {
  if (!v) return json();
  auto text = ::quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(v);
  return text ? json::parse(*text, nullptr, false) : json();
}

class ReportTasksWiring : public testutil::RootedTest {
 protected:
  // The shipped message bundles, as the service loads them before serving.
  static void SetUpTestSuite() {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    ASSERT_TRUE(localization::Initialize(Context::Background(),
                                         std::string(src ? src : ".") + "/server/localization/locale"));
  }
  static void TearDownTestSuite() { localization::ResetForTest(); }
  // A call of the service's operation, as the API hands it to a provider.
  core::ExecutionContextPtr Call(const std::string& service, const std::string& op,
                                 ::quarn::bindings::BindingTypePtr output) {
    auto ec = core::NewExecutionContext(core::NewApplicationContext({{"accept-language", std::string("en")}}),
                                        core::NewUserPasswordSecurityContext("alice", "secret"));
    ec->WithContext(core::WithTaskInvocationContext(Context::Background(), {service, op, std::move(output)}));
    return ec;
  }
  ::quarn::tasks::Info Finished(const std::string& id) {
    auto m = GetTaskManager();
    EXPECT_TRUE(m->GetTaskResult(Context::Background(), id).has_value());
    auto i = m->GetTaskInfo(id);
    EXPECT_TRUE(i.has_value());
    return i.value_or(::quarn::tasks::Info{});
  }
};

TEST_F(ReportTasksWiring, OneStarterOverTheProcesssTaskManagerAndBundleStore) {
  auto tasks = ReportTaskStarter();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks, ReportTaskStarter());
  EXPECT_EQ(tasks->Dependencies().taskManager, GetTaskManager());
  EXPECT_EQ(tasks->Dependencies().bundleStore, InteropBundleStore());
}

// An imported bundle becomes the local compatibility data file; one that
// is not gzip data fails and leaves that file as it was.
TEST_F(ReportTasksWiring, BundleImportWritesTheLocalCompatibilityFile) {
  const std::string doc = R"({"metadata":{"version":2,"checksum":"imported","timestamp":100},"products":[]})";
  auto ec = Call("com.tarvik.korvane.lcm.discovery.interop_bundle", "set", ::quarn::bindings::NewVoidType());
  auto id = ReportTaskStarter()->StartInteropBundle(*ec, Gzip(doc + "\ntrailing"));
  ASSERT_TRUE(id) << id.error().Text();
  auto info = Finished(*id);
  EXPECT_EQ(info.Status, ::quarn::pqy::task::kSucceeded);
  EXPECT_EQ(info.Description.Id, "korvane.lcm.discovery.interop_bundle.desc");
  const std::string file = "/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json";
  const std::string written = testutil::ReadFile(Real(file));
  EXPECT_NE(written.find("\"imported\""), std::string::npos) << written;

  auto bad = ReportTaskStarter()->StartInteropBundle(*ec, doc);
  ASSERT_TRUE(bad);
  EXPECT_EQ(Finished(*bad).Status, ::quarn::pqy::task::kFailed);
  EXPECT_EQ(testutil::ReadFile(Real(file)), written);
}

// Without the server's update settings the precheck report fails with its
// one message pair, keeps an empty partial result and writes no report.
TEST_F(ReportTasksWiring, PrecheckReportWithoutUpdateSettings) {
  auto ec = Call("com.tarvik.korvane.lcm.update.precheck_report", "create",
                 ::quarn::bindings::NewReferenceType<zelctask::uapi::PrecheckReportResult>());
  auto id = ReportTaskStarter()->StartPrecheckReport(*ec, "9.0.2.0");
  ASSERT_TRUE(id) << id.error().Text();
  auto info = Finished(*id);
  EXPECT_EQ(info.Status, ::quarn::pqy::task::kFailed);
  EXPECT_EQ(info.Description.Id, "korvane.lcm.update.precheck_report.desc");
  json err = ToJson(info.Error_);
  ASSERT_TRUE(err.contains("messages")) << err.dump();
  ASSERT_EQ(err["messages"].size(), 2u);
  EXPECT_EQ(err["messages"][0]["id"], "com.tarvik.korvane.zelc.precheck.ur.error");
  EXPECT_EQ(err["messages"][1]["id"], "com.tarvik.korvane.zelc.precheck.ur.resolution");
  json result = ToJson(info.Result);
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_FALSE(result.contains("csv_report") && !result["csv_report"].is_null()) << result.dump();
}

// The interoperability report and the validation reach the local server
// through a token session; without the service's token signer both fail
// before anything is collected, and each answers on the task manager.
TEST_F(ReportTasksWiring, InteropReportsNeedTheLocalTokenSession) {
  auto ec = Call("com.tarvik.korvane.lcm.discovery.interop_report", "create",
                 ::quarn::bindings::NewReferenceType<zelctask::dapi::InteropReportResult>());
  auto id = ReportTaskStarter()->StartInteropReport(*ec, zelctask::dapi::InteropReportSpec{{}, "9.0.2"});
  ASSERT_TRUE(id) << id.error().Text();
  auto info = Finished(*id);
  EXPECT_EQ(info.Status, ::quarn::pqy::task::kFailed);
  EXPECT_EQ(info.Description.Id, "korvane.lcm.discovery.interop_report.desc");
  EXPECT_FALSE(info.Result);
}

// The precheck report interface as the wiring builds it: "create" over the
// socket starts the report task on the one task manager.
TEST_F(ReportTasksWiring, ThePrecheckReportInterfaceStartsTheTask) {
  ApiDeps deps{GetTaskManager()};
  deps.precheckReport = PrecheckReportService();
  EXPECT_EQ(PrecheckReportService(), deps.precheckReport);
  EXPECT_EQ(deps.precheckReport->TaskResultsProvider(), GetTaskManager());
  std::vector<core::DualInterfacePtr> interfaces;
  for (const auto& e : ServedInterfaces()) {
    if (e.name != "com.tarvik.korvane.lcm.update.precheck_report") continue;
    auto i = e.make(deps);
    ASSERT_TRUE(i);
    interfaces.push_back(i);
  }
  ASSERT_EQ(interfaces.size(), 1u);
  testutil::TempDir dir;
  served::ServedApi api;
  ASSERT_TRUE(api.Serve(interfaces, dir / "zelc.socket"));
  const std::string answer = api.Request("POST /lcm/rest/korvane/lcm/update/pending/9.0.2.0/precheck-report?tvk-task=true");
  api.Shutdown();

  ASSERT_NE(answer.find(" 202 "), std::string::npos) << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  json id = json::parse(body, nullptr, false);
  ASSERT_TRUE(id.is_string()) << body;
  auto info = Finished(id.get<std::string>());
  EXPECT_EQ(info.Status, ::quarn::pqy::task::kFailed);
  EXPECT_EQ(info.Description.Id, "korvane.lcm.update.precheck_report.desc");
  EXPECT_EQ(ToJson(info.Error_)["messages"][0]["id"], "com.tarvik.korvane.zelc.precheck.ur.error");
}

}  // namespace report_tasks_wiring
}  // namespace zelc::cmd
