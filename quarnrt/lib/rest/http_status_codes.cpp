/*
 * Function-local static tables translate between standard error names and HTTP statuses, and a
 * short list holds the statuses that count as success. Each container is built on the first call
 * of its accessor and handed out by const reference, so callers share one copy. The two lookups
 * differ on a miss: name to status gives an empty optional, while status to name falls back to the
 * row of 500.
 */
#include "quarnrt/lib/rest/http_status_codes.h"

#include <algorithm>

namespace quarn::lib::rest {

namespace {
constexpr const char* kPrefix = "com.tarvik.quarn.std.errors.";
// Table names go through this helper, so they are stored with the prefix: a bare "not_found"
// matches no key.
std::string E(const char* s) { return std::string(kPrefix) + s; }
}  // namespace

const std::vector<int>& SuccessStatusCodes() {
  static const std::vector<int> codes{200, 201, 202, 204, 304};
  return codes;
}

// Membership in the list decides, not the 2xx range, so 206 is no success while 304 is.
bool IsSuccessStatus(int status) {
  const auto& c = SuccessStatusCodes();
  return std::find(c.begin(), c.end(), status) != c.end();
}

const std::map<std::string, int, std::less<>>& StandardErrorStatusCodes() {
  static const std::map<std::string, int, std::less<>> t{
      {E("already_exists"), 400},
      {E("already_in_desired_state"), 400},
      {E("feature_in_use"), 400},
      {E("internal_server_error"), 500},
      {E("invalid_argument"), 400},
      {E("invalid_element_configuration"), 400},
      {E("invalid_element_type"), 400},
      {E("invalid_request"), 400},
      {E("not_found"), 404},
      {E("not_allowed_in_current_state"), 400},
      {E("operation_not_found"), 404},
      {E("resource_busy"), 400},
      {E("resource_in_use"), 400},
      {E("resource_inaccessible"), 400},
      {E("concurrent_change"), 409},
      {E("service_unavailable"), 503},
      {E("timed_out"), 504},
      {E("unable_to_allocate_resource"), 400},
      {E("unauthenticated"), 401},
      {E("unauthorized"), 403},
      {E("unsupported"), 400},
  };
  return t;
}

// Going through both tables can lose detail: already_exists maps to 400, and 400 maps back to
// invalid_request.
const std::map<int, std::string>& StatusCodeStandardErrors() {
  static const std::map<int, std::string> t{
      {400, E("invalid_request")},
      {401, E("unauthenticated")},
      {402, E("unauthorized")},
      {403, E("unauthorized")},
      {404, E("not_found")},
      {405, E("invalid_request")},
      {406, E("invalid_request")},
      {407, E("unauthenticated")},
      {408, E("timed_out")},
      {409, E("concurrent_change")},
      {410, E("not_found")},
      {411, E("invalid_request")},
      {412, E("invalid_request")},
      {413, E("invalid_request")},
      {414, E("invalid_request")},
      {415, E("invalid_request")},
      {416, E("resource_inaccessible")},
      {417, E("invalid_request")},
      {418, E("error")},
      {422, E("invalid_request")},
      {423, E("resource_busy")},
      {424, E("invalid_request")},
      {426, E("invalid_request")},
      {428, E("concurrent_change")},
      {429, E("service_unavailable")},
      {431, E("invalid_request")},
      {500, E("internal_server_error")},
      {501, E("error")},
      {503, E("service_unavailable")},
      {504, E("timed_out")},
      {505, E("invalid_request")},
      {506, E("internal_server_error")},
      {507, E("unable_to_allocate_resource")},
      {508, E("internal_server_error")},
      {509, E("unable_to_allocate_resource")},
      {510, E("invalid_request")},
      {511, E("unauthenticated")},
  };
  return t;
}

// The table's std::less<> comparator is transparent, so find takes the string_view as it is,
// without building a std::string.
std::optional<int> StatusOfStandardError(std::string_view name) {
  const auto& t = StandardErrorStatusCodes();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::string StandardErrorOfStatus(int status) {
  const auto& t = StatusCodeStandardErrors();
  auto it = t.find(status);
  // The fallback needs the 500 row to stay in the table, as at throws when the key is absent.
  // Status 502, for instance, has no row and reads as internal_server_error.
  return it == t.end() ? t.at(500) : it->second;
}

}  // namespace quarn::lib::rest
