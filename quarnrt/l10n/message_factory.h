// Message factory and formatter: per-language catalogs loaded from
// "key=value" bundle texts, and the formatter that renders a message for one
// caller's language, time zone and number settings.
//
//   quarn::l10n::MessageFactory f;
//   std::istringstream en("greeting = Hello {name}\n");
//   if (auto err = f.AddBundle("en", en)) ...;
//   auto fmt = f.GetFormatterForLocalizationParams("fr;q=0.8, en", "", "Europe/Paris");
//   if (fmt) fmt->GetLocalizedMessage("greeting", {{"name", "Ann"}});   // "Hello Ann"
//
// DefaultMessageFormatter() is the process-wide formatter over the
// framework's runtime catalog (English, UTC, precision 2, SHORT_DATE_TIME).
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quarnrt/l10n/params.h"

namespace date {
class time_zone;
}

namespace quarn::l10n {

using TimePoint = std::chrono::system_clock::time_point;

// The language of bundles and the default locale.
inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kDefaultDateTimeFormat = "SHORT_DATE_TIME";
inline constexpr std::int64_t kDefaultPrecision = 2;

// Texts per language and key. English, when present, is the fallback
// language: Languages() lists it first and the others in sorted order.
class Catalog {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  // A later text of the same key replaces the earlier one.
  void Set(std::string_view lang, std::string_view key, std::string_view text);
  // Set for each entry in order; the keys and texts lie in block, which the
  // catalog keeps.
  void SetAll(std::string_view lang, std::unique_ptr<char[]> block, std::vector<Entry> entries);
  // The text of key in lang itself, or nothing.
  std::optional<std::string_view> Find(std::string_view lang, std::string_view key) const;
  std::vector<std::string> Languages() const;
  bool Has(std::string_view lang) const;

 private:
  // One language's texts. Keys and texts are kept in a few large blocks
  // (a bundle's whole text is one) and found in one sorted array, rather
  // than two heap strings and a tree node each: the service reads four
  // bundles of some five hundred messages at start.
  struct Texts {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;  // the free room of the current block
    std::size_t free = 0;
    std::vector<Entry> index;  // by key, each key once
    std::string_view Keep(std::string_view s);
  };
  std::map<std::string, Texts, std::less<>> texts_;
};

// A value that FormatInterfaceParam prints.
using FormatParam = std::variant<std::string, std::int64_t, double, float, bool, TimePoint>;

// Renders messages in one language. A value: copied freely, never changed.
class MessageFormatter {
 public:
  MessageFormatter() = default;

  const std::string& AcceptLocale() const { return acceptLocale_; }
  const std::string& FormatLocale() const { return formatLocale_; }
  const std::string& DateTimeFormat() const { return dateTimeFormat_; }
  std::int64_t FloatPrecision() const { return floatPrecision_; }
  // The zone's name ("UTC" by default).
  std::string TimeZoneName() const;

  // The text of id with every "{name}" replaced by its parameter's text.
  std::string GetLocalizedMessage(std::string_view id, const Params& params) const;
  std::string FormatFloat(std::optional<std::int64_t> precision, double value) const;
  // The empty text for a format name the table lacks.
  std::string FormatDateTime(TimePoint t, std::optional<std::string_view> format = std::nullopt) const;
  std::string FormatInterfaceParam(const FormatParam& value) const;

 private:
  friend MessageFormatter NewMessageFormatter(std::optional<std::string_view>, std::optional<std::string_view>,
                                              const date::time_zone*, std::shared_ptr<const Catalog>,
                                              std::optional<std::string_view>, std::optional<std::int64_t>);
  std::string acceptLocale_{kEnglish};
  std::string formatLocale_{kEnglish};
  const date::time_zone* timezone_ = nullptr;  // nullptr: UTC
  std::int64_t floatPrecision_ = kDefaultPrecision;
  std::string floatFormat_ = "%.2f";
  std::string dateTimeFormat_{kDefaultDateTimeFormat};
  std::shared_ptr<const Catalog> catalog_;
};

// Accept language: used when it is exactly one of the catalog's languages,
// else English. Format language: as given, else the accept language. Zone:
// nullptr is UTC.
MessageFormatter NewMessageFormatter(std::optional<std::string_view> acceptLanguage,
                                     std::optional<std::string_view> formatLanguage,
                                     const date::time_zone* zone, std::shared_ptr<const Catalog> catalog,
                                     std::optional<std::string_view> dateTimeFormat,
                                     std::optional<std::int64_t> precision);

class LocalizableMessageFactory {
 public:
  virtual ~LocalizableMessageFactory() = default;
  virtual const MessageFormatter& GetDefaultFormatter() const = 0;
  virtual zelc::Result<MessageFormatter> GetFormatterForLocalizationParams(
      std::string_view acceptLanguage, std::string_view formatLocale, std::string_view timeZone) const = 0;
};

class MessageFactory : public LocalizableMessageFactory {
 public:
  MessageFactory() : MessageFactory(std::nullopt, std::nullopt) {}
  MessageFactory(std::optional<std::string> dateTimeFormat, std::optional<std::int64_t> precision);

  // Loads one bundle text for a locale. Entries read before a failure stay.
  // REQUIRES: no formatter is in use by another thread.
  zelc::Status AddBundle(std::string_view locale, std::istream& source);
  // Locale to bundle file path; stops at the first failure.
  zelc::Status AddBundles(const std::map<std::string, std::string>& files);

  const MessageFormatter& GetDefaultFormatter() const override { return defaultFormatter_; }
  // Empty texts count as not given.
  zelc::Result<MessageFormatter> GetFormatterForLocalizationParams(std::string_view acceptLanguage,
                                                                   std::string_view formatLocale,
                                                                   std::string_view timeZone) const override;

  const std::optional<std::string>& DateTimeFormat() const { return dateTimeFormat_; }
  const std::optional<std::int64_t>& Precision() const { return precision_; }
  std::vector<std::string> Languages() const { return catalog_->Languages(); }

 private:
  std::shared_ptr<Catalog> catalog_ = std::make_shared<Catalog>();
  std::optional<std::string> dateTimeFormat_;
  std::optional<std::int64_t> precision_;
  MessageFormatter defaultFormatter_;
};

inline MessageFactory NewMessageFactory() { return MessageFactory(); }
inline MessageFactory NewMessageFactoryWithSettings(std::optional<std::string> dateTimeFormat,
                                                    std::optional<std::int64_t> precision) {
  return MessageFactory(std::move(dateTimeFormat), precision);
}

// The canonical form of a language tag ("en-us" -> "en-US"), or an error for
// a text that is not a well-formed tag.
zelc::Result<std::string> ParseLanguageTag(std::string_view tag);

// The process-wide formatter over the runtime catalog, built once on first use.
const MessageFormatter& DefaultMessageFormatter();

// The runtime catalog's bundle text (English).
std::string_view RuntimeCatalogText();

}  // namespace quarn::l10n
