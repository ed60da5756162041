#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/status/notifications.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::internal::status {
namespace {

namespace engine = workflow::engine;
namespace process = workflow::process;
namespace db = workflow::state::db;
namespace dp = upgrade::dataproviders;
using localization::testing::Level;
using quarnapi::notifications::Notification;

Notification N(std::string id, std::string res = "") {
  Notification n;
  n.Id = id;
  n.Time = std::chrono::system_clock::now();
  n.Message.Id = id;
  n.Message.DefaultMessage = "text of " + id;
  if (!res.empty()) {
    n.Resolution.emplace();
    n.Resolution->Id = res;
  }
  return n;
}

std::vector<std::string> Ids(const std::optional<std::vector<Notification>>& l) {
  std::vector<std::string> out;
  if (l) {
    for (const auto& n : *l) out.push_back(n.Id);
  }
  return out;
}

// A file provider whose persisting fails on demand.
class Flaky : public dp::UpgradeContextFileProvider {
 public:
  Result<std::optional<dp::UpgradeContext>> Get(const Context&) override { return std::optional<dp::UpgradeContext>(); }
  zelc::Status Persist(const Context&, const dp::UpgradeContext&) override {
    if (fail) return Fail("disk full");
    return Ok();
  }
  bool fail = false;
};

class NotificationsStoreTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    store_ = db::NewFileStore({"/db", 3, true});
    auto opened = store_->Open(Context(), "exec-1");
    ASSERT_FALSE(opened.Err);
    auto pool = process::CreatePool("p", {process::Label("L")});
    ASSERT_TRUE(pool);
    e = engine::CreateEngine(process::Process{"proc", {*pool}}, store_, opened.State);
    ctx = engine::WithExecCtx(Context(), engine::ExecuteContext{e, {}, {}});
    file = std::make_shared<Flaky>();
    ucp = dp::NewUpgradeContextProvider(file);
  }
  void TearDown() override {
    engine::testing::Stop(e);
    RootedTest::TearDown();
  }
  // A context holding these notifications.
  void ContextWith(const NotificationsRecord& n) {
    auto c = ucp->Get();
    c.Notifications = n;
    ASSERT_TRUE(ucp->Save(Context(), c));
  }

  localization::testing::Localized loc{localization::testing::FourLocales()};
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<engine::Engine> e;
  Context ctx;
  std::shared_ptr<Flaky> file;
  std::shared_ptr<dp::UpgradeContextProvider> ucp;
};

TEST_F(NotificationsStoreTest, AddMergesAndKeepsTheStoredCopy) {
  Notifications store(cfg::ZorValidateAll, ucp);
  ASSERT_TRUE(store.Add(ctx, nullptr));
  NotificationsRecord empty;
  empty.Info.emplace();
  ASSERT_TRUE(store.Add(ctx, &empty));
  EXPECT_EQ(e->Env()->Get("zor.ValidateAll"), nullptr);  // not touched

  NotificationsRecord first;
  first.Warnings = std::vector{N("w1"), N("w2")};
  ASSERT_TRUE(store.Add(ctx, &first));
  auto storedTime = cfg::ZorValidateAll.Load(ctx)->Warnings->at(0).Time;

  NotificationsRecord again;
  again.Warnings = std::vector{N("w3"), N("w1")};  // w1 again, a later time
  again.Errors = std::vector{N("w1")};             // equal, but another list
  ASSERT_TRUE(store.Add(ctx, &again));
  auto got = *cfg::ZorValidateAll.Load(ctx);
  EXPECT_EQ(Ids(got.Warnings), (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(got.Warnings->at(0).Time, storedTime);
  EXPECT_EQ(Ids(got.Errors), (std::vector<std::string>{"w1"}));

  // Two stores on one variable share its content.
  Notifications other(cfg::ZorValidateAll, ucp);
  auto err = other.ConvertToError(ctx);
  ASSERT_FALSE(err);
  ASSERT_TRUE(store.Clear(ctx));
  EXPECT_TRUE(other.ConvertToError(ctx));
}

TEST_F(NotificationsStoreTest, ConvertToError) {
  Notifications store(cfg::DeploymentValidateOvaVersion, ucp);
  NotificationsRecord only;
  only.Info = std::vector{N("i")};
  only.Warnings = std::vector{N("w")};
  ASSERT_TRUE(store.Add(ctx, &only));
  EXPECT_TRUE(store.ConvertToError(ctx));

  NotificationsRecord errs;
  errs.Errors = std::vector{N("e1", "e1.resolution"), N("e2")};
  ASSERT_TRUE(store.Add(ctx, &errs));
  auto s = store.ConvertToError(ctx);
  ASSERT_FALSE(s);
  const auto* p = s.error().Payload<quarn::bindings::StructurePayload>();
  ASSERT_TRUE(p);
  const auto* rec = dynamic_cast<const quarn::common::Error*>(p->record.get());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ErrorType->Text(), "ERROR");
  std::vector<std::string> ids;
  for (const auto& m : rec->Messages) ids.push_back(m.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e1.resolution", "e2", "com.tarvik.korvane.zelc.general_resolution"}));
}

TEST_F(NotificationsStoreTest, Publishing) {
  NotificationsRecord existing;
  existing.Info = std::vector{N("ctx-info")};
  existing.Warnings = std::vector{N("ctx-warn")};
  existing.Errors = std::vector{N("ctx-err")};
  ContextWith(existing);
  Notifications store(cfg::CadrixNotifications, ucp);

  // An empty store publishes nothing: the context's errors stay.
  auto none = store.PublishNotifications(ctx, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(Ids(ucp->Get().Notifications->Errors), (std::vector<std::string>{"ctx-err"}));

  // Warnings only, with errors cleared: the context's errors go.
  NotificationsRecord warn;
  warn.Warnings = std::vector{N("new-warn"), N("ctx-warn")};
  ASSERT_TRUE(store.Add(ctx, &warn));
  auto shown = store.PublishNotifications(ctx, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(Ids(shown->Warnings), (std::vector<std::string>{"new-warn", "ctx-warn"}));
  auto n = *ucp->Get().Notifications;
  EXPECT_FALSE(n.Errors);
  EXPECT_EQ(Ids(n.Info), (std::vector<std::string>{"ctx-info"}));
  EXPECT_EQ(Ids(n.Warnings), (std::vector<std::string>{"ctx-warn", "new-warn"}));
  EXPECT_EQ(Ids(cfg::CadrixNotifications.Load(ctx)->Warnings), (std::vector<std::string>{"new-warn", "ctx-warn"}));

  // A failed persist is logged; the merge stays in the cached context.
  file->fail = true;
  loc.log->lines.clear();
  Wrapper more;
  more.WithInformation(N("late"));
  UpdateStatus(ctx, &more, *ucp, false);
  auto errors = loc.log->Messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to persist the upgrade notifications: disk full");
  EXPECT_EQ(Ids(ucp->Get().Notifications->Info), (std::vector<std::string>{"ctx-info", "late"}));
}

TEST_F(NotificationsStoreTest, ErrorToNotifications) {
  quarn::common::InvalidArgument ia;
  ia.ErrorType = quarn::common::ErrorTypeEnum("INVALID_ARGUMENT");
  for (const char* id : {"m1", "r1", "m2"}) {
    quarn::bindings::LocalizableMessage m;
    m.Id = id;
    ia.Messages.push_back(m);
  }
  Wrapper w = ErrorToNotifications(ia.ToError(), kWarning);
  ASSERT_EQ(w.Warnings->size(), 2u);
  EXPECT_EQ(w.Warnings->at(0).Id, "m1");
  EXPECT_EQ(w.Warnings->at(0).Resolution->Id, "r1");
  EXPECT_EQ(w.Warnings->at(1).Id, "m2");
  EXPECT_FALSE(w.Warnings->at(1).Resolution);
  EXPECT_FALSE(w.Errors);

  EXPECT_TRUE(ErrorToNotifications(ia.ToError(), "warning").Empty());
  EXPECT_TRUE(ErrorToNotifications(ia.ToError(), "Fatal").Empty());
  UpdateStatus(ctx, nullptr, *ucp, true);  // nothing to merge

  Wrapper plain = ErrorToNotifications(Error("disk on fire"), kError);
  ASSERT_EQ(plain.Errors->size(), 1u);
  EXPECT_EQ(plain.Errors->at(0).Id, "com.tarvik.korvane.zelc.undetected.product.general.error");
  EXPECT_EQ(plain.Errors->at(0).Resolution->Id, "com.tarvik.korvane.zelc.general_resolution");
  EXPECT_FALSE(NotificationsToError(nullptr));
}

}  // namespace
}  // namespace zelc::zor::internal::status
