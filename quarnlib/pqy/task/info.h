// The record of one API task: what it does, which operation started it,
// where it stands, its progress, and its result or error.
//
// The status is the tag of a union rule: a PENDING task carries none of
// progress, result, error, start and end time; RUNNING and BLOCKED need
// progress and a start time; SUCCEEDED and FAILED also an end time; only
// FAILED may carry an error. A record that breaks the rule can be held but
// not converted.
//
//   quarn::pqy::task::Info info;
//   info.Status = quarn::pqy::task::kPending;
//   auto dv = info.GetDataValue__();    // or the union rule's messages
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/data_value.h"

namespace quarn::pqy::task {

inline constexpr std::string_view kInfoName = "com.tarvik.pqy.task.info";
inline constexpr std::string_view kProgressName = "com.tarvik.pqy.task.progress";
inline constexpr std::string_view kStatusEnumName = "com.tarvik.pqy.task.status";
inline constexpr std::string_view kTaskResourceType = "com.tarvik.pqy.task";
inline constexpr std::string_view kServiceResourceType = "com.tarvik.quarn.service";
inline constexpr std::string_view kOperationResourceType = "com.tarvik.quarn.operation";

struct StatusEnum : bindings::Enum {
  using Enum::Enum;
};
inline const StatusEnum kPending{"PENDING"};
inline const StatusEnum kRunning{"RUNNING"};
inline const StatusEnum kBlocked{"BLOCKED"};
inline const StatusEnum kSucceeded{"SUCCEEDED"};
inline const StatusEnum kFailed{"FAILED"};

struct Progress : bindings::StructureOf<Progress> {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  standard::LocalizableMessage Message;

  static bindings::BindingTypePtr Type__();
  friend bool operator==(const Progress& a, const Progress& b) {
    return a.Total == b.Total && a.Completed == b.Completed && a.Message == b.Message;
  }
};

struct Info : bindings::StructureOf<Info> {
  std::optional<task::Progress> Progress;
  data::DataValuePtr Result;  // null: absent
  standard::LocalizableMessage Description;
  std::string Service;
  std::string Operation;
  std::optional<std::string> Parent;
  std::optional<standard::DynamicID> Target;
  StatusEnum Status;
  bool Cancelable = false;
  data::ErrorValuePtr Error_;  // null: absent
  std::optional<bindings::TimePoint> StartTime;
  std::optional<bindings::TimePoint> EndTime;
  std::optional<std::string> User;

  static bindings::BindingTypePtr Type__();
};

bindings::BindingTypePtr InfoBindingType();
bindings::BindingTypePtr ProgressBindingType();

}  // namespace quarn::pqy::task
