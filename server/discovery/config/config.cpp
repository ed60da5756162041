#include "server/discovery/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "server/discovery/error.h"
#include "server/logger/logger.h"
#include "server/report/report.h"
#include "server/util/file/file.h"

namespace zelc::discovery::config {

namespace {

std::string TrimWS(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A line longer than this ends the reading; the settings before it stay.
constexpr size_t kMaxLine = 65536;

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseReportGeneratorLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() + 1 > kMaxLine) break;
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || TrimWS(line).empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(TrimWS(line), "");
      continue;
    }
    out.emplace_back(TrimWS(line.substr(0, eq)), report::SettingValue(line.substr(eq + 1)));
  }
  return out;
}

Result<ReportGeneratorConfig> GetReportGeneratorConfig(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string p = path.empty() ? util::file::Name(kReportGeneratorConfigFile) : path;
  log.Infof("Reading report generation configs from: {}", logger::Truncated(p));
  // The settings file is installed with the service; a bound keeps a wrong
  // file from filling memory.
  std::string text;
  auto st = util::file::ReadWithCallback(p, [&](util::file::File& f) -> Status {
    char buf[65536];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      text.append(buf, *n);
      if (text.size() > 16 * kMaxLine) return Ok();
    }
  });
  if (!st) {
    log.Errorf("Error while reading report generator properties: {}", logger::TruncatedError(st.error().Text()));
    return Fail("error while opening report generator config file");
  }
  std::map<std::string, std::string> props;
  for (auto& [k, v] : ParseReportGeneratorLines(text)) props[k] = v;
  auto update = serviceconfig::GetUpdateConfig(ctx, "");
  if (!update) {
    log.Errorf("Error while getting update configs: {}", logger::TruncatedError(update.error().Text()));
    return Fail(update.error());
  }
  const std::string& max = props["max_report_num"];
  long long n = 0;
  auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), n);
  if (max.empty() || ec != std::errc() || end != max.data() + max.size()) {
    Error e(ec == std::errc::result_out_of_range
                ? "strconv.Atoi: parsing \"" + max + "\": value out of range"
                : "strconv.Atoi: parsing \"" + max + "\": invalid syntax");
    log.Errorf("Error while parsing max_report_num config: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  ReportGeneratorConfig c;
  c.PreCheckPrefix = props["precheck_prefix"];
  c.SoftwareInteropPrefix = props["software_interop_prefix"];
  c.CsvExtension = props["csv_extn"];
  c.DirPath = props["dir_path"];
  c.URLContext = props["url_context"];
  c.MaxReports = n;
  c.UpdateConf = *update;
  return c;
}

std::function<Result<ReportGeneratorConfig>(const Context&, const std::string&)> getReportGeneratorConfig =
    GetReportGeneratorConfig;

Result<WELVIConfig> GetWELVIConfig(const Context& ctx, const std::string& path) {
  const std::string p = path.empty() ? util::file::Name(kWELVIConfigFile) : path;
  auto bytes = util::file::ReadBytes(p);
  WELVIConfig c;
  try {
    if (!bytes) throw std::runtime_error(bytes.error().Text());
    auto j = nlohmann::json::parse(*bytes);
    const auto& fw = j.at("firewall");
    c.Firewall.Enabled = fw.value("enable", false);
    if (auto it = fw.find("rules"); it != fw.end() && !it->is_null()) {
      for (const auto& r : *it) {
        c.Firewall.Rules.push_back(
            {r.value("name", std::string()), r.value("port", std::string()), r.value("protocol", std::string())});
      }
    }
  } catch (const std::exception& e) {
    logger::WithCtxOpID(ctx).Errorf("Error while reading welvi configs {}", logger::TruncatedError(e.what()));
    return Fail("error while reading welvi configs");
  }
  return c;
}

std::function<Result<WELVIConfig>(const Context&, const std::string&)> getWELVIConfig = GetWELVIConfig;

Result<std::string> GetWELVIURI(const Context& ctx) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return Fail(Error::FromErrno("gethostname", "", errno));
  auto c = getWELVIConfig(ctx, "");
  if (!c) return Fail(c.error());
  if (c->Firewall.Rules.empty()) return Fail("no firewall rule in the appliance management's firewall file");
  return "https://" + std::string(host) + ":" + c->Firewall.Rules.front().Port;
}

Result<KrConfig> GetKrConfig(const Context& ctx, const std::vector<KrConfigPath>& paths) {
  auto log = logger::WithCtxOpID(ctx);
  KrConfigPath p = paths.empty() ? KrConfigPath{} : paths.front();
  KrConfig kr;
  if (auto policy = serviceconfig::GetPolicyConfig(ctx, p.PolicyConfigFile)) {
    kr.PolicyConfig = *policy;
  } else {
    log.Warnf("Could not fetch policy config. Initialising krConfig without policy details");
  }
  auto update = serviceconfig::GetUpdateConfig(ctx, p.UpdateConfigFile);
  if (!update) return Fail(NewError(FileReadError, "error while reading update config file"));
  static_cast<serviceconfig::UpdateConfig&>(kr) = *update;
  kr.CustomURLType = std::string(kHyqCatalog);
  kr.IsCustomURL = !kr.PolicyConfig.CustomURL.empty();
  if (kr.IsCustomURL) {
    const std::string cp =
        p.CustomizationConfigFile.empty() ? util::file::Name(kCustomizationConfigFile) : p.CustomizationConfigFile;
    std::string rid;
    try {
      auto bytes = util::file::ReadBytes(cp);
      if (!bytes) throw std::runtime_error(bytes.error().Text());
      auto j = nlohmann::json::parse(*bytes);
      if (auto it = j.find("PRODUCT_RID"); it != j.end() && it->is_string()) rid = it->get<std::string>();
    } catch (const std::exception& e) {
      log.Errorf("Error while reading customization configs {}", logger::TruncatedError(e.what()));
      return Fail(NewError(FileReadError, "error while reading customisation config file"));
    }
    if (rid.empty()) {
      log.Errorf("Product RID not set in the customization config");
      return Fail(NewError(FileReadError, "product RID not set in customization configs"));
    }
    if (kr.PolicyConfig.CustomURL.find(rid) == std::string::npos) kr.CustomURLType = std::string(kUpgradeRepo);
  }
  auto proxy = serviceconfig::GetProxyConfig(ctx, p.ProxyConfigFile);
  if (!proxy) return Fail(NewError(FileReadError, "error while reading proxy config file"));
  kr.ProxyConfig = *proxy;
  return kr;
}

}  // namespace zelc::discovery::config
