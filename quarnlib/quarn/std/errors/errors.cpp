/*
 * Turns a received error value into a native service error by looking up its wire name in a table
 * of converters. ConvertStandardError keeps the reason for a failure, and StandardErrorFromValue
 * goes through it but reduces a failure to nullopt. The table is built on first use and only read
 * afterwards, so lookups take no lock.
 */
#include "quarnlib/quarn/std/errors/errors.h"

#include <map>

namespace quarn::standard::errors {

namespace {

using Converter = l10n::MessagesOr<zelc::Error> (*)(const data::ErrorValuePtr&);

// Each instantiation has the same signature, so the table can hold plain function pointers
// although the record types differ.
template <class E>
l10n::MessagesOr<zelc::Error> Convert(const data::ErrorValuePtr& v) {
  auto r = bindings::TypeConverter().ToNative<E>(v, E::Type__());
  if (!r) return l10n::Failed(std::move(r.error()));
  return r->ToError();
}

const std::map<std::string_view, Converter>& Converters() {
  // The keys are views that own no text, so the kWireName constants must outlive the map.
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

l10n::MessagesOr<zelc::Error> ConvertStandardError(const data::ErrorValuePtr& value) {
  // A null value is sent down the unknown-name path, so Name() is not called on it.
  auto it = value ? Converters().find(value->Name()) : Converters().end();
  // No binding for the name: the converter's own failure for a missing type.
  if (it == Converters().end()) return l10n::Failed({l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")});
  return it->second(value);
}

std::optional<zelc::Error> StandardErrorFromValue(const data::ErrorValuePtr& value) {
  // Returns early for names the conversion would refuse anyway, without building messages that
  // would be dropped here.
  if (!value || !Converters().contains(value->Name())) return std::nullopt;
  auto e = ConvertStandardError(value);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace quarn::standard::errors
