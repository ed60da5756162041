#include "quarnlib/quarn/std/errors/errors.h"

#include <map>

namespace quarn::standard::errors {

namespace {

using Converter = std::optional<zelc::Error> (*)(const data::ErrorValuePtr&);

template <class E>
std::optional<zelc::Error> Convert(const data::ErrorValuePtr& v) {
  auto r = bindings::TypeConverter().ToNative<E>(v, E::Type__());
  if (!r) return std::nullopt;
  return r->ToError();
}

const std::map<std::string_view, Converter>& Converters() {
  static const std::map<std::string_view, Converter> m = {
#define QUARN_CONVERTER(Type) {Type::kWireName, &Convert<Type>},
      QUARN_CONVERTER(AlreadyExists) QUARN_CONVERTER(AlreadyInDesiredState) QUARN_CONVERTER(Canceled)
      QUARN_CONVERTER(ConcurrentChange) QUARN_CONVERTER(Error) QUARN_CONVERTER(FeatureInUse)
      QUARN_CONVERTER(InternalServerError) QUARN_CONVERTER(InvalidArgument)
      QUARN_CONVERTER(InvalidElementConfiguration) QUARN_CONVERTER(InvalidElementType)
      QUARN_CONVERTER(InvalidRequest) QUARN_CONVERTER(NotAllowedInCurrentState) QUARN_CONVERTER(NotFound)
      QUARN_CONVERTER(OperationNotFound) QUARN_CONVERTER(ResourceBusy) QUARN_CONVERTER(ResourceInUse)
      QUARN_CONVERTER(ResourceInaccessible) QUARN_CONVERTER(ServiceUnavailable) QUARN_CONVERTER(TimedOut)
      QUARN_CONVERTER(UnableToAllocateResource) QUARN_CONVERTER(Unauthenticated) QUARN_CONVERTER(Unauthorized)
      QUARN_CONVERTER(UnexpectedInput) QUARN_CONVERTER(Unsupported) QUARN_CONVERTER(UnverifiedPeer)
#undef QUARN_CONVERTER
  };
  return m;
}

}  // namespace

std::optional<zelc::Error> StandardErrorFromValue(const data::ErrorValuePtr& value) {
  if (!value) return std::nullopt;
  auto it = Converters().find(value->Name());
  if (it == Converters().end()) return std::nullopt;
  return it->second(value);
}

}  // namespace quarn::standard::errors
