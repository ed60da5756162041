// The version rules of interoperability, for the validation and the
// planning report alike: a version text split into its leading signed
// decimal parts, the legacy update form ("6.7 U3": 6.7.3), the dotted-text
// comparison of the validation, the supervisor and supervisor-service forms,
// and the planning report's numeric form (the first three parts compared).
//
//   interop::CompareToComponent(ctx, "8.0.3", "com.tarvik.Korvane", "8.0 U3");   // 0
//   interop::ParseVersionNumbers(ctx, "6.7.0 U3");                               // 6, 7, 0, 3
//   interop::CompareVersionNumbers({8, 0, 2}, {8, 0});                           // 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "server/interop/datamodel/bundle.h"

namespace zelc::interop {

// A version text read from the left: the parts that are signed decimal
// integers (as written), and where that stopped.
struct VersionParts {
  enum class End {
    Whole,         // every part is an integer
    Legacy,        // stopped at a legacy update part such as "0 U3"
    LegacyDigits,  // a part of the legacy shape whose first or fourth character is not a digit
    Other,         // stopped at any other part
  };
  std::vector<std::string_view> numbers;  // views into the text
  End end = End::Whole;
  std::string_view stop;       // the part it stopped at
  char first = 0, fourth = 0;  // of the legacy part: its release and update digits
};
VersionParts SplitVersion(std::string_view text);
// A signed decimal integer as the whole text ("+" allowed); nothing when it
// is not one or does not fit 64 bits.
std::optional<std::int64_t> VersionInt(std::string_view part);

// The validation's rules.
// The sign of bundleVersion minus componentVersion under the rules of the
// product.
int CompareToComponent(const Context& ctx, std::string_view bundleVersion, std::string_view internalName,
                       std::string_view componentVersion);
int compareVersion(std::string_view a, std::string_view b);
std::string parseVersion(const Context& ctx, std::string_view v);
int compareSVVersion(std::string_view a, std::string_view b);
std::string normalizeSupervisorServiceVersion(std::string_view v);
// Major, Medium and Update (legacy products) or Minor joined with ".".
std::string getReleaseVersion(bool legacy, const datamodel::ProductInteropRelease& r);

// The planning report's rules.
// The numbers of a release text ("6.7.0 U3" gives 6, 7, 0, 3; "8.0.2-abc"
// gives 8, 0; "" gives none); a part too large for 64 bits ends the list.
std::vector<std::int64_t> ParseVersionNumbers(const Context& ctx, std::string_view text);
// The sign of the difference at the first of the first three common
// positions where the lists differ, else 0.
std::int64_t CompareVersionNumbers(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

}  // namespace zelc::interop
