/*
 * Loads "key = text" bundles into a per-language catalog and renders messages, numbers and times
 * from it. AddBundle reads a stream into one block, cuts it into trimmed views and hands both to
 * the catalog, which keeps the block and a sorted index over it. Formatters hold a shared pointer
 * to that same catalog, so bundles added later reach formatters made earlier, which is why loading
 * must not overlap with their use. GetFormatterForLocalizationParams needs an English bundle
 * first; it picks one language from the caller's list and looks up the zone before building a
 * formatter.
 */
#include "quarnrt/l10n/message_factory.h"

#include <date/tz.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "quarnrt/log/logger.h"

namespace quarn::l10n {

namespace {

// Upper bound for one raw bundle line, counted before trimming: 65536 bytes still pass, 65537 make
// AddBundle fail.
constexpr std::size_t kMaxLineLength = 64 * 1024;
// Key of the text shown for an id that has no message. AddBundle stores it for each language it
// loads to the end, and GetLocalizedMessage looks it up through the same chain of parent tags as a
// normal message.
constexpr std::string_view kInvalidIdKey = "messageformatter.invalid.message.id";
constexpr std::string_view kInvalidIdText = "Unknown message ID %s requested";

// Returns a view into the same memory, so AddBundle can store trimmed keys and texts that still
// point into its block. The blanks are a fixed list, so the C locale has no say in what is cut.
std::string_view Trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  // The cctype predicates are undefined for negative values other than EOF, so bytes above 127
  // must pass through unsigned char first. An empty text yields true; callers that need at least
  // one character test for that themselves.
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The tag without its last subtag ("zh-Hant-TW" -> "zh-Hant"), or empty.
std::string ParentTag(std::string_view tag) {
  // Without a hyphen there is no parent, and the empty result is what ends the lookup loops in
  // GetLocalizedMessage: "zh-Hant", then "zh", then stop.
  auto pos = tag.rfind('-');
  if (pos == std::string_view::npos) return {};
  return std::string(tag.substr(0, pos));
}

// Expects a canonical tag, whose separator is a hyphen. With no hyphen, find gives npos and substr
// returns the whole tag, so "en" is its own base.
std::string BaseLanguage(std::string_view tag) { return std::string(tag.substr(0, tag.find('-'))); }

struct Weighted {
  std::string tag;
  double q;
};

// Accept-Language entries with a positive weight, best first; unreadable
// entries and "*" are skipped.
std::vector<Weighted> ParseAcceptLanguage(std::string_view text) {
  std::vector<Weighted> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    // The rest must become empty after the last entry, or the loop would not end; a trailing comma
    // merely gives an empty text as well.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    double q = 1.0;
    auto semi = item.find(';');
    std::string_view tag = Trim(item.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      // The one parameter understood is a weight written as "q=" with no blank before the equals
      // sign. Anything else drops the whole entry rather than counting it with weight 1.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      // strtod needs a terminated string, which a view into the header text is not.
      std::string num(Trim(param.substr(2)));
      char* end = nullptr;
      q = std::strtod(num.c_str(), &end);
      // The number must fill the whole parameter: "0.8x" leaves end before the terminator and is
      // dropped. Empty text needs its own test, because there end equals the start and the length
      // check alone would pass.
      if (num.empty() || end != num.c_str() + num.size() || q < 0 || q > 1) continue;
    }
    // A weight of 0 means the caller refuses the language, so it must not enter the list at all.
    if (q <= 0 || tag == "*") continue;
    auto canon = ParseLanguageTag(tag);
    if (!canon) continue;
    out.push_back({*canon, q});
  }
  // The sort must be stable so that entries of equal weight keep the caller's order. "fr;q=0.8,
  // en, de" becomes en, de, fr.
  std::stable_sort(out.begin(), out.end(), [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  return out;
}

// The catalog language that the caller's list selects. A tag that matches a
// catalog language only by its base language keeps its own region on the
// match, which is no catalog language, so English serves it.
std::string MatchLanguage(std::string_view acceptLanguage, const std::vector<std::string>& languages) {
  // The first entry that matches anything decides. With catalog languages en and fr, "de,
  // fr;q=0.5" finds nothing for de and goes on to return "fr".
  for (const Weighted& w : ParseAcceptLanguage(acceptLanguage)) {
    if (std::find(languages.begin(), languages.end(), w.tag) != languages.end()) return w.tag;
    std::string base = BaseLanguage(w.tag);
    for (const std::string& l : languages) {
      if (BaseLanguage(l) == base) return std::string(kEnglish);
    }
  }
  return std::string(kEnglish);
}

// The date library reports an unknown name by throwing; here that becomes nullptr plus the reason
// in err, which may be null. The zone belongs to the library's database, so callers keep the bare
// pointer and must not delete it.
const date::time_zone* LoadZone(std::string_view name, std::string* err) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return nullptr;
  }
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first to agree with weekday::c_encoding, which FormatDateTime uses to fill the
// index.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A moment already shifted to local time. Layout uses month and weekday as array indexes, so month
// must lie in 1 to 12 and weekday in 0 to 6.
struct LocalFields {
  int year;
  unsigned month, day, weekday;
  long hour, minute, second;
  std::string zone;
};

// Builds the pieces first and then picks or joins them by name. For Tuesday 5 March 2024, 14:07:09
// in UTC, SHORT_DATE_TIME gives "2024-03-05 14:07" and FULL_DATE_TIME gives "2024 Mar 05, Tue
// 14:07:09 UTC". Names are case-sensitive, and an unlisted one gives the empty text.
std::string Layout(std::string_view name, const LocalFields& f) {
  std::string shortDate = fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
  std::string medDate = fmt::format("{:04d} {} {:02d}", f.year, kMonths[f.month - 1], f.day);
  std::string fullDate = fmt::format("{}, {}", medDate, kWeekdays[f.weekday]);
  std::string shortTime = fmt::format("{:02d}:{:02d}", f.hour, f.minute);
  std::string medTime = fmt::format("{:02d}:{:02d}:{:02d}", f.hour, f.minute, f.second);
  std::string longTime = medTime + " " + f.zone;
  if (name == "SHORT_DATE") return shortDate;
  if (name == "MED_DATE" || name == "LONG_DATE") return medDate;
  if (name == "FULL_DATE") return fullDate;
  if (name == "SHORT_TIME") return shortTime;
  if (name == "MED_TIME") return medTime;
  if (name == "LONG_TIME" || name == "FULL_TIME") return longTime;
  if (name == "SHORT_DATE_TIME") return shortDate + " " + shortTime;
  if (name == "MED_DATE_TIME") return medDate + " " + medTime;
  if (name == "LONG_DATE_TIME") return medDate + " " + longTime;
  if (name == "FULL_DATE_TIME") return fullDate + " " + longTime;
  return {};
}

}  // namespace

// Splits the tag into subtags, checks them all, then rebuilds it with the usual case for each
// position: "ZH_hant_tw" becomes "zh-Hant-TW". The catalog stores languages under this form, so
// both bundle locales and requested languages must pass through here to compare equal.
zelc::Result<std::string> ParseLanguageTag(std::string_view tag) {
  auto bad = [&] { return zelc::Fail(fmt::format("language: tag is not well-formed: \"{}\"", tag)); };
  std::vector<std::string_view> parts;
  std::string_view rest = tag;
  while (true) {
    // Underscores are accepted as separators as well, so "en_US" and "en-US" give the same result.
    auto pos = rest.find_first_of("-_");
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest = rest.substr(pos + 1);
  }
  for (std::string_view p : parts) {
    // A leading, trailing or doubled separator shows up as an empty part. It needs its own test
    // because AllOf is true for an empty text.
    if (p.empty() || p.size() > 8 || !AllOf(p, std::isalnum)) return bad();
  }
  std::string_view lang = parts[0];
  // The first subtag must be letters, of length 2, 3 or 5 to 8; the single letter "x" is the one
  // exception to the lower bound.
  if (!AllOf(lang, std::isalpha) || lang.size() == 4 || (lang.size() < 2 && Lower(lang) != "x")) return bad();
  std::string out = Lower(lang);
  std::size_t i = 1;
  // Script and region are optional but have a fixed order, so i moves on only when a part has the
  // right shape. In "en-us" the second part has two letters, is passed over here and is taken as
  // the region below.
  if (i < parts.size() && parts[i].size() == 4 && AllOf(parts[i], std::isalpha)) {
    std::string script = Lower(parts[i]);
    script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
    out += "-" + script;
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && AllOf(parts[i], std::isalpha)) ||
                           (parts[i].size() == 3 && AllOf(parts[i], std::isdigit)))) {
    out += "-" + Upper(parts[i]);
    ++i;
  }
  // Remaining subtags are only lowercased; their order and meaning are not examined.
  for (; i < parts.size(); ++i) {
    out += "-" + Lower(parts[i]);
  }
  return out;
}

// --- Catalog

std::string_view Catalog::Texts::Keep(std::string_view s) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (s.empty()) return {};
  char* at;
  if (s.size() > kBlock / 4) {
    // A long text gets a block of its own; the current block keeps its room.
    blocks.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
    at = blocks.back().get();
  } else {
    // Texts that reach this branch are at most 16 KiB, so giving up the current block wastes less
    // than that. A fresh Texts has free at 0, which makes the first call allocate.
    if (s.size() > free) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      next = blocks.back().get();
      free = kBlock;
    }
    at = next;
    next += s.size();
    free -= s.size();
  }
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

namespace {

// Compares keys alone, so a probe entry with an empty text can be used for binary search.
bool KeyLess(const Catalog::Entry& a, const Catalog::Entry& b) { return a.first < b.first; }

}  // namespace

void Catalog::Set(std::string_view lang, std::string_view key, std::string_view text) {
  auto l = texts_.find(lang);
  if (l == texts_.end()) l = texts_.emplace(std::string(lang), Texts{}).first;
  Texts& t = l->second;
  // The index must stay sorted by key with each key once, since Find relies on binary search.
  // Inserting at the lower bound keeps it so.
  auto it = std::lower_bound(t.index.begin(), t.index.end(), Entry{key, {}}, KeyLess);
  if (it != t.index.end() && it->first == key) {
    // The bytes of the replaced text stay in their block; only the index entry changes.
    it->second = t.Keep(text);
  } else {
    // The key is copied before it is stored, because the caller's view may not outlive this call.
    // Keep does not touch the index, so the insert position is still good.
    std::string_view k = t.Keep(key);
    t.index.insert(it, Entry{k, t.Keep(text)});
  }
}

// Adds many entries with one sort and one merge instead of an insert for each. The views in
// entries must point into block or into memory that outlives the catalog.
void Catalog::SetAll(std::string_view lang, std::unique_ptr<char[]> block, std::vector<Entry> entries) {
  auto l = texts_.find(lang);
  if (l == texts_.end()) l = texts_.emplace(std::string(lang), Texts{}).first;
  Texts& t = l->second;
  if (block) t.blocks.push_back(std::move(block));
  // Of the entries of one key the last counts.
  std::stable_sort(entries.begin(), entries.end(), KeyLess);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  if (t.index.empty()) {
    t.index = std::move(entries);
    return;
  }
  // Merges two sorted lists without duplicates. On equal keys the old entry is skipped and the new
  // one taken, so a later bundle overrides an earlier one and the result is again sorted and
  // unique.
  std::vector<Entry> merged;
  merged.reserve(t.index.size() + entries.size());
  auto a = t.index.begin();
  auto b = entries.begin();
  while (a != t.index.end() || b != entries.end()) {
    if (b == entries.end() || (a != t.index.end() && a->first < b->first)) {
      merged.push_back(*a++);
    } else {
      if (a != t.index.end() && a->first == b->first) ++a;  // replaced
      merged.push_back(*b++);
    }
  }
  t.index = std::move(merged);
}

// Looks in this exact language only; the walk to parent tags is done by GetLocalizedMessage. The
// view points into the catalog's blocks.
std::optional<std::string_view> Catalog::Find(std::string_view lang, std::string_view key) const {
  auto l = texts_.find(lang);
  if (l == texts_.end()) return std::nullopt;
  const auto& index = l->second.index;
  auto t = std::lower_bound(index.begin(), index.end(), Entry{key, {}}, KeyLess);
  if (t == index.end() || t->first != key) return std::nullopt;
  return t->second;
}

bool Catalog::Has(std::string_view lang) const { return texts_.find(lang) != texts_.end(); }

std::vector<std::string> Catalog::Languages() const {
  std::vector<std::string> out;
  if (Has(kEnglish)) out.emplace_back(kEnglish);
  for (const auto& [lang, _] : texts_) {
    if (lang != kEnglish) out.push_back(lang);
  }
  return out;
}

// --- Formatter

MessageFormatter NewMessageFormatter(std::optional<std::string_view> acceptLanguage,
                                     std::optional<std::string_view> formatLanguage, const date::time_zone* zone,
                                     std::shared_ptr<const Catalog> catalog,
                                     std::optional<std::string_view> dateTimeFormat,
                                     std::optional<std::int64_t> precision) {
  MessageFormatter f;
  f.acceptLocale_ = std::string(kEnglish);
  if (acceptLanguage && catalog) {
    // Here acceptLanguage is a single tag, not a weighted list; GetFormatterForLocalizationParams
    // has already reduced the list to one language. A malformed tag or one without a catalog
    // leaves English in place.
    auto canon = ParseLanguageTag(*acceptLanguage);
    if (canon && catalog->Has(*canon)) f.acceptLocale_ = *canon;
  }
  f.formatLocale_ = formatLanguage ? std::string(*formatLanguage) : f.acceptLocale_;
  f.timezone_ = zone;
  f.floatPrecision_ = precision.value_or(kDefaultPrecision);
  f.floatFormat_ = fmt::format("%.{}f", f.floatPrecision_);
  f.dateTimeFormat_ = std::string(dateTimeFormat.value_or(kDefaultDateTimeFormat));
  // The catalog is moved last because the language check above still needs it.
  f.catalog_ = std::move(catalog);
  return f;
}

std::string MessageFormatter::TimeZoneName() const {
  return timezone_ ? std::string(timezone_->name()) : std::string("UTC");
}

std::string MessageFormatter::GetLocalizedMessage(std::string_view id, const Params& params) const {
  std::string text;
  bool found = false;
  if (catalog_) {
    // Goes from the most specific tag to its parents: for "zh-Hant-TW" the keys of "zh-Hant-TW",
    // "zh-Hant" and "zh" are tried in turn, and the first hit wins.
    for (std::string lang = acceptLocale_; !lang.empty(); lang = ParentTag(lang)) {
      if (auto t = catalog_->Find(lang, id)) {
        text = *t;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // Starting from the built-in text means an unknown id still yields a readable message when
    // there is no catalog or no loaded entry for it.
    std::string unknown(kInvalidIdText);
    if (catalog_) {
      for (std::string lang = acceptLocale_; !lang.empty(); lang = ParentTag(lang)) {
        if (auto t = catalog_->Find(lang, kInvalidIdKey)) {
          unknown = *t;
          break;
        }
      }
    }
    auto pos = unknown.find("%s");
    if (pos != std::string::npos) unknown.replace(pos, 2, id);
    text = std::move(unknown);
  }
  for (const auto& [name, value] : params) {
    if (text.find(name) == std::string::npos) {
      log::Errorf("Error constructing message {}: Invalid parameter {}", id, name);
    }
    const std::string placeholder = "{" + name + "}";
    // The search resumes behind the inserted value. Restarting at pos would never end for a value
    // that contains its own placeholder, such as name set to "{name}".
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
      text.replace(pos, placeholder.size(), value);
    }
  }
  // A brace left over is logged, but the text is still returned with it, so a missing parameter
  // does not cost the caller the message.
  if (text.find('{') != std::string::npos) {
    log::Errorf("Error constructing message {}: Insufficient parameters provided for message {}", id, text);
  }
  return text;
}

std::string MessageFormatter::FormatFloat(std::optional<std::int64_t> precision, double value) const {
  std::int64_t p = precision.value_or(floatPrecision_);
  // fmt rejects a negative precision, so it counts as 0. The upper bound limits the length of the
  // result and makes the cast to int below lossless.
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  return fmt::format("{:.{}f}", value, static_cast<int>(p));
}

std::string MessageFormatter::FormatDateTime(TimePoint t, std::optional<std::string_view> format) const {
  using namespace std::chrono;
  std::string_view name = format.value_or(dateTimeFormat_);
  // Floor rather than a cast, which would round times before 1970 toward zero: half a second
  // before the epoch must be 23:59:59 of the day before.
  auto secs = floor<seconds>(t);
  seconds offset{0};
  std::string abbrev = "UTC";
  if (timezone_ != nullptr) {
    // The offset and abbreviation are asked for at this very moment, since both change with
    // daylight saving time.
    date::sys_info info = timezone_->get_info(secs);
    offset = info.offset;
    abbrev = info.abbrev;
  }
  auto local = secs + offset;
  // The day is taken after the offset is added, so the date is the local one. 00:30 UTC on 1
  // January 1970 at five hours behind is -16200 seconds; the floor gives 31 December 1969 and the
  // rest, 70200 seconds, is 19:30.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  LocalFields f{static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()),
                weekday{day}.c_encoding(),
                static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()),
                abbrev};
  return Layout(name, f);
}

std::string MessageFormatter::FormatInterfaceParam(const FormatParam& value) const {
  // One overload for each alternative of FormatParam. A new alternative needs its own, as an
  // implicit conversion could otherwise select one of these. Numbers and times use the formatter's
  // own precision and format name.
  struct Visitor {
    const MessageFormatter& f;
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return f.FormatFloat(std::nullopt, d); }
    std::string operator()(float d) const { return f.FormatFloat(std::nullopt, d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(TimePoint t) const { return f.FormatDateTime(t); }
  };
  return std::visit(Visitor{*this}, value);
}

// --- Factory

MessageFactory::MessageFactory(std::optional<std::string> dateTimeFormat, std::optional<std::int64_t> precision)
    : dateTimeFormat_(std::move(dateTimeFormat)), precision_(precision) {
  // The catalog is still empty here, but the formatter shares it, so bundles added later are
  // visible through GetDefaultFormatter.
  defaultFormatter_ = NewMessageFormatter(std::nullopt, std::nullopt, nullptr, catalog_,
                                          dateTimeFormat_ ? std::optional<std::string_view>(*dateTimeFormat_)
                                                          : std::nullopt,
                                          precision_);
}

zelc::Status MessageFactory::AddBundle(std::string_view locale, std::istream& source) {
  auto tag = ParseLanguageTag(locale);
  if (!tag) {
    log::Error(tag.error().Text());
    return zelc::Fail(tag.error());
  }
  // The whole text in one block that the catalog keeps, its entries
  // pointing into it.
  // A file is read straight into a block of its size; another stream a
  // piece at a time.
  std::unique_ptr<char[]> block;
  std::size_t size = 0;
  std::streambuf* buf = source.rdbuf();
  // Finds the length by seeking to the end and back. A stream that cannot seek answers -1 and is
  // read in pieces instead. Going back to the old position must succeed before reading, and the
  // length counts from there, not from the start.
  const auto here = buf ? buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in) : std::streampos(-1);
  const auto last = here != std::streampos(-1) ? buf->pubseekoff(0, std::ios_base::end, std::ios_base::in) : here;
  if (last != std::streampos(-1) && buf->pubseekpos(here, std::ios_base::in) == here) {
    const auto want = static_cast<std::size_t>(last - here);
    block = std::make_unique_for_overwrite<char[]>(want + 1);
    source.read(block.get(), static_cast<std::streamsize>(want));
    // Fewer bytes than asked for may arrive. The block is not initialized, so only the bytes
    // counted here may be looked at.
    size = static_cast<std::size_t>(source.gcount());
  } else {
    std::string data;
    char chunk[16 * 1024];
    // The last piece usually comes up short, which sets the stream's fail state although bytes
    // were read; the gcount test keeps those bytes.
    while (source.read(chunk, sizeof chunk) || source.gcount() > 0) {
      data.append(chunk, static_cast<std::size_t>(source.gcount()));
      if (!source) break;
    }
    block = std::make_unique_for_overwrite<char[]>(data.size() + 1);
    std::memcpy(block.get(), data.data(), data.size());
    size = data.size();
  }
  const bool readFailed = source.bad();
  const std::string_view all(block.get(), size);
  std::vector<Catalog::Entry> entries;
  // There is at most one entry per line plus the one added at the end. Text with one newline has
  // two lines, so up to three entries, which is 1 + 2.
  entries.reserve(std::count(all.begin(), all.end(), '\n') + 2);
  // Entries read before a failure stay.
  auto fail = [&](zelc::Error err) -> zelc::Status {
    if (!entries.empty()) catalog_->SetAll(*tag, std::move(block), std::move(entries));
    return zelc::Fail(std::move(err));
  };
  std::size_t at = 0;
  while (true) {
    const std::size_t end = all.find('\n', at);
    // A read failure leaves the last, unfinished line unread.
    if (readFailed && end == std::string_view::npos) {
      zelc::Error err(fmt::format("reading bundle {}: read failure", *tag));
      log::Error(err.Text());
      return fail(std::move(err));
    }
    const std::string_view raw = all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (raw.size() > kMaxLineLength) {
      zelc::Error err(fmt::format("reading bundle {}: line longer than {} bytes", *tag, kMaxLineLength));
      log::Error(err.Text());
      return fail(std::move(err));
    }
    std::string_view l = Trim(raw);
    if (!l.empty() && l.front() != '#') {
      // Only the first equals sign splits the line, so "a = b=c" gives key "a" and text "b=c". A
      // line without one has no text and fails.
      auto eq = l.find('=');
      std::string_view key = Trim(l.substr(0, eq));
      std::string_view text = eq == std::string_view::npos ? std::string_view{} : Trim(l.substr(eq + 1));
      if (text.empty()) return fail(zelc::Error(fmt::format("No value for key: {} in catalog file", key)));
      if (key.empty()) return fail(zelc::Error(fmt::format("No key for value: {} in catalog file", text)));
      entries.emplace_back(key, text);
    }
    if (end == std::string_view::npos) break;
    // After a final newline this equals the text's size; the next round then sees one empty line,
    // skips it and ends.
    at = end + 1;
  }
  // Added last, so it is the entry that counts if the bundle has the same key. Its views refer to
  // constants, not to block, and so need no copy.
  entries.emplace_back(kInvalidIdKey, kInvalidIdText);
  catalog_->SetAll(*tag, std::move(block), std::move(entries));
  return zelc::Ok();
}

// Goes through the locales in sorted order. Bundles loaded before a failure stay in the catalog.
zelc::Status MessageFactory::AddBundles(const std::map<std::string, std::string>& files) {
  for (const auto& [locale, path] : files) {
    std::ifstream in(path);
    if (!in) {
      zelc::Error err = zelc::Error::FromErrno("open", path, errno);
      log::Error(err.Text());
      return zelc::Fail(err);
    }
    if (auto st = AddBundle(locale, in); !st) {
      log::Error(st.error().Text());
      return st;
    }
  }
  return zelc::Ok();
}

zelc::Result<MessageFormatter> MessageFactory::GetFormatterForLocalizationParams(
    std::string_view acceptLanguage, std::string_view formatLocale, std::string_view timeZone) const {
  // Checked before anything else because MatchLanguage answers English whenever the caller's list
  // selects nothing else.
  if (!catalog_->Has(kEnglish)) {
    zelc::Error err(
        "Invalid catalog state. No english messages available. 'en' catalog should be added because it is the "
        "default language");
    log::Error(err.Text());
    return zelc::Fail(err);
  }
  std::vector<std::string> languages = catalog_->Languages();
  // These strings own the chosen tags while views of them are passed on; the formatter makes its
  // own copies. An empty argument stays unset, which leads to English for accept and to the accept
  // language for format.
  std::optional<std::string> accept, format;
  if (!acceptLanguage.empty()) accept = MatchLanguage(acceptLanguage, languages);
  if (!formatLocale.empty()) format = MatchLanguage(formatLocale, languages);
  const date::time_zone* zone = nullptr;
  if (!timeZone.empty()) {
    std::string why;
    zone = LoadZone(timeZone, &why);
    // An unknown zone is an error for the caller, not a silent change to UTC; only an empty name
    // means UTC.
    if (zone == nullptr) {
      log::Errorf("Error loading time zone from {}", timeZone);
      return zelc::Fail(fmt::format("unknown time zone {}: {}", timeZone, why));
    }
  }
  return NewMessageFormatter(accept ? std::optional<std::string_view>(*accept) : std::nullopt,
                             format ? std::optional<std::string_view>(*format) : std::nullopt, zone, catalog_,
                             dateTimeFormat_ ? std::optional<std::string_view>(*dateTimeFormat_) : std::nullopt,
                             precision_);
}

const MessageFormatter& DefaultMessageFormatter() {
  // The language runs this initializer once, even when several threads arrive together. A failed
  // load is logged and a formatter is returned all the same, with whatever entries were read
  // before the failure.
  static const MessageFormatter formatter = [] {
    static MessageFactory factory;
    std::string text(RuntimeCatalogText());
    std::istringstream in(text);
    if (auto st = factory.AddBundle(kEnglish, in); !st) {
      log::Errorf("Error creating runtime message factory: {}", st.error().Text());
    }
    return factory.GetDefaultFormatter();
  }();
  return formatter;
}

}  // namespace quarn::l10n
