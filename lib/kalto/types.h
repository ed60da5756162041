// The least of the managed-object runtime that rowmend needs: types with
// kind codes, data objects with property descriptors, arrays, managed-object
// references, a type map, the API types the conversions read, and the SOAP
// text form of data objects.
//
//   Kalto::InitializeStaticTypes();
//   auto* t = Kalto::DataObjectType::Find("zyvo.vm.ConfigInfo");
//   Fennix::Ref<Kalto::DynamicData> cfg = t->CreateInstance();
//   std::string soap = Kalto::SerializeObjectToSoap(cfg.get(), 4096, "");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/object.h"

namespace Kalto {

enum Kind : int32_t {
  kNone = 0,
  kBoolean = 1,
  kByte = 2,
  kShort = 3,
  kInt = 4,
  kLong = 5,
  kFloat = 6,
  kDouble = 7,
  kString = 8,
  kDateTime = 9,
  kUri = 10,
  kEnum = 15,
  kDataObject = 16,
  kMoRef = 18,
  kArray = 19,
};

class Type;
class DataObjectType;
class ArrayType;

// Any value of the runtime.
class Any : public Fennix::ObjectImpl {
 public:
  virtual const Type* GetType() const = 0;
  // Deep equality of values (same type, equal contents).
  virtual bool Equals(const Any& other) const = 0;
};

class Type {
 public:
  Type(std::string name, Kind kind);
  virtual ~Type() = default;
  const std::string& GetName() const { return name_; }
  Kind GetKind() const { return kind_; }
  // The array type of this element type (made once).
  const ArrayType* GetArrayType() const;

 private:
  std::string name_;
  Kind kind_;
  mutable std::unique_ptr<ArrayType> array_;
};

class ArrayType : public Type {
 public:
  explicit ArrayType(const Type* element) : Type(element->GetName() + "[]", kArray), element_(element) {}
  const Type* GetElementType() const { return element_; }

 private:
  const Type* element_;
};

// Defined once ArrayType is complete: the constructor destroys array_ if it
// throws, and clang needs the type for that.
inline Type::Type(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) {}

class EnumType : public Type {
 public:
  EnumType(std::string name, std::vector<std::string> tags) : Type(std::move(name), kEnum), tags_(std::move(tags)) {}
  const std::string& GetTag(size_t i) const { return tags_.at(i); }

 private:
  std::vector<std::string> tags_;
};

// Scalar values: boolean to URI, enumeration tags, and date-times (as
// their ISO text).
class Primitive : public Any {
 public:
  Primitive(const Type* type, int64_t i) : type_(type), int_(i) {}
  Primitive(const Type* type, double d) : type_(type), double_(d) {}
  Primitive(const Type* type, std::string s) : type_(type), text_(std::move(s)) {}
  const Type* GetType() const override { return type_; }
  bool Equals(const Any& o) const override;
  int64_t GetInt() const { return int_; }
  double GetDouble() const { return double_; }
  const std::string& GetText() const { return text_; }

 private:
  const Type* type_;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
};

class Array : public Any {
 public:
  explicit Array(const ArrayType* type) : type_(type) {}
  const Type* GetType() const override { return type_; }
  const ArrayType* GetArrayType() const { return type_; }
  bool Equals(const Any& o) const override;
  void Append(Fennix::Ref<Any> v) { items_.push_back(std::move(v)); }
  void Reserve(size_t n) { items_.reserve(n); }
  size_t Size() const { return items_.size(); }
  Any* Get(size_t i) const { return items_.at(i).get(); }

 private:
  const ArrayType* type_;
  std::vector<Fennix::Ref<Any>> items_;
};

class ManagedObjectType;

class MoRef : public Any {
 public:
  MoRef(const ManagedObjectType* type, std::string id, std::string serverId);
  const Type* GetType() const override;
  bool Equals(const Any& o) const override;
  const ManagedObjectType* GetMoType() const { return type_; }
  const std::string& GetId() const { return id_; }

 private:
  const ManagedObjectType* type_;
  std::string id_, serverId_;
};

class DynamicData;

class PropertyDescriptor {
 public:
  PropertyDescriptor(std::string name, const Type* type, bool optional, size_t index)
      : name_(std::move(name)), type_(type), optional_(optional), index_(index) {}
  const std::string& GetName() const { return name_; }
  const Type* GetType() const { return type_; }
  bool IsOptional() const { return optional_; }
  // The value in the object (null when unset) and its setter.
  Fennix::Ref<Any> Get(const DynamicData& obj) const;
  void Set(DynamicData& obj, Fennix::Ref<Any> value) const;
  // Typed setters of the scalar kinds.
  void SetInt(DynamicData& obj, int64_t v) const;
  void SetDouble(DynamicData& obj, double v) const;
  void SetText(DynamicData& obj, const std::string& v) const;

 private:
  std::string name_;
  const Type* type_;
  bool optional_;
  size_t index_;
};

class DataObjectType : public Type {
 public:
  DataObjectType(std::string name, const DataObjectType* base);
  // Own properties are appended after the base type's.
  void AddProperty(const std::string& name, const Type* type, bool optional);
  const std::vector<std::unique_ptr<PropertyDescriptor>>& GetProperties() const { return props_; }
  const PropertyDescriptor* GetProperty(const std::string& name) const;
  Fennix::Ref<DynamicData> CreateInstance() const;
  const DataObjectType* GetBase() const { return base_; }
  bool IsA(const DataObjectType* other) const;
  static const DataObjectType* Find(const std::string& name);

 private:
  const DataObjectType* base_;
  std::vector<std::unique_ptr<PropertyDescriptor>> props_;
};

class DynamicData : public Any {
 public:
  explicit DynamicData(const DataObjectType* type) : type_(type), values_(type->GetProperties().size()) {}
  const Type* GetType() const override { return type_; }
  const DataObjectType* GetDataType() const { return type_; }
  bool Equals(const Any& o) const override;

 private:
  friend class PropertyDescriptor;
  const DataObjectType* type_;
  std::vector<Fennix::Ref<Any>> values_;
};

class ManagedObjectType : public Type {
 public:
  explicit ManagedObjectType(std::string name) : Type(std::move(name), kMoRef) {}
  void AddProperty(const std::string& name, const Type* type, bool optional);
  const PropertyDescriptor* GetProperty(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<PropertyDescriptor>> props_;
};

// A runtime type whose name is not the asked one raises this.
[[noreturn]] void ThrowTypeMismatch(const std::string& what);

class TypeMap {
 public:
  static const Type* GetTypeNoLock(const std::string& name);
};

void InitializeStaticTypes();
const Type* GetNoType(Kind kind);
const ManagedObjectType* GetMoType(const std::string& name);
Fennix::Ref<MoRef> MakeMoRef(const ManagedObjectType* type, const std::string& id, const std::string& serverId);

// The data object or array as the SOAP text of its value (option bits and
// version are kept for the callers' forms; this runtime writes one form).
std::string SerializeObjectToSoap(const Any* object, int options, const std::string& version);
// Fennix::Exception on text that is not an object of a known type. Nesting
// and sizes are bounded.
Fennix::Ref<Any> DeserializeSoapToObject(const std::string& text);
// The configuration form: an XML document whose element "val" holds the
// object.
Fennix::Ref<Any> DeserializeObjectFromConfig(const std::string& text);

inline constexpr size_t kMaxTextBytes = 64 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;

}  // namespace Kalto

namespace Kalto::Fault {
class SystemError;
}
