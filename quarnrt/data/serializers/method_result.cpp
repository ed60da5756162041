#include "quarnrt/data/serializers/method_result.h"

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/log/logger.h"

namespace quarn::data::serializers {

namespace {
zelc::Error NotAResult() { return zelc::Error("error de-serializing method result"); }
}  // namespace

zelc::Result<ErrorValuePtr> ToResultError(const DataValuePtr& v) {
  if (v && v->Type() == DataType::ERROR) return static_pointer_cast<ErrorValue>(v);
  if (v && v->Type() == DataType::STRUCTURE) {
    const auto& s = static_cast<const StructValue&>(*v);
    std::string name = s.Name();
    if (name.empty()) {
      if (auto t = s.StringField("error_type")) {
        if (auto n = bindings::ErrorNameOfType(*t)) name = std::move(*n);
      }
    }
    return NewErrorValue(std::move(name), s.Fields());
  }
  log::Debugf("Expected ErrorValue or StructValue for method result error, got {}", TypeName(v.get()));
  return zelc::Fail(NotAResult());
}

zelc::Result<ResultValue> MethodResultDeserializerBase::DeserializeMethodResult(const JsonValue& object) const {
  if (const JsonValue* out = object.Find("output")) {
    auto v = impl_.GetDataValue(*out);
    if (!v) return zelc::Fail(v.error());
    return ResultValue{std::move(*v), nullptr};
  }
  if (const JsonValue* err = object.Find("error")) {
    auto v = impl_.GetDataValue(*err);
    if (!v) return zelc::Fail(v.error());
    auto ev = ToResultError(*v);
    if (!ev) return zelc::Fail(ev.error());
    return ResultValue{nullptr, std::move(*ev)};
  }
  return zelc::Fail(NotAResult());
}

}  // namespace quarn::data::serializers
