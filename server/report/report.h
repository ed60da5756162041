// Report downloads through "/lcm-reports/": a client presents, in the header
// "session-id", a short-lived token that the reports interface issued for
// exactly the file it asks for.
//
//   auto t = report::GetTokenManager(ctx).CreateToken(ctx, "precheck.csv");
//   mux.Handle("/lcm-reports/", report::DownloadHandler);
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/http.h"

namespace zelc::report {

using ConfigProperties = std::map<std::string, std::string>;

struct Token {
  std::array<unsigned char, 16> ID{};
  std::chrono::system_clock::time_point Expiry;
  std::string Filename;
  std::string IDString() const;  // canonical, lower case
};

class TokenManager {
 public:
  Token CreateToken(const Context& ctx, const std::string& filename);
  std::optional<Token> GetToken(const Context& ctx, const std::string& id);
  bool ValidateFileSession(const Context& ctx, const std::string& id, const std::string& filename);
  // For tests.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);
  size_t Size();

 private:
  void CleanTokensLocked(const Context& ctx);
  std::chrono::system_clock::time_point Now() const;

  std::map<std::array<unsigned char, 16>, Token> tokens_;
  std::shared_mutex mu_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

inline constexpr std::chrono::minutes kTokenLifetime{5};

TokenManager& GetTokenManager(const Context& ctx);
// "/var/lib/tarvik-zelc/operator/current/report_generator.conf" under the root.
std::string SettingsPath();
Result<ConfigProperties> LoadConfig(const Context& ctx, const std::string& path, char separator);
// A settings value as the report generator settings mean it: cut at every
// "=", each piece trimmed and stripped of double quotes, joined.
std::string SettingValue(std::string_view raw);
// No "/", no "..", no NUL.
bool IsSafeFilename(const std::string& name);
// A report's file in dir as it resolves: ErrReportNotFound when nothing is
// there (a dangling link too), ErrReportRefused when it resolves outside dir
// or is not a regular file; another failure of the lookup as it came.
inline constexpr ErrorKind ErrReportNotFound{"report not found"};
inline constexpr ErrorKind ErrReportRefused{"report refused"};
Result<std::string> ResolveReport(const std::string& dir, const std::string& name);
std::string MaskID(const std::string& id);
void DownloadHandler(zelc::http::ResponseWriter& w, const zelc::http::Request& r);

}  // namespace zelc::report
