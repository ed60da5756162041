#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "server/component/envoy/envoy.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::envoy {

namespace file = util::file;
using ordered = nlohmann::ordered_json;

namespace {

constexpr const char* kPlaceholder = "##COMPLETION_TIME##";
constexpr const char* kOverridePipe = "/var/run/envoy/direct-response-upgrade-override-pipe";
constexpr const char* kFailoverPipe = "/var/run/envoy/direct-response-upgrade-failover-pipe";

std::mutex clockMu;
std::function<std::chrono::system_clock::time_point()> clockFn;

std::chrono::system_clock::time_point Now() {
  std::lock_guard l(clockMu);
  return clockFn ? clockFn() : std::chrono::system_clock::now();
}

ordered Header(const char* key, const char* value) {
  ordered h;
  h["header"] = ordered{{"key", key}, {"value", value}};
  h["append"] = false;
  return h;
}

// The filter chain of the listener that answers every request with 503.
ordered DirectResponseBody() {
  ordered route;
  route["direct_response"] = ordered{
      {"status", 503},
      {"body",
       ordered{{"inline_string",
                std::string("Service upgrade is in progress. It is expected to complete at ") + kPlaceholder + "."}}}};
  route["match"] = ordered{{"prefix", "/"}};
  route["response_headers_to_add"] = ordered::array({Header("content-type", "text/plain; charset=UTF-8"),
                                                     Header("service-upgrade-in-progress", "true"),
                                                     Header("retry-after", kPlaceholder)});
  ordered config;
  config["stat_prefix"] = "direct_response_upgrade";
  config["route_config"] = ordered{{"virtual_hosts", ordered::array({ordered{{"routes", ordered::array({route})}}})}};
  config["http_filters"] = ordered::array({ordered{{"name", "envoy.filters.http.router"}}});
  config["http2_protocol_options"] = ordered::object();
  ordered chain;
  chain["filter_chain_match"] = ordered{{"source_type", "LOCAL"}};
  ordered filter;
  filter["name"] = "envoy.filters.network.http_connection_manager";
  filter["config"] = std::move(config);
  chain["filters"] = ordered::array({std::move(filter)});
  return chain;
}

ordered Pipe(const char* path) { return ordered{{"pipe", path}}; }

std::string OverrideTemplate() {
  ordered external;
  external["name"] = "ALL_EXTERNAL_LISTENERS";
  ordered route;
  route["match"] = ordered{{"prefix", "/"}};
  route["route"] = ordered{{"cluster", "upgrade-direct-response"}};
  ordered rc{{"virtual_hosts", ordered::array({ordered{{"routes", ordered::array({route})}}})}};
  external["filter_chains"] = ordered::array(
      {ordered{{"filters", ordered::array({ordered{{"config", ordered{{"route_config", rc}}}}})}}});
  ordered direct;
  direct["name"] = "direct_response_upgrade";
  direct["address"] = Pipe(kOverridePipe);
  direct["filter_chains"] = ordered::array({DirectResponseBody()});
  ordered cluster;
  cluster["name"] = "upgrade-direct-response";
  cluster["type"] = "STATIC";
  cluster["endpoints"] = ordered::array({Pipe(kOverridePipe)});
  ordered pc;
  pc["maintenance"] = ordered{{"disable_endpoints_d_load", true}};
  pc["listeners"] = ordered::array({std::move(external), std::move(direct)});
  pc["clusters"] = ordered::array({std::move(cluster)});
  return ordered{{"proxy_configuration", std::move(pc)}}.dump(2);
}

std::string FailoverTemplate() {
  ordered viaPipe;
  viaPipe["position"] = "failover";
  viaPipe["cluster_type"] = "STATIC";
  viaPipe["endpoint"] = Pipe(kFailoverPipe);
  ordered viaPort;
  viaPort["position"] = "failover";
  viaPort["cluster_type"] = "STRICT_DNS";
  viaPort["endpoint"] = ordered{{"socket_address", ordered{{"address", "localhost"}, {"port_value", 9877}}}};
  ordered direct;
  direct["name"] = "direct_response_upgrade";
  direct["address"] = Pipe(kFailoverPipe);
  direct["additional_addresses"] =
      ordered::array({ordered{{"socket_address", ordered{{"address", "LOOPBACK"}, {"port_value", 9877}}}}});
  direct["filter_chains"] = ordered::array({DirectResponseBody()});
  ordered pc;
  pc["maintenance"] = ordered{{"for_all_clusters", ordered{{"add_endpoint", ordered::array({viaPipe, viaPort})}}}};
  pc["listeners"] = ordered::array({std::move(direct)});
  return ordered{{"proxy_configuration", std::move(pc)}}.dump(2);
}

const std::string& Template(bool override) {
  static const std::string o = OverrideTemplate();
  static const std::string f = FailoverTemplate();
  return override ? o : f;
}

// RFC 1123 in the service's local time zone: "Tue, 15 Dec 2026 13:10:00 UTC".
std::string CompletionTime() {
  time_t t = std::chrono::system_clock::to_time_t(Now() + std::chrono::minutes(10));
  struct tm tm{};
  ::localtime_r(&t, &tm);
  // The names must not follow the service's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[96];
  ::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[tm.tm_wday % 7], tm.tm_mday,
             kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_zone ? tm.tm_zone : "UTC");
  return buf;
}

std::string PrepareConfig(const std::string& tmpl) {
  const std::string when = CompletionTime();
  std::string out;
  size_t from = 0;
  for (size_t at = tmpl.find(kPlaceholder); at != std::string::npos; at = tmpl.find(kPlaceholder, from)) {
    out.append(tmpl, from, at - from);
    out += when;
    from = at + std::char_traits<char>::length(kPlaceholder);
  }
  out.append(tmpl, from);
  return out;
}

Status WriteJsonConfig(const Context& ctx, const std::string& text, const std::string& path) {
  Status s = file::WriteWithCallback(path, 0644, [&](file::File& f) { return f.Write(text); });
  if (!s) logger::WithCtxOpID(ctx).Errorf("Could not write file [{}]: {}.", path, s.error().Text());
  return s;
}

Status Enable(const Context& ctx, bool override) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info(override ? "Setting Envoy proxy override mode configuration." : "Setting Envoy proxy failover config.");
  const std::string path = file::Name(kMaintenanceFolder, override ? kOverrideFile : kFailoverFile);
  if (auto s = WriteJsonConfig(ctx, PrepareConfig(Template(override)), path); !s) {
    if (override) log.Errorf("Could not write file [{}]: {}.", path, s.error().Text());
    return s;
  }
  const std::string src = file::Name(kEndpointFolder, kEndpointFile);
  const std::string dst = file::Name(kMaintenanceFolder, kEndpointFile);
  if (auto s = file::Copy(src, dst); !s) {
    log.Errorf("Could not copy file [{}] to [{}]: {}.", src, dst, s.error().Text());
    return s;
  }
  log.Info(override ? "Envoy configured for override." : "Envoy configured for failover.");
  return Ok();
}

// A file already gone counts as removed: a resumed run may remove twice.
Status RemoveFile(const Context& ctx, const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      logger::WithCtxOpID(ctx).Infof("File [{}] was already removed.", path);
      return Ok();
    }
    Error e = Error::FromErrno("remove", path, errno);
    logger::WithCtxOpID(ctx).Errorf("Could not remove file [{}]: {}.", path, e.Text());
    return Fail(e);
  }
  return Ok();
}

Status CleanUpMaintenanceFolder(const Context& ctx, const char* name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Removing Envoy maintenance mode configurations files.");
  if (auto s = RemoveFile(ctx, file::Name(kMaintenanceFolder, name)); !s) return s;
  if (auto s = RemoveFile(ctx, file::Name(kMaintenanceFolder, kEndpointFile)); !s) return s;
  log.Info("Envoy maintenance mode configuration files deleted.");
  return Ok();
}

}  // namespace

Result<bool> MaintenanceAvailable(const Context& ctx, const util::appliance::Version& v) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking if source version greater or equal to 9.0");
  auto ge = v.GreaterOrEqual("9.0.0");
  if (!ge) {
    log.Errorf("Error checking source version greater or equal to 9.0: {}", ge.error().Text());
    return Fail(ge.error());
  }
  return *ge;
}

Status EnableOverrideMode(const Context& ctx) { return Enable(ctx, true); }
Status EnableFailoverMode(const Context& ctx) { return Enable(ctx, false); }
Status DisableOverrideMode(const Context& ctx) { return CleanUpMaintenanceFolder(ctx, kOverrideFile); }
Status DisableFailoverMode(const Context& ctx) { return CleanUpMaintenanceFolder(ctx, kFailoverFile); }

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard l(clockMu);
  clockFn = std::move(now);
}

}  // namespace zelc::component::envoy
