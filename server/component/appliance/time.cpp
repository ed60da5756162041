#include <chrono>
#include <string>

#include <fmt/format.h>

#include "server/component/appliance/appliance.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::appliance {

int64_t GetTime() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace internal {

Result<std::string> formatTime(int64_t millis) {
  using namespace std::chrono;
  // Floor division, so times before 1970 keep a positive millisecond part.
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // The date tool takes four-digit years only: 0000-01-01 is day -719528.
  constexpr int64_t kFirstDay = -719528, kLastDay = 2932896;  // 9999-12-31
  if (days < kFirstDay || days > kLastDay) {
    return Fail(fmt::format("time {} ms is outside the years 0000 to 9999", millis));
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (ms != 0) {
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace internal

Status SetTime(const Context& ctx, int64_t millis) {
  auto log = logger::WithCtxOpID(ctx);
  auto text = internal::formatTime(millis);
  if (!text) {
    log.Errorf("Failed to set system date and time, err: {}", text.error().Text());
    return Fail(text.error());
  }
  log.Infof("Setting system date and time to {} UTC", *text);
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program("/usr/bin/date"), {"-u", "-s", *text});
  if (!r.ok()) {
    log.Errorf("Failed to set system date and time, err: {}", r.status.error().Text());
    log.Errorf("date output: {}", logger::TruncatedError(r.output));
    return r.status;
  }
  return Ok();
}

}  // namespace zelc::component::appliance
