#include "quarnlib/pqy/tasks.h"

#include "quarnrt/bindings/record.h"

namespace quarn::pqy {

using namespace quarn::bindings;

BindingTypePtr TasksGetSpec::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<TasksGetSpec>(std::string(kGetSpecName))
          .Field("return_all", QUARN_MEMBER(TasksGetSpec, ReturnAll), NewOptionalType(NewBooleanType()))
          .Field("exclude_result", QUARN_MEMBER(TasksGetSpec, ExcludeResult), NewOptionalType(NewBooleanType()))
          .Struct();
  return t;
}

BindingTypePtr TasksFilterSpec::Type__() {
  auto ids = [](std::string_view resourceType) {
    return NewOptionalType(NewSetType(NewIdType({std::string(resourceType)})));
  };
  static const BindingTypePtr t =
      RecordBuilder<TasksFilterSpec>(std::string(kFilterSpecName))
          .Field("tasks", QUARN_MEMBER(TasksFilterSpec, Tasks), ids(task::kTaskResourceType))
          .Field("services", QUARN_MEMBER(TasksFilterSpec, Services), ids(task::kServiceResourceType))
          .Field("operations", QUARN_MEMBER(TasksFilterSpec, Operations), ids(task::kOperationResourceType))
          .Field("status", QUARN_MEMBER(TasksFilterSpec, Status),
                 NewOptionalType(NewSetType(NewEnumType<task::StatusEnum>(std::string(task::kStatusEnumName)))))
          .Field("targets", QUARN_MEMBER(TasksFilterSpec, Targets),
                 NewOptionalType(NewListType(NewReferenceType<standard::DynamicID>())))
          .Field("users", QUARN_MEMBER(TasksFilterSpec, Users), NewOptionalType(NewSetType(NewStringType())))
          .Struct();
  return t;
}

BindingTypePtr TasksGetSpecBindingType() { return TasksGetSpec::Type__(); }
BindingTypePtr TasksFilterSpecBindingType() { return TasksFilterSpec::Type__(); }

}  // namespace quarn::pqy
