#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "kaltolib/object/common.h"
#include "server/discovery/node/node.h"
#include "server/logger/logger.h"
#include "server/upgrade/iso/internal.h"
#include "server/upgrade/manifest/manifest.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::iso {

namespace detail {

Result<std::string> ReadSmall(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(fmt::format("{}: larger than {} bytes", path, limit));
  }
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::string> Confined(const std::string& mountPoint, const std::string& rel) {
  const std::string joined = util::file::Clean(mountPoint + "/" + rel);
  char root[PATH_MAX], target[PATH_MAX];
  if (::realpath(mountPoint.c_str(), root) == nullptr) return Fail(Error::FromErrno("realpath", mountPoint, errno));
  if (::realpath(joined.c_str(), target) == nullptr) return Fail(Error::FromErrno("stat", joined, errno));
  std::string_view r = root, t = target;
  if (t != r && !(t.size() > r.size() && t.starts_with(r) && (r == "/" || t[r.size()] == '/'))) {
    return Fail(fmt::format("{} leaves the image", rel));
  }
  return joined;
}

std::string ISOManifest::Get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return "";
}

Result<ISOManifest> ReadISOManifest(const std::string& mountPoint) {
  auto text = ReadSmall(mountPoint + "/" + std::string(kISOManifest));
  if (!text) return Fail(text.error());
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("json: the iso manifest is not one JSON object");
  ISOManifest m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_string()) return Fail(fmt::format("json: the value of \"{}\" is not a string", it.key()));
    m.entries.emplace_back(it.key(), it->get<std::string>());
  }
  return m;
}

}  // namespace detail

namespace {

using detail::ISOManifest;

struct TopologyName {
  std::string_view entry, reported;
};
constexpr TopologyName kUberManaged{"uber-managed", "Uber Managed"};
constexpr TopologyName kYIQ{"yiq", "YIQ"};
constexpr TopologyName kKRHA{"krha", "KRHA"};
constexpr TopologyName kDualStack{"dual-stack", "Dual Stack"};
constexpr TopologyName kKRHAManual{"krha-manual", "KRHA-MANUAL"};

Error Blocked(std::string_view targetVersion, const TopologyName& t) {
  return NewError(ErrBlockedTopology, fmt::format("targetVersion={},sourceTopology={}", targetVersion, t.reported));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

class validator final : public Validator {
 public:
  explicit validator(Hooks h) : h_(std::move(h)) {}

  Result<ValidationResult> ValidateAttached(const Context& ctx, const std::string& m,
                                            stats::StageTelemetryData& t) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating iso");
    auto cfg = h_.getUpdateConfig(ctx);
    if (!cfg) {
      log.Errorf("Error while getting update configs from source: {}", logger::TruncatedError(cfg.error().Text()));
      return Fail(cfg.error());
    }
    t.SourceVersion = cfg->Version;
    t.SourceBuild = cfg->Build;
    auto iso = validateISOStructure(ctx, m);
    if (!iso) {
      log.Errorf("Error while validating ISO structure: {}", logger::TruncatedError(iso.error().Text()));
      return Fail(iso.error());
    }
    auto manifests = validateAndGetRPMManifests(ctx, m, iso->Get("patcher_repo"), iso->Get("upgrader_repo"));
    if (!manifests) {
      log.Errorf("Error while validating manifest files: {}", logger::TruncatedError(manifests.error().Text()));
      return Fail(manifests.error());
    }
    t.PayloadValid = true;
    const manifest::Manifest& patcher = manifests->first;
    if (auto s = validateTopology(ctx, patcher); !s) {
      log.Errorf("Error while validating topology: {}", logger::TruncatedError(s.error().Text()));
      return Fail(s.error());
    }
    auto supported = isUpgradeSupported(ctx, patcher, *cfg);
    if (!supported) {
      log.Errorf("Error while checking if upgrade is supported: {}", logger::TruncatedError(supported.error().Text()));
      return Fail(supported.error());
    }
    const auto& hdr = patcher.Header;
    if (!*supported) {
      log.Errorf("Upgrade to iso version ({}) build ({}) is not supported from source",
                 logger::Truncated(hdr.Version), logger::Truncated(hdr.Build));
      return Fail(NewError(ErrUnsupportedUpgrade, "Unsupported upgrade."));
    }
    t.TargetVersion = hdr.Version;
    t.TargetBuild = hdr.Build;
    t.UpgradeSupported = true;
    return ValidationResult{true, hdr.Version, hdr.Build};
  }

  Result<ValidationResult> ValidateStaged(const Context& ctx, const StageDetails& s) override {
    auto log = logger::WithCtxOpID(ctx);
    const std::string& m = s.MountPoint;
    log.Info("Validating the staged ISO");
    log.Info("Checking if mount dir exists");
    if (!m.empty() && !internal::IsOwnMountPoint(m)) {
      Error e(fmt::format("the recorded mount point {} is not one of the payload staging", m));
      log.Errorf("Error while checking if mount directory exists: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    struct stat st{};
    if (::stat(m.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        Error e = Error::FromErrno("stat", m, errno);
        log.Errorf("Error while checking if mount directory exists: {}", logger::TruncatedError(e.Text()));
        return Fail(e);
      }
      log.Info("Mount dir does not exist. Attempting creation for validation.");
      if (::mkdir(m.c_str(), 0) != 0) {
        Error e = Error::FromErrno("mkdir", m, errno);
        log.Errorf("Error while creating mount directory for validation: {}", logger::TruncatedError(e.Text()));
        return Fail(e);
      }
    }
    log.Infof("Reading mount point {} for already mounted iso ", logger::Truncated(m));
    auto empty = IsEmptyDir(m);
    if (!empty) {
      log.Errorf("Error while reading mount point: {}", logger::TruncatedError(empty.error().Text()));
      return Fail(empty.error());
    }
    if (*empty) {
      log.Info("Staged ISO was removed. Mounting the ISO at mount point to validate");
      if (auto mp = h_.mountISO(ctx, m); !mp) {
        log.Errorf("Error while mounting ISO for validation: {}", logger::TruncatedError(mp.error().Text()));
        return Fail(mp.error());
      }
    }
    log.Info("Validating version of mounted ISO against the staged ISO");
    auto vb = getIsoVersionAndBuild(ctx, m);
    if (!vb) {
      log.Errorf("Error while getting ISO version: {}", logger::TruncatedError(vb.error().Text()));
      log.Info("Unmounting ISO");
      if (auto u = h_.execUmount(ctx, m); !u) log.Errorf("Error while unmounting ISO: {}",
                                                         logger::TruncatedError(u.error().Text()));
      return Fail(vb.error());
    }
    if (vb->first == s.Version && vb->second == s.Build) {
      log.Info("Mounted ISO is same as staged iso");
      return ValidationResult{true, vb->first, vb->second};
    }
    log.Infof("Mounted ISO (version {}, build {}) is not the same as staged ISO(version {}, build {}). Attempting unmount",
              vb->first, vb->second, s.Version, s.Build);
    if (auto u = h_.execUmount(ctx, m); !u) {
      log.Errorf("Error while unmounting ISO: {}", logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    log.Info("Successfully unmounted the invalid ISO");
    return ValidationResult{false, vb->first, vb->second};
  }

 private:
  static Result<bool> IsEmptyDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    return empty;
  }

  Result<ISOManifest> validateISOStructure(const Context& ctx, const std::string& m) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating ISO structure");
    DIR* d = ::opendir(m.c_str());
    if (d == nullptr) {
      Error e = Error::FromErrno("open", m, errno);
      log.Errorf("Error while reading mount point: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    bool found = false;
    while (dirent* e = ::readdir(d)) found = found || std::string_view(e->d_name) == kISOManifest;
    ::closedir(d);
    if (!found) {
      log.Error("ISO manifest file not present in the ISO.");
      return Fail(NewError(ErrInvalidISO, "iso_manifest file is missing. Invalid iso mounted."));
    }
    auto iso = detail::ReadISOManifest(m);
    if (!iso) {
      log.Errorf("Error while reading the iso manifest file: {}", logger::TruncatedError(iso.error().Text()));
      return Fail(iso.error());
    }
    log.Info("Checking presence of mandatory folders in iso");
    for (const auto& [key, rel] : iso->entries) {
      auto p = detail::Confined(m, rel);
      if (p) continue;
      if (!p.error().Is(ErrNotExist) && p.error().Errno() != 0) {
        log.Errorf("Error while validating structure of ISO {}: {}",
                   logger::Truncated(key), logger::TruncatedError(p.error().Text()));
        return Fail(p.error());
      }
      if (p.error().Is(ErrNotExist)) {
        log.Errorf("ISO structure  is invalid.  Did not find folder {}", logger::Truncated(key));
      } else {
        log.Errorf("ISO structure  is invalid.  The folder {} {}",
                   logger::Truncated(key), logger::TruncatedError(p.error().Text()));
      }
      return Fail(NewError(ErrInvalidISO, "Essential folders are missing. Invalid iso mounted."));
    }
    return iso;
  }

  Result<std::pair<manifest::Manifest, manifest::Manifest>> validateAndGetRPMManifests(const Context& ctx,
                                                                                      const std::string& m,
                                                                                      const std::string& patcher,
                                                                                      const std::string& upgrader) {
    auto log = logger::WithCtxOpID(ctx);
    auto p = getRpmManifest(ctx, m, patcher);
    if (!p) {
      log.Errorf("Error while validating zelc rpm manifest: {}", logger::TruncatedError(p.error().Text()));
      return Fail(p.error());
    }
    auto u = getRpmManifest(ctx, m, upgrader);
    if (!u) {
      log.Errorf("Error while validating ndu rpm manifest: {}", logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    return std::pair{std::move(*p), std::move(*u)};
  }

  Result<manifest::Manifest> getRpmManifest(const Context& ctx, const std::string& m, const std::string& repo) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string rel = util::file::Clean(repo + "/package-pool/" + std::string(manifest::kRPMManifestFile));
    const std::string work = util::file::Name(std::string(kWorkManifest));
    for (const auto& [from, to] : {std::pair{rel, work}, std::pair{rel + ".sha256", work + ".sha256"}}) {
      auto src = detail::Confined(m, from);
      Status copied = src ? util::file::Copy(*src, to) : Status(Fail(src.error()));
      if (!copied) {
        log.Errorf("Error while copying file: {}", logger::TruncatedError(copied.error().Text()));
        return Fail(copied.error());
      }
    }
    auto read = h_.manifestReader->ReadLocal(ctx, work);
    if (!read) {
      log.Errorf("Error while reading manifest file: {} ", logger::TruncatedError(read.error().Text()));
      return Fail(NewError(ErrInvalidRPMManifest, "Invalid RPM manifest file."));
    }
    return read;
  }

  Result<std::pair<std::string, std::string>> getIsoVersionAndBuild(const Context& ctx, const std::string& m) {
    auto log = logger::WithCtxOpID(ctx);
    auto iso = detail::ReadISOManifest(m);
    if (!iso) {
      log.Errorf("Error while reading iso manifest file: {}", logger::TruncatedError(iso.error().Text()));
      return Fail(iso.error());
    }
    auto man = getRpmManifest(ctx, m, iso->Get("patcher_repo"));
    if (!man) {
      log.Errorf("Error while reading rpm manifest file: {}", logger::TruncatedError(man.error().Text()));
      return Fail(man.error());
    }
    log.Infof("Attached Iso version is: {}, build is: {}",
              logger::Truncated(man->Header.Version), logger::Truncated(man->Header.Build));
    return std::pair{man->Header.Version, man->Header.Build};
  }

  Result<bool> isUpgradeSupported(const Context& ctx, const manifest::Manifest& m,
                                  const serviceconfig::UpdateConfig& cfg) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Checking if upgrade to iso version is supported from source version");
    auto ok = m.Header.IsSupportedFromSource(ctx, cfg);
    if (!ok) log.Errorf("Error while checking if upgrade to iso version is supported: {}",
                        logger::TruncatedError(ok.error().Text()));
    return ok;
  }

  Status validateTopology(const Context& ctx, const manifest::Manifest& m) {
    auto log = logger::WithCtxOpID(ctx);
    const auto& blocked = m.Header.OnPremRDUBlockedTopologies;
    auto has = [&](const TopologyName& t) { return std::find(blocked.begin(), blocked.end(), t.entry) != blocked.end(); };
    std::string list;
    for (const auto& b : blocked) list += (list.empty() ? "" : " ") + b;
    log.Infof("Checking if source topology is supported: [{}]", logger::Truncated(list));
    const std::string& target = m.Header.Version;
    if (has(kUberManaged)) {
      log.Info("Validating that source is self managed");
      if (auto s = validateSelfManaged(ctx, target); !s) {
        log.Errorf("Error while validating that source is self managed: {}", logger::TruncatedError(s.error().Text()));
        return s;
      }
    }
    if (has(kYIQ)) {
      log.Info("Validating that source is not YIQ");
      if (auto s = validateYIQ(ctx, target); !s) {
        log.Errorf("Error while validating that source is not YIQ: {}", logger::TruncatedError(s.error().Text()));
        return s;
      }
    }
    if (has(kKRHA)) {
      log.Info("Validating that source is not KRHA");
      if (auto s = validateKRHA(ctx, target); !s) {
        log.Errorf("Error while validating that source is not krha: {}", logger::TruncatedError(s.error().Text()));
        return s;
      }
    }
    if (has(kDualStack)) {
      log.Info("Validating that source is not in a dual stack network");
      auto c = h_.createClient(ctx);
      if (!c) {
        log.Errorf("Error while connecting to deployment host: {}", logger::TruncatedError(c.error().Text()));
        return Fail(c.error());
      }
      Status s = validateDualStack(ctx, target, *c);
      h_.release(ctx, *c);
      if (!s) {
        log.Errorf("Error while validating that source is not in a dual stack network: {}",
                   logger::TruncatedError(s.error().Text()));
        return s;
      }
    }
    auto manualSupported = h_.featureEnabled(ctx, std::string(kKRHAManualSwitch));
    if (!manualSupported) log.Error("Error while getting the FSS state for KRHA manual support");
    if (!(manualSupported && *manualSupported) && has(kKRHAManual)) {
      log.Info("Validating if source Korvane Server is not manually configured KRHA");
      if (auto s = validateKRHAManual(ctx, target); !s) {
        log.Errorf("Error while validating that source is not a manual krha: {}",
                   logger::TruncatedError(s.error().Text()));
        return s;
      }
    }
    return Ok();
  }

  Status validateSelfManaged(const Context& ctx, const std::string& target) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting validation for self-managed topology");
    log.Info("Creating client connection");
    auto c = h_.createClient(ctx);
    if (!c) {
      log.Errorf("Failed to connect to source container with error:{}", logger::TruncatedError(c.error().Text()));
      return Fail(c.error());
    }
    log.Info("Finding KR VM");
    auto vm = h_.findVM(ctx, *c);
    h_.release(ctx, *c);
    if (!vm) {
      log.Errorf("Error finding KR VM: {}", logger::TruncatedError(vm.error().Text()));
      return Fail(vm.error());
    }
    if (*vm) {
      log.Info("Source is self managed");
      return Ok();
    }
    log.Info("Source is not self-managed");
    return Fail(Blocked(target, kUberManaged));
  }

  Status validateYIQ(const Context& ctx, const std::string& target) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting validation for YIQ topology");
    auto nodes = h_.nodeFinder->Find(ctx);
    if (!nodes) {
      log.Errorf("Error while finding nodes: {}", logger::TruncatedError(nodes.error().Text()));
      return Fail(nodes.error());
    }
    if (nodes->empty()) {
      log.Error("Unable to find KR");
      return Fail("unable to find kr");
    }
    if (nodes->size() == 1) {
      log.Info("Current topology is not YIQ");
      return Ok();
    }
    log.Info("Current topology is YIQ");
    return Fail(Blocked(target, kYIQ));
  }

  Status validateKRHA(const Context& ctx, const std::string& target) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting validation for KRHA topology");
    if (detail::PathExists(util::file::Name(std::string(kKRHAAware)))) {
      log.Error("KRHA is enabled");
      return Fail(Blocked(target, kKRHA));
    }
    log.Info("KRHA is not enabled");
    return Ok();
  }

  Status validateKRHAManual(const Context& ctx, const std::string& target) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting validation for KRHA-Manual topology");
    const std::string path = util::file::Name(std::string(kKRHAAware));
    if (!detail::PathExists(path)) {
      log.Info("KRHA is not enabled");
      return Ok();
    }
    log.Info("KRHA is enabled on source. Checking if it is manual or automatic setup");
    auto text = detail::ReadSmall(path);
    if (!text) {
      log.Errorf("Failed to open file: {}", logger::TruncatedError(text.error().Text()));
      return Fail("Failed to check if source is manual KRHA setup");
    }
    if (Trim(*text) == "auto") {
      log.Info("Source korvane server is khra enabled automatic");
      return Ok();
    }
    log.Error("KRHA is set manually");
    return Fail(Blocked(target, kKRHAManual));
  }

  Status validateDualStack(const Context& ctx, const std::string& target, const util::kaltoclient::ClientPtr& c) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting validation for Dual Stack topology");
    auto ifaces = h_.getInterfaces(ctx);
    if (!ifaces) {
      log.Errorf("Error while checking for dual stack: {}", logger::TruncatedError(ifaces.error().Text()));
      return Fail(ifaces.error());
    }
    auto vm = h_.findVM(ctx, c);
    if (!vm) {
      log.Errorf("Error while finding KR VM: {}", logger::TruncatedError(vm.error().Text()));
      return Fail(vm.error());
    }
    // Without eth0, or without the VM, the check cannot tell: the stage is
    // refused rather than let through unchecked.
    if (ifaces->size() < 2) {
      Error e("the appliance has no eth0 to check");
      log.Errorf("Error while checking dual stack: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    if (!*vm) {
      Error e("the appliance's VM is not in its server's inventory");
      log.Errorf("Error while finding KR VM: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    auto dual = h_.isDualStack(ctx, c, **vm, (*ifaces)[1]);
    if (!dual) {
      log.Errorf("Error while checking dual stack: {}", logger::TruncatedError(dual.error().Text()));
      return Fail(dual.error());
    }
    if (*dual) {
      log.Error("Source KR is a part of Dual Stack Network. This topology is not supported.");
      return Fail(Blocked(target, kDualStack));
    }
    return Ok();
  }

  Hooks h_;
};

}  // namespace

std::shared_ptr<Validator> NewValidator(Hooks hooks) { return std::make_shared<validator>(detail::Complete(std::move(hooks))); }

}  // namespace zelc::upgrade::iso
