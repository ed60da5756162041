// JSON of typed values, with type discriminators: an object may name the
// concrete type of the value in a type member, so that a value in a
// polymorphic slot keeps its type across the wire. Values are described by
// the same run-time types as the XML codec (kalto::xml::Type); a record's
// JSON member names come from its members' mapping texts.
//
//   std::string out;
//   json::Encoder e(&out);
//   e.SetDiscriminator("_typeName", "_value", json::kEncodeRoot | json::kEncodeAll);
//   e.SetTypeToDiscriminatorFunc(types::KaltoTypeName);
//   auto st = e.Encode(prop);          // {"_typeName":"DynamicProperty","name":"x","val":{...}}\n
//
//   json::Decoder d(body);
//   d.SetDiscriminator("_typeName", "_value", lookup);
//   st = d.Decode(&prop);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::json {

// A number as its JSON text (read into untyped slots with UseNumber).
struct Number : std::string {
  using std::string::string;
  Number() = default;
  Number(std::string s) : std::string(std::move(s)) {}
};

// Writer modes (flags).
using DiscriminatorEncodeMode = uint8_t;
inline constexpr DiscriminatorEncodeMode kEncodeRoot = 1;  // the top-level value as if in a polymorphic slot
inline constexpr DiscriminatorEncodeMode kEncodeAll = 2;   // every record and map object carries the type member

// A type's name in the type member; empty: the type has none.
using TypeToDiscriminatorFunc = std::function<std::string(const xml::Type*)>;
// A type member's text to a type.
using DiscriminatorToTypeFunc = std::function<std::pair<const xml::Type*, bool>(std::string_view)>;

// Error payloads; find them with Error::Payload<T>().
struct SyntaxError {
  std::string Msg;
  int64_t Offset = 0;  // bytes read before the error
};
struct UnmarshalTypeError {
  std::string Value;  // "string", "number 300", "object", ...
  std::string Type;   // the target's printed type
  int64_t Offset = 0;
  std::string Struct;  // record type, when known
  std::string Field;   // dotted member path, when known
};
struct InvalidUnmarshalError {};
struct UnsupportedTypeError {
  std::string Type;
};
struct UnsupportedValueError {
  std::string Str;
};
struct MarshalerError {
  std::string Type;
  std::string Func;  // "MarshalJSON" or "MarshalText"
};

// The end of the input before a complete value.
inline constexpr zelc::ErrorKind kErrUnexpectedEOF{"unexpected EOF"};
// The text of a discriminated object that has no type member.
inline constexpr zelc::ErrorKind kErrMissingDiscriminator{"json: missing discriminator"};

// The type's declared name, else its printed name ("[]string",
// "map[string]int32", "*types.HostSystem").
std::string ShortName(const xml::Type* t);

class Encoder {
 public:
  // Appends to *out.
  explicit Encoder(std::string* out);
  // Hands each written value to w.
  explicit Encoder(std::function<zelc::Status(std::string_view)> w);

  void SetEscapeHTML(bool on) { escapeHTML_ = on; }
  void SetDiscriminator(std::string typeField, std::string valueField, DiscriminatorEncodeMode mode);
  void SetTypeToDiscriminatorFunc(TypeToDiscriminatorFunc f) { typeFn_ = std::move(f); }

  // Writes v as one JSON value and a line feed; on error nothing. After a
  // failed write every later Encode returns that error.
  template <class T>
  zelc::Status Encode(const T& v) {
    return EncodeValue(xml::TypeOf<T>(), &v);
  }
  zelc::Status EncodeValue(const xml::Type* t, const void* v);

 private:
  std::string* out_ = nullptr;
  std::function<zelc::Status(std::string_view)> w_;
  bool escapeHTML_ = true;
  std::string typeField_, valueField_;
  DiscriminatorEncodeMode mode_ = 0;
  TypeToDiscriminatorFunc typeFn_ = &ShortName;
  std::optional<zelc::Error> err_;
};

class Decoder {
 public:
  using ReadFunc = std::function<zelc::Result<size_t>(char* buf, size_t n)>;
  explicit Decoder(ReadFunc r);
  explicit Decoder(std::string_view data);

  void SetDiscriminator(std::string typeField, std::string valueField, DiscriminatorToTypeFunc f);
  void UseNumber() { useNumber_ = true; }
  void DisallowUnknownFields() { disallowUnknown_ = true; }
  // The most one value may take; a longer one is a syntax error.
  size_t MaxValueBytes = size_t{1} << 30;

  // Reads the next JSON value of the input into *v.
  template <class T>
  zelc::Status Decode(T* v) {
    return DecodeValue(xml::TypeOf<T>(), v);
  }
  zelc::Status DecodeValue(const xml::Type* t, void* v);

  struct Settings {
    std::string typeField, valueField;
    DiscriminatorToTypeFunc toType;
    bool useNumber = false;
    bool disallowUnknown = false;
  };

 private:
  zelc::Result<std::string_view> ReadValue();

  ReadFunc r_;
  std::string buf_;
  size_t scanp_ = 0;
  bool eof_ = false;
  std::optional<zelc::Error> readErr_;
  bool useNumber_ = false;
  bool disallowUnknown_ = false;
  std::string typeField_, valueField_;
  DiscriminatorToTypeFunc toType_;
};

// Resolves a discriminator's type name: composite forms ("[]T", "map[K]V",
// "[N]T", a leading "*"), then f, then the codec's own basic names. ref
// tells that the name stood for a reference ("*T").
struct ResolvedType {
  const xml::Type* type = nullptr;
  bool ref = false;
};
zelc::Result<ResolvedType> ParseTypeName(std::string_view name, const DiscriminatorToTypeFunc& f);

namespace detail {
// Go's %q of a text.
std::string Quote(std::string_view s);
}  // namespace detail

}  // namespace kalto::json

namespace kalto::xml {
template <>
struct TypeTraits<json::Number> {
  static const Type* Get();
};
}  // namespace kalto::xml
