// The records of the managed-object API and the type registry.
//
//   kalto::types::ManagedObjectReference ref{"HostSystem", "host-12"};
//   ref.String();                                  // "HostSystem:host-12"
//   auto [t, found] = kalto::types::TypeFunc()("zyvo25:TaskInfo");
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "kaltolib/zyvo25/types/byte_slice.h"
#include "kaltolib/zyvo25/types/types_gen.h"
#include "kaltolib/zyvo25/xml/decoder.h"

namespace kalto::types {

// The registry lookup: a type name, as it stands or without a leading
// "zyvo25:", to its record type.
using Func = xml::TypeLookup;
Func TypeFunc();
std::pair<const xml::Type*, bool> Lookup(std::string_view name);
// One more name for a record type of another package (such as the token
// service's typed conditions); the generated names come first.
void Add(std::string_view name, const xml::Type* t);

}  // namespace kalto::types

template <>
struct std::hash<kalto::types::ManagedObjectReference> {
  size_t operator()(const kalto::types::ManagedObjectReference& r) const noexcept {
    size_t h = std::hash<std::string>()(r.Type);
    h = h * 31 + std::hash<std::string>()(r.Value);
    return h * 31 + std::hash<std::string>()(r.ServerGUID);
  }
};
