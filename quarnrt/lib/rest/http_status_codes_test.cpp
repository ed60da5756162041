/*
 * Checks both status tables row by row, the results for names and statuses without a row, and the
 * success list. The expected rows are written out here with short names and the prefix is added at
 * the comparison, so a change to a table has to be repeated in this copy.
 */
#include "quarnrt/lib/rest/http_status_codes.h"

#include <gtest/gtest.h>

namespace quarn::lib::rest {
namespace {

TEST(HttpStatusCodes, StandardErrorToStatusEveryRow) {
  const std::vector<std::pair<std::string, int>> rows{
      {"already_exists", 400}, {"already_in_desired_state", 400}, {"feature_in_use", 400},
      {"internal_server_error", 500}, {"invalid_argument", 400}, {"invalid_element_configuration", 400},
      {"invalid_element_type", 400}, {"invalid_request", 400}, {"not_found", 404},
      {"not_allowed_in_current_state", 400}, {"operation_not_found", 404}, {"resource_busy", 400},
      {"resource_in_use", 400}, {"resource_inaccessible", 400}, {"concurrent_change", 409},
      {"service_unavailable", 503}, {"timed_out", 504}, {"unable_to_allocate_resource", 400},
      {"unauthenticated", 401}, {"unauthorized", 403}, {"unsupported", 400},
  };
  // The loop below proves only that the listed rows exist; comparing sizes also catches a row
  // added to the table and not here.
  EXPECT_EQ(StandardErrorStatusCodes().size(), rows.size());
  for (const auto& [kind, status] : rows) {
    EXPECT_EQ(StatusOfStandardError("com.tarvik.quarn.std.errors." + kind), status) << kind;
  }
  // These names must give an empty optional, not some default status, so that a caller can tell
  // that no row exists.
  for (const char* none : {"canceled", "error", "unexpected_input", "unverified_peer"}) {
    EXPECT_FALSE(StatusOfStandardError(std::string("com.tarvik.quarn.std.errors.") + none)) << none;
  }
}

TEST(HttpStatusCodes, StatusToStandardErrorEveryRow) {
  const std::vector<std::pair<int, std::string>> rows{
      {400, "invalid_request"}, {401, "unauthenticated"}, {402, "unauthorized"}, {403, "unauthorized"},
      {404, "not_found"}, {405, "invalid_request"}, {406, "invalid_request"}, {407, "unauthenticated"},
      {408, "timed_out"}, {409, "concurrent_change"}, {410, "not_found"}, {411, "invalid_request"},
      {412, "invalid_request"}, {413, "invalid_request"}, {414, "invalid_request"}, {415, "invalid_request"},
      {416, "resource_inaccessible"}, {417, "invalid_request"}, {418, "error"}, {422, "invalid_request"},
      {423, "resource_busy"}, {424, "invalid_request"}, {426, "invalid_request"}, {428, "concurrent_change"},
      {429, "service_unavailable"}, {431, "invalid_request"}, {500, "internal_server_error"}, {501, "error"},
      {503, "service_unavailable"}, {504, "timed_out"}, {505, "invalid_request"},
      {506, "internal_server_error"}, {507, "unable_to_allocate_resource"}, {508, "internal_server_error"},
      {509, "unable_to_allocate_resource"}, {510, "invalid_request"}, {511, "unauthenticated"},
  };
  EXPECT_EQ(StatusCodeStandardErrors().size(), rows.size());
  for (const auto& [status, kind] : rows) {
    EXPECT_EQ(StandardErrorOfStatus(status), "com.tarvik.quarn.std.errors." + kind) << status;
  }
  // Statuses without a row read as 500's.
  for (int s : {419, 421, 425, 427, 430, 450, 502, 200, 302, 512}) {
    // 502 sits between the rows 501 and 503, and 450 lies inside the 4xx range, so a lookup by
    // nearest key or by status class would fail here.
    EXPECT_EQ(StandardErrorOfStatus(s), "com.tarvik.quarn.std.errors.internal_server_error") << s;
  }
}

TEST(HttpStatusCodes, SuccessStatuses) {
  // Comparing vectors checks the order of the entries as well as their values.
  EXPECT_EQ(SuccessStatusCodes(), (std::vector<int>{200, 201, 202, 204, 304}));
  EXPECT_TRUE(IsSuccessStatus(304));
  // A 2xx status that is not listed must be refused, which a plain range test would get wrong.
  EXPECT_FALSE(IsSuccessStatus(206));
  EXPECT_FALSE(IsSuccessStatus(0));
}

}  // namespace
}  // namespace quarn::lib::rest
