// The task API client and the remote-task wait against the project's own
// server: task manager, task API, local provider and both endpoints on a
// unix socket, called by JSON-RPC and by REST connectors.
#include "server/util/quarn/remote/remote.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "server/localization/localization_testing.h"
#include "http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::quarn::remote {
namespace {

using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace qclient = ::quarn::protocol::client;
namespace errors = ::quarn::standard::errors;
namespace lt = localization::testing;

constexpr const char* kService = "com.example.precheck";

class RemoteTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = ::quarn::tasks::NewInMemoryManager({::quarn::tasks::WithTaskPreservationTime(24h)});
    auto lp = ::quarn::provider::local::NewLocalProvider("", false);
    ASSERT_TRUE(lp.has_value());
    provider = *lp;
    auto api = ::quarn::pqy::server::NewTasksApiInterface(manager);
    ASSERT_TRUE(provider->AddInterface(api).has_value());
    endpoints = ::quarn::protocol::server::MountEndpoints(mux, provider, {api}, {});
    server = std::make_unique<zelc::http::Server>(mux.AsHandler());
    auto ln = zelc::http::ListenUnix(sock);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::thread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    SetUntilForTest(nullptr);
    if (serving.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server->Shutdown(ctx));
      cancel();
      serving.join();
    }
  }

  http::ClientPtr Client() {
    http::ClientOptions o;
    o.NoProxy = true;
    auto c = http::NewClient(Context::Background(), o);
    c->transport.UnixSocket = sock;
    return c;
  }
  qclient::ConnectorPtr JsonRpc() { return qclient::NewConnector("http://localhost/lcm/api", {qclient::WithHttpClient(Client())}); }
  qclient::ConnectorPtr Rest() {
    return qclient::NewConnector("http://localhost/lcm/rest", {qclient::UsingRest(), qclient::WithHttpClient(Client())});
  }

  Context TaskCtx() { return core::WithTaskInvocationContext(Context::Background(), {kService, "check", ::quarn::bindings::NewStringType()}); }
  std::string Running() {
    ::quarn::tasks::CreateSpec spec;
    spec.Description.Id = "demo.description";
    auto id = manager->CreateTask(TaskCtx(), spec);
    EXPECT_TRUE(id.has_value());
    if (!id) return "";
    ::quarn::tasks::Progress p;
    p.Total = 100;
    p.Message.Id = "demo.start";
    EXPECT_TRUE(manager->StartTaskWithContext(TaskCtx(), *id, p).has_value());
    return *id;
  }
  std::string Succeeded(const std::string& result) {
    auto id = Running();
    EXPECT_TRUE(manager->SetResult(TaskCtx(), id, result).has_value());
    return id;
  }
  std::string Failed() {
    auto id = Running();
    errors::NotAllowedInCurrentState e;
    // Producers set the type; over REST it is what names the error.
    e.ErrorType = errors::ErrorTypeEnum("NOT_ALLOWED_IN_CURRENT_STATE");
    ::quarn::bindings::LocalizableMessage m;
    m.Id = "demo.not_now";
    m.DefaultMessage = "not now";
    e.Messages = {m};
    EXPECT_TRUE(manager->SetError(TaskCtx(), id, e.ToError()).has_value());
    return id;
  }

  lt::Localized loc{lt::Bundles{{"en", "com.tarvik.korvane.zelc.task_finish_error = Task {0} did not finish successfully.\n"
                                       "korvane.deployment.migration_upgrade.general_resolution = Retry later.\n"}}};
  testutil::TempDir dir;
  std::string sock = dir / "zelc.socket";
  ::quarn::tasks::InMemoryManagerPtr manager;
  ::quarn::provider::local::LocalProviderPtr provider;
  zelc::http::ServeMux mux;
  ::quarn::protocol::server::Endpoints endpoints;
  std::unique_ptr<zelc::http::Server> server;
  zelc::http::Listener listener;
  std::thread serving;
};

void ExpectTaskFinishError(const Status& st, const std::string& id) {
  ASSERT_FALSE(st);
  const auto* e = errors::AsStandardError<errors::Error>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Text();
  ASSERT_EQ(e->Messages.size(), 2u);
  EXPECT_EQ(e->Messages[0].Id, "com.tarvik.korvane.zelc.task_finish_error");
  // The argument travels as the message's first text parameter.
  ASSERT_TRUE(e->Messages[0].Params.has_value());
  ASSERT_TRUE(e->Messages[0].Params->count("0"));
  EXPECT_EQ(e->Messages[0].Params->at("0").S, id);
  EXPECT_EQ(e->Messages[0].DefaultMessage, "Task " + id + " did not finish successfully.");
  EXPECT_EQ(e->Messages[1].Id, "korvane.deployment.migration_upgrade.general_resolution");
}

TEST_F(RemoteTasks, TaskApiClientOverBothProtocols) {
  const std::string done = Succeeded("all checks passed");
  for (auto c : {JsonRpc(), Rest()}) {
    SCOPED_TRACE(c->Address());
    auto pqy = ::quarn::pqy::client::NewTasksClient(c);
    ::quarn::pqy::TasksGetSpec spec;
    spec.ReturnAll = true;
    spec.ExcludeResult = false;
    auto info = pqy->Get(done, spec);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Status, task::kSucceeded);
    EXPECT_EQ(info->Service, kService);
    ASSERT_TRUE(info->Result);
    EXPECT_EQ(static_cast<::quarn::data::StringValue*>(info->Result.get())->Value(), "all checks passed");
    // Without a spec.
    EXPECT_TRUE(pqy->Get(done, std::nullopt));

    auto missing = pqy->Get("00000000-0000-4000-8000-000000000000:" + std::string(kService), spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "com.tarvik.quarn.std.errors.not_found");
    EXPECT_NE(errors::AsStandardError<errors::NotFound>(missing.error()), nullptr);
  }
}

// Until on a clock of the test's own: no real waiting.
struct VirtualUntil {
  retry::Duration now{0};
  int polls = 0;
  std::vector<retry::Duration> pollTimes;
  UntilFunc Func() {
    return [this](const Context& ctx, retry::Duration interval, int, retry::Duration timeout,
                  const retry::AttemptFunc& attempt) -> Status {
      std::optional<Error> last;
      for (;;) {
        if (ctx.Done()) return Fail(*ctx.Err());
        pollTimes.push_back(now);
        ++polls;
        auto a = attempt();
        last = a.err;
        if (a.done) return a.err ? Status(Fail(*a.err)) : Ok();
        now += interval;
        if (timeout > retry::Duration::zero() && now >= timeout) {
          return Fail(last ? *last : Error(retry::ErrTimeoutReached));
        }
      }
    };
  }
};

TEST_F(RemoteTasks, WaitEndsOnSuccessAndOnFailure) {
  const std::string ok = Succeeded("fine");
  const std::string bad = Failed();
  for (auto c : {JsonRpc(), Rest()}) {
    SCOPED_TRACE(c->Address());
    auto tasks = NewTaskClient(c);
    // Counted on the test's clock, not timed: each wait ends at its first
    // poll, which runs at once.
    VirtualUntil clock;
    SetUntilForTest(clock.Func());
    EXPECT_TRUE(tasks->WaitForTaskToFinish(Context::Background(), ok, 600s));
    ExpectTaskFinishError(tasks->WaitForTaskToFinish(Context::Background(), bad, 600s), bad);
    SetUntilForTest(nullptr);
    EXPECT_EQ(clock.polls, 2);
    EXPECT_EQ(clock.now, retry::Duration::zero());

    auto good = GetTaskResult<std::string>(*tasks, Context::Background(), ok, ::quarn::bindings::NewStringType());
    EXPECT_EQ(good.Result, "fine");
    EXPECT_FALSE(good.Err);
    auto failed = GetTaskResult<std::optional<std::string>>(
        *tasks, Context::Background(), bad, ::quarn::bindings::NewOptionalType(::quarn::bindings::NewStringType()));
    ASSERT_TRUE(failed.Err);
    EXPECT_NE(errors::AsStandardError<errors::NotAllowedInCurrentState>(*failed.Err), nullptr) << failed.Err->Text();
  }
}


TEST_F(RemoteTasks, RunningTaskTimesOutAfter600Seconds) {
  const std::string id = Running();
  VirtualUntil clock;
  SetUntilForTest(clock.Func());
  auto tasks = NewTaskClient(JsonRpc());
  ExpectTaskFinishError(tasks->WaitForTaskToFinish(Context::Background(), id, 600s), id);
  EXPECT_EQ(clock.polls, 120);
  EXPECT_EQ(clock.pollTimes.front(), retry::Duration::zero());
  EXPECT_EQ(clock.pollTimes[1] - clock.pollTimes[0], std::chrono::duration_cast<retry::Duration>(kPollInterval));
  EXPECT_EQ(clock.now, std::chrono::duration_cast<retry::Duration>(600s));
}

// A task API client whose first reads fail.
class Flaky : public ::quarn::pqy::client::TasksClient {
 public:
  explicit Flaky(::quarn::pqy::client::TasksClientPtr real, int failures) : real_(std::move(real)), left_(failures) {}
  Status Cancel(const std::string& t) override { return real_->Cancel(t); }
  Result<task::Info> Get(const std::string& t, const std::optional<::quarn::pqy::TasksGetSpec>& s) override {
    ++calls;
    EXPECT_TRUE(s && s->ReturnAll == true && s->ExcludeResult == false);
    if (left_-- > 0) return Fail("com.tarvik.quarn.std.errors.service_unavailable");
    return real_->Get(t, s);
  }
  Result<std::map<std::string, task::Info>> List(const std::optional<::quarn::pqy::TasksFilterSpec>& f,
                                                 const std::optional<::quarn::pqy::TasksGetSpec>& s) override {
    return real_->List(f, s);
  }
  int calls = 0;

 private:
  ::quarn::pqy::client::TasksClientPtr real_;
  int left_;
};

TEST_F(RemoteTasks, FailedReadsDoNotEndTheWaitAndZeroMeansNoTimeLimit) {
  const std::string id = Succeeded("late");
  VirtualUntil clock;
  SetUntilForTest(clock.Func());
  auto flaky = std::make_shared<Flaky>(::quarn::pqy::client::NewTasksClient(Rest()), 3);
  auto tasks = NewTaskClientOver(flaky);
  EXPECT_TRUE(tasks->WaitForTaskToFinish(Context::Background(), id, retry::Duration::zero()));
  EXPECT_EQ(flaky->calls, 4);

  // A context that ends stops the wait with the task-finish error.
  SetUntilForTest(nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string running = Running();
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto t0 = Clock::now();
  ExpectTaskFinishError(NewTaskClient(JsonRpc())->WaitForTaskToFinish(ctx, running, retry::Duration::zero()), running);
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 10s);

  EXPECT_EQ(*ConvertToBindingType<std::string>(nullptr, ::quarn::bindings::NewStringType()), std::nullopt);
}

}  // namespace
}  // namespace zelc::util::quarn::remote
