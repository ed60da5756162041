// The exact text forms the framework writes: JSON strings, integers, the two
// double forms, Base64 and parsed JSON trees. Everything appends to a
// caller's buffer, so a whole document is written without temporaries.
//
//   std::string out;
//   quarn::data::serializers::AppendString(out, "a<b", /*escapeHtml=*/true);  // "a\u003cb"
//   quarn::data::serializers::AppendTypedDouble(out, 2.0);                    // 2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarnrt/data/data_value.h"
#include "quarnrt/data/serializers/json_value.h"

namespace quarn::data::serializers {

// A quoted JSON string: '"' and '\' escaped, \n \r \t short, other control
// characters as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid
// UTF-8 as \ufffd, and with escapeHtml also <, > and & as \u003c, \u003e and
// \u0026.
void AppendString(std::string& out, std::string_view s, bool escapeHtml);
void AppendInt(std::string& out, std::int64_t n);
// The number of bytes AppendString, AppendInt and AppendCleanDouble append
// (0 for NaN and infinities), so that a writer can reserve a whole document
// once instead of growing its buffer step by step.
std::size_t StringSize(std::string_view s, bool escapeHtml);
std::size_t IntSize(std::int64_t n);
std::size_t CleanDoubleSize(double d);
// The same texts written at p, for a writer that buffers them itself; each
// returns the end of what it wrote. WriteString needs StringSize(s) bytes
// of room (6 * s.size() + 2 at most), WriteInt 20, WriteCleanDouble
// kCleanDoubleRoom, which returns nullptr for NaN and infinities.
inline constexpr std::size_t kCleanDoubleRoom = 32;
char* WriteString(char* p, std::string_view s, bool escapeHtml);
char* WriteInt(char* p, std::int64_t n);
char* WriteCleanDouble(char* p, double d);
// Fixed-point, shortest round-trip digits, at least one digit after the
// point: 2 -> 2.0, 0.00001 -> 0.00001. False for NaN and infinities.
bool AppendTypedDouble(std::string& out, double d);
// Shortest round-trip digits; integral values without a fraction; exponent
// form below 1e-6 and from 1e21 (1e-7, 1e+21). False for NaN and infinities.
bool AppendCleanDouble(std::string& out, double d);
// "json: unsupported value: NaN" and the like.
std::string UnsupportedDoubleText(double d);
// Standard Base64 with padding, quoted.
void AppendQuotedBase64(std::string& out, const Bytes& bytes);
// A parsed tree: members in their kept order, numbers as their text.
void AppendJson(std::string& out, const JsonValue& v, bool escapeHtml);
std::string ToJsonText(const JsonValue& v);
// An identifier: text as a string, integer as a number, absent as null.
void AppendRpcId(std::string& out, const RpcId& id);

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(const Bytes& bytes);
// Decodes standard Base64 with padding; line breaks are skipped. Fails with
// "illegal base64 data at input byte N" at the first offending byte.
zelc::Result<Bytes> Base64Decode(std::string_view text);

}  // namespace quarn::data::serializers
