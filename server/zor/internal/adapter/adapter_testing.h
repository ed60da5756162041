// Test support of the step adapters: a real engine over a file store in
// the test's root, whose execution environment the steps read and write.
//
//   class MyTest : public adapter::testing::StepTest {};
//   auto r = Run(a->GetInterfaces("source"));        // the step's body
//   EXPECT_EQ(Get(cfg::NetInterfaces.For("source")).size(), 2u);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/adapter/adapter.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::internal::adapter::testing {

namespace engine = workflow::engine;

// The service's own message bundles (ZELC_SOURCE_DIR, as CTest sets it),
// else the small test set.
inline localization::testing::Bundles Shipped() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  if (src == nullptr) return localization::testing::FourLocales();
  localization::testing::Bundles out;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    out.emplace(l, testutil::ReadFile(std::filesystem::path(src) / "server/localization/locale" / l / "zelc.kelmsg"));
  }
  return out;
}

class StepTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    store = workflow::state::db::NewFileStore({"/db", 3, true});
    auto opened = store->Open(Context(), "exec-1");
    ASSERT_FALSE(opened.Err);
    auto pool = process::CreatePool("p", {process::Label("L")});
    ASSERT_TRUE(pool);
    e = engine::CreateEngine(process::Process{"proc", {*pool}}, store, opened.State);
    ctx = engine::WithExecCtx(Context(), engine::ExecuteContext{e, {}, {}});
  }
  void TearDown() override {
    engine::testing::Stop(e);
    RootedTest::TearDown();
  }

  // The step's body, run as the engine runs it (the step is the event's
  // object); a test spec as the engine's test run would give it.
  process::ExecResult Run(const process::ObjectPtr& s, const Context& base) const {
    workflow::state::Event ev;
    ev.Object = s;
    return s->SpecAs<process::ActivitySpec>()->Execute.Call(
        engine::WithExecCtx(base, engine::ExecuteContext{e, {}, ev}));
  }
  process::ExecResult Run(const process::ObjectPtr& s) const { return Run(s, ctx); }
  process::ExecResult RunWithSpec(const process::ObjectPtr& s, std::string spec) const {
    const auto* a = s->SpecAs<process::ActivitySpec>();
    auto copy = process::Activity(a->Execute, s->Name);
    copy->Spec = std::make_shared<process::ActivitySpec>(a->Execute, true, std::move(spec));
    return Run(copy);
  }
  static bool Supports(const process::ObjectPtr& s) { return s->SpecAs<process::ActivitySpec>()->TestSupport; }

  template <class T>
  void Set(const cfg::Cfg<T>& v, const T& value) {
    ASSERT_TRUE(v.Store(ctx, value)) << v.String();
  }
  template <class T>
  T Get(const cfg::Cfg<T>& v) const {
    auto r = v.Load(ctx);
    EXPECT_TRUE(r) << v.String();
    return r ? *r : T{};
  }
  bool Has(const std::string& key) const { return e->Env()->Get(key) != nullptr; }

  localization::testing::Localized loc{Shipped()};
  std::shared_ptr<workflow::state::db::Store> store;
  std::shared_ptr<engine::Engine> e;
  Context ctx;
};

// A step test whose steps read the upgrade context: the service's key in
// the root and upgrade "u-1" to "9.0.0" stored in memory.
class ContextStepTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "a key of the service for the test");
    ucp = zelc::upgrade::dataproviders::NewUpgradeContextProvider(
        zelc::upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
    ASSERT_TRUE(ucp->Save(ctx, zelc::upgrade::datamodels::NewUpgradeContext("u-1", {}, "9.0.0")));
  }

  Provider ucp;
};

inline const quarn::common::StandardErrorFields* Std(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
// The message IDs of a step's failure, in order ({"<not standard>"} for
// another error).
inline std::vector<std::string> IDs(const std::optional<Error>& e) {
  if (!e) return {};
  const auto* f = Std(*e);
  if (f == nullptr) return {"<not standard>"};
  std::vector<std::string> out;
  for (const auto& m : f->Messages) out.push_back(m.Id);
  return out;
}
inline std::vector<std::string> Args(const std::optional<Error>& e, std::size_t i) {
  if (!e || Std(*e) == nullptr || Std(*e)->Messages.size() <= i) return {"<none>"};
  const auto& m = Std(*e)->Messages[i];
  if (!m.Args.empty() || !m.Params) return m.Args;
  // Arguments made into text parameters "0".."n-1".
  std::vector<std::string> out(m.Params->size());
  for (const auto& [name, p] : *m.Params) {
    std::size_t pos = std::stoul(name);
    if (pos < out.size() && p.S) out[pos] = *p.S;
  }
  return out;
}

}  // namespace zelc::zor::internal::adapter::testing
