// The appliance settings that discovery, update planning and the planning
// reports read, each read afresh on every call: the report generator
// settings, the appliance management's firewall file and the URI built
// from it, and the server's update settings (`KrConfig`).
//
//   auto rc = config::GetReportGeneratorConfig(ctx, "");   // rc->DirPath, rc->MaxReports
//   auto kr = config::GetKrConfig(ctx);                    // kr->Version, kr->IsCustomURL
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::discovery::config {

inline constexpr std::string_view kReportGeneratorConfigFile =
    "/var/lib/tarvik-zelc/operator/current/report_generator.conf";
inline constexpr std::string_view kWELVIConfigFile = "/etc/tarvik/appliance/firewall/welvi.conf";
inline constexpr std::string_view kCustomizationConfigFile = "/etc/tarvik/appliance/customization.conf";
inline constexpr std::string_view kHyqCatalog = "hyq_catalog";
inline constexpr std::string_view kUpgradeRepo = "upgrade_repo";

struct ReportGeneratorConfig {
  std::string PreCheckPrefix;
  std::string SoftwareInteropPrefix;
  std::string CsvExtension;  // without the dot
  std::string DirPath;
  std::string URLContext;
  long long MaxReports = 0;
  std::optional<serviceconfig::UpdateConfig> UpdateConf;
};

struct Rule {
  std::string Name;
  std::string Port;
  std::string Protocol;
};
struct FirewallSettings {
  bool Enabled = false;
  std::vector<Rule> Rules;
};
struct WELVIConfig {
  FirewallSettings Firewall;
};

// Empty: the reader's default file.
struct KrConfigPath {
  std::string PolicyConfigFile;
  std::string UpdateConfigFile;
  std::string ProxyConfigFile;
  std::string CustomizationConfigFile;
};

struct KrConfig : serviceconfig::UpdateConfig {
  serviceconfig::PolicyConfig PolicyConfig;  // empty when the policy could not be read
  serviceconfig::ProxyConfig ProxyConfig;
  bool IsCustomURL = false;
  std::string CustomURLType;  // kHyqCatalog or kUpgradeRepo
};

// The settings lines as the reader takes them: key -> value, a later line
// replacing an earlier one.
std::vector<std::pair<std::string, std::string>> ParseReportGeneratorLines(std::string_view text);

// path empty: the default file below the root prefix.
Result<ReportGeneratorConfig> GetReportGeneratorConfig(const Context& ctx, const std::string& path);
// The reference the planning report tasks read the settings through.
extern std::function<Result<ReportGeneratorConfig>(const Context&, const std::string&)> getReportGeneratorConfig;

Result<WELVIConfig> GetWELVIConfig(const Context& ctx, const std::string& path);
extern std::function<Result<WELVIConfig>(const Context&, const std::string&)> getWELVIConfig;
// "https://<host name>:<port of the first firewall rule>".
Result<std::string> GetWELVIURI(const Context& ctx);

// Only the first paths record counts; none: every default.
Result<KrConfig> GetKrConfig(const Context& ctx, const std::vector<KrConfigPath>& paths = {});

}  // namespace zelc::discovery::config
