// Reading a method result object ({"output": ...} or {"error": ...}) with a
// pluggable value decoder: the typed decoder of JSON-RPC and the clean
// decoder of REST both embed MethodResultDeserializerBase.
//
//   quarn::data::serializers::MethodResultDeserializerBase base(myDecoder);
//   auto r = base.DeserializeMethodResult(parsed);   // ResultValue or failure
#pragma once

#include "base/result.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/data/serializers/json_value.h"

namespace quarn::data::serializers {

// The one outcome of a call: an output, or an error value. Method results of
// the provider chain are made from it (a mono result in a closed queue).
struct ResultValue {
  DataValuePtr output;
  ErrorValuePtr error;
  bool IsSuccess() const { return error == nullptr; }
};

class MethodResultDeserializer {
 public:
  virtual ~MethodResultDeserializer() = default;
  virtual zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& object) const = 0;
  virtual zelc::Result<DataValuePtr> GetDataValue(const JsonValue& value) const = 0;
};

class MethodResultDeserializerBase {
 public:
  // impl decodes the values; it must outlive the base.
  explicit MethodResultDeserializerBase(const MethodResultDeserializer& impl) : impl_(impl) {}
  zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& object) const;

 private:
  const MethodResultDeserializer& impl_;
};

// The error value a decoded "error" member stands for: an error value as it
// is; a structure renamed after its own name or, when that is empty, after the
// standard error whose error type is its "error_type" text. Any other kind
// fails with "error de-serializing method result".
zelc::Result<ErrorValuePtr> ToResultError(const DataValuePtr& v);

}  // namespace quarn::data::serializers
