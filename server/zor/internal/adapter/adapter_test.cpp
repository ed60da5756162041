#include "server/zor/internal/adapter/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/workflow/engine/engine.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace engine = workflow::engine;

const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}

process::ExecResult Body(const process::ObjectPtr& o, const Context& ctx) {
  return o->SpecAs<process::ActivitySpec>()->Execute.Call(ctx);
}

// The context a running step gets, with the step as the event's object.
Context Running(const Context& parent, const process::ObjectPtr& o) {
  workflow::state::Event ev;
  ev.Object = o;
  return engine::WithExecCtx(parent, engine::ExecuteContext{.Engine = nullptr, .State = {}, .Event = ev});
}

TEST(Adapter, StepNamesAndPrefixes) {
  auto noop = [](const Context&) { return process::ExecResult{}; };
  EXPECT_EQ(NewStep(Network::kPrefix, "RestoreInterfaces", {"target", "disable"}, noop)->Name,
            "net.RestoreInterfaces(target,disable)");
  EXPECT_EQ(NewStep(Appliance::kPrefix, "SetShadowFileRecord", {}, noop)->Name, "os.SetShadowFileRecord");
  EXPECT_EQ(NewStep(Service::kPrefixSshd, "Restart", {}, noop)->Name, "service(sshd).Restart");
  auto all = Prefixes();
  EXPECT_EQ(all.size(), 28u);
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), 28u);
  EXPECT_EQ(all.front(), "zor.");
  EXPECT_EQ(all[13], "os.");
  EXPECT_EQ(all[24], "applianceManagement.");
  EXPECT_EQ(all.back(), "autoPopulation.");
}

TEST(Adapter, PauseStepsCompleteAtOnceUnlessHeldUntilCancel) {
  struct Case {
    std::string kind, property;
  } cases[] = {{"Pause", ""}, {"Pause", "Later"}, {"Stop", "UntilCancel"}};
  for (const auto& c : cases) {
    auto step = Testing(c.kind, "StartAllServices");
    EXPECT_EQ(step->Name, c.kind + ":StartAllServices");
    EXPECT_EQ(step->Tags, std::set<std::string>{c.kind + ":StartAllServices"});
    if (!c.property.empty()) step->AddProperty(kPropPause, c.property);
    auto r = Body(step, Running(Context(), step));
    EXPECT_EQ(r.Outcome, "") << c.kind << c.property;
    EXPECT_FALSE(r.Err) << c.kind << c.property;
  }

  auto held = Testing("Pause", "BeforeNetConfig");
  held->AddProperty(kPropPause, std::string(kPauseUntilCancel));
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> returned{false};
  process::ExecResult r;
  std::thread t([&, ctx = ctx] {
    r = Body(held, Running(ctx, held));
    returned = true;
  });
  EXPECT_FALSE(returned);
  cancel();
  t.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrCanceled));
}

TEST(Adapter, ConnectionFailuresAsTheUserReadsThem) {
  localization::testing::Localized loc(localization::testing::Bundles{{"en",
                                         "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect = "
                                         "Cannot connect to {0}.\n"
                                         "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect = "
                                         "Cannot connect to the local server.\n"}});
  auto connErr = [](std::string auth) {
    util::kaltoclient::Connection c;
    c.Auth = std::move(auth);
    c.Host = "kr.example";
    c.Port = 443;
    return Error(util::kaltoclient::ErrConnect().Wrap(Error("x509: unknown authority")).Param("conn", c));
  };
  struct Case {
    std::string name;
    Error err;
    std::string wantID;  // "" : no translation
    std::string wantText;
  } cases[] = {
      {"password", connErr("password"), "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect",
       "Cannot connect to [kr.example:443]."},
      {"token", connErr("token"), "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect",
       "Cannot connect to the local server."},
      {"other", Error("find: not found"), "", ""},
  };
  for (const auto& c : cases) {
    auto got = quarnErrConnect(c.err);
    if (c.wantID.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    const auto* f = Std(*got);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->Messages.size(), 2u);
    EXPECT_EQ(f->Messages[0].Id, c.wantID);
    EXPECT_EQ(f->Messages[0].DefaultMessage, c.wantText);
    EXPECT_EQ(f->Messages[1].Id, c.wantID + ".resolution");
  }
  const Error bareErr = BareError();
  const auto* bare = Std(bareErr);
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->Messages.empty());
  EXPECT_EQ(bare->ErrorType->Text(), "ERROR");
  const Error generalErr = GeneralError();
  const auto* general = Std(generalErr);
  ASSERT_NE(general, nullptr);
  ASSERT_EQ(general->Messages.size(), 2u);
  EXPECT_EQ(general->Messages[0].Id, "com.tarvik.korvane.zelc.undetected.product.general.error");
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
