#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/component/ssh/internal.h"
#include "server/component/ssh/ssh.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;
namespace exec = util::exec;
namespace appliance = util::appliance;

namespace {

constexpr std::string_view kPenaltiesKey = "PerSourcePenalties";

using Edit = std::function<Result<std::optional<std::vector<std::string>>>(const std::vector<std::string>&)>;

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

const appliance::SemVer& MinPenaltiesVersion() {
  static const appliance::SemVer v = *appliance::ParseVersion(kMinPenaltiesVersion);
  return v;
}

Result<bool> requiresReconfiguration(const Context& ctx) {
  auto v = Version(ctx);
  if (!v) return Fail(v.error());
  if (appliance::CompareVersions(*v, MinPenaltiesVersion()) >= 0) return true;
  logger::WithCtxOpID(ctx).Infof("SSH version is less than {}, skipping DoS Penalties",
                                 logger::Truncated(kMinPenaltiesVersion));
  return false;
}

Status processConfigFile(const Context& ctx, const Edit& edit) {
  auto log = logger::WithCtxOpID(ctx);
  std::string path = file::Name(kSSHDConfig);
  auto lines = file::ReadWithFilter(path);
  if (!lines) {
    if (!lines.error().Is(ErrNotExist)) {
      log.Errorf("Failed to read SSH config: {}", logger::TruncatedError(lines.error().Text()));
      return Fail(lines.error());
    }
    lines = std::vector<std::string>{};
  }
  auto next = edit(*lines);
  if (!next) {
    log.Errorf("Failed to process SSH config: {}", logger::TruncatedError(next.error().Text()));
    return Fail(next.error());
  }
  if (*next) {
    log.Info("Updating SSHD configuration with the new values");
    if (auto s = file::Write(path, **next, 0644); !s) {
      log.Errorf("Failed to write SSH config: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
    ReloadConfiguration(ctx);
  }
  return Ok();
}

}  // namespace

Status PreserveSSHDConfig(const Context& ctx, const std::string& backup) {
  auto log = logger::WithCtxOpID(ctx);
  std::string b = file::Name(backup);
  if (Exists(b)) {
    log.Infof("SSHD config backup already exists at {}, skipping", logger::Truncated(b));
    return Ok();
  }
  log.Infof("Preserving SSHD config to {}", logger::Truncated(b));
  if (auto s = file::Copy(file::Name(kSSHDConfig), b); !s) {
    log.Errorf("Failed to preserve SSHD config: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  return Ok();
}

Status RestoreSSHDConfig(const Context& ctx, const std::string& backup) {
  auto log = logger::WithCtxOpID(ctx);
  std::string b = file::Name(backup);
  log.Infof("Restoring SSHD config from {}", logger::Truncated(b));
  if (!Exists(b)) {
    log.Infof("SSHD config backup {} does not exist and thus nothing to restore", logger::Truncated(b));
    return Ok();
  }
  if (auto s = file::Copy(b, file::Name(kSSHDConfig)); !s) {
    log.Errorf("Failed to restore SSHD config: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  ReloadConfiguration(ctx);
  return Ok();
}

Result<appliance::SemVer> Version(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Getting SSH version");
  auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/ssh"), {"-V"});
  if (!r.ok()) {
    log.Errorf("Failed to get SSH version: {}", logger::TruncatedError(r.status.error().Text()));
    return Fail(r.status.error());
  }
  std::string raw = internal::TrimSpace(r.output);
  log.Infof("Raw SSH version: {}", logger::Truncated(raw));
  std::string rest = raw;
  if (size_t at = rest.find("OpenSSH_"); at != std::string::npos) rest.erase(at, 8);
  std::string first = rest.substr(0, rest.find('p'));
  auto v = appliance::ParseVersion(first);
  if (!v) return Fail(Error::WithCause("failed to parse SSH version: " + v.error().Text(), v.error()));
  std::string shown;
  for (size_t i = 0; i < v->numbers.size(); ++i) shown += (i ? "." : "") + std::to_string(v->numbers[i]);
  log.Infof("SSH version: {}", logger::Truncated(shown));
  return v;
}

Status DisableDoSPenalties(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Disabling DoS Penalties");
  auto need = requiresReconfiguration(ctx);
  if (!need) {
    log.Errorf("Failed to check if PerSourcePenalties is supported in the given environment: {}",
               need.error().Text());
    return Fail(need.error());
  }
  if (!*need) {
    log.Info("No need to disable PerSourcePenalties as it is not available in the given version");
    return Ok();
  }
  return processConfigFile(ctx, [](const std::vector<std::string>& lines)
                                    -> Result<std::optional<std::vector<std::string>>> {
    std::vector<std::string> out = lines;
    std::string off = fmt::format("{} no", kPenaltiesKey);
    for (auto& l : out) {
      if (internal::TrimSpace(l).starts_with(kPenaltiesKey)) {
        l = off;
        return out;
      }
    }
    out.push_back(off);
    return out;
  });
}

void ReloadConfiguration(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = exec::RunOptions(ctx, {}, exec::Program("/usr/bin/systemctl"), {"reload", "sshd"});
  if (!r.ok()) {
    Error err = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &err, "systemctl reload sshd failed");
    return;
  }
  log.Info("Successfully reloaded sshd");
}

}  // namespace zelc::component::ssh
