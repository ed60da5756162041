// The draft file: one UpgradeDraftInfo as one JSON object and a line end,
// keyed by the records' native field names in declaration order. Every field
// is written (absent ones as null, the zero time as "0001-01-01T00:00:00Z");
// reading matches keys without regard to case, ignores unknown keys and
// leaves missing ones empty.
//
//   auto text = EncodeNative(draft);                  // {"Version":"1700000000",...}
//   auto back = DecodeNative<UpgradeDraftInfo>(*text);
//
// The walk follows the records' own field tables, so any record with one
// can be written this way (the draft's patch is logged in the same form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "server/upgrade/draft/types.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::draft {

inline constexpr std::string_view kDraftFile = "/etc/tarvik-zelc/draft.json";
// A draft is a small record; a longer file is refused unread, and a draft
// whose file would be longer is refused unwritten.
inline constexpr size_t kMaxDraftFileBytes = size_t{1} << 20;
inline constexpr ErrorKind kDraftTooLarge{"draft file: longer than the draft file's bound"};

Result<std::string> EncodeNative(quarn::bindings::NativeRef value, const BindingTypePtr& type);
Status DecodeNative(std::string_view text, const BindingTypePtr& type, quarn::bindings::NativeOut out);

template <class R>
Result<std::string> EncodeNative(const R& r) {
  return EncodeNative(quarn::bindings::RefOf(r), R::Type__());
}
template <class R>
Result<R> DecodeNative(std::string_view text) {
  R out{};
  if (auto s = DecodeNative(text, R::Type__(), quarn::bindings::NativeOut{&quarn::bindings::NativeTypeOf<R>(), &out}); !s) {
    return Fail(s.error());
  }
  return out;
}

// The text of a record of type with the value of every field of a secret
// type replaced by "*****" (keys matched as the reader matches them) and,
// whatever its type, of every password, root password and certificate
// field; text that is no JSON gives "<unreadable>".
std::string Redacted(std::string_view json, const BindingTypePtr& type);
template <class R>
std::string Redacted(std::string_view json) {
  return Redacted(json, R::Type__());
}

// The path of the first text in the record's JSON (a member name or a
// value) that holds a control character, as "Appliance.Name" or
// "Networks.2"; none when no text does. A certificate (PEM) may hold line
// ends and tabs. Text that is no JSON gives "<unreadable>".
std::optional<std::string> ControlCharacterField(std::string_view json);

// The date-time form of the file: RFC 3339 in UTC, fraction without
// trailing zeros, the zero time as "0001-01-01T00:00:00Z".
std::string FormatFileTime(TimePoint t);

// The draft file at path (under the caller's root), written whole through
// the file helper with the mode from the start; a draft whose file would
// pass kMaxDraftFileBytes fails with kDraftTooLarge and nothing is written.
Status WriteDraftFile(const std::string& path, const UpgradeDraftInfo& d, util::file::Mode mode);
// Reads at most kMaxDraftFileBytes.
Result<std::string> ReadDraftText(const std::string& path);
Result<UpgradeDraftInfo> ReadDraftFile(const std::string& path);

}  // namespace zelc::upgrade::draft
