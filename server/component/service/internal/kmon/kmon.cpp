#include "server/component/service/internal/kmon/kmon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::service::internal::kmon {

namespace exec = util::exec;
namespace file = util::file;
namespace fs = std::filesystem;

namespace {

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string_view FirstWord(std::string_view line) {
  line = TrimSpace(line);
  size_t e = 0;
  while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e]))) ++e;
  return line.substr(0, e);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// Decimal, with an optional sign. A value beyond int is refused rather
// than clamped: a clamped value would name some other process, or all.
Result<int> Atoi(std::string_view s) {
  std::string_view d = s;
  const bool neg = !d.empty() && d.front() == '-';
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  const unsigned limit = neg ? 2147483648u : 2147483647u;
  if (ec != std::errc() || v > limit) return Fail("parsing \"" + std::string(s) + "\": value out of range");
  return neg ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
}

struct cfgFile {
  std::string Name;
  config::StartType StartupType;
  std::string FileName;
  timespec FileModTime{};
};

std::mutex cacheMu;
std::map<std::string, cfgFile> cache;  // by service name

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::optional<timespec> ModTime(const std::string& path, std::string* err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = Error::FromErrno("stat", path, errno).Text();
    return std::nullopt;
  }
  return st.st_mtim;
}

// One configuration file: its "Name" and "StartupType", comment lines
// dropped before decoding.
Result<std::pair<std::string, std::string>> ReadCfgFile(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxCfgFileBytes) {
    log.Warnf("Failed to read kmon config file({}): {}", path, "file too large");
    return Fail("file too large");
  }
  auto lines = file::ReadWithFilter(path, [](std::string_view line, bool* keep, bool*) {
    *keep = !TrimSpace(line).starts_with("//");
  });
  if (!lines) {
    log.Warnf("Failed to read kmon config file({}): {}", path, lines.error().Text());
    return Fail(lines.error());
  }
  std::string text;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (i) text += '\n';
    text += (*lines)[i];
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::string err;
  std::string name, startup;
  if (j.is_discarded()) {
    err = "invalid JSON";
  } else if (!j.is_object()) {
    err = "not an object";
  } else {
    for (auto [key, out] : {std::pair{"Name", &name}, std::pair{"StartupType", &startup}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        err = std::string("\"") + key + "\" is not a text";
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (!err.empty()) {
    log.Warnf("Failed to parse kmon config file({}): {}", path, err);
    return Fail(err);
  }
  return std::pair{name, startup};
}

// REQUIRES: cacheMu held.
void refreshServiceConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string folder = file::Name(kCfgFolder);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    log.Errorf("Failed to read {}: {}", folder, ec.message());
    return;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.starts_with(".state") || !n.ends_with(".json")) continue;
    const std::string path = file::Name(kCfgFolder, n);
    auto got = ReadCfgFile(ctx, path);
    if (!got) continue;
    auto& [svc, startup] = *got;
    if (startup.empty()) startup = config::kAutomatic;
    std::string err;
    auto mt = ModTime(path, &err);
    if (!mt) {
      log.Errorf("Failed to read {}: {}", path, err);
      continue;
    }
    cache[svc] = cfgFile{.Name = svc, .StartupType = startup, .FileName = n, .FileModTime = *mt};
  }
}

std::optional<cfgFile> getServiceConfig(const Context& ctx, const std::string& name) {
  std::lock_guard lock(cacheMu);
  if (auto it = cache.find(name); it != cache.end()) {
    auto mt = ModTime(file::Name(kCfgFolder, it->second.FileName), nullptr);
    if (mt && SameTime(*mt, it->second.FileModTime)) return it->second;
  }
  cache.erase(name);
  refreshServiceConfig(ctx);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  return std::nullopt;
}

Status SetStartType(const Context& ctx, const std::vector<config::Service>& services,
                    config::StartType (*startType)(const config::Service&)) {
  if (auto s = config::CheckNames(services); !s) return s;
  for (const auto& s : services) {
    auto r = kmonCli(ctx, {"-S", startType(s), "-U", s.Name});
    if (!r.ok()) return r.status;
  }
  return Ok();
}

}  // namespace

exec::RunResult kmonCli(const Context& ctx, std::vector<exec::Arg> args) {
  auto r = exec::RunOptions(ctx, {.WarnOnFailure = true}, exec::Program(kKmonCli), std::move(args));
  if (!r.ok()) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("kmon-cli failed, err: {}", r.status.error().Text());
    log.Infof("kmon-cli failed, output: {}", r.output);
  }
  return r;
}

Status Enable(const Context& ctx, const std::vector<config::Service>& services) {
  return SetStartType(ctx, services, [](const config::Service& s) {
    return s.StartType == config::kManual ? config::StartType(config::kManual) : config::StartType(config::kAutomatic);
  });
}

Status Disable(const Context& ctx, const std::vector<config::Service>& services) {
  return SetStartType(ctx, services, [](const config::Service&) { return config::StartType(config::kDisabled); });
}

Result<std::set<std::string>> List(const Context& ctx) {
  auto r = kmonCli(ctx, {"-l"});
  if (!r.ok()) return Fail(r.status.error());
  std::set<std::string> names;
  for (auto line : Lines(r.output)) {
    if (auto w = FirstWord(line); !w.empty()) names.emplace(w);
  }
  return names;
}

Result<config::Service> Get(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get kMon config for [{}]", name);
  if (auto s = config::CheckName(name); !s) return Fail(s.error());
  auto r = kmonCli(ctx, {"-s", name});
  if (!r.ok()) return Fail(r.status.error());
  config::Service svc{.Name = name, .Type = config::Type::kKMon};
  for (auto raw : Lines(r.output)) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("Starttype:")) {
      svc.StartType = std::string(TrimSpace(line.substr(10)));
    } else if (line.starts_with("RunState:")) {
      svc.Running = TrimSpace(line.substr(9)) == "STARTED";
    } else if (line.starts_with("MainProcessId:")) {
      std::string_view v = TrimSpace(line.substr(14));
      svc.MainProcessId = 0;
      if (v == "N/A") continue;
      if (auto n = Atoi(v); n) {
        svc.MainProcessId = *n;
      } else {
        log.Errorf("Get kMon config for [{}] error: {}", name, n.error().Text());
      }
    }
  }
  auto def = getDefaultStartupType(ctx, name);
  if (!def) return Fail(def.error());
  svc.DefaultStartType = *def;
  return svc;
}

Result<config::StartType> getDefaultStartupType(const Context& ctx, const std::string& name) {
  auto cfg = getServiceConfig(ctx, name);
  if (!cfg) return Fail("failed to find the configuration file for service: " + name);
  return cfg->StartupType;
}

void ResetCacheForTest() {
  std::lock_guard lock(cacheMu);
  cache.clear();
}

}  // namespace zelc::component::service::internal::kmon
