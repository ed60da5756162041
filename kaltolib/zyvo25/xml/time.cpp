/*
 * Converts between RFC 3339 text and a point in time held as seconds since year 1, and describes
 * that type to the XML codec. Both directions pass through Unix seconds: Parse checks the fields,
 * turns the date into a day number and subtracts the offset, while Format adds the offset back and
 * splits the days into a date. The two day-number functions are inverses and count years from 1
 * March, which puts the leap day last. Hooks in the type record lead the codec to Format and
 * Parse.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml {

namespace {

constexpr int64_t kDay = 86400;

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01,
  // which therefore yields 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of an era (doe 146096) gives year
  // 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const int64_t kYear1 = DaysFromCivil(1, 1, 1) * kDay;  // Unix seconds of 0001-01-01

// Checks the bounds itself, so callers may pass a position past the end. On failure out may hold a
// partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::FromUnix(int64_t unixSec, int32_t nsec, int32_t offset) {
  return Time{unixSec - kYear1, nsec, offset};
}

int64_t Time::Unix() const { return sec + kYear1; }

zelc::Result<std::string> Time::Format() const {
  if (offset <= -24 * 3600 || offset >= 24 * 3600) {
    return zelc::Fail("Time.MarshalText: timezone hour outside of range [0,23]");
  }
  int64_t local = Unix() + offset;
  // Rounds down so that rem stays in 0..86399: local -1 gives days -1 and rem 86399, printed as
  // 23:59:59.
  int64_t days = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
  int64_t rem = local - days * kDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Tests the year after the offset is applied, since that is the year printed.
  if (y < 0 || y > 9999) return zelc::Fail("Time.MarshalText: year outside of range [0,9999]");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (nsec != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes 005000000, then .005.
    std::string frac = fmt::format("{:09}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int o = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return out;
}

zelc::Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() {
    return zelc::Fail(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s));
  };
  int y, mo, d, h, mi, se;
  // The length test must precede the direct indexing; 20 is the 19 characters of date and time
  // plus at least one for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return zelc::Fail(fmt::format("parsing time \"{}\": month out of range", s));
  int maxd = mdays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  if (d < 1 || d > maxd) return zelc::Fail(fmt::format("parsing time \"{}\": day out of range", s));
  if (h > 23) return zelc::Fail(fmt::format("parsing time \"{}\": hour out of range", s));
  if (mi > 59) return zelc::Fail(fmt::format("parsing time \"{}\": minute out of range", s));
  if (se > 59) return zelc::Fail(fmt::format("parsing time \"{}\": second out of range", s));
  size_t p = 19;
  int32_t nsec = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits beyond the ninth are accepted but dropped, without rounding; .25 gives 250000000.
      if (scale > 0) {
        nsec += static_cast<int32_t>((s[p] - '0') * scale);
        scale /= 10;
      }
      ++p;
    }
    if (p == start) return bad();
  }
  if (p >= s.size()) return bad();
  int32_t offset = 0;
  if (s[p] == 'Z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!Digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return zelc::Fail(fmt::format("parsing time \"{}\": time zone offset out of range", s));
    // Reads the sign at s[p], so p may only advance afterwards.
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != s.size()) return zelc::Fail(fmt::format("parsing time \"{}\": extra text", s));
  // Local time minus offset gives UTC: 1970-01-01T01:00:00+01:00 becomes 0.
  int64_t unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kDay + h * 3600 + mi * 60 +
                 se - offset;
  return Time::FromUnix(unix, nsec, offset);
}

const Type* TypeTraits<Time>::Get() {
  static const Hooks hooks = [] {
    Hooks h;
    h.marshalText = [](const void* v) { return static_cast<const Time*>(v)->Format(); };
    // The target is assigned only after a successful parse, so bad text leaves it unchanged.
    h.unmarshalText = [](void* v, std::string_view text) -> zelc::Status {
      auto t = Time::Parse(text);
      if (!t) return zelc::Fail(t.error());
      *static_cast<Time*>(v) = *t;
      return zelc::Ok();
    };
    return h;
  }();
  static const Type t = [] {
    Type x = RecordType<Time>("Time", "time.Time", {});
    x.isTime = true;
    // The record keeps only a pointer, so hooks must be static too.
    x.hooks = &hooks;
    return x;
  }();
  return &t;
}

}  // namespace kalto::xml
