// Records: native structs described once by a static field table.
//
// A record declares Type__(), which builds its binding type once from a
// table of (wire name, native member, binding type); the converters, the
// validators and the JSON codecs all read that one table.
//
//   struct Point {
//     std::int64_t x = 0;
//     std::optional<std::string> label;
//     static quarn::bindings::BindingTypePtr Type__();
//   };
//
//   quarn::bindings::BindingTypePtr Point::Type__() {
//     using namespace quarn::bindings;
//     static const auto t = RecordBuilder<Point>("com.example.point")
//                               .Field("x", QUARN_MEMBER(Point, x), NewIntegerType())
//                               .Field("label", QUARN_MEMBER(Point, label), NewOptionalType(NewStringType()))
//                               .Struct();
//     return t;
//   }
//
// See docs/records.md for enumerations, embedded records, errors and unions.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"

// The native name and member pointer of a record member, as Field takes them.
#define QUARN_MEMBER(Record, member) #member, &Record::member

namespace quarn::bindings {

template <class R>
class RecordBuilder {
  static_assert(std::is_default_constructible_v<R>, "records must be default-constructible");

 public:
  explicit RecordBuilder(std::string wireName) : name_(std::move(wireName)), layout_(std::make_shared<RecordLayout>()) {}

  // A field: wire name, native member (name and pointer), binding type. The
  // member may belong to a base record of R.
  template <class M, class C>
  RecordBuilder& Field(std::string wire, std::string nativeName, M C::*member, BindingTypePtr type) {
    static_assert(std::is_base_of_v<C, R>, "member of another record");
    const C& base = probe_;
    std::ptrdiff_t offset = reinterpret_cast<const char*>(&(base.*member)) - reinterpret_cast<const char*>(&probe_);
    AddMember(MemberInfo{nativeName, &NativeTypeOf<M>(), offset});
    fields_.push_back(Pending{std::move(wire), std::move(type), std::move(nativeName)});
    return *this;
  }

  // Takes over the fields and members of a base record B, whose own table
  // describes them; they are found like R's own.
  template <NativeRecord B>
  RecordBuilder& Embed() {
    static_assert(std::is_base_of_v<B, R>, "embedded record must be a base");
    BindingTypePtr bt = B::Type__();
    const auto& rt = static_cast<const RecordType&>(*bt);
    std::ptrdiff_t base = reinterpret_cast<const char*>(static_cast<const B*>(&probe_)) -
                          reinterpret_cast<const char*>(&probe_);
    if (const RecordLayout* bl = rt.Layout()) {
      for (const auto& m : bl->members) AddMember(MemberInfo{m.name, m.type, m.offset + base});
    }
    for (const auto& f : rt.Fields()) fields_.push_back(Pending{f.name, f.type, f.nativeName});
    if (bt->Kind() == BindingKind::kStruct) {
      for (const auto& v : static_cast<const StructType&>(*bt).Validators()) validators_.push_back(v);
    }
    return *this;
  }

  RecordBuilder& Validator(ValidatorPtr v) {
    validators_.push_back(std::move(v));
    return *this;
  }

  std::shared_ptr<const StructType> Struct() {
    return std::make_shared<StructType>(name_, Finish(), &NativeTypeOf<R>(), layout_, std::move(validators_));
  }
  std::shared_ptr<const ErrorType> Error() {
    return std::make_shared<ErrorType>(name_, Finish(), &NativeTypeOf<R>(), layout_);
  }

 private:
  struct Pending {
    std::string wire;
    BindingTypePtr type;
    std::string nativeName;
  };

  void AddMember(MemberInfo m) {
    for (auto& existing : layout_->members) {
      if (existing.name == m.name) {
        existing = std::move(m);  // a member of R hides one of its base
        return;
      }
    }
    layout_->members.push_back(std::move(m));
  }

  std::vector<FieldBinding> Finish() {
    std::vector<FieldBinding> out;
    for (auto& p : fields_) {
      const MemberInfo* m = layout_->Find(p.nativeName);
      bool replaced = false;
      for (auto& f : out) {
        if (f.name == p.wire) {
          f = FieldBinding{p.wire, p.type, p.nativeName, m};
          replaced = true;
        }
      }
      if (!replaced) out.push_back(FieldBinding{std::move(p.wire), std::move(p.type), std::move(p.nativeName), m});
    }
    return out;
  }

  R probe_{};
  std::string name_;
  std::shared_ptr<RecordLayout> layout_;
  std::vector<Pending> fields_;
  std::vector<ValidatorPtr> validators_;
};

}  // namespace quarn::bindings
