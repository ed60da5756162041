// The JSON forms the upgrade's files share: localizable messages and
// standard errors under their record field names, points in time as RFC 3339
// texts, and the writer that produces the files' exact text (tab indents,
// <, > and & escaped as \u003c, \u003e and \u0026).
//
// Include only in .cpp files: it brings nlohmann's declarations.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "server/upgrade/progress/status.h"

namespace zelc::upgrade::progress::gojson {

using json = nlohmann::ordered_json;

// Indented with one tab a level when indent is set, compact otherwise.
// Invalid UTF-8 is replaced by U+FFFD; U+2028 and U+2029 are always
// escaped, <, > and & unless escapeHTML is off.
std::string Marshal(const json& j, bool indent, bool escapeHTML = true);
// Input larger than maxBytes is refused before it is parsed.
Result<json> Parse(std::string_view text, std::size_t maxBytes);

json TimeToJSON(const std::optional<TimePoint>& t);
// kZeroTime is written as "0001-01-01T00:00:00Z".
json TimeToJSON(TimePoint t);
zelc::Status TimeFromJSON(const json& j, std::string_view field, std::optional<TimePoint>* out);
zelc::Status TimeFromJSON(const json& j, std::string_view field, TimePoint* out);

json MessageToJSON(const LocalizableMessage& m);
zelc::Status MessageFromJSON(const json& j, LocalizableMessage* out);

// A standard error's record; any other error as the general kind with no
// messages.
json ErrorToJSON(const Error& e);
// Null, an absent member, or an empty text give no error.
std::optional<Error> ErrorFromJSON(const json* j);

// Typed member readers: a missing member or null leaves out as it is; a
// member of another kind fails with "json: cannot unmarshal ...".
const json* Member(const json& obj, std::string_view name);
zelc::Status Read(const json& obj, std::string_view name, std::string* out);
zelc::Status Read(const json& obj, std::string_view name, std::int64_t* out);
zelc::Status Read(const json& obj, std::string_view name, bool* out);
zelc::Status Read(const json& obj, std::string_view name, std::optional<std::string>* out);
zelc::Status Read(const json& obj, std::string_view name, std::optional<bool>* out);
zelc::Status Read(const json& obj, std::string_view name, std::vector<std::string>* out);
zelc::Status Read(const json& obj, std::string_view name, std::map<std::string, std::string>* out);
zelc::Error Mismatch(const json& j, std::string_view field, std::string_view type);

}  // namespace zelc::upgrade::progress::gojson
