// Managed-object records (a VirtualMachine, a HostSystem, a Folder ...)
// filled from the object contents of a property retrieval, so that callers
// read "summary.runtime.powerState" as a field.
//
//   std::vector<mo::VirtualMachine> vms;
//   if (auto st = mo::LoadObjectContent(contents, &vms); !st) return st;
//   vms[0].Summary.Runtime.PowerState;            // "poweredOn"
//
//   auto rec = mo::ObjectContentToType(content);  // Result<xml::Any>, the record of the reference's type
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/mo/mo_gen.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::mo {

// The record type registered for a managed-object type name, or nullptr.
const xml::Type* TypeByName(std::string_view name);
// Every registered managed-object type name.
std::vector<std::string_view> Names();

// A parsed property name: "config.hardware.device[4000].backing.fileName".
struct Field {
  std::string Path;
  std::variant<std::monostate, int32_t, std::string> Key;
  std::string Item;
  // False when the name is malformed (Path is still set).
  bool FromString(std::string_view name);
};

// One step of a field location: a member of a record type.
struct Step {
  const xml::Type* rec;
  uint32_t index;
};
using Location = std::vector<Step>;

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// The property-path table of one record type.
struct TypeInfo {
  const xml::Type* typ = nullptr;
  Location self;
  std::unordered_map<std::string, Location, PathHash, std::equal_to<>> props;

  // A new record filled from the content (moving its values when move).
  xml::Any LoadFromObjectContent(types::ObjectContent& c, bool move, zelc::Status* st) const;
  // Fills rec, an empty record of typ.
  zelc::Status Fill(void* rec, types::ObjectContent& c, bool move) const;
};

// The cached table of the record type registered under the name, or nullptr.
const TypeInfo* TypeInfoForType(std::string_view name);
// A fresh, uncached table.
TypeInfo NewTypeInfo(const xml::Type* t);

// Puts one value into the field at loc of the record rec (of ti.typ).
zelc::Status AssignValue(void* rec, const xml::Type* recType, const Location& loc, xml::Any* value, bool move,
                         std::string_view item);

// The record of the reference's type, or the error: a missing property's
// fault (a few are ignored), or "unknown type: X".
zelc::Result<xml::Any> ObjectContentToType(const types::ObjectContent& c);
zelc::Result<xml::Any> ObjectContentToType(types::ObjectContent&& c);

// Destinations: one record (of a managed-object type or a part of one), a
// list of them, or a list of xml::Any for records of any type. An error in
// the middle of a list leaves the records before it in the list.
zelc::Status LoadObjectContent(std::vector<types::ObjectContent>& contents, bool move, const xml::Type* dstType,
                               void* dst);
template <class T>
zelc::Status LoadObjectContent(const std::vector<types::ObjectContent>& contents, T* dst) {
  return LoadObjectContent(const_cast<std::vector<types::ObjectContent>&>(contents), false, xml::TypeOf<T>(), dst);
}
// Moves the values out of the contents.
template <class T>
zelc::Status LoadObjectContentMoving(std::vector<types::ObjectContent>& contents, T* dst) {
  return LoadObjectContent(contents, true, xml::TypeOf<T>(), dst);
}

// An empty record of the reference's type with its Self set, or nullopt
// for an unknown type or one without a writable entity part.
std::optional<xml::Any> Value(const types::ManagedObjectReference& ref);

// The common entity part of an entity record, or nullptr.
const ManagedEntity* GetManagedEntity(const xml::Any& rec);
// Writable access to it; nullptr also for TransitGateway.
ManagedEntity* Entity(xml::Any& rec);
// The record's Self.
types::ManagedObjectReference Reference(const xml::Any& rec);

// All pages of one retrieval.
zelc::Result<std::vector<types::ObjectContent>> RetrievePropertiesEx(const zelc::Context& ctx, soap::RoundTripper& rt,
                                                                    const types::ManagedObjectReference& collector,
                                                                    const types::RetrieveOptions& opts,
                                                                    std::vector<types::PropertyFilterSpec> specs);
zelc::Status RetrievePropertiesForRequest(const zelc::Context& ctx, soap::RoundTripper& rt,
                                          const types::RetrieveProperties& req, const xml::Type* dstType, void* dst);
// The common entity parts of the object's ancestors and of the object,
// the root first.
zelc::Result<std::vector<ManagedEntity>> Ancestors(const zelc::Context& ctx, soap::RoundTripper& rt,
                                                   const types::ManagedObjectReference& collector,
                                                   const types::ManagedObjectReference& obj);

}  // namespace kalto::mo
