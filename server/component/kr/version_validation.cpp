#include "server/component/kr/version_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::kr {

namespace {

using util::appliance::SemVer;
using util::message::Definition;

constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kMinHostVersion{
    "korvane.deployment.migration_upgrade.krdb_validations.failed_to_parse_min_host_version.error",
    kGeneralResolution};
constexpr Definition kSourceNotFound{"korvane.deployment.migration_upgrade.version_not_found_error",
                                     kGeneralResolution};
constexpr Definition kTargetNotFound{"korvane.deployment.migration_upgrade.target_version_not_found_error",
                                     kGeneralResolution};
constexpr Definition kNotSupportedBackInTime{"korvane.deployment.migration_upgrade.version_not_supported_error",
                                             "korvane.deployment.migration_upgrade.back_in_time_upgrade.resolution"};
constexpr Definition kNotSupportedMinimum{"korvane.deployment.migration_upgrade.version_not_supported_error",
                                          "korvane.deployment.migration_upgrade.minimal.source.version.resolution"};
constexpr Definition kBackInTime{"korvane.deployment.migration_upgrade.back_in_time_upgrade.error",
                                 "korvane.deployment.migration_upgrade.back_in_time_upgrade.resolution"};

// The file holds one short key; anything larger is not read.
constexpr std::uintmax_t kMaxVersionFile = 64 * 1024;

Status readMinimum(const std::string& path, std::string* value) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(fmt::format("open {}: {}", path, ec.message()));
  if (size > kMaxVersionFile) return Fail(fmt::format("{}: file too large ({} bytes)", path, size));
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  try {
    YAML::Node n = YAML::Load(*text);
    if (!n.IsMap() || !n["MIN_HOST_VERSION"] || !n["MIN_HOST_VERSION"].IsScalar())
      return Fail(fmt::format("{}: no MIN_HOST_VERSION text", path));
    *value = n["MIN_HOST_VERSION"].as<std::string>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  return Ok();
}

// Fewer than three numbers are filled up with zeros.
Result<SemVer> parseVersion(std::string_view text) {
  auto v = util::appliance::ParseVersion(text);
  if (!v) return v;
  while (v->numbers.size() < 3) v->numbers.push_back(0);
  return v;
}

}  // namespace

std::string FormatVersion(const SemVer& v) {
  std::string out = fmt::format("{}", fmt::join(v.numbers, "."));
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.meta.empty()) out += "+" + v.meta;
  return out;
}

namespace internal {

Result<SemVer> getMinimumSupportedContainerVersion(const Context& ctx, std::string_view file) {
  auto log = logger::WithCtxOpID(ctx);
  std::string value;
  Status st = readMinimum(util::file::Name(kOperatorCurrentDir, file), &value);
  if (!st) {
    log.Errorf("Failed getting the minimal supported host version from file {}: {}",
               logger::Truncated(file), logger::TruncatedError(st.error().Text()));
  } else if (auto v = parseVersion(value)) {
    log.Infof("Retrieved the minimal supported host version: {}", logger::Truncated(FormatVersion(*v)));
    return v;
  } else {
    log.Errorf("Invalid minimal version format for host: {}", logger::Truncated(value));
  }
  return Fail(kMinHostVersion.MsgArgs(std::string(file)).Err());
}

std::optional<SemVer> parseApplianceVersion(const Context& ctx, std::string_view side,
                                            const util::appliance::Version& v) {
  auto log = logger::WithCtxOpID(ctx);
  if (v.Version.empty() || v.Build <= 0 || v.Change < 0) {
    log.Errorf("Failed to parse {} version ({}): incomplete", logger::Truncated(side), logger::Truncated(v.String()));
    return std::nullopt;
  }
  auto parsed = parseVersion(v.Version);
  if (!parsed) {
    log.Errorf("Failed to parse {} version ({}): {}",
               logger::Truncated(side), logger::Truncated(v.String()), logger::TruncatedError(parsed.error().Text()));
    return std::nullopt;
  }
  return *parsed;
}

bool isBackInTimeUpdate(const Context& ctx, util::appliance::Time source, util::appliance::Time target,
                        int cutoffDays) {
  auto log = logger::WithCtxOpID(ctx);
  if (source > target) {
    log.Infof("Source release date is newer than target release date: [{}] [{}]", util::appliance::FormatTime(source),
              util::appliance::FormatTime(target));
    return true;
  }
  auto cutoff = target - std::chrono::days(cutoffDays);
  if (source > cutoff) {
    log.Infof("Source release date is newer than cutoff_date: [{}] [{}]", util::appliance::FormatTime(source),
              util::appliance::FormatTime(cutoff));
    return true;
  }
  return false;
}

util::notifications::Wrapper validateApplianceVersion(const Context& ctx, const util::appliance::Version& source,
                                                      const util::appliance::Version& target) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  log.Infof("Validate appliance version: source ({}), target ({})",
            logger::Truncated(source.String()), logger::Truncated(target.String()));
  auto s = parseApplianceVersion(ctx, "source", source);
  if (!s) w.WithError(kSourceNotFound.create().Notification());
  auto t = parseApplianceVersion(ctx, "target", target);
  if (!t) w.WithError(kTargetNotFound.create().Notification());
  if (!s || !t) return w;

  const int c = util::appliance::CompareVersions(*s, *t);
  if (c > 0) {
    w.WithError(kNotSupportedBackInTime.MsgArgs(source.Version, target.Version).ResArgs(source.Version).Notification());
  } else if (c < 0) {
    auto min = GetMinimumInventoryContainerVersion(ctx);
    if (!min) {
      w.AppendQuarnError(min.error(), util::notifications::kError);
      return w;
    }
    if (util::appliance::CompareVersions(*s, *min) < 0)
      w.WithError(kNotSupportedMinimum.MsgArgs(source.Version, target.Version)
                      .ResArgs(FormatVersion(*min), source.Version, target.Version)
                      .Notification());
    if (isBackInTimeUpdate(ctx, source.ReleaseDate, target.ReleaseDate, target.CutoffDays)) {
      log.Errorf("Source release date is newer than target release date - cutoffdays: [{}] [{}] [{}]",
                 util::appliance::FormatTime(source.ReleaseDate), util::appliance::FormatTime(target.ReleaseDate),
                 target.CutoffDays);
      w.WithError(kBackInTime.MsgArgs(source.Version, target.Version).ResArgs(source.Version).Notification());
    }
  } else if (source.Change > 0 && target.Change > 0 && source.Change >= target.Change) {
    log.Errorf("Source change number (CSN) is bigger than target change number (CSN): [{}] [{}]", source.Change,
               target.Change);
    w.WithError(kBackInTime.MsgArgs(source.Version, target.Version).ResArgs(source.Version).Notification());
  }
  return w;
}

}  // namespace internal

Result<SemVer> GetMinimumDeploymentContainerVersion(const Context& ctx) {
  return internal::getMinimumSupportedContainerVersion(ctx, kMinDeploymentHostFile);
}

Result<SemVer> GetMinimumInventoryContainerVersion(const Context& ctx) {
  return internal::getMinimumSupportedContainerVersion(ctx, kMinInventoryHostFile);
}

util::notifications::Wrapper ValidateApplianceVersion(const Context& ctx, const util::appliance::Version& source,
                                                      const util::appliance::Version& target) {
  auto w = internal::validateApplianceVersion(ctx, source, target);
  util::notifications::Log(ctx, "ValidateApplianceVersion", &w);
  return w;
}

}  // namespace zelc::component::kr
