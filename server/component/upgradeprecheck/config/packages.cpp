/*
 * Warns before an upgrade about RPM packages on the appliance that are on neither of two JSON
 * lists. The factory fills in both list paths and the version source, IsApplicable decides from
 * version and stage, and Validate compares the output of an rpm query with the two lists joined
 * together. Failures to query rpm or to read the expected list end the check with a warning, while
 * a failed ignore list is logged and passed over. Findings go out as notifications, and Validate
 * leaves the outcome's error empty.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

// Shared by two failures, the rpm query and the expected list, so the log line is what tells them
// apart.
constexpr util::message::Definition kDiscoveryFailed{
    "korvane.deployment.migration_upgrade.third_party_products.failed_discovery_warning",
    "korvane.deployment.migration_upgrade.third_party_products.resolution"};
constexpr util::message::Definition kUnknown{
    "korvane.deployment.migration_upgrade.third_party_products.found_unknown_products_warning",
    "korvane.deployment.migration_upgrade.third_party_products.resolution"};

}  // namespace

std::shared_ptr<ThirdPartyProductsValidator> NewThirdPartyProductsValidator() {
  auto v = std::make_shared<ThirdPartyProductsValidator>();
  v->allowedPackagesJSONFile = util::file::Name(kr::kOperatorCurrentDir, "rpm-validation-allowed-list.json");
  v->ignoredPackagesJSONFile = util::file::Name(kr::kOperatorCurrentDir, "rpm-validation-ignored-list.json");
  // IsApplicable calls through this member, so it must be set before the validator is used.
  v->getVersion = util::appliance::GetVersion;
  return v;
}

// Returns the strings in file order, with duplicates kept. A file that holds anything but null or
// an array of strings gives an error that names the path.
Result<std::vector<std::string>> ReadPackageList(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before the read so that an oversized file is not loaded. If the size can't
  // be had, the read is still tried and its own error is returned.
  if (!ec && size > ThirdPartyProductsValidator::kMaxListBytes)
    return Fail(fmt::format("{}: larger than {} bytes", path, ThirdPartyProductsValidator::kMaxListBytes));
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  std::vector<std::string> out;
  try {
    // The first value only; what follows it is not read.
    std::istringstream in(*text);
    nlohmann::json j;
    in >> j;
    // A JSON null counts as an empty list, not as a malformed file.
    if (j.is_null()) return out;
    if (!j.is_array()) return Fail(fmt::format("{}: not a JSON array of strings", path));
    for (const auto& e : j) {
      // One element of another type rejects the whole list, so ["bash", 1] fails and does not
      // yield just "bash".
      if (!e.is_string()) return Fail(fmt::format("{}: not a JSON array of strings", path));
      out.push_back(e.get<std::string>());
    }
  } catch (const std::exception& e) {
    // Malformed JSON lands here, and so does an empty file, because the parser throws when there
    // is no value to read.
    return Fail(fmt::format("{}: {}", path, e.what()));
  }
  return out;
}

Result<bool> ThirdPartyProductsValidator::IsApplicable(const Context& ctx, const Params& params) {
  std::string text;
  // A failed version lookup is not returned as an error; the text stays empty and goes into the
  // comparison below.
  if (auto v = getVersion(ctx)) text = v->Version;
  const util::appliance::Version version{.Version = text};
  auto ge = version.GreaterOrEqual("8.0.0");
  // A comparison that fails counts as not applicable. With version 7.0.3 the answer is false here;
  // with 8.0.0 the stage decides.
  if (!ge || !*ge) return false;
  return IsBeforeStage(params);
}

Result<std::vector<std::string>> ThirdPartyProductsValidator::getInstalledRPMs(const Context& ctx) const {
  logger::WithCtxOpID(ctx).Info("Getting a list of all installed RPMs");
  // The query format prints the bare name without version or architecture, which is the form the
  // lists must use to match.
  auto r = util::exec::RunOptions(ctx, {.UseContext = true}, rpm, {"-qa", "--qf", "%{NAME}\n"});
  if (!r.ok()) return Fail(r.status.error());
  // This is a view into r.output, so the names are copied out of it before r goes away.
  std::string_view out = r.output;
  while (!out.empty() && out.front() == '\n') out.remove_prefix(1);
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::string> names;
  // No package at all is no name, not one empty name.
  if (out.empty()) return names;
  size_t pos = 0;
  for (;;) {
    size_t at = out.find('\n', pos);
    // The last name has no newline after it, so npos takes the rest: "bash\nrpm" gives "bash" and
    // then "rpm".
    names.emplace_back(out.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return names;
    pos = at + 1;
  }
}

// Compares whole names exactly and keeps the installed order. Installed {a, b, b} against expected
// {a} gives {b, b}, as repeats are not merged.
std::vector<std::string> ThirdPartyProductsValidator::filterUnknownRPMs(const std::vector<std::string>& installed,
                                                                        const std::vector<std::string>& expected) {
  const std::set<std::string> known(expected.begin(), expected.end());
  std::vector<std::string> out;
  for (const auto& n : installed)
    if (!known.contains(n)) out.push_back(n);
  return out;
}

Outcome ThirdPartyProductsValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    auto installed = getInstalledRPMs(ctx);
    if (!installed) {
      log.Warnf("Failed to get the list of installed RPMs: {}", logger::TruncatedError(installed.error().Text()));
      w.WithWarning(kDiscoveryFailed.Notification());
      return {std::move(w), std::nullopt};
    }
    log.Infof("Reading the expected RPMs from {}", logger::Truncated(allowedPackagesJSONFile));
    auto expected = ReadPackageList(allowedPackagesJSONFile);
    // Without the expected list nearly all packages would look unknown, so the check stops here
    // with a discovery warning.
    if (!expected) {
      log.Warnf("Failed to read the list of expected RPMs from file {}: {}", allowedPackagesJSONFile,
                expected.error().Text());
      w.WithWarning(kDiscoveryFailed.Notification());
      return {std::move(w), std::nullopt};
    }
    log.Infof("Reading the RPM ignore list from: {}", logger::Truncated(ignoredPackagesJSONFile));
    if (auto ignored = ReadPackageList(ignoredPackagesJSONFile)) {
      // Ignored names simply join the expected ones, so a name on either list is known from here
      // on.
      expected->insert(expected->end(), ignored->begin(), ignored->end());
    } else {
      log.Warnf("Failed to read the ignore list from file {}. Err: {}. Will continue without ignore list.",
                ignoredPackagesJSONFile, ignored.error().Text());
    }
    auto unknown = filterUnknownRPMs(*installed, *expected);
    if (!unknown.empty()) {
      // The notification carries the full list, such as "[foo, bar]", while the log line is
      // truncated.
      const std::string list = fmt::format("[{}]", fmt::join(unknown, ", "));
      log.Warnf("Found unknown RPMs installed on the KRSA: {}", logger::Truncated(list));
      w.WithWarning(kUnknown.MsgArgs(list).Notification());
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
