// Small helpers of the REST server: the framework's query reader, header
// names in canonical form, and one-pass percent decoding.
//
//   auto q = quarn::protocol::rest::ParseQUARNQuery("a=1+2&c");   // a: "1+2", c: absent
//   quarn::protocol::rest::CanonicalHeaderKey("x-request-id");    // "X-Request-Id"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::protocol::rest {

// Each key's values in order of appearance; a key without "=" has an absent
// value.
using QueryValues = std::map<std::string, std::vector<std::optional<std::string>>, std::less<>>;

struct ParsedQuery {
  QueryValues values;
  // The first malformed percent escape; the pairs around it are kept.
  std::optional<zelc::Error> error;
};

// "+" stays a plus sign, pieces are cut at "&" only, empty pieces skipped.
ParsedQuery ParseQUARNQuery(std::string_view rawQuery);

// Percent-decodes once; a malformed escape fails ("invalid URL escape \"%zz\"").
zelc::Result<std::string> PathUnescape(std::string_view s);

std::string CanonicalHeaderKey(std::string_view name);
std::map<std::string, std::string> canonicalKeyMap(const std::map<std::string, std::string>& m);

}  // namespace quarn::protocol::rest

namespace quarn::protocol::server {
namespace rest = ::quarn::protocol::rest;
}
