/*
 * Tells whether the depot integration is on and resolves three depot paths from a JSON settings
 * file. Each path getter hands Locate a default, a field, a normaliser and log texts; Locate asks
 * Supported, looks for the file, has GetDepotConfig parse it, and returns the normalised value or
 * the default. The answer of Supported is shared by the process under a mutex, while the settings
 * file is looked up again on each call.
 */
#include "server/util/preld/preld.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "server/logger/logger.h"
#include "server/util/appliance/version.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"

namespace zelc::util::preld {
namespace {

// Held through the whole query in Supported, so callers that arrive together wait for one answer
// instead of each asking the appliance.
std::mutex mu;
std::optional<bool> cached;

Result<bool> SupportedImpl(const Context& ctx) {
  auto v = appliance::GetVersion(ctx);
  if (!v) return Fail(v.error());
  auto cmp = v->Compare("9.1.0");
  if (!cmp) return Fail(cmp.error());
  // Asked whatever the version, as the appliance's own tooling expects.
  auto on = fss::Enabled(ctx, std::string(kSwitch));
  if (!on) return Fail(on.error());
  // Both must hold: 9.1.0 compares as 0 and passes, while 9.0.3 gives false even with the switch
  // on.
  return *cmp >= 0 && *on;
}

// The depot settings apply only with the integration on and the file there.
bool UseDepotConfig(const Context& ctx) {
  // An error counts as off here, which is how the path getters come to the default when the
  // version or switch can't be read.
  auto on = Supported(ctx);
  if (!on || !*on) return false;
  struct stat st;
  return ::stat(file::Name(kDepotConfigFile).c_str(), &st) == 0;
}

// An absent or null field reads as empty, which Locate takes as not given. Another type throws,
// and GetDepotConfig then rejects the whole file: {"pvc_dir": 5} sends the other two locations to
// their defaults as well.
std::string ReadField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", &j);
  return it->get<std::string>();
}

// One depot location: its default, its settings field, how the field is
// normalised, and its log lines.
struct Location {
  std::string_view def;
  std::string DepotConfig::*field;
  std::function<std::string(std::string)> normalise;
  // The placeholders differ: used takes the final value, empty takes the file's path, and failed
  // takes the path and then the reason.
  const char* used;
  const char* empty;
  const char* failed;
};

std::string Locate(const Context& ctx, const Location& loc);

}  // namespace

Result<bool> Supported(const Context& ctx) {
  std::lock_guard l(mu);
  if (cached) return *cached;
  auto r = SupportedImpl(ctx);
  if (!r) return Fail(r.error());
  logger::WithCtxOpID(ctx).Infof("PRELD supported: {}", *r);
  cached = *r;
  return *r;
}

Result<std::optional<DepotConfig>> GetDepotConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::string path = file::Name(kDepotConfigFile);
  struct stat st;
  // Only a file that is not there gives the empty optional; after another stat failure the read
  // below decides.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log.Debugf("Depot config file does not exist: {}", path);
    return std::optional<DepotConfig>();
  }
  auto text = file::ReadBytes(path);
  if (!text) {
    log.Errorf("Failed to read depot config file {}: {}", path, text.error().Text());
    return Fail(text.error());
  }
  DepotConfig cfg;
  try {
    nlohmann::json j = nlohmann::json::parse(*text);
    // find on an array or a number just returns end, so without this check such a file would pass
    // as one with all its fields missing.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "depot config is not an object", &j);
    cfg.KorvaneMetaDir = ReadField(j, "korvane_meta_dir");
    cfg.PVCDir = ReadField(j, "pvc_dir");
    cfg.CompatibilityDataFile = ReadField(j, "compatibility_data_file");
  } catch (const nlohmann::json::exception& e) {
    log.Errorf("Failed to parse depot config file {}: {}", path, e.what());
    return Fail(std::string("depot config: ") + e.what());
  }
  log.Infof("Depot config file found: {}", path);
  return std::optional<DepotConfig>(cfg);
}

std::string GetCompatibilityDataFile(const Context& ctx) {
  return Locate(ctx, {kDefaultCompatibilityDataFile, &DepotConfig::CompatibilityDataFile,
                      [](std::string v) {
                        // "//c/d.json" becomes "/c/d.json", and a path without a leading slash
                        // stays as it is.
                        if (v.starts_with("/")) v.erase(0, 1);  // one only
                        return v;
                      },
                      "Using compatibility_data_file from depot config: {}",
                      "Depot config file {} exists but compatibility_data_file field is missing or empty. "
                      "Falling back to default path",
                      "Depot config file {} exists but failed to read/parse. Error: {}. Falling back to default "
                      "compatibility_data_file path"});
}

std::string PVCPath(const Context& ctx) {
  return Locate(ctx, {kDefaultPVCFile, &DepotConfig::PVCDir,
                      [](std::string v) {
                        // For "/x/y/" b is 1 and e is 3, which leaves "x/y". A value of slashes
                        // alone has no such position and becomes empty, giving
                        // "/productVersionCatalog.json".
                        size_t b = v.find_first_not_of('/');
                        size_t e = v.find_last_not_of('/');
                        v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
                        return v + "/productVersionCatalog.json";
                      },
                      "Using pvc_dir from depot config: {}",
                      "Depot config file {} exists but pvc_dir field is missing or empty. Falling back to default "
                      "PVC path",
                      "Depot config file {} exists but failed to read/parse. Error: {}. Falling back to default "
                      "PVC path"});
}

std::string GetKorvaneMetaDir(const Context& ctx) {
  return Locate(ctx, {kDefaultKorvaneMetaDir, &DepotConfig::KorvaneMetaDir,
                      [](std::string v) {
                        // "a/b" becomes "/a/b/"; "/m/" and a lone "/" stay unchanged.
                        if (!v.starts_with("/")) v = "/" + v;
                        if (!v.ends_with("/")) v += "/";
                        return v;
                      },
                      "Using korvane_meta_dir from depot config: {}",
                      "Depot config file {} exists but korvane_meta_dir field is missing or empty. Falling back "
                      "to default path",
                      "Depot config file {} exists but failed to read/parse. Error: {}. Falling back to default "
                      "korvane_meta_dir path"});
}

namespace {

std::string Locate(const Context& ctx, const Location& loc) {
  std::string def(loc.def);
  if (!UseDepotConfig(ctx)) return def;
  auto log = logger::WithCtxOpID(ctx);
  std::string path = file::Name(kDepotConfigFile);
  auto cfg = GetDepotConfig(ctx);
  // The inner optional is empty when the file went away between the check in UseDepotConfig and
  // this read.
  if (!cfg || !*cfg) {
    std::string why = cfg ? std::string("file does not exist") : cfg.error().Text();
    log.Error(fmt::format(fmt::runtime(loc.failed), path, why));
    return def;
  }
  std::string v = (**cfg).*loc.field;
  // Tested before normalising, since the normalisers would turn an empty value into a path such as
  // "/" that no longer looks empty.
  if (v.empty()) {
    log.Warn(fmt::format(fmt::runtime(loc.empty), path));
    return def;
  }
  v = loc.normalise(std::move(v));
  log.Info(fmt::format(fmt::runtime(loc.used), v));
  return v;
}

}  // namespace

void ResetForTest() {
  std::lock_guard l(mu);
  cached.reset();
}

}  // namespace zelc::util::preld
