// The HTTP status tables of the REST protocol: standard error name to
// status (server side), status to standard error name (client side), and
// the statuses that count as success.
//
//   auto s = quarn::lib::rest::StatusOfStandardError("com.tarvik.quarn.std.errors.not_found");  // 404
//   auto e = quarn::lib::rest::StandardErrorOfStatus(418);  // "com.tarvik.quarn.std.errors.error"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::lib::rest {

// 200, 201, 202, 204, 304, in this order.
const std::vector<int>& SuccessStatusCodes();
bool IsSuccessStatus(int status);

// 21 rows; canceled, error, unexpected_input and unverified_peer have none.
const std::map<std::string, int, std::less<>>& StandardErrorStatusCodes();
// 37 rows; not the inverse of the table above.
const std::map<int, std::string>& StatusCodeStandardErrors();

std::optional<int> StatusOfStandardError(std::string_view name);
// A status without a row reads as 500's row.
std::string StandardErrorOfStatus(int status);

}  // namespace quarn::lib::rest
