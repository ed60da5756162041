#include "quarnlib/pqy/task/info.h"

#include "quarnrt/bindings/record.h"

namespace quarn::pqy::task {

using namespace quarn::bindings;

BindingTypePtr Progress::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<Progress>(std::string(kProgressName))
          .Field("total", QUARN_MEMBER(Progress, Total), NewIntegerType())
          .Field("completed", QUARN_MEMBER(Progress, Completed), NewIntegerType())
          .Field("message", QUARN_MEMBER(Progress, Message), NewReferenceType<standard::LocalizableMessage>())
          .Struct();
  return t;
}

namespace {
ValidatorPtr StatusUnion() {
  std::vector<FieldData> started = {{"progress", true}, {"result", false}, {"start_time", true}};
  std::vector<FieldData> ended = {{"progress", true}, {"result", false}, {"start_time", true}, {"end_time", true}};
  std::vector<FieldData> failed = ended;
  failed.push_back({"error", false});
  return NewUnionValidator("status", {{kPending.Text(), {}},
                                      {kRunning.Text(), started},
                                      {kBlocked.Text(), started},
                                      {kSucceeded.Text(), ended},
                                      {kFailed.Text(), failed}});
}
}  // namespace

BindingTypePtr Info::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<Info>(std::string(kInfoName))
          .Field("progress", QUARN_MEMBER(Info, Progress), NewOptionalType(NewReferenceType<task::Progress>()))
          .Field("result", QUARN_MEMBER(Info, Result), NewOptionalType(NewOpaqueType()))
          .Field("description", QUARN_MEMBER(Info, Description), NewReferenceType<standard::LocalizableMessage>())
          .Field("service", QUARN_MEMBER(Info, Service), NewIdType({std::string(kServiceResourceType)}))
          .Field("operation", QUARN_MEMBER(Info, Operation), NewIdType({std::string(kOperationResourceType)}))
          .Field("parent", QUARN_MEMBER(Info, Parent), NewOptionalType(NewIdType({std::string(kTaskResourceType)})))
          .Field("target", QUARN_MEMBER(Info, Target), NewOptionalType(NewReferenceType<standard::DynamicID>()))
          .Field("status", QUARN_MEMBER(Info, Status), NewEnumType<StatusEnum>(std::string(kStatusEnumName)))
          .Field("cancelable", QUARN_MEMBER(Info, Cancelable), NewBooleanType())
          .Field("error", QUARN_MEMBER(Info, Error_), NewOptionalType(NewAnyErrorType()))
          .Field("start_time", QUARN_MEMBER(Info, StartTime), NewOptionalType(NewDateTimeType()))
          .Field("end_time", QUARN_MEMBER(Info, EndTime), NewOptionalType(NewDateTimeType()))
          .Field("user", QUARN_MEMBER(Info, User), NewOptionalType(NewStringType()))
          .Validator(StatusUnion())
          .Struct();
  return t;
}

BindingTypePtr InfoBindingType() { return Info::Type__(); }
BindingTypePtr ProgressBindingType() { return Progress::Type__(); }

}  // namespace quarn::pqy::task
