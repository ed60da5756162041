// Encoder: writes values as XML 1.0 by their field tables, with type
// attributes on "typeattr" fields. No XML declaration, no indentation.
//
//   auto body = kalto::xml::Marshal(envelope);   // Result<std::string>
//   if (!body) return zelc::Fail(body.error());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kaltolib/zyvo25/xml/name.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml {

// Serializes typed values to XML: the templates look up a value's Type descriptor and pass it on
// with the value's bare address, so the rest of the class needs no templates. Output goes to a
// caller's string or to a sink function. Marshal shows the whole sequence for one value: encode,
// then close, with the string handed back only if both steps succeed.
struct FieldInfo;
struct TypeInfo;

class Encoder {
 public:
  // Writes into *out.
  explicit Encoder(std::string* out);
  // Writes to a destination through a 4096-byte buffer.
  explicit Encoder(std::function<zelc::Status(std::string_view)> sink);
  // A copy would share the borrowed destination while keeping its own buffer, open tags and prefix
  // count, so copying is ruled out.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  zelc::Status Encode(const T& v) {
    return EncodeValue(TypeOf<T>(), &v);
  }
  template <class T>
  zelc::Status EncodeElement(const T& v, const StartElement& start) {
    return EncodeValueElement(TypeOf<T>(), &v, start);
  }
  // v must point to an object of the very type t describes; Encode and EncodeElement form such a
  // pair from T.
  zelc::Status EncodeValue(const Type* t, const void* v);
  zelc::Status EncodeValueElement(const Type* t, const void* v, const StartElement& start);

  zelc::Status Flush();
  zelc::Status Close();

 private:
  zelc::Status MarshalValue(const Type* t, const void* v, const FieldInfo* finfo, const StartElement* tmpl);
  zelc::Status MarshalInterface(const Type* t, const void* v, const StartElement& start);
  zelc::Status MarshalTextInterface(const Type* t, const void* v, const StartElement& start);
  zelc::Status MarshalAttr(StartElement& start, const Name& name, const Type* t, const void* v);
  zelc::Status MarshalStruct(const TypeInfo& tinfo, const Type* t, const void* v);
  zelc::Status MarshalSimple(const Type* t, const void* v, bool escape);
  zelc::Result<StartElement> DefaultStart(const Type* t, const FieldInfo* finfo, const StartElement* tmpl);

  zelc::Status WriteStart(const StartElement& start);
  zelc::Status WriteEnd(const Name& name);
  std::string CreateAttrPrefix(const std::string& url);
  void PopPrefix();

  void Write(std::string_view s);
  // The view covers the parameter itself, so it is valid only until Write returns.
  void WriteByte(char c) { Write(std::string_view(&c, 1)); }
  void EscapeString(std::string_view s);
  void EmitCDATA(std::string_view s);
  zelc::Status CachedWriteError() const;

  // Borrowed, not owned: the string must outlive the encoder.
  std::string* dst_ = nullptr;
  std::function<zelc::Status(std::string_view)> sink_;
  std::string buf_;

  int seq_ = 0;
  std::vector<std::pair<std::string, std::string>> attrNS_;      // prefix -> url
  std::vector<std::pair<std::string, std::string>> attrPrefix_;  // url -> prefix
  std::vector<std::string> prefixes_;
  std::vector<Name> tags_;
  bool closed_ = false;
  std::optional<zelc::Error> err_;
};

template <class T>
zelc::Result<std::string> Marshal(const T& v) {
  std::string out;
  Encoder e(&out);
  if (auto st = e.Encode(v); !st) return zelc::Fail(st.error());
  // A failure to close discards the text just as a failure to encode does.
  if (auto st = e.Close(); !st) return zelc::Fail(st.error());
  return out;
}

}  // namespace kalto::xml
