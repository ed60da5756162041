#include "quarnrt/common/std_errors.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"

namespace quarn::common {

using namespace quarn::bindings;

namespace {

// The three common fields, for the record type R.
template <class R>
RecordBuilder<R> CommonFields(std::string_view wireName) {
  RecordBuilder<R> b{std::string(wireName)};
  b.Field("messages", "Messages", &StandardErrorFields::Messages, NewListType(NewReferenceType<LocalizableMessage>()))
      .Field("data", "Data", &StandardErrorFields::Data, NewOptionalType(NewDynamicStructType(NewHasFieldsOfValidator())))
      .Field("error_type", "ErrorType", &StandardErrorFields::ErrorType,
             NewOptionalType(NewEnumType<ErrorTypeEnum>(std::string(kErrorTypeEnumName))));
  return b;
}

}  // namespace

#define QUARN_STANDARD_ERROR_TYPE(Type)                                  \
  BindingTypePtr Type::Type__() {                                        \
    static const BindingTypePtr t = CommonFields<Type>(kWireName).Error(); \
    return t;                                                            \
  }
QUARN_STANDARD_ERROR_TYPE(AlreadyExists)
QUARN_STANDARD_ERROR_TYPE(AlreadyInDesiredState)
QUARN_STANDARD_ERROR_TYPE(Canceled)
QUARN_STANDARD_ERROR_TYPE(ConcurrentChange)
QUARN_STANDARD_ERROR_TYPE(Error)
QUARN_STANDARD_ERROR_TYPE(FeatureInUse)
QUARN_STANDARD_ERROR_TYPE(InternalServerError)
QUARN_STANDARD_ERROR_TYPE(InvalidArgument)
QUARN_STANDARD_ERROR_TYPE(InvalidElementConfiguration)
QUARN_STANDARD_ERROR_TYPE(InvalidElementType)
QUARN_STANDARD_ERROR_TYPE(InvalidRequest)
QUARN_STANDARD_ERROR_TYPE(NotAllowedInCurrentState)
QUARN_STANDARD_ERROR_TYPE(NotFound)
QUARN_STANDARD_ERROR_TYPE(OperationNotFound)
QUARN_STANDARD_ERROR_TYPE(ResourceBusy)
QUARN_STANDARD_ERROR_TYPE(ResourceInUse)
QUARN_STANDARD_ERROR_TYPE(ResourceInaccessible)
QUARN_STANDARD_ERROR_TYPE(ServiceUnavailable)
QUARN_STANDARD_ERROR_TYPE(TimedOut)
QUARN_STANDARD_ERROR_TYPE(UnableToAllocateResource)
QUARN_STANDARD_ERROR_TYPE(Unauthorized)
QUARN_STANDARD_ERROR_TYPE(UnexpectedInput)
QUARN_STANDARD_ERROR_TYPE(Unsupported)
QUARN_STANDARD_ERROR_TYPE(UnverifiedPeer)
#undef QUARN_STANDARD_ERROR_TYPE

BindingTypePtr Unauthenticated::Type__() {
  static const BindingTypePtr t =
      CommonFields<Unauthenticated>(kWireName)
          .Field("challenge", QUARN_MEMBER(Unauthenticated, Challenge), NewOptionalType(NewStringType()))
          .Error();
  return t;
}

const std::map<std::string, BindingTypePtr, std::less<>>& StandardErrorBindings() {
  static const std::map<std::string, BindingTypePtr, std::less<>> m = [] {
    std::map<std::string, BindingTypePtr, std::less<>> m;
    for (BindingTypePtr t :
         {AlreadyExists::Type__(), AlreadyInDesiredState::Type__(), Canceled::Type__(), ConcurrentChange::Type__(),
          Error::Type__(), FeatureInUse::Type__(), InternalServerError::Type__(), InvalidArgument::Type__(),
          InvalidElementConfiguration::Type__(), InvalidElementType::Type__(), InvalidRequest::Type__(),
          NotAllowedInCurrentState::Type__(), NotFound::Type__(), OperationNotFound::Type__(), ResourceBusy::Type__(),
          ResourceInUse::Type__(), ResourceInaccessible::Type__(), ServiceUnavailable::Type__(), TimedOut::Type__(),
          UnableToAllocateResource::Type__(), Unauthenticated::Type__(), Unauthorized::Type__(),
          UnexpectedInput::Type__(), Unsupported::Type__(), UnverifiedPeer::Type__()}) {
      m.emplace(static_cast<const RecordType&>(*t).Name(), t);
    }
    return m;
  }();
  return m;
}

}  // namespace quarn::common
