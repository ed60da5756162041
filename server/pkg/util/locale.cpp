#include "server/pkg/util/locale.h"

#include <cctype>

namespace zelc::pkg::util {

namespace {
constexpr ContextKey<std::string> kLocaleKey{"locale"};
}

std::string SanitizeLocale(const std::string& locale) {
  std::string s = locale;
  for (auto& c : s) {
    if (c == '-') c = '_';
  }
  if (s.size() > 2 && s.rfind("zh", 0) != 0) s.resize(2);
  return s;
}

Context WithLocale(const Context& ctx, std::string acceptLanguage) {
  return WithValue(ctx, kLocaleKey, std::move(acceptLanguage));
}

std::string Locale(const Context& ctx) {
  const std::string* v = ctx.Value(kLocaleKey);
  return v ? *v : "";
}

std::string GetRNLocale(const Context& ctx) {
  std::string l = Locale(ctx);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "en" || l == "es" || l == "fr") return l;
  if (l == "ja") return "jp";
  return "en";
}

}  // namespace zelc::pkg::util
