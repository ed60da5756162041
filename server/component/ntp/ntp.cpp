/*
 * Reads and rewrites the server lines of /etc/ntp.conf and drives systemctl, the guest-tools
 * command and ntpdate to collect, apply or check the time settings. GetNTP returns a record only
 * when all three of its sources have answered. SetNTP vets the names, then rewrites the file
 * before it touches the daemon, since a restarted ntpd reads the file it finds. ValidateNTP sends
 * ntpdate's output through ParseOffset and CheckOffset and turns failures into findings instead of
 * returning them. The retry step is the one piece of mutable state shared between calls.
 */
#include "server/component/ntp/ntp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "server/component/ntp/internal.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/retry/retry.h"

namespace zelc::component::ntp {

namespace exec = util::exec;
namespace file = util::file;
namespace notifications = util::notifications;
using namespace std::chrono_literals;
using internal::Duration;

namespace {

// Takes one argument, the server names joined with commas.
constexpr util::message::Definition kUnreachable{
    "korvane.deployment.migration_upgrade.check.source.ntp_all_servers_unreachable_error",
    "korvane.deployment.migration_upgrade.check.source.ntp_all_servers_unreachable_resolution"};
// Takes the offset first and the tolerance second; the translated text refers to them by position,
// so the order must stay.
constexpr util::message::Definition kOutOfSync{
    "korvane.deployment.migration_upgrade.check.source.ntp_source_is_out_of_sync_with_ntp_error",
    "korvane.deployment.migration_upgrade.check.source.ntp_source_is_out_of_sync_with_ntp_resolution"};

// Also caps the multiplier in RetryWait. Three tries leave two waits between them: with the
// default base and step, 1s + 4s = 5s and 1s + 8s = 9s.
constexpr int kTries = 3;
constexpr Duration kDefaultTolerance = 3min;
constexpr Duration kDefaultRetryInterval = 1s;
// Held as a plain nanosecond count in an atomic, so a store by SetRetryStepForTest does not race
// with a load in RetryWait.
std::atomic<Duration::rep> retryStep{std::chrono::duration_cast<Duration>(4s).count()};

// The casts to unsigned char matter: isspace is undefined for a negative char, which a byte above
// 127 can be.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits at runs of white space and yields no empty fields: "server  a.example iburst" gives
// three, a blank line none.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

// Looks at column zero only: an indented "server" line and a shorter word such as "serv" do not
// count. GetServers keeps the lines this accepts and SetServers drops the same ones, so the two
// must go on sharing the test.
bool IsServerLine(std::string_view line) { return line.size() >= 6 && line.starts_with("server"); }

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// A status query that ran is an answer whatever its exit status; only a
// start failure is an error.
bool Ran(const exec::RunResult& r) { return r.ok() || exec::GetExitStatus(r.status.error()) != nullptr; }

// Takes the second field of each server line, in file order. Options after the name are dropped:
// "server a.example iburst" gives "a.example". A line without a name is logged and skipped, so it
// does not fail the read; a file that cannot be read does.
Result<std::vector<std::string>> GetServers(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto lines = file::ReadWithFilter(file::Name(kNtpConf), [](std::string_view line, bool* keep, bool*) {
    *keep = IsServerLine(line);
  });
  if (!lines) {
    log.Errorf("Failed to read /etc/ntp.conf file, err: {}", lines.error().Text());
    return Fail(lines.error());
  }
  std::vector<std::string> servers;
  for (const auto& l : *lines) {
    auto f = Fields(l);
    if (f.size() < 2) {
      log.Warnf("Invalid format of NTP server configuration: '{}'", l);
      continue;
    }
    servers.push_back(f[1]);
  }
  return servers;
}

// A server goes into "server %s" of ntp.conf: white space or a control
// character would add options or whole lines of the sender's choosing.
Status CheckServers(const std::vector<std::string>& servers) {
  if (servers.size() > config::kMaxServers) return Fail("ntp: too many servers");
  for (const auto& s : servers) {
    if (s.empty()) return Fail("ntp: empty server name");
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      // iscntrl also catches NUL, which isspace lets through.
      if (std::isspace(u) || std::iscntrl(u)) return Fail("ntp: invalid server name \"" + s + "\"");
    }
  }
  return Ok();
}

// Keeps the other lines in their order and puts the new server lines at the end; the old server
// lines go, along with their options. An empty list leaves the file with no server lines. Names
// must have passed CheckServers, as they are written here without another look.
Status SetServers(const Context& ctx, const std::vector<std::string>& servers) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Setting NTP servers to: {}", FormatList(servers));
  const std::string path = file::Name(kNtpConf);
  auto lines = file::ReadWithFilter(path, [](std::string_view line, bool* keep, bool*) {
    *keep = !IsServerLine(line);
  });
  if (!lines) {
    log.Errorf("Failed to read /etc/ntp.conf file, err: {}", lines.error().Text());
    return Fail(lines.error());
  }
  for (const auto& s : servers) lines->push_back("server " + s);
  Status w = file::WriteWithCallback(path, 0644, [&](file::File& f) -> Status {
    for (const auto& l : *lines) {
      // The lines are held without their newline, so each gets one here; the first failed write
      // ends the callback with its error.
      if (auto s = f.Write(l + "\n"); !s) return s;
    }
    return Ok();
  });
  if (!w) log.Errorf("Failed to write /etc/ntp.conf file, err: {}", w.error().Text());
  return w;
}

// Changes both the start at boot and the running daemon. It uses restart because that also makes
// an ntpd that is already running read the new ntp.conf; start would leave it alone. If the first
// command fails the second is not run, so after a failed disable ntpd is not stopped.
Status SetEnabled(const Context& ctx, bool enabled) {
  auto log = logger::WithCtxOpID(ctx);
  if (enabled) {
    log.Info("Enabling and starting ntpd");
    if (auto s = internal::systemd::systemctl(ctx, {"enable", "ntpd"}); !s) return s;
    return internal::systemd::systemctl(ctx, {"restart", "ntpd"});
  }
  log.Info("Disabling and stopping ntpd");
  if (auto s = internal::systemd::systemctl(ctx, {"disable", "ntpd"}); !s) return s;
  return internal::systemd::systemctl(ctx, {"stop", "ntpd"});
}

Status SetHostSyncEnabled(const Context& ctx, bool enabled) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info(enabled ? "Enabling host time sync" : "Disabling host time sync");
  Status s = internal::tarviktoolbox::tarvikToolboxCmd(ctx, {"timesync", enabled ? "enable" : "disable"});
  if (!s && enabled) log.Errorf("Failed to enable host time sync, err: {}", s.error().Text());
  if (!s && !enabled) log.Errorf("Failed to disable host time sync, err: {}", s.error().Text());
  return s;
}

// One ntpdate query that leaves the clock alone.
exec::RunResult NtpdateCmd(const Context& ctx, const std::vector<std::string>& servers) {
  // -u sends from an unprivileged port, so the query does not need port 123, which a running ntpd
  // holds.
  std::vector<exec::Arg> args{"-u", "-q"};
  for (const auto& s : servers) args.emplace_back(s);
  return exec::RunOptions(ctx, {}, exec::Tool("/usr/sbin/ntpdate"), std::move(args));
}

// Runs ntpdate up to three times, then parses what the last run printed. Only a failing run is
// repeated: output that does not parse ends the check at once.
Result<Duration> CheckNtpOffset(const Context& ctx, const std::vector<std::string>& servers) {
  auto log = logger::WithCtxOpID(ctx);
  // A name read as an option would change what the query does.
  for (const auto& s : servers) {
    if (s.empty() || s[0] == '-') return Fail("ntp: invalid server name \"" + s + "\"");
  }
  const Duration base = serviceconfig::GetTimeout(ctx, "check-time-sync-retry-interval", kDefaultRetryInterval);
  int waits = 0;
  std::string output;
  // The counter is raised before use, so the first wait asks RetryWait for n = 1.
  Status s = util::retry::UntilInterval(
      ctx, [&] { return internal::RetryWait(base, ++waits); }, kTries, Duration::zero(),
      [&]() -> util::retry::Attempt {
        auto r = NtpdateCmd(ctx, servers);
        // Overwritten by each try, so after a success it holds the output of the run that
        // succeeded.
        output = r.output;
        if (!r.ok()) {
          logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &r.status.error(), "ntpdate failed");
          return util::retry::Again(r.status.error());
        }
        logger::LogOutputAndError(log, pkg::logger::Level::Info, r.output, nullptr, "ntpdate done");
        return util::retry::Done();
      });
  if (!s) return Fail(s.error());
  auto off = internal::ParseOffset(output);
  if (!off) log.Errorf("Unable to parse ntp offset: {}", off.error().Text());
  return off;
}

// The length of [-+]?[0-9]+\.[0-9]+ at pos, or 0.
size_t NumberAt(std::string_view s, size_t pos) {
  // For "+240.000123 sec" the result is 11, sign included. "12 sec" and "1e5.0" give 0, as the
  // digits must run straight up to a dot and go on after it.
  size_t i = pos;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t d = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == d || i >= s.size() || s[i] != '.') return 0;
  size_t f = ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i == f ? 0 : i - pos;
}

// The number of the first place in line where before, the number and after
// stand in a row.
std::optional<std::string_view> Match(std::string_view line, std::string_view before, std::string_view after) {
  // A failed place does not end the search. In "offset 1e5.0 sec offset -0.0000000019 sec" the
  // first "offset " has no valid number behind it, and the second gives "-0.0000000019". The view
  // returned points into line's text and must not outlive it.
  for (size_t at = line.find(before); at != std::string_view::npos; at = line.find(before, at + 1)) {
    size_t p = at + before.size();
    size_t n = NumberAt(line, p);
    if (n && line.substr(p + n).starts_with(after)) return line.substr(p, n);
  }
  return std::nullopt;
}

// Seconds in the form [-+]?[0-9]+\.[0-9]+ as whole nanoseconds, digits past
// the ninth decimal cut off (toward zero); read as a decimal, not through a
// double, so "0.251733" is 251733000 ns exactly. None when out of range.
std::optional<Duration::rep> DecimalNanos(std::string_view num) {
  bool neg = false;
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) {
    neg = num[0] == '-';
    num.remove_prefix(1);
  }
  // The text must have the shape NumberAt accepts, since the loops take the dot and the digits for
  // granted.
  size_t dot = num.find('.');
  int64_t v = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_add_overflow(v, int64_t(num[i] - '0'), &v)) {
      return std::nullopt;
    }
  }
  int64_t frac = 0;
  size_t digits = 0;
  // Brings the fraction to exactly nine digits: "004" gives 4 and is then padded to 4000000, while
  // "0000000019" stops after nine digits at 1.
  for (size_t i = dot + 1; i < num.size() && digits < 9; ++i, ++digits) frac = frac * 10 + (num[i] - '0');
  for (; digits < 9; ++digits) frac *= 10;
  // Whole seconds can fit in v and still overflow here: 99999999999 seconds would need about 1e20
  // ns, beyond the 9.2e18 an int64_t holds.
  if (__builtin_mul_overflow(v, int64_t{1000000000}, &v) || __builtin_add_overflow(v, frac, &v)) return std::nullopt;
  // v is never negative up to here, so the negation cannot overflow.
  return neg ? -v : v;
}

}  // namespace

namespace internal {

namespace systemd {

// systemctl is-enabled exits non-zero for a disabled unit, so the printed word decides and not the
// exit status. A word other than "enabled", such as "masked", means false.
Result<bool> IsEnabled(const Context& ctx, const std::string& unit) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = exec::RunOptions(ctx, {}, exec::Program("/usr/bin/systemctl"), {"is-enabled", unit});
  if (!Ran(r)) {
    log.Errorf("Failed to determine service {} status, err: {}", unit, r.status.error().Text());
    log.Errorf("systemctl output: {}", r.output);
    return Fail(r.status.error());
  }
  return EqualFold(TrimSpace(r.output), "enabled");
}

// For commands that change something: unlike in IsEnabled, a non-zero exit is a failure here.
Status systemctl(const Context& ctx, const std::vector<std::string>& args) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<exec::Arg> a(args.begin(), args.end());
  auto r = exec::RunOptions(ctx, {}, exec::Program("/usr/bin/systemctl"), std::move(a));
  if (!r.ok()) {
    log.Errorf("Failed to run systemctl with arguments {}, err: {}", FormatList(args), r.status.error().Text());
    log.Errorf("systemctl output: {}", r.output);
    return r.status;
  }
  return Ok();
}

}  // namespace systemd

namespace tarviktoolbox {

namespace {
const char* kCmd = "/usr/bin/tarvik-toolbox-cmd";
}

// Anything but the word "Enabled" counts as off, including the output of a query that ran and
// failed.
Result<bool> IsTimeSyncEnabled(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = exec::RunOptions(ctx, {}, exec::Program(kCmd), {"timesync", "status"});
  if (!Ran(r)) {
    log.Errorf("Failed to run tarvik-toolbox-cmd with arguments [timesync, status], err: {}",
               r.status.error().Text());
    log.Errorf("tarvik-toolbox-cmd output: {}", r.output);
    return Fail(r.status.error());
  }
  return EqualFold(TrimSpace(r.output), "Enabled");
}

Status tarvikToolboxCmd(const Context& ctx, const std::vector<std::string>& args) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<exec::Arg> a(args.begin(), args.end());
  auto r = exec::RunOptions(ctx, {}, exec::Program(kCmd), std::move(a));
  if (!r.ok()) {
    log.Errorf("Failed to run tarvik-toolbox-cmd with arguments {}, err: {}", FormatList(args),
               r.status.error().Text());
    log.Errorf("tarvik-toolbox-cmd output: {}", r.output);
    return r.status;
  }
  return Ok();
}

}  // namespace tarviktoolbox

// Goes line by line and returns the first offset found in either of two forms, ") N +/-" or
// "offset N sec"; later lines are not looked at. A number that is found but out of range fails the
// parse at once.
Result<Duration> ParseOffset(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // On the last line start goes one past the size to end the loop; the size itself would pass
    // the loop's test again and never finish.
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    // These lines give the figures of single servers, not the offset ntpdate settles on.
    if (line.starts_with("server")) continue;
    auto num = Match(line, ") ", " +/-");
    if (!num) num = Match(line, "offset ", " sec");
    if (!num) continue;
    auto ns = DecimalNanos(*num);
    if (!ns) return Fail("strconv.ParseFloat: parsing \"" + std::string(*num) + "\": value out of range");
    return Duration(*ns);
  }
  return Fail("offset not found in the output");
}

// The base is capped at a quarter of the largest duration, which leaves room for the added steps.
// The multiplier stops at kTries: with a 4s step at most 12s are added.
Duration RetryWait(Duration base, int n) {
  Duration step(retryStep.load());
  // Both stay small (seconds, three tries), but a configured base is outside input.
  constexpr auto kMax = Duration::max() / 4;
  if (base > kMax) base = kMax;
  return base + step * std::min(n, kTries);
}

// The comparison is strict: with a tolerance of 3m, an offset of 3m or -3m passes and 3m0.001s is
// reported. The message gets the signed offset, so it shows which way the clock is off.
void CheckOffset(notifications::Wrapper* w, Duration offset, Duration tolerance) {
  // |min| does not fit; such an offset is out of sync anyway.
  bool out = offset == Duration::min() || (offset < Duration::zero() ? -offset : offset) > tolerance;
  if (out) {
    w->WithError(kOutOfSync.MsgArgs(FormatDuration(offset), FormatDuration(tolerance)).Notification());
  }
}

void SetRetryStepForTest(Duration step) { retryStep.store(step.count()); }

}  // namespace internal

// A failure of any of the three reads ends the call, so a caller does not get a half-filled
// record.
Result<NTP> GetNTP(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Collecting time sync config");
  NTP n;
  auto enabled = internal::systemd::IsEnabled(ctx, "ntpd");
  if (!enabled) return Fail(enabled.error());
  auto servers = GetServers(ctx);
  if (!servers) return Fail(servers.error());
  auto host = internal::tarviktoolbox::IsTimeSyncEnabled(ctx);
  if (!host) return Fail(host.error());
  n.Enabled = *enabled;
  n.Servers = std::move(*servers);
  n.HostSyncEnabled = *host;
  log.Infof("Collected time sync config {}", config::Describe(n));
  return n;
}

Status SetNTP(const Context& ctx, const NTP& n) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Applying time sync config {}", config::Describe(n));
  if (auto s = CheckServers(n.Servers); !s) {
    log.Errorf("Refusing time sync config: {}", s.error().Text());
    return s;
  }
  if (auto s = SetServers(ctx, n.Servers); !s) return s;
  if (auto s = SetEnabled(ctx, n.Enabled); !s) return s;
  return SetHostSyncEnabled(ctx, n.HostSyncEnabled);
}

// An empty optional means that nothing was checked; a wrapper without errors means that the clock
// was checked and agreed.
Result<std::optional<notifications::Wrapper>> ValidateNTP(const Context& ctx, const NTP& n) {
  auto log = logger::WithCtxOpID(ctx);
  if (!n.Enabled || n.Servers.empty()) {
    log.Info(!n.Enabled ? "Skip NTP validation: ntpd is not active"
                        : "Skip NTP validation: no NTP servers are configured");
    notifications::Log(ctx, "ValidateNTP", nullptr);
    return std::optional<notifications::Wrapper>();
  }
  notifications::Wrapper w = notifications::NewWrapper();
  auto offset = CheckNtpOffset(ctx, n.Servers);
  // Covers each way CheckNtpOffset can fail: no run succeeded, a name was refused, or the output
  // held no usable offset.
  if (!offset) {
    w.WithError(kUnreachable.MsgArgs(Join(n.Servers, ", ")).Notification());
  } else {
    Duration tolerance = serviceconfig::Get().Upgrade.TimeSyncTolerance;
    // Zero is taken as not set, so it cannot serve as a real tolerance; the check then uses three
    // minutes.
    if (tolerance == Duration::zero()) tolerance = kDefaultTolerance;
    internal::CheckOffset(&w, *offset, tolerance);
  }
  notifications::Log(ctx, "ValidateNTP", &w);
  return std::optional<notifications::Wrapper>(std::move(w));
}

}  // namespace zelc::component::ntp
