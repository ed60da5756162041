// The interoperability precheck as the catalogue builds it, against a
#include "server/component/upgradeprecheck/config/config.h"
// served interoperability validation: a scripted "create$task" whose task
// the test ends as each case needs, followed through the standard task API
// on a unix socket, as the precheck reaches the service's own API.
#include "server/component/upgradeprecheck/config/interop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "http/http.h"
#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/http/http.h"
#include "server/util/message/message.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace interop_test {

using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace data = ::quarn::data;
namespace qb = ::quarn::bindings;
namespace qclient = ::quarn::protocol::client;
namespace errors = ::quarn::standard::errors;
namespace remote = util::quarn::remote;
namespace retry = util::retry;
using util::notifications::Notification;
using V = std::vector<std::string>;

const std::string M = "korvane.deployment.migration_upgrade.";
const std::string kIface(interop::kInteropValidationInterface);

V Show(const std::optional<std::vector<Notification>>& list) { return testing::Show(list, M); }

template <class T>
std::shared_ptr<T> Built() {
  for (const auto& p : GetPrechecks())
    if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
  ADD_FAILURE() << "the catalogue builds no " << T::TypeName();
  return std::make_shared<T>();
}

Context TaskCtx() {
  return core::WithTaskInvocationContext(Context::Background(),
                                         {kIface, "create", interop::InteropValidationResultBindingType()});
}

// What a case does with the task that "create$task" made; refuse: the
// operation fails before making one.
struct Script {
  std::function<void(quarn::tasks::InMemoryManagerPtr, const std::string&)> end;
  bool refuse = false;
};

// The served validation, through the interface's own skeleton: records the
// spec and filter it was given and hands its task to the case's script.
class ScriptedInterop : public interop::api::InteropValidationProvider {
 public:
  explicit ScriptedInterop(quarn::tasks::InMemoryManagerPtr m) : manager_(std::move(m)) {}
  Result<std::string> Create(const interop::InteropValidationSpec& spec,
                             const std::optional<interop::InteropValidationFilterSpec>& filter,
                             core::ExecutionContext& ec) override {
    Script s;
    {
      std::lock_guard l(mu_);
      components.push_back(spec.Components);
      filters.push_back(filter);
      s = script_;
    }
    if (s.refuse) return Fail(Error("the validation is not available"));
    auto id = manager_->CreateTask(ec.GetContext(), {.Description = {.Id = "interop.create"}});
    if (!id) return Fail(id.error());
    if (s.end) s.end(manager_, *id);
    return *id;
  }

  void SetScript(Script s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  std::vector<std::vector<interop::InteropValidationComponentSpec>> components;
  std::vector<std::optional<interop::InteropValidationFilterSpec>> filters;

 private:
  quarn::tasks::InMemoryManagerPtr manager_;
  std::mutex mu_;
  Script script_;
};

// Task endings.
void Start(quarn::tasks::InMemoryManagerPtr m, const std::string& id) {
  quarn::tasks::Progress p;
  p.Total = 100;
  p.Message.Id = "interop.running";
  EXPECT_TRUE(m->StartTaskWithContext(TaskCtx(), id, p));
}
// Succeeded with the result in its wire form; extra fields there are the
// ones the service sends and the precheck does not read.
Script Succeeds(const interop::InteropValidationResult& r, bool extraFields = false) {
  return {[=](quarn::tasks::InMemoryManagerPtr m, const std::string& id) {
    Start(m, id);
    ASSERT_TRUE(m->SetResult(TaskCtx(), id, r));
    if (!extraFields) return;
    auto v = qb::TypeConverter().ToQuarn(r, interop::InteropValidationResultBindingType());
    ASSERT_TRUE(v);
    auto& result = static_cast<data::StructValue&>(**v);
    auto report = *result.Field("report");
    auto& rep = static_cast<data::StructValue&>(*report);
    rep.SetField("date_created", data::NewStringValue("2026-12-01T00:00:00.000Z"));
    for (const auto& row : static_cast<const data::ListValue&>(**rep.Field("rows")).List()) {
      auto& rowS = static_cast<data::StructValue&>(*row);
      rowS.SetField("notes", data::NewListValue());
      auto target = *rowS.Field("target_component");
      static_cast<data::StructValue&>(*target).SetField("identifier", data::NewOptionalValue());
    }
    auto info = m->GetTaskInfo(id);
    ASSERT_TRUE(info);
    info->Result = *v;
    ASSERT_TRUE(m->SetTaskInfo(id, *info));
  }};
}
// Failed with the standard error of these messages, and with a partial
// result when one is given.
Script Fails(std::vector<std::string> messages, std::optional<interop::InteropValidationResult> partial = {}) {
  return {[=](quarn::tasks::InMemoryManagerPtr m, const std::string& id) {
    Start(m, id);
    errors::Error e;
    e.ErrorType = errors::ErrorTypeEnum("ERROR");
    for (const auto& text : messages) {
      qb::LocalizableMessage msg;
      msg.Id = text;
      msg.DefaultMessage = text;
      e.Messages.push_back(msg);
    }
    ASSERT_TRUE(m->SetError(TaskCtx(), id, e.ToError()));
    if (partial) {
      auto v = qb::TypeConverter().ToQuarn(*partial, interop::InteropValidationResultBindingType());
      ASSERT_TRUE(v);
      auto info = m->GetTaskInfo(id);
      ASSERT_TRUE(info);
      info->Result = *v;
      ASSERT_TRUE(m->SetTaskInfo(id, *info));
    }
  }};
}
Script StaysPending() { return {}; }
Script StaysRunning() {
  return {[](quarn::tasks::InMemoryManagerPtr m, const std::string& id) { Start(m, id); }};
}

interop::InteropValidationProductInfo Product(const std::string& display, const std::string& name) {
  interop::InteropValidationProductInfo p;
  p.DisplayName = display;
  p.Name = name;
  return p;
}
interop::InteropValidationProductInfo Supervisor() { return Product("Supervisor", "com.tarvik.korvane.supervisor"); }
interop::InteropValidationProductInfo Server() { return Product("Korvane Server", "com.tarvik.Korvane"); }

interop::InteropValidationAssociatedComponent Associated(const interop::InteropValidationProductInfo& p,
                                                         const std::string& name, std::optional<std::string> version,
                                                         std::string_view status, std::vector<std::string> releases = {}) {
  interop::InteropValidationAssociatedComponent a;
  a.Component.Product = p;
  a.Component.Version = std::move(version);
  a.Component.Name = name;
  a.Status = interop::api::InteropValidationCompatibilityStatusEnum(std::string(status));
  for (auto& r : releases) {
    interop::InteropValidationReleaseInfo ri;
    ri.Version = r;
    a.CompatibleReleases.push_back(ri);
  }
  return a;
}

interop::InteropValidationReportRow Row(const interop::InteropValidationProductInfo& target,
                                        std::vector<interop::InteropValidationAssociatedComponent> components,
                                        int64_t incompatible, int64_t unknown) {
  interop::InteropValidationReportRow r;
  r.TargetComponent.Product = target;
  r.TargetComponent.Version = "9.0.1";
  r.Summary.CompatibleCount = 1;
  r.Summary.IncompatibleCount = incompatible;
  r.Summary.UnknownCount = unknown;
  r.AssociatedComponents = std::move(components);
  return r;
}

interop::InteropValidationResult Report(std::vector<interop::InteropValidationReportRow> rows,
                                        std::optional<quarnapi::notifications::Notifications> issues = {}) {
  interop::InteropValidationResult r;
  r.Report.Rows = std::move(rows);
  r.Issues = std::move(issues);
  return r;
}

// The polling loop on a clock of the test's own: no real waiting; records
// the limit it was given.
struct VirtualUntil {
  std::vector<retry::Duration> timeouts, intervals;
  std::function<void()> onWait;
  remote::UntilFunc Func() {
    return [this](const Context& ctx, retry::Duration interval, int, retry::Duration timeout,
                  const retry::AttemptFunc& attempt) -> Status {
      timeouts.push_back(timeout);
      intervals.push_back(interval);
      if (onWait) onWait();
      retry::Duration now{0};
      std::optional<Error> last;
      for (;;) {
        if (ctx.Done()) return Fail(*ctx.Err());
        auto a = attempt();
        last = a.err;
        if (a.done) return a.err ? Status(Fail(*a.err)) : Ok();
        now += interval;
        if (timeout > retry::Duration::zero() && now >= timeout) return Fail(last ? *last : Error("timeout"));
      }
    };
  }
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::file::SetRoot(root_.path().string());
    testutil::WriteFile(util::file::Name(std::string(util::appliance::kSystemNameFile)), R"({"PNID": "kr.sim.local"})");
    ASSERT_TRUE(util::appliance::ReadPNID(Context::Background()));
    util::quarnurl::ResetForTest(false);
    Config("");
    manager_ = quarn::tasks::NewInMemoryManager({quarn::tasks::WithTaskPreservationTime(24h)});
    auto lp = ::quarn::provider::local::NewLocalProvider("", false);
    ASSERT_TRUE(lp.has_value());
    provider_ = *lp;
    auto api = ::quarn::pqy::server::NewTasksApiInterface(manager_);
    ASSERT_TRUE(provider_->AddInterface(api).has_value());
    served_ = std::make_shared<ScriptedInterop>(manager_);
    ASSERT_TRUE(provider_->AddInterface(interop::api::NewInteropValidationApiInterface(served_)).has_value());
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, provider_, {api}, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_->Serve(listener_)); });
    remote::SetUntilForTest(clock_.Func());

    v_ = Built<InteropValidator>();
    v_->getConnector = [this](const Context&, const util::quarnurl::Uri& u) -> Result<InteropValidator::ConnectorPtr> {
      urls_.push_back(u.String());
      if (noConnector_) return Fail("no connector");
      util::http::ClientOptions o;
      o.NoProxy = true;
      auto c = util::http::NewClient(Context::Background(), o);
      c->transport.UnixSocket = sock_;
      return qclient::NewConnector("http://localhost/lcm/api", {qclient::WithHttpClient(c)});
    };
  }
  void TearDown() override {
    remote::SetUntilForTest(nullptr);
    if (serving_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      serving_.join();
    }
    serviceconfig::ResetForTest();
    util::quarnurl::ResetForTest(std::nullopt);
    util::file::SetRoot("");
  }
  void Config(const std::string& upgrade) {
    serviceconfig::ResetForTest();
    testutil::WriteFile(util::file::Name("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml"),
                        "timeouts:\n  default:\n    x: 1s\nupgrade:\n" + (upgrade.empty() ? "  {}\n" : upgrade));
    ASSERT_TRUE(serviceconfig::RefreshConfig(Context::Background()));
  }
  Params Target() {
    Params p;
    p.Version = "9.0.1";
    return p;
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  testutil::TempDir root_;
  std::string sock_ = root_ / "zelc.socket";
  quarn::tasks::InMemoryManagerPtr manager_;
  ::quarn::provider::local::LocalProviderPtr provider_;
  std::shared_ptr<ScriptedInterop> served_;
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
  VirtualUntil clock_;
  std::shared_ptr<InteropValidator> v_;
  V urls_;
  bool noConnector_ = false;
};

// The report's supervisors against the target: an incompatible one is an
// error naming its compatible releases, an unknown one a warning; other
// products, compatible supervisors and a clean summary say nothing.
TEST_F(InteropTest, SupervisorsAgainstTheTarget) {
  auto incompatible = Associated(Supervisor(), "sv-1", "8.0", interop::kIncompatible, {"8.1", "8.2"});
  // The same component with linked components two deep (read, not used).
  auto linked = incompatible;
  auto inner = Associated(Server(), "kr-9", "8.0", interop::kCompatible);
  inner.LinkedComponents = std::vector{Associated(Supervisor(), "sv-9", std::nullopt, interop::kUnknown)};
  linked.LinkedComponents = std::vector{inner};
  struct Case {
    std::string name;
    Script script;
    V errors, warnings;
  } cases[] = {
      {"incompatible", Succeeds(Report({Row(Server(), {incompatible}, 1, 0)})),
       {"incompatible_component_version.err(sv-1;8.0;9.0.1|8.1 8.2 )"}, {}},
      {"incompatible, the fields the precheck does not read", Succeeds(Report({Row(Server(), {incompatible}, 1, 0)}), true),
       {"incompatible_component_version.err(sv-1;8.0;9.0.1|8.1 8.2 )"}, {}},
      {"incompatible, with linked components", Succeeds(Report({Row(Server(), {linked}, 1, 0)})),
       {"incompatible_component_version.err(sv-1;8.0;9.0.1|8.1 8.2 )"}, {}},
      {"incompatible, no version",
       Succeeds(Report({Row(Server(), {Associated(Supervisor(), "sv-2", std::nullopt, interop::kIncompatible)}, 1, 0)})),
       {"incompatible_component_version.err(sv-2;unknown;9.0.1)"}, {}},
      {"unknown", Succeeds(Report({Row(Server(), {Associated(Supervisor(), "sv-3", "8.0", interop::kUnknown)}, 0, 1)})),
       {}, {"component_unknown_compatibility(sv-3;8.0;9.0.1)"}},
      {"compatible", Succeeds(Report({Row(Server(), {Associated(Supervisor(), "sv-4", "9.0", interop::kCompatible)}, 0, 1)})),
       {}, {}},
      {"a clean summary reads no component", Succeeds(Report({Row(Server(), {incompatible}, 0, 0)})), {}, {}},
      {"another product", Succeeds(Report({Row(Server(), {Associated(Server(), "kr-2", "8.0", interop::kIncompatible)}, 1, 0)})),
       {}, {}},
      {"the first row of the server",
       Succeeds(Report({Row(Supervisor(), {Associated(Supervisor(), "sv-5", "8.0", interop::kIncompatible)}, 1, 0),
                        Row(Server(), {incompatible}, 1, 0),
                        Row(Server(), {Associated(Supervisor(), "sv-6", "8.0", interop::kIncompatible)}, 1, 0)})),
       {"incompatible_component_version.err(sv-1;8.0;9.0.1|8.1 8.2 )"}, {}},
      {"no row of the server", Succeeds(Report({Row(Supervisor(), {incompatible}, 1, 0)})), {}, {"failed_to_run_interop.warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_->SetScript(c.script);
    auto o = v_->Validate(Context::Background(), Target());
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
  }
  // What was asked: the server at the target version, for supervisors,
  // through the service's own API.
  ASSERT_FALSE(served_->components.empty());
  ASSERT_EQ(served_->components[0].size(), 1u);
  EXPECT_EQ(served_->components[0][0].ProductName, "com.tarvik.Korvane");
  EXPECT_EQ(served_->components[0][0].Version, "9.0.1");
  ASSERT_TRUE(served_->filters[0]);
  EXPECT_EQ(served_->filters[0]->ProductNames, V{"com.tarvik.korvane.supervisor"});
  ASSERT_FALSE(urls_.empty());
  EXPECT_EQ(urls_[0], "https://kr.sim.local/lcm/api");
}

// The issues the report carries are kept, its errors as warnings.
TEST_F(InteropTest, TheReportsIssuesAreWarnings) {
  constexpr util::message::Definition kErr{"com.tarvik.interop.test.error", "com.tarvik.interop.test.resolution"};
  constexpr util::message::Definition kWarn{"com.tarvik.interop.test.warning", "com.tarvik.interop.test.resolution"};
  constexpr util::message::Definition kInfo{"com.tarvik.interop.test.info", "com.tarvik.interop.test.resolution"};
  quarnapi::notifications::Notifications issues{
      .Info = std::vector{kInfo.Notification()}, .Warnings = std::vector{kWarn.Notification()},
      .Errors = std::vector{kErr.Notification()}};
  served_->SetScript(Succeeds(Report({Row(Server(), {}, 0, 0)}, issues)));
  auto o = v_->Validate(Context::Background(), Target());
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Show(o.Notifications->Errors), V{});
  EXPECT_EQ(Show(o.Notifications->Warnings), (V{"com.tarvik.interop.test.warning", "com.tarvik.interop.test.error"}));
  EXPECT_EQ(Show(o.Notifications->Info), V{"com.tarvik.interop.test.info"});
}

// Whatever keeps the report from being read is one warning; the missing
// compatibility bundle is its own.
TEST_F(InteropTest, WhatKeepsTheReportAwayIsAWarning) {
  const std::string missing = "com.tarvik.korvane.zelc.interop.missing.bundle.error";
  const std::string failed = "failed_to_run_interop.warn";
  struct Case {
    std::string name;
    Script script;
    V warnings, errors;
  } cases[] = {
      {"the bundle is missing", Fails({"com.tarvik.interop.test.failed", missing}), {missing}, {}},
      {"the bundle is missing, with a partial result",
       Fails({missing}, Report({Row(Server(), {Associated(Supervisor(), "sv-1", "8.0", interop::kIncompatible)}, 1, 0)})),
       {missing}, {"incompatible_component_version.err(sv-1;8.0;9.0.1)"}},
      {"another error", Fails({"com.tarvik.interop.test.failed"}), {failed}, {}},
      {"an error without messages", Fails({}), {failed}, {}},
      {"the start is refused", {.refuse = true}, {failed}, {}},
      {"still pending after the wait", StaysPending(), {failed}, {}},
      {"still running after the wait", StaysRunning(), {failed}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_->SetScript(c.script);
    auto o = v_->Validate(Context::Background(), Target());
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
  }
  // No connector, no address: the validation is not asked.
  served_->components.clear();
  noConnector_ = true;
  served_->SetScript(Succeeds(Report({Row(Server(), {}, 0, 0)})));
  EXPECT_EQ(Show(v_->Validate(Context::Background(), Target()).Notifications->Warnings), V{failed});
  EXPECT_TRUE(served_->components.empty());
  // A request that ends during the wait reads no report.
  noConnector_ = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  clock_.onWait = [c = cancel] { c(); };
  served_->SetScript(
      Succeeds(Report({Row(Server(), {Associated(Supervisor(), "sv-1", "8.0", interop::kIncompatible)}, 1, 0)})));
  auto o = v_->Validate(ctx, Target());
  cancel();
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Show(o.Notifications->Warnings), V{failed});
  EXPECT_EQ(Show(o.Notifications->Errors), V{});
}

// The wait's limit: the setting, or ten minutes when it is not set; the
// task is asked every 5 s.
TEST_F(InteropTest, TheWaitIsBoundedByTheSetting) {
  served_->SetScript(StaysRunning());
  EXPECT_FALSE(v_->Validate(Context::Background(), Target()).Err);
  Config("  interop-report-timeout: 90s\n");
  EXPECT_FALSE(v_->Validate(Context::Background(), Target()).Err);
  Config("  interop-report-timeout: 0s\n");
  EXPECT_FALSE(v_->Validate(Context::Background(), Target()).Err);
  EXPECT_EQ(clock_.timeouts, (std::vector<retry::Duration>{
                                 std::chrono::duration_cast<retry::Duration>(InteropValidator::kDefaultTimeout),
                                 std::chrono::duration_cast<retry::Duration>(90s),
                                 std::chrono::duration_cast<retry::Duration>(InteropValidator::kDefaultTimeout)}));
  EXPECT_EQ(clock_.intervals, std::vector<retry::Duration>(3, std::chrono::duration_cast<retry::Duration>(5s)));
}

// The switch is on in this build: applies before the switchover.
TEST_F(InteropTest, AppliesBeforeTheSwitchover) {
  auto before = v_->IsApplicable(Context::Background(), {});
  ASSERT_TRUE(before);
  EXPECT_TRUE(*before);
  Params switched;
  switched.UpgradeState.SwitchoverStatus = {.StartTime = std::chrono::system_clock::now(), .Progress = 100};
  auto after = v_->IsApplicable(Context::Background(), switched);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace interop_test
}  // namespace zelc::component::upgradeprecheck::config
