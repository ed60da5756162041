// Field tables: how the members of a record map to XML elements,
// attributes, character data, comments and inner XML. Derived once per type
// from the members' mapping texts and cached for the life of the process.
//
//   auto ti = kalto::xml::GetTypeInfo(kalto::xml::TypeOf<MyRecord>());
//   if (!ti) return zelc::Fail(ti.error());
//   for (const auto& f : (*ti)->fields) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "kaltolib/zyvo25/xml/name.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml {

enum FieldFlags : uint32_t {
  fElement = 1,
  fAttr = 2,
  fCDATA = 4,
  fCharData = 8,
  fInnerXML = 16,
  fComment = 32,
  fAny = 64,
  fOmitEmpty = 128,
  fTypeAttr = 256,
  fMode = fElement | fAttr | fCDATA | fCharData | fInnerXML | fComment | fAny,
};

struct FieldInfo {
  std::vector<int> idx;
  std::string name;
  std::string xmlns;
  uint32_t flags = 0;
  std::vector<std::string> parents;
  const Type* type = nullptr;       // the member's type
  std::string_view memberName;      // for messages
  std::string_view tag;
  // Whether reading the member may look at its start tag after reading on
  // (a type that reads itself, or one known only at run time): the reader
  // then keeps a copy of the tag.
  bool holdsTag = true;

  // The member's value inside record rec of type rt, or nullptr when it
  // lies behind an absent embedded reference and init is false; with init
  // such references are filled with new empty records.
  void* Value(const Type* rt, void* rec, bool init) const;
};

// The element fields by the local name a child must have. Looked up for
// every child element, so a small open table probed by a cheap hash of the
// name (its length and three of its bytes) rather than a general hash map.
class LocalIndex {
 public:
  // Appends field to the fields of local.
  void Add(std::string_view local, uint32_t field);
  // The fields of local in the order added, or nullptr.
  const std::vector<uint32_t>* Find(std::string_view local) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(local) & mask;; i = (i + 1) & mask) {
      const int32_t e = slots_[i];
      if (e < 0) return nullptr;
      const Entry& en = entries_[static_cast<size_t>(e)];
      if (en.name == local) return &en.fields;
    }
  }

 private:
  static size_t Hash(std::string_view s) {
    if (s.empty()) return 0;
    return s.size() * 131 + static_cast<uint8_t>(s[0]) * 31 + static_cast<uint8_t>(s[s.size() / 2]) * 7 +
           static_cast<uint8_t>(s.back());
  }
  struct Entry {
    std::string_view name;
    std::vector<uint32_t> fields;
  };
  std::vector<Entry> entries_;
  std::vector<int32_t> slots_;  // a power of two, at least twice the entries; -1 when free
};

struct TypeInfo {
  std::optional<FieldInfo> xmlname;
  std::vector<FieldInfo> fields;

  // Derived from fields when the table is made, so that the reader looks
  // at the few fields that can take a given part of an element.
  std::vector<uint32_t> attrFields;  // attribute fields, in order
  int anyAttrField = -1;             // the first field taking any attribute
  int charDataField = -1;            // the first character-data or CDATA field
  int commentField = -1;
  int anyField = -1;                 // the first field taking any element
  int innerXMLField = -1;
  // The element fields a child of this local name may go to: those of that
  // name without parents and those whose first parent has it, in order.
  LocalIndex byLocal;
};

// The field table of t (empty for everything but records other than Name).
zelc::Result<const TypeInfo*> GetTypeInfo(const Type* t);

// The record-name entry of t, looking through optional references.
std::optional<FieldInfo> LookupXMLName(const Type* t);

// The name written in the type attribute; empty for kinds without one.
std::string_view TypeToString(const Type* t);

// Whether reading a value of t may look at its start tag after the tokens
// that follow it were read.
bool NeedsStartTag(const Type* t);

// The basic "xsd:" type names.
const Type* BasicTypeByName(std::string_view name);

}  // namespace kalto::xml
