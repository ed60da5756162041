// Field tables: how the members of a record map to XML elements,
// attributes, character data, comments and inner XML. Derived once per type
// from the members' mapping texts and cached for the life of the process.
//
//   auto ti = kalto::xml::GetTypeInfo(kalto::xml::TypeOf<MyRecord>());
//   if (!ti) return zelc::Fail(ti.error());
//   for (const auto& f : (*ti)->fields) ...
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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
// every child element, and at a large answer's size the tables are seldom
// in the cache: one entry holds the name's length and first eight bytes and
// where its fields lie, and for a name that only a member of the record
// itself takes (no name space, no path) that member's type and address, so
// that such a child is read with the entry's line alone.
class LocalIndex {
 public:
  struct alignas(64) Entry {
    uint64_t head = 0;
    const char* name = nullptr;
    uint32_t size = 0;
    uint32_t begin = 0;  // in fields_
    uint32_t count = 0;  // 0: a free slot
    bool holdsTag = true;
    const Type* type = nullptr;     // the one member's type, or nullptr
    void* (*addr)(void*) = nullptr;  // and its address in the record
  };

  // Appends field to the fields of local; local must outlive the index.
  void Add(std::string_view local, uint32_t field);
  // Makes field, when it is the only field of local, a member of the
  // record itself, of type t at addr; after every Add.
  void SetDirect(std::string_view local, uint32_t field, const Type* t, void* (*addr)(void*), bool holdsTag);
  // The entry of local, or nullptr.
  const Entry* Find(std::string_view local) const {
    if (slots_.empty()) return nullptr;
    const uint64_t head = Head(local);
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(head, local.size()) & mask;; i = (i + 1) & mask) {
      const Entry& s = slots_[i];
      if (s.count == 0) return nullptr;
      if (s.size == local.size() && s.head == head &&
          (s.size <= 8 || std::memcmp(s.name + 8, local.data() + 8, s.size - 8) == 0)) {
        return &s;
      }
    }
  }
  // The fields of an entry in the order added.
  std::span<const uint32_t> Fields(const Entry& e) const { return {fields_.data() + e.begin, e.count}; }

 private:
  // The first eight bytes (fewer, zero-filled, for a shorter name).
  static uint64_t Head(std::string_view s) {
    uint64_t h = 0;
    if (s.size() >= 8) {
      std::memcpy(&h, s.data(), 8);
    } else {
      for (size_t k = 0; k < s.size(); ++k) h |= uint64_t{static_cast<uint8_t>(s[k])} << (8 * k);
    }
    return h;
  }
  static size_t Hash(uint64_t head, size_t size) {
    return static_cast<size_t>(((head ^ (size * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull) >> 40);
  }
  std::vector<std::pair<std::string_view, std::vector<uint32_t>>> names_;  // as added
  std::vector<Entry> slots_;      // a power of two, at least twice the names
  std::vector<uint32_t> fields_;  // the fields of each name, one run per name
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
