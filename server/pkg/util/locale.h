// The caller's language as the service's texts use it.
#pragma once

#include <string>

#include "base/context.h"

namespace zelc::pkg::util {

// "-" becomes "_"; longer than two characters and not Chinese: the first
// two (en-US -> en, zh-TW -> zh_TW). Case is kept.
std::string SanitizeLocale(const std::string& locale);
// The release-notes locale of the caller: "en", "es", "fr" or "jp".
std::string GetRNLocale(const Context& ctx);
// The caller's accept-language exactly as received.
Context WithLocale(const Context& ctx, std::string acceptLanguage);
std::string Locale(const Context& ctx);

}  // namespace zelc::pkg::util
