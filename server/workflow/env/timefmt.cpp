/*
 * Converts between clock times and RFC 3339 text through day counts from 1970. The writers split a
 * time into UTC date and time fields and print them, with a trimmed fraction or exactly three
 * digits. The parser checks the fields, turns them back into seconds, takes off the zone offset
 * and refuses what the 64-bit nanosecond clock cannot hold. The two calendar functions are
 * inverses and have to change together.
 */
#include "server/workflow/env/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zelc::workflow::env {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so the leap day falls at the end of
  // the year. For 2000-02-29 y becomes 1999, doy 365 and doe 146096, and the result is 11016 days.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days, so that the last day of the 400 years stays in its
  // last year: for doe 146096 this is 145999 / 365 = 399, where a plain division gives 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

struct Parts {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Parts Split(Time t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr std::int64_t kDay = 86400LL * 1000000000LL;
  std::int64_t days = ns / kDay;
  std::int64_t rest = ns % kDay;
  // Times before 1970 leave a negative remainder; borrowing a day keeps the time of day in range.
  // For -0.5 s, days goes from 0 to -1 and rest to 86399.5 s, which is 23:59:59.5 on 1969-12-31.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  Parts p{};
  CivilFromDays(days, &p.year, &p.month, &p.day);
  std::int64_t secs = rest / 1000000000LL;
  p.nanos = rest % 1000000000LL;
  p.hour = static_cast<unsigned>(secs / 3600);
  p.minute = static_cast<unsigned>(secs / 60 % 60);
  p.second = static_cast<unsigned>(secs % 60);
  return p;
}

std::string DateTime(const Parts& p) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

zelc::Error ParseError(std::string_view text, std::string_view why) {
  return zelc::Error(fmt::format("parsing time \"{}\": {}", text, why));
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  AppendRFC3339Nano(&out, t);
  return out;
}

void AppendRFC3339Nano(std::string* out, Time t) {
  Parts p = Split(t);
  if (p.year < 0 || p.year > 9999) {
    *out += DateTime(p);  // outside the clock's range: never from the clock itself
  } else {
    // Digits by hand: a state file's events write thousands of these.
    char b[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    auto put = [&](int at, int width, std::int64_t v) {
      for (int i = at + width - 1; i >= at; --i, v /= 10) b[i] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, p.year);
    put(5, 2, p.month);
    put(8, 2, p.day);
    put(11, 2, p.hour);
    put(14, 2, p.minute);
    put(17, 2, p.second);
    out->append(b, sizeof b);
  }
  if (p.nanos != 0) {
    char f[10] = {'.'};
    std::int64_t v = p.nanos;
    // A nanos of 120000000 fills in .120000000 and is cut to .12; the cut stops before the point
    // because nanos is not zero here.
    for (int i = 9; i >= 1; --i, v /= 10) f[i] = static_cast<char>('0' + v % 10);
    int n = 10;
    while (f[n - 1] == '0') --n;
    out->append(f, static_cast<std::size_t>(n));
  }
  *out += 'Z';
}

std::string FormatMillis(Time t) {
  Parts p = Split(t);
  return DateTime(p) + fmt::format(".{:03d}Z", p.nanos / 1000000);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t n, unsigned* out) {
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *out = v;
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  // Order matters: the first num checks its own bounds, and the size test must come before s[4]
  // and the later indexing. Twenty characters are the 19 of the date and time plus at least a zone
  // letter.
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' ||
      !num(8, 2, &day) || s[10] != 'T' || !num(11, 2, &hour) || s[13] != ':' || !num(14, 2, &minute) ||
      s[16] != ':' || !num(17, 2, &second)) {
    return Fail(ParseError(s, "not in RFC 3339 form"));
  }
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kMonthDays, and a leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return Fail(ParseError(s, "value out of range"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return Fail(ParseError(s, "bad fraction of a second"));
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // A short fraction is scaled up to nanoseconds: .5 becomes 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return Fail(ParseError(s, "bad time zone offset"));
    }
    offset = static_cast<std::int64_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s, "missing time zone"));
  }
  if (pos != s.size()) return Fail(ParseError(s, "extra text after the time"));

  std::int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000LL - 1;
  // kMax is 9223372035, a second inside the limit, so adding up to 999999999 ns cannot overflow.
  if (secs > kMax || secs < -kMax) return Fail(ParseError(s, "year out of range"));
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                          std::chrono::nanoseconds(nanos)));
}

}  // namespace zelc::workflow::env
