// The three XML records shared by the writer, the reader, the tokenizer and
// the hooks of types that read or write themselves, and the codec's errors.
//
//   kalto::xml::StartElement s{{"urn:zyvo25", "RetrieveServiceContent"}, {}};
//   s.Attr.push_back({{"", "type"}, "ServiceInstance"});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml {

struct Name {
  std::string Space;  // namespace URI, empty for none
  std::string Local;
  bool operator==(const Name&) const = default;
};

struct Attr {
  xml::Name Name;
  std::string Value;
  bool operator==(const Attr&) const = default;
};

struct StartElement {
  xml::Name Name;
  std::vector<xml::Attr> Attr;
  bool operator==(const StartElement&) const = default;
};

template <>
struct TypeTraits<Name> {
  static const Type* Get();
};
template <>
struct TypeTraits<Attr> {
  static const Type* Get();
};

// The XML Schema instance namespace, whose "type" attribute names the
// concrete type of a polymorphic value.
inline constexpr std::string_view kXSINamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// Payloads of the codec's errors; find them with Error::Payload<T>().
struct SyntaxError {
  std::string Msg;
  int Line = 0;
};
struct UnmarshalError {
  std::string Msg;
};
struct UnsupportedTypeError {
  const Type* type = nullptr;
};
struct TagPathError {
  const Type* Struct = nullptr;
  std::string Field1, Tag1, Field2, Tag2;
};

// "XML syntax error on line N: msg", carrying SyntaxError.
zelc::Error MakeSyntaxError(std::string msg, int line);
zelc::Error MakeUnmarshalError(std::string msg);
zelc::Error MakeUnsupportedTypeError(const Type* t);

// Go's %q of a string: double quotes, with escapes.
std::string Quote(std::string_view s);

}  // namespace kalto::xml
