#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

#include "server/component/appliance/validation.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::appliance {

namespace {
using util::message::Definition;
constexpr std::string_view kPasswordResolution =
    "korvane.deployment.migration_upgrade.noncompliant_temp_password.resolution";
constexpr Definition kShort{"korvane.deployment.migration_upgrade.short_password_error", kPasswordResolution};
constexpr Definition kLong{"korvane.deployment.migration_upgrade.long_password_error", kPasswordResolution};
constexpr Definition kNoNumber{"korvane.deployment.migration_upgrade.no_number_error", kPasswordResolution};
constexpr Definition kNoUpper{"korvane.deployment.migration_upgrade.no_uppercase_error", kPasswordResolution};
constexpr Definition kNoLower{"korvane.deployment.migration_upgrade.no_lowercase_error", kPasswordResolution};
constexpr Definition kNoSpecial{"korvane.deployment.migration_upgrade.no_special_error", kPasswordResolution};
constexpr size_t kMinBytes = 8;
constexpr size_t kMaxBytes = 20;
}  // namespace

namespace internal {
PasswordPolicy verifyPasswordPolicy(std::string_view password) {
  PasswordPolicy p;
  p.tooShort = password.size() < kMinBytes;
  p.tooLong = password.size() > kMaxBytes;
  // The class checks need a bounded length for ICU's int32 offsets; a longer
  // password already fails the length rule, so only its prefix is read.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(password.size(), INT32_MAX / 2));
  const auto* s = reinterpret_cast<const uint8_t*>(password.data());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;  // not UTF-8: the replacement character, a symbol
    const uint32_t gc = U_GET_GC_MASK(c);
    // Each code point counts for the first class it belongs to.
    if (gc & U_GC_N_MASK)
      p.hasNumber = true;
    else if (gc & U_GC_LU_MASK)
      p.hasUpper = true;
    else if (gc & U_GC_LL_MASK)
      p.hasLower = true;
    else if (gc & (U_GC_P_MASK | U_GC_S_MASK))
      p.hasSpecial = true;
  }
  return p;
}
}  // namespace internal

std::pair<Wrapper, Status> ValidatePassword(const Context& ctx, std::string_view password) {
  // The candidate itself stays out of every log line and notification.
  logger::WithCtxOpID(ctx).Infof("Validating new appliance root password.");
  auto w = util::notifications::NewWrapper();
  auto p = internal::verifyPasswordPolicy(password);
  if (p.tooShort) w.WithError(kShort.create().Notification());
  if (p.tooLong) w.WithError(kLong.create().Notification());
  if (!p.hasNumber) w.WithError(kNoNumber.create().Notification());
  if (!p.hasUpper) w.WithError(kNoUpper.create().Notification());
  if (!p.hasLower) w.WithError(kNoLower.create().Notification());
  if (!p.hasSpecial) w.WithError(kNoSpecial.create().Notification());
  util::notifications::Log(ctx, "ValidatePassword", &w);
  return {w, {}};
}

}  // namespace zelc::component::appliance
