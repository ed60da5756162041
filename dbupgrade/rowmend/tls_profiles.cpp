/*
 * Turns JSON policy files into the TLS settings that the configurator serves to the SSL layer.
 * Reload calls LoadProfile, which parses the global file and, if that file permits it, lets a
 * per-profile file take its place; the result goes into settings_, which the getters read under
 * mu_. The settings folder is process-wide state with a mutex of its own. Call Reload before
 * handing the configurator over, because until then the getters answer from the defaults built
 * into Settings.
 */
#include "dbupgrade/rowmend/tls_profiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/fennix/log.h"
#include "lib/fennix/service.h"

namespace KrTlsProfiles {
namespace {

std::mutex gDirMu;
std::string gDir = "/var/lib/tls_settings/";

void LogError(std::string_view fmt, const std::string& path, const std::error_code& ec) {
  ::Fennix::Service::LogInternal(::Fennix::Service::GetDefaultLogger(), 3, fmt, path, ec.message());
}

}  // namespace

void SetSettingsDirectory(const std::string& dir) {
  std::lock_guard lk(gDirMu);
  gDir = dir;
  // LoadProfile joins folder and file name by plain concatenation, so "/tmp/x" has to be kept as
  // "/tmp/x/".
  if (!gDir.empty() && gDir.back() != '/') gDir += '/';
}

std::string GetSettingsDirectory() {
  std::lock_guard lk(gDirMu);
  return gDir;
}

std::optional<Settings> ParseFile(const std::string& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : ENOENT, std::system_category());
    return std::nullopt;
  }
  // With the last argument false the parser returns a discarded value for bad JSON instead of
  // throwing.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    ec = std::error_code(EINVAL, std::system_category());
    return std::nullopt;
  }
  // A member of the wrong type reads like a file that does not parse.
  auto bad = [&] {
    ec = std::error_code(EINVAL, std::system_category());
    return std::nullopt;
  };
  Settings s;
  auto ao = doc.find("allow_overrides");
  // A missing or non-boolean allow_overrides just counts as false, whereas a missing groups member
  // rejects the whole file.
  s.allowOverrides = ao != doc.end() && ao->is_boolean() && ao->get<bool>();
  auto g = doc.find("groups");
  if (g == doc.end() || !g->is_string()) return bad();
  s.groups = g->get<std::string>();
  // Settings starts out with default ciphers for both versions. Clearing them makes a file enable
  // just the versions it lists: one that names only "tlsv1_3" must leave TLS 1.2 off.
  s.tls12CipherList.reset();
  s.tls13CipherSuites.reset();
  auto protos = doc.find("tls_protocols");
  if (protos != doc.end()) {
    if (!protos->is_array()) return bad();
    for (const auto& el : *protos) {
      if (!el.is_object()) return bad();
      auto v = el.find("version");
      auto c = el.find("ciphers");
      if (v == el.end() || !v->is_string() || c == el.end() || !c->is_string()) return bad();
      // Other version names are skipped, and a version listed twice keeps its last entry.
      if (*v == "tlsv1_2") s.tls12CipherList = c->get<std::string>();
      else if (*v == "tlsv1_3") s.tls13CipherSuites = c->get<std::string>();
    }
  }
  ec.clear();
  return s;
}

Settings LoadProfile(std::string_view profile, std::error_code& ec, int source) {
  std::string dir = GetSettingsDirectory();
  std::optional<Settings> global;
  std::string globalPath;
  if (source == 0 || source == 1) {
    globalPath = dir + (source == 0 ? "global_openssl.json" : "global_iana.json");
    global = ParseFile(globalPath, ec);
    // Without a readable policy the defaults apply; say so, since they may
    // be weaker than what the appliance was told to enforce.
    if (!global)
      LogError("[KrTlsProfiles] Cannot use TLS policy file %1 (%2); using the built-in defaults", globalPath, ec);
  }
  // Also reached for a source other than 0 or 1; ec then stays as the caller passed it.
  if (!global) return Settings{};
  if (global->allowOverrides) {
    std::string path = dir + std::string(profile) + ".json";
    struct stat st;
    // An absent profile file is normal and stays silent. One that exists but cannot be used is
    // logged, and its error stays in pec, so ec still reports success for the global policy.
    if (::stat(path.c_str(), &st) == 0) {
      std::error_code pec;
      if (auto over = ParseFile(path, pec)) {
        // The profile file replaces the global policy as a whole; nothing is merged.
        global = std::move(over);
        ec.clear();
      } else {
        LogError("[KrTlsProfiles] Cannot use TLS profile file %1 (%2); keeping the global policy", path, pec);
      }
    }
  }
  return *global;
}

namespace Fennix {

void TlsConfigurator::Reload() {
  // Held while the files are read, so a getter sees the old set or the new one, not a mix.
  // LoadProfile takes gDirMu inside mu_; keep that order.
  std::lock_guard lk(mu_);
  std::error_code ec;
  Settings s = LoadProfile(profile_, ec, 0);
  settings_.allowOverrides = s.allowOverrides;
  settings_.groups = std::move(s.groups);
  settings_.tls12CipherList = std::move(s.tls12CipherList);
  settings_.tls13CipherSuites = std::move(s.tls13CipherSuites);
}

std::string TlsConfigurator::GetTls12CipherList() {
  std::lock_guard lk(mu_);
  return settings_.tls12CipherList.value_or("");
}

std::string TlsConfigurator::GetTls13CipherSuites() {
  std::lock_guard lk(mu_);
  return settings_.tls13CipherSuites.value_or("");
}

std::string TlsConfigurator::GetGroups() {
  std::lock_guard lk(mu_);
  return settings_.groups;
}

std::string TlsConfigurator::GetProtocols() {
  std::lock_guard lk(mu_);
  std::string r;
  if (settings_.tls12CipherList) r += "tls1.2,";
  if (settings_.tls13CipherSuites) r += "tls1.3";
  return r;
}

long TlsConfigurator::GetSslOptions() {
  auto cfg = ::Fennix::Service::GetCurrentConfig();
  if (!cfg) return 0;
  try {
    return cfg->GetLong("fennix/ssl/sslOptions", 0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::pair<int, int> TlsConfigurator::GetProtocolVersionRange() {
  std::lock_guard lk(mu_);
  // The numbers are the protocol versions as TLS encodes them. With both versions on the range is
  // 0x0303 to 0x0304; with TLS 1.3 alone both ends are 0x0304.
  int lo = settings_.tls12CipherList ? 0x0303 : 0x0304;
  int hi = settings_.tls13CipherSuites ? 0x0304 : 0x0303;
  return {lo, hi};
}

}  // namespace Fennix
}  // namespace KrTlsProfiles
