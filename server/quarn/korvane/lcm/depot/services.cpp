#include "server/quarn/korvane/lcm/depot/services.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::depot {

using namespace quarn::bindings;

namespace {
std::string Named(std::string_view n) { return "com.tarvik.korvane.lcm.depot.services." + std::string(n); }
}  // namespace

BindingTypePtr ServicesAddress::Type__() {
  using R = ServicesAddress;
  static const auto t = RecordBuilder<R>(Named("address"))
                            .Field("type", QUARN_MEMBER(R, Type_), NewEnumType<ServicesAddressTypeEnum>(Named("address_type")))
                            .Field("value", QUARN_MEMBER(R, Value), NewStringType())
                            .Struct();
  return t;
}

BindingTypePtr ServicesNode::Type__() {
  using R = ServicesNode;
  static const auto t = RecordBuilder<R>(Named("node"))
                            .Field("name", QUARN_MEMBER(R, Name), NewStringType())
                            .Field("addresses", QUARN_MEMBER(R, Addresses), NewListType(NewReferenceType<ServicesAddress>()))
                            .Field("port", QUARN_MEMBER(R, Port), NewOptionalType(NewStringType()))
                            .Field("base_url", QUARN_MEMBER(R, BaseUrl), NewOptionalType(NewStringType()))
                            .Field("certificates", QUARN_MEMBER(R, Certificates), NewListType(NewStringType()))
                            .Struct();
  return t;
}

BindingTypePtr ServicesService::Type__() {
  using R = ServicesService;
  static const auto t = RecordBuilder<R>(Named("service"))
                            .Field("name", QUARN_MEMBER(R, Name), NewStringType())
                            .Field("type", QUARN_MEMBER(R, Type_), NewIdType({"SERVICEID"}))
                            .Field("key", QUARN_MEMBER(R, Key), NewStringType())
                            .Field("version", QUARN_MEMBER(R, Version), NewOptionalType(NewStringType()))
                            .Field("nodes", QUARN_MEMBER(R, Nodes), NewListType(NewReferenceType<ServicesNode>()))
                            .Struct();
  return t;
}

BindingTypePtr ServicesSetSpec::Type__() {
  using R = ServicesSetSpec;
  static const auto t =
      RecordBuilder<R>(Named("set_spec"))
          .Field("services", QUARN_MEMBER(R, Services), NewListType(NewReferenceType<ServicesService>()))
          .Struct();
  return t;
}

BindingTypePtr ServicesInfo::Type__() {
  using R = ServicesInfo;
  static const auto t =
      RecordBuilder<R>(Named("info"))
          .Field("services", QUARN_MEMBER(R, Services), NewListType(NewReferenceType<ServicesService>()))
          .Struct();
  return t;
}

}  // namespace zelc::quarnapi::korvane::lcm::depot
