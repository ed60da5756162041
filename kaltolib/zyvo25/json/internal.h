// Field tables and helpers shared by the writer and the reader (codec internal).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kaltolib/zyvo25/json/json.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::json::detail {

struct Field {
  std::string name;
  std::vector<const xml::Member*> path;  // embedded members, then the member itself
  std::vector<int> index;
  const xml::Type* type = nullptr;
  bool omitEmpty = false;
  bool quoted = false;
  bool tagged = false;
  std::string nameHTML;   // "name": written with HTML escaping
  std::string namePlain;  // "name": without
};

struct Fields {
  std::vector<Field> list;  // in member order
  std::unordered_map<std::string, size_t> exact;
};

// The JSON field table of record type t, built once and cached.
const Fields& CachedTypeFields(const xml::Type* t);

// The member's value inside rec, or nullptr when it lies behind an absent
// embedded reference and init is false.
void* FieldValue(const Field& f, void* rec, bool init);

// The JSON mapping text of a member, derived from its XML mapping text: the
// element or attribute name, character data as "value", the element list
// of an "ArrayOf" record as "_value", and "-" for a request's target and
// the XML name.
std::string JSONTag(const xml::Type* rec, const xml::Member& m);

// What "omitempty" leaves out.
bool IsEmptyValue(const xml::Type* t, const void* v);
// Whether every part of v is the zero value.
bool IsZero(const xml::Type* t, const void* v);

void AppendString(std::string& out, std::string_view s, bool escapeHTML);
std::string_view KindName(const xml::Type* t);
bool IsTextHooked(const xml::Type* t);

// Case-insensitive equality of member names (ASCII, the Kelvin sign and the long s).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kalto::json::detail
