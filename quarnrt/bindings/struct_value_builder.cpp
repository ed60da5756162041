/*
 * Turns native values collected by field name into a validated structure value, and checks a
 * dynamic structure by trial conversion to listed record types. Both rely on TypeConverter and
 * return its messages on failure.
 */
#include "quarnrt/bindings/struct_value_builder.h"

namespace quarn::bindings {

MessagesOr<data::StructValuePtr> StructValueBuilder::GetStructValue() const {
  if (!type_) return l10n::Failed({l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")});
  auto out = data::NewStructValue(type_->Name());
  for (const FieldBinding& f : type_->Fields()) {
    NativeRef ref;
    // Values are keyed by native name but stored by wire name: one added as "Name" can fill field
    // "name". A field never added keeps an empty ref, so its binding type decides the outcome.
    if (auto it = values_.find(f.nativeName); it != values_.end()) ref = NativeRef{it->second.type, it->second.value.get()};
    auto v = converter_.ConvertToQuarn(ref, f.type);
    if (!v) return l10n::Failed(std::move(v.error()));
    out->SetField(f.name, std::move(*v));
  }
  Messages errs = type_->Validate(out.get());
  if (!errs.empty()) return l10n::Failed(std::move(errs));
  return out;
}

Messages HasFieldsOfValidator::Validate(const data::StructValue* value) const {
  Messages out;
  if (value == nullptr) return out;
  // The converter takes counted references; this one shares the value
  // (or only borrows it, when no New function made it).
  data::DataValuePtr v(const_cast<data::StructValue*>(value));
  TypeConverter converter;
  for (const auto& ref : types_) {
    auto st = ref ? ref->Resolve() : nullptr;
    // Entries that cannot be resolved or created are skipped without a message.
    if (!st || !st->BindingStruct() || !st->BindingStruct()->create) continue;
    const NativeType* nt = st->BindingStruct();
    std::unique_ptr<void, void (*)(void*)> record(nt->create(), nt->destroy);
    Messages errs = converter.ConvertToNative(v, st, NativeOut{nt, record.get()});
    if (errs.empty()) continue;
    for (auto& e : errs) out.push_back(std::move(e));
    // Failures accumulate across types: two conversion errors for one type give three messages,
    // the last naming the structure.
    out.push_back(l10n::NewRuntimeError("quarn.data.structure.dynamic.invalid", {{"structName", st->Name()}}));
  }
  return out;
}

}  // namespace quarn::bindings
