/*
 * Checks that the root account can still be used for an upgrade: its password, its expiry date and
 * its lock state. The two expiry checks each run chage and read one field of its output, while the
 * lock check compares a count of recorded failures with the configured deny limit, from either
 * faillock or pam_tally2. Validate runs all three whatever the others find and joins their
 * notifications. Expired or locked accounts give errors, a password close to expiry gives a
 * warning, and a lock state that can't be read is just logged.
 */
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <filesystem>

#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

using util::message::Definition;
using SysTime = std::chrono::system_clock::time_point;

constexpr Definition kPasswordUnreadable{"korvane.deployment.migration_upgrade.get_root_password_expiration.error",
                                         "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kPasswordExpired{"korvane.deployment.migration_upgrade.password_expiry_error",
                                      "korvane.deployment.migration_upgrade.password_expiry_resolution"};
constexpr Definition kPasswordWarn{"korvane.deployment.migration_upgrade.password_expiry_warn",
                                   "korvane.deployment.migration_upgrade.password_expiry_warn_resolution"};
// Used when the chage field can't be obtained and also when its date can't be parsed.
constexpr Definition kAccountUnreadable{"korvane.deployment.migration_upgrade.get_root_account_expiration.error",
                                        "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kAccountExpired{"korvane.deployment.migration_upgrade.root_account_expiry_error",
                                     "korvane.deployment.migration_upgrade.root_account_expiry_resolution"};
// chage's value of a password or account that does not expire.
constexpr std::string_view kNever = "never";
constexpr Definition kLocked{"korvane.deployment.migration_upgrade.root_locked_error",
                             "korvane.deployment.migration_upgrade.root_locked_resolution"};

// Strips ASCII whitespace at both ends; text made of nothing else becomes an empty string.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty pieces, so "a::b" split at ':' gives "a", "" and "b". The result has at least one
// element even for empty input, which is why callers may read index 0.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// Runs of blanks count as one separator, so no empty words come out. The newline is not a
// separator, as callers pass single lines.
std::vector<std::string> wordsOf(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(" \t\r\v\f", pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(" \t\r\v\f", pos);
    out.emplace_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // After the last word end is npos, and a search from npos finds nothing, so the loop stops.
    pos = end;
  }
  return out;
}

// An optional sign and decimal digits, within 64 bits.
Result<int64_t> atoi64(std::string_view s) {
  // One sign at most is taken off for the digit check, so "+-5" is refused. The empty check comes
  // before s[0] is read below.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t v = 0;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  // from_chars takes a leading "-" but not "+".
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The digits are known to be valid here, so a failure means the number does not fit in 64 bits.
  if (ec != std::errc() || p != num.data() + num.size())
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s));
  return v;
}

// Runs a program bound to the request; its output, or the run's error.
Result<std::string> runBound(const Context& ctx, const std::string& program, std::vector<util::exec::Arg> args,
                        bool cLocale = false) {
  util::exec::CmdOptions opts{.UseContext = true};
  // The C locale fixes the field labels and month names that the chage parser matches in English.
  if (cLocale) opts.Setup = [](util::exec::Command& c) { c.AddEnv("LC_ALL=C"); };
  auto r = util::exec::RunOptions(ctx, opts, program, std::move(args));
  if (!r.ok()) return Fail(r.status.error());
  return std::move(r.output);
}

// Drops fractions of a second before formatting.
std::string utcText(SysTime t) { return util::appliance::FormatTime(std::chrono::floor<std::chrono::seconds>(t)); }

}  // namespace

// Accepts a fixed layout such as "Mar 05, 2025" and returns midnight UTC at the start of that day.
// Anything else gives nullopt.
std::optional<SysTime> ParseChageDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Mmm DD, YYYY"
  if (text.size() != 12 || text[3] != ' ' || text[6] != ',' || text[7] != ' ') return std::nullopt;
  // Reads n digits at a fixed position. The length check above keeps the indexes in range, and
  // four digits at most can't overflow an int.
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // Zero stands for no matching month name and is refused below; the names are case-sensitive.
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (text.substr(0, 3) == kMonths[i]) month = i + 1;
  auto day = digits(4, 2), year = digits(8, 4);
  if (month == 0 || !day || !year) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{month},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Rejects days the calendar does not have, such as Feb 30, which pass the digit checks.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Returns the trimmed text after the colon on the first line that contains the field. For a line
// like "Account expires : never" and the field "Account expires" the result is "never".
Result<std::string> RootPasswordValidator::getValueFromChageOutput(const Context& ctx, std::string_view field) const {
  auto log = logger::WithCtxOpID(ctx);
  auto out = runBound(ctx, chage, {"-l", "root"}, true);
  if (!out) {
    log.Errorf("Failed to run chage command: {}", logger::TruncatedError(out.error().Text()));
    return Fail(out.error());
  }
  for (const auto& line : splitAt(*out, '\n')) {
    if (line.find(field) == std::string::npos) continue;
    auto parts = splitAt(line, ':');
    // Exactly one colon is expected, so a value that holds a colon itself is refused and not cut
    // short.
    if (parts.size() != 2) {
      log.Error("Output from \"chage\" is not in the expected format.");
      return Fail("output from chage is not in the expected format");
    }
    return trimmed(parts[1]);
  }
  log.Errorf("Couldn't find field \"{}\" in the output", logger::Truncated(field));
  return Fail("couldn't find the expected field in the chage output");
}

Wrapper RootPasswordValidator::validatePasswordExpiration(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating the root password expiration");
  Wrapper w = util::notifications::NewWrapper();
  auto value = getValueFromChageOutput(ctx, "Password expires");
  if (!value) {
    log.Error("Failed to parse the output from the chage command.");
    w.WithError(kPasswordUnreadable.Notification());
    return w;
  }
  // chage prints this phrase in place of a date when a change is forced, so it must be handled
  // before the date parser sees it.
  if (*value == "password must be changed") {
    log.Error("Root password has expired and needs to be changed.");
    w.WithError(kPasswordExpired.Notification());
    return w;
  }
  // "never" is chage's word for a password without expiry: nothing to look
  // at, and no fault to log.
  if (*value == kNever) {
    log.Info("Root password doesn't expire.");
    return w;
  }
  auto expires = ParseChageDate(*value);
  if (!expires) {
    log.Errorf("Invalid date format for password expiraiton field: {}", logger::Truncated(*value));
    // An unreadable date is logged without a notification, so it does not hold up the upgrade.
    return w;
  }
  const int days = serviceconfig::Get().Upgrade.PasswordExpirationDaysWarning;
  const SysTime now = currentTime();
  // The warning starts the configured number of days before expiry. With 14 days and an expiry on
  // Mar 20, it begins at 00:00 UTC on Mar 6. A date already past also meets this condition and
  // gives the same warning.
  if (now >= *expires - std::chrono::hours(24) * days) {
    log.Warnf("There are less than {} days till the root password expires. Password expires on {}, currently it is {}",
              days, utcText(*expires), utcText(now));
    w.WithWarning(kPasswordWarn.MsgArgs(std::to_string(days)).Notification());
  }
  return w;
}

Wrapper RootPasswordValidator::validateAccountExpiration(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating the root account expiration");
  Wrapper w = util::notifications::NewWrapper();
  auto value = getValueFromChageOutput(ctx, "Account expires");
  if (!value) {
    log.Error("Failed to parse the output from the chage command.");
    w.WithError(kAccountUnreadable.Notification());
    return w;
  }
  if (*value == kNever) {
    log.Info("Root account doesn't expire.");
    return w;
  }
  auto expires = ParseChageDate(*value);
  if (!expires) {
    log.Errorf("Invalid date format for account expiraiton field: {}", logger::Truncated(*value));
    // Here an unreadable date is an error, whereas the password check just logs one.
    w.WithError(kAccountUnreadable.Notification());
    return w;
  }
  // The account counts as expired from midnight UTC at the start of the given day, that moment
  // included. There is no advance warning as there is for the password.
  if (currentTime() >= *expires) {
    log.Error("Root account has expired.");
    w.WithError(kAccountExpired.Notification());
  }
  return w;
}

// The presence of the faillock configuration file selects both the file that holds the limit and
// the tool that reports failures, so the two stay in step.
bool RootPasswordValidator::supportsFaillock() const {
  struct stat st;
  return ::stat(util::file::Name(faillockConf).c_str(), &st) == 0;
}

// Returns the number from the first line that matches, or an error if no line does.
Result<int64_t> RootPasswordValidator::getDenyLimit(bool useFaillock) const {
  const std::string path = util::file::Name(useFaillock ? faillockConf : systemAuth);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A size that can't be read does not stop here; the read below then returns its own error.
  if (!ec && size > kMaxConfBytes) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxConfBytes));
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  // Static, so the pattern is compiled once. It allows blanks around the equals sign: "deny = 5"
  // and "deny=5" both capture "5".
  static const RE2 kLimit(R"(deny[\s\t]*=[\s\t]*(\d+))");
  for (const auto& line : splitAt(*text, '\n')) {
    std::string digits;
    // A match decides the result even if the number is too large for 64 bits; that error is
    // returned and later lines are not tried.
    if (RE2::PartialMatch(line, kLimit, &digits)) return atoi64(digits);
  }
  return Fail("failed to get lock limit");
}

// Returns the number of failures recorded for root, taken from whichever tool useFaillock names.
// Output that does not have the expected shape gives an error and not a guess, since a wrong count
// could report a false lock.
Result<int64_t> RootPasswordValidator::getRootDeny(const Context& ctx, bool useFaillock) const {
  auto log = logger::WithCtxOpID(ctx);
  auto out = useFaillock ? runBound(ctx, faillock, {"--user", "root"}) : runBound(ctx, pamTally2, {"--user", "root"});
  if (!out) {
    log.Errorf("Couldn't retrieve the root locked due to error : {} ", logger::TruncatedError(out.error().Text()));
    return Fail(out.error());
  }
  const std::string text = trimmed(*out);
  if (useFaillock) {
    // "root:", the column header, then one line per recorded failure; no
    // record file prints nothing. Only valid entries count towards a lock.
    if (text.empty()) return 0;
    auto lines = splitAt(text, '\n');
    // A lone "root:" line is accepted and counts as zero failures. If a second line exists, it
    // must be the column header.
    if (trimmed(lines[0]) != "root:" || (lines.size() > 1 && !trimmed(lines[1]).starts_with("When"))) {
      log.Warnf("Unknown output for lock command: {}", fmt::join(lines, "\n"));
      return Fail("unknown output for lock command");
    }
    int64_t count = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
      auto f = wordsOf(lines[i]);
      if (f.empty()) continue;
      // A shorter line does not fit the entry format, and it fails the whole count, because
      // skipping it could hide a failure.
      if (f.size() < 4) {
        log.Warnf("Unknown output for lock root line: {}", fmt::join(f, " "));
        return Fail("unknown output for lock root line");
      }
      if (f.back() == "V") ++count;
    }
    return count;
  }
  auto lines = splitAt(text, '\n');
  // pam_tally2 is expected to print a header and one line for root, nothing more.
  if (lines.size() != 2) {
    log.Warnf("Unknown output for lock command: {}", fmt::join(lines, "\n"));
    return Fail("unknown output for lock command");
  }
  auto f = wordsOf(lines[1]);
  if (f.size() < 2) {
    log.Warnf("Unknown output for lock root line: {}", fmt::join(f, " "));
    return Fail("unknown output for lock root line");
  }
  // The second word is the failure count, so a line starting "root 3" gives 3.
  auto n = atoi64(f[1]);
  if (!n) {
    log.Warnf("Failed to parse deny entry: {}", logger::TruncatedError(n.error().Text()));
    return Fail(n.error());
  }
  return n;
}

// Reports an error when root is locked. If the limit or the count can't be obtained, the reason is
// logged and the wrapper comes back empty, so a failed lookup does not block the upgrade.
Wrapper RootPasswordValidator::validateLocked(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  const bool useFaillock = supportsFaillock();
  log.Infof("Checking for locked account using faillock: {}", useFaillock);
  // Read before the tool is run, so a missing limit ends the check without starting a process.
  auto limit = getDenyLimit(useFaillock);
  if (!limit) {
    log.Warnf("Failed to check for locked root (conf): {}", logger::TruncatedError(limit.error().Text()));
    return w;
  }
  auto count = getRootDeny(ctx, useFaillock);
  if (!count) {
    log.Warnf("Failed to check for locked root (faillock): {}", logger::TruncatedError(count.error().Text()));
    return w;
  }
  // Reaching the limit is enough: limit 3 with count 3 is locked, count 2 is not. The test against
  // zero keeps a limit of 0 from marking an account without failures as locked.
  if (*count != 0 && *count >= *limit) w.WithError(kLocked.Notification());
  return w;
}

// The checks don't depend on each other, so an expired password does not hide a locked account.
Outcome RootPasswordValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = util::notifications::NewWrapper();
    w.Append(validatePasswordExpiration(ctx));
    w.Append(validateAccountExpiration(ctx));
    w.Append(validateLocked(ctx));
    // Must come before the return, which moves w out.
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
