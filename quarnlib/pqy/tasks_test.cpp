/*
 * Takes the two task request structures to data values and back, checking that an unset field, a
 * filled one and one given but empty stay distinct. Both tests look at the intermediate structure
 * value first and then at the native record rebuilt from it.
 */
#include "quarnlib/pqy/tasks.h"

#include <gtest/gtest.h>

namespace quarn::pqy {
namespace {

using namespace quarn::data;

TEST(TasksGetSpec, AbsentFieldsRoundTrip) {
  TasksGetSpec spec;
  auto dv = spec.GetDataValue__();
  ASSERT_TRUE(dv);
  const auto& s = static_cast<const StructValue&>(**dv);
  EXPECT_EQ(s.Name(), "com.tarvik.pqy.tasks.get_spec");
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"exclude_result", "return_all"}));
  // Absence is shown by an unset optional under the field's name, not by leaving the field out of
  // the structure.
  for (const auto& [_, v] : s.Fields()) EXPECT_FALSE(static_cast<const OptionalValue&>(*v).IsSet());
  auto back = bindings::TypeConverter().ToNative<TasksGetSpec>(*dv, TasksGetSpecBindingType());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, spec);
  spec.ReturnAll = true;
  back = bindings::TypeConverter().ToNative<TasksGetSpec>(*spec.GetDataValue__(), TasksGetSpecBindingType());
  EXPECT_EQ(back->ReturnAll, true);
  EXPECT_FALSE(back->ExcludeResult);
}

TEST(TasksFilterSpec, SetsListsAndAbsence) {
  TasksFilterSpec f;
  f.Status = std::set<task::StatusEnum>{task::kRunning, task::kFailed};
  f.Targets = std::vector<standard::DynamicID>{{"com.example.vm", "vm-1"}};
  f.Users = std::set<std::string>{};  // given, empty
  auto dv = f.GetDataValue__();
  ASSERT_TRUE(dv) << l10n::GetErrorsString(dv.error());
  const auto& s = static_cast<const StructValue&>(**dv);
  EXPECT_EQ(s.Name(), "com.tarvik.pqy.tasks.filter_spec");
  EXPECT_FALSE(static_cast<const OptionalValue*>(s.FindField("tasks"))->IsSet());
  // An empty set still counts as given: users is a set optional around nothing, while tasks, never
  // assigned, is an unset one.
  EXPECT_TRUE(static_cast<const OptionalValue*>(s.FindField("users"))->IsSet());
  auto back = bindings::TypeConverter().ToNative<TasksFilterSpec>(*dv, TasksFilterSpecBindingType());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, f.Status);
  EXPECT_EQ(back->Targets, f.Targets);
  // Must stop the test on failure, since the next check dereferences Users.
  ASSERT_TRUE(back->Users);
  EXPECT_TRUE(back->Users->empty());
  EXPECT_FALSE(back->Tasks);
  EXPECT_FALSE(back->Services);
}

}  // namespace
}  // namespace quarn::pqy
