#include "server/quarn/korvane/lcm/interop/interop_bundle.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::interop {

using namespace quarn::bindings;
namespace sk = skeleton;

BindingTypePtr InteropBundleSetSpecBindingType() {
  using R = InteropBundleSetSpec;
  return RecordBuilder<R>(std::string(kInteropBundleInterface) + ".set_spec")
      .Field("data", QUARN_MEMBER(R, Data), NewBlobType())
      .Struct();
}

BindingTypePtr InteropBundleSetSpec::Type__() {
  static const BindingTypePtr t = InteropBundleSetSpecBindingType();
  return t;
}

sk::Table<InteropBundleProvider> InteropBundleTable() {
  using P = InteropBundleProvider;
  sk::Table<P> t{"InteropBundle", std::string(kInteropBundleInterface), {}};
  t.operations = {
      {.wire = "set",
       .invokeName = "set",
       .task = true,
       .inputs = {{"spec", "Spec", NewReferenceType<InteropBundleSetSpec>(), sk::Placement::kBody}},
       .output = NewStringType(),
       .taskResult = NewVoidType(),
       .errors = {sk::ErrorKind(), sk::InvalidArgument(), sk::Unauthenticated(), sk::Unauthorized(), sk::ServiceUnavailable()},
       .httpMethod = "PUT",
       .urlTemplate = "/korvane/lcm/interop/bundle",
       .successCode = 202,
       .call = sk::Call(&P::Set)},
  };
  return t;
}

sk::ApiInterfacePtr NewInteropBundleApiInterface(std::shared_ptr<InteropBundleProvider> provider) {
  return sk::NewApiInterface(InteropBundleTable(), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::interop
