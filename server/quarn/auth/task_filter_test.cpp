#include "server/quarn/auth/task_filter.h"

#include <gtest/gtest.h>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization_testing.h"

namespace zelc::quarnapi::auth {
namespace {

namespace core = quarn::core;
namespace lt = localization::testing;

class TaskFilterTest : public ::testing::Test {
 protected:
  // A task of the operation, recorded for the owner (none: no owner).
  std::string Task(const char* operation, std::optional<std::string> owner) {
    auto ctx = core::WithTaskInvocationContext(Context::Background(), {"com.tarvik.korvane.lcm.deployment.migration_upgrade",
                                                                       operation, quarn::bindings::NewStringType()});
    auto id = manager->CreateTask(ctx, {});
    EXPECT_TRUE(id);
    auto info = *manager->GetTaskInfo(*id);
    info.User = std::move(owner);
    EXPECT_TRUE(manager->SetTaskInfo(*id, info));
    return *id;
  }
  // A caller by user name and password, or by an identity.
  static core::ExecutionContextPtr ByName(const char* user) {
    return core::NewExecutionContext(nullptr, core::NewUserPasswordSecurityContext(user, "pw"));
  }
  static core::ExecutionContextPtr ByIdentity(const char* user, std::optional<std::string> domain) {
    auto ec = core::NewExecutionContext(nullptr, core::NewSessionSecurityContext("s"));
    ec->GetSecurityContext()->SetProperty(core::kAuthnIdentityKey, quarn::security::NewUserIdentity(user, domain, std::nullopt));
    return ec;
  }
  bool Sees(const std::string& id, const core::ExecutionContextPtr& ec) {
    auto got = filter.Get(id, std::nullopt, *ec);
    auto listed = filter.List(std::nullopt, std::nullopt, *ec);
    EXPECT_TRUE(listed);
    EXPECT_EQ(got.has_value(), listed->count(id) == 1) << id;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "com.tarvik.quarn.std.errors.unauthorized");
    }
    return got.has_value();
  }

  lt::Localized loc{{{"en",
                      "korvane.deployment.migration_upgrade.user_not_authorized_to_see_task.error = Only {0} sees {1}.\n"
                      "korvane.deployment.migration_upgrade.user_not_authorized_to_see_task.resolution = Ask {0}.\n"}}};
  std::shared_ptr<quarn::tasks::InMemoryManager> manager = quarn::tasks::NewInMemoryManager();
  TaskFilter filter{manager};
};

TEST_F(TaskFilterTest, PopulateDefaultsTasksAreTheirOwnersAlone) {
  const std::string mine = Task("populate_upgrade_defaults", "Operator");
  const std::string ssoOwned = Task("populate_upgrade_defaults", "Operator@corp.local");
  const std::string orphan = Task("populate_upgrade_defaults", std::nullopt);
  const std::string check = Task("check", "someone");
  struct Case {
    const char* name;
    core::ExecutionContextPtr ec;
    bool mine, ssoOwned;
  } cases[] = {
      {"same name, other case", ByName("operator"), true, false},
      {"another user", ByName("admin"), false, false},
      {"another user who differs in one letter", ByName("operatr"), false, false},
      {"localos identity by its bare name", ByIdentity("OPERATOR", "localos"), true, false},
      {"identity with its domain", ByIdentity("operator", "corp.local"), false, true},
      // The identity outranks a "userName" that says otherwise.
      {"identity first", [] { auto ec = ByName("Operator"); ec->GetSecurityContext()->SetProperty(
                                  core::kAuthnIdentityKey, quarn::security::NewUserIdentity("x", "corp.local", std::nullopt));
                              return ec; }(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sees(mine, c.ec), c.mine) << c.name;
    EXPECT_EQ(Sees(ssoOwned, c.ec), c.ssoOwned) << c.name;
    EXPECT_FALSE(Sees(orphan, c.ec)) << c.name;
    EXPECT_TRUE(Sees(check, c.ec)) << c.name;
  }
}

TEST_F(TaskFilterTest, NamesCompareWithoutRegardToCaseInAnyScript) {
  const std::string task = Task("populate_upgrade_defaults", "\u00c4rger\u0130X");  // "ÄrgerİX"
  EXPECT_TRUE(Sees(task, ByName("\u00e4RGERiX")));
  EXPECT_FALSE(Sees(task, ByName("argerix")));
  const std::string cyrillic = Task("populate_upgrade_defaults", "\u0418\u0432\u0430\u043d");  // "Иван"
  EXPECT_TRUE(Sees(cyrillic, ByName("\u0438\u0412\u0410\u041d")));
}

TEST_F(TaskFilterTest, CancelOfAnotherUsersTaskIsRefused) {
  const std::string mine = Task("populate_upgrade_defaults", "operator");
  auto refused = filter.Cancel(mine, *ByName("admin"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "com.tarvik.quarn.std.errors.unauthorized");
  EXPECT_FALSE(manager->IsMarkedForCancellation(mine));
  (void)filter.Cancel(mine, *ByName("Operator"));
  EXPECT_EQ(filter.Cancel("no-such-task", *ByName("admin")).error().Text(),
            filter.Get("no-such-task", std::nullopt, *ByName("admin")).error().Text());
}

TEST_F(TaskFilterTest, HeldListShowsWhatListShows) {
  Task("populate_upgrade_defaults", "Operator");
  Task("populate_upgrade_defaults", "Operator@corp.local");
  Task("populate_upgrade_defaults", "\u00c4rger\u0130X");
  Task("populate_upgrade_defaults", std::nullopt);
  Task("check", "someone");
  Task("check", std::nullopt);
  for (const auto& ec :
       {ByName("operator"), ByName("admin"), ByName("\u00e4RGERiX"), ByIdentity("operator", "corp.local"),
        ByIdentity("OPERATOR", "localos"), core::NewExecutionContext(nullptr, nullptr)}) {
    auto listed = filter.List(std::nullopt, std::nullopt, *ec);
    auto held = filter.ListValues(std::nullopt, std::nullopt, *ec);
    ASSERT_TRUE(listed && held);
    std::vector<std::string> want, got;
    for (const auto& [id, _] : *listed) want.push_back(id);
    for (const auto& e : *held) got.push_back(*static_cast<const quarn::data::StructValue&>(*e).StringField("key"));
    EXPECT_EQ(got, want) << CallerName(*ec);
  }
  EXPECT_FALSE(filter.ListValues(quarn::pqy::TasksFilterSpec{}, std::nullopt, *ByName("admin")));
}

TEST_F(TaskFilterTest, EmptyStoreListsNothing) {
  auto l = filter.List(std::nullopt, std::nullopt, *ByName("admin"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

}  // namespace
}  // namespace zelc::quarnapi::auth
