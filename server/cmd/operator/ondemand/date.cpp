// The two functions of the time-zone library (libdate-tz) that zelc calls,
// the message formatter's zone lookup and its offsets, forwarded to the
// library opened on first use (library.h): its mapping and relocations were
// about a tenth of zelc's exec. Without the library no zone is found, as
// for an unknown name: the lookup throws as the library does, and its
// caller turns that into its error. The definitions are hidden, so the
// library, once opened, binds to its own.
#include <date/date.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/cmd/operator/ondemand/library.h"

#pragma GCC visibility push(hidden)
#include <date/tz.h>
#pragma GCC visibility pop

namespace date {

const time_zone* locate_zone(std::string_view tz_name) {
  using Fn = const time_zone* (*)(std::string_view);
  static const auto fn =
      zelc::cmd::ondemand::DateTz().Function<Fn>("_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE");
  if (fn == nullptr) {
    throw std::runtime_error(std::string(tz_name) + " not found in timezone database: " +
                             zelc::cmd::ondemand::DateTz().Failure());
  }
  return fn(tz_name);
}

// A member function takes its object as the first argument.
sys_info time_zone::get_info_impl(sys_seconds tp) const {
  using Fn = sys_info (*)(const time_zone*, sys_seconds);
  static const auto fn = zelc::cmd::ondemand::DateTz().Function<Fn>(
      "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratioILl1ELl1EEEEE"
      "E");
  // Only a zone the library found reaches here.
  if (fn == nullptr) return sys_info{};
  return fn(this, tp);
}

}  // namespace date
