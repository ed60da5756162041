/*
 * Decides whether the OVA an upgrade deploys from can be reached, fits the work area and carries
 * the repository's version, and gathers what it finds as notifications in a wrapper. Validate
 * takes the depot route and ends there, or it checks a local or online location while the stage is
 * pending and then goes on to the version. The depot and online routes share getOvaSizeForDownload
 * and validateEnoughStorageSpace. These call the two query functions held by the validator, so
 * both must be set before a remote OVA is validated. Findings go into the wrapper, and an error
 * returned beside it ends the run early.
 */
#include "server/component/upgradeprecheck/config/ova_validator.h"

#include <fmt/format.h>

#include "quarnrt/bindings/uri.h"
#include "server/component/deployment/ova.h"
#include "server/component/kr/facts.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"
#include "server/util/preld/preld.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

using util::message::Definition;

// Shared resolution for the definitions below that have no resolution text of their own.
constexpr std::string_view kGeneral = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kInvalidTargetVersion{"korvane.deployment.migration_upgrade.invalid_target_version",
                                           "korvane.deployment.migration_upgrade.invalid_target_version.resolution"};
constexpr Definition kNotInDepot{"korvane.deployment.migration_upgrade.preld_file_not_found.text",
                                 "korvane.deployment.migration_upgrade.preld_file_not_found.resolution"};
constexpr Definition kInaccessible{"korvane.deployment.migration_upgrade.inaccessible_url_error",
                                   "korvane.deployment.migration_upgrade.inaccessible_url_resolution"};
constexpr Definition kSizeMismatch{"korvane.deployment.migration_upgrade.preld_file_size_mismatch.text", kGeneral};
constexpr Definition kSizeUnknown{"korvane.deployment.migration_upgrade.unknown_size_ova_warning", kGeneral};
constexpr Definition kFreeSpaceUnknown{
    "korvane.deployment.migration_upgrade.cannot_check_free_storage_space_warning",
    "korvane.deployment.migration_upgrade.cannot_check_free_storage_space_resolution"};
constexpr Definition kNotEnoughSpace{"korvane.deployment.migration_upgrade.not_enough_free_storage_space_error",
                                     "korvane.deployment.migration_upgrade.not_enough_free_storage_space_resolution"};
constexpr Definition kInsecure{"korvane.deployment.migration_upgrade.insecure_ova_url_error",
                               "korvane.deployment.migration_upgrade.insecure_ova_url_resolution"};
constexpr Definition kManifestLoad{"korvane.deployment.migration_upgrade.repository.manifest.load.error",
                                   "korvane.deployment.migration_upgrade.repository.manifest.load.resolution"};
constexpr Definition kSourceVersion{"korvane.deployment.migration_upgrade.version_not_found_error", kGeneral};
constexpr Definition kOvaVersion{"com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error",
                                 "korvane.deployment.migration_upgrade.ova_signature_mismatch_resolution"};

// Divides by 2^20 and rounds to two decimals, for message texts only. 5368709120 bytes give
// "5120.00", and so does one byte less, so comparisons must use the raw byte counts.
std::string MB(uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0); }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The path's last element, trailing slashes ignored; "/" for slashes only,
// "." for nothing.
std::string LastElement(std::string p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The loop above has emptied the text, so it held slashes only.
  if (p.empty()) return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The path without trailing slashes and its last element.
std::string ParentFolder(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The loop above keeps a lone "/", so the root is its own parent. "/dir/x.ova" gives "/dir",
  // "/x.ova" gives "/", and "x.ova" has no slash and gives ".".
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return util::file::Clean(p.substr(0, slash));
}

// Where the path begins in the URL's text: after the scheme and authority.
size_t PathStart(const quarn::bindings::Uri& u, const std::string& text) {
  size_t p = u.Scheme().empty() ? 0 : u.Scheme().size() + 1;
  if (text.compare(p, 2, "//") == 0) {
    size_t end = text.find_first_of("/?#", p + 2);
    // An authority with nothing after it puts the path at the end of the text.
    p = end == std::string::npos ? text.size() : end;
  }
  return p;
}

// Serves the definitions that take no arguments; the version lookups below return its wrapper in
// place of a version.
Wrapper One(const Definition& d) {
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(d.Notification());
  return w;
}

}  // namespace

VersionOrNotification upgradeRepoGetVersion(const Context& ctx, const Params& params) {
  auto v = upgraderepo::GetVersion(ctx, params.ScriptsLocation.LocalPath);
  if (!v) return {{}, One(kManifestLoad)};
  return {*v, std::nullopt};
}

VersionOrNotification deploymentGetOvaVersion(const Context& ctx, const Params& params) {
  auto v = deployment::GetOvaVersion(ctx, params.Deployment.Ova.LocalStorage);
  if (!v) return {{}, One(kOvaVersion)};
  return {*v, std::nullopt};
}

VersionOrNotification krGetVersion(const Context& ctx, const Params&) {
  auto [v, st] = kr::GetVersion(ctx);
  // The status alone decides; a successful lookup with an empty version is passed on as it is.
  if (!st) return {{}, One(kSourceVersion)};
  return {v, std::nullopt};
}

Outcome OVAValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    // The returns below all go through here, so the findings are logged before the wrapper is
    // moved out. Nothing may use w after this call.
    auto done = [&](std::optional<Error> err) -> Outcome {
      util::notifications::Log(ctx, Name(), &w);
      return {std::move(w), std::move(err)};
    };
    const auto& ova = params.Deployment.Ova;
    auto depot = util::fss::Enabled(ctx, std::string(util::preld::kSwitch));
    // A switch that cannot be read counts as off. A repository URL or an OVA location also rules
    // the depot route out, since the user has then named a source.
    if (depot && *depot && params.ScriptsLocation.RepositorySettings.URL.empty() && ova.Location.empty()) {
      w.Append(validatePRELDBased(ctx, params));
      return done(std::nullopt);
    }
    if (params.UpgradeState.StageStatus.TaskStatus() == "PENDING") {
      auto [sub, err] = ova.Location.starts_with("file") ? validateFileBased(ctx, params) : validateOnlineBased(ctx, params);
      // Appended before the error is looked at, so a cancelled run still returns the findings made
      // up to then.
      w.Append(sub);
      if (err) return done(std::move(err));
    }
    if (ova.LocalStorage.empty() && ova.Checksum.empty() && !params.TargetDeployment) {
      // The version is read from the downloaded file: before the download
      // there is nothing to compare, which is no finding.
      log.Info("OVA version is not validated: the OVA is not downloaded yet");
    } else if (ova.Checksum.empty() && !params.TargetDeployment) {
      // Reached only with a LocalStorage path, no checksum and no deployed target.
      w.Append(validateVersion(ctx, params));
    } else {
      log.Infof("OVA version is not validated: checksum given: {}, target deployed: {}", !ova.Checksum.empty(),
                params.TargetDeployment.has_value());
    }
    return done(std::nullopt);
  });
}

std::pair<Wrapper, std::optional<Error>> OVAValidator::validateFileBased(const Context& ctx,
                                                                         const Params& params) const {
  auto dl = deployment::CreateDownloadParams(ctx, params);
  // Failing to build the download parameters is an error with no findings, unlike what
  // ValidateLocalOva reports in its wrapper.
  if (!dl.Status) return {util::notifications::NewWrapper(), dl.Status.error()};
  auto [w, st] = deployment::ValidateLocalOva(ctx, dl.Repository, dl.File);
  return {std::move(w), st ? std::nullopt : std::optional<Error>(st.error())};
}

std::pair<Wrapper, std::optional<Error>> OVAValidator::validateOnlineBased(const Context& ctx,
                                                                           const Params& params) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating OVA part of the upgrade configuration");
  const auto& ova = params.Deployment.Ova;
  Wrapper w = util::notifications::NewWrapper();
  w.Append(validateSecureOvaLocation(ctx, ova.Location));
  auto [size, st] = getOvaSizeForDownload(ctx, ova, false);
  if (!st) {
    // A cancellation says nothing about the server, so it is returned as an error and not reported
    // as an inaccessible URL.
    if (helper::IsContextError(st.error())) return {std::move(w), st.error()};
    log.Errorf("Could not calculate OVA Size due to error: {}", logger::TruncatedError(st.error().Text()));
    w.WithError(kInaccessible.MsgArgs(ova.Location).Notification());
  } else if (size > 0) {
    w.Append(validateEnoughStorageSpace(ctx, static_cast<uint64_t>(size), storageLocation_));
  } else {
    // Both 0 and -1 end here. Without a size there is nothing to compare with the free space, so
    // that check is left out.
    log.Warn("Cannot calculate ova size as it is not supported by remote server.");
    w.WithWarning(kSizeUnknown.Notification());
  }
  return {std::move(w), std::nullopt};
}

// Each step needs the result of the one before: the parsed version finds the catalogue entry, the
// entry gives the path, and the path gives the URL to size. The first failure therefore ends the
// route with one error.
Wrapper OVAValidator::validatePRELDBased(const Context& ctx, const Params& params) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto version = util::appliance::ParseUnifiedVersion(params.Version);
  if (!version) {
    w.WithError(kInvalidTargetVersion.MsgArgs(params.Version).Notification());
    return w;
  }
  auto [file, located] = upgraderepo::LocateFile(ctx, params.ScriptsLocation.LocalPath, kDepotPattern, *version);
  if (!located) {
    w.WithError(kNotInDepot.MsgArgs(kDepotPattern, params.Version).ResArgs(kDepotPattern, params.Version).Notification());
    return w;
  }
  const std::string url = upgraderepo::GetDepot().URL + "/" + file.Path;
  // Passing true lets the depot's own URL be plain HTTP.
  auto [size, st] = getOvaSizeForDownload(ctx, upgrade::datamodels::OvaInformation{.Location = url}, true);
  if (!st) {
    log.Errorf("Could not calculate download size: {}", logger::TruncatedError(st.error().Text()));
    w.WithError(kInaccessible.MsgArgs(url).Notification());
    return w;
  }
  // A size above the signed range cannot be announced; -1 (none) differs too.
  if (file.Size > static_cast<uint64_t>(INT64_MAX) || size != static_cast<int64_t>(file.Size)) {
    log.Errorf("Expected preld size [{}]; found download size [{}]", file.Size, size);
    w.WithError(kSizeMismatch.MsgArgs(LastElement(file.Path), std::to_string(file.Size), std::to_string(size))
                    .Notification());
    return w;
  }
  // The catalogue's size equals the announced one at this point, so either could be used.
  w.Append(validateEnoughStorageSpace(ctx, file.Size, storageLocation_));
  return w;
}

std::pair<int64_t, Status> OVAValidator::getOvaSizeForDownload(const Context& ctx,
                                                               const upgrade::datamodels::OvaInformation& ova,
                                                               bool depot) const {
  auto u = quarn::bindings::Uri::Parse(ova.Location);
  if (!u) return {0, Fail(u.error())};
  // The user's location goes to the server only over HTTPS: no local file,
  // no other scheme, no plain-HTTP service of the appliance.
  const std::string scheme = Lower(u->Scheme());
  // Compared in lower case, so "HTTPS" is accepted. A location without a scheme is refused too.
  if (scheme != "https" && !(depot && scheme == "http"))
    return {0, Fail(fmt::format("the OVA location's scheme [{}] is not allowed", u->Scheme()))};
  File file;
  file.Path = LastElement(u->Path());
  file.Checksum = ova.Checksum;
  file.ChecksumAlgorithm = ova.ChecksumAlgorithm;
  std::string text = u->String();
  std::string parent = ParentFolder(u->Path());
  // A path without a slash has the parent ".", which must become "/." so that it does not run into
  // the host name.
  if (parent.front() != '/') parent = "/" + parent;
  // Only the path is swapped, so the scheme and authority keep the user's spelling.
  text.replace(PathStart(*u, text), u->Path().size(), parent);
  Repository r;
  r.URL = text;
  r.InsecureSkipVerify = !ova.SSLVerify;
  // With verification off the certificate is not even parsed, so a malformed one cannot fail the
  // query.
  if (ova.SSLVerify && !ova.Certificate.empty()) {
    auto cert = util::certificates::Parse(ova.Certificate);
    if (!cert) return {0, Fail(cert.error())};
    r.Certificate = util::certificates::EncodeDER(cert->get());
  }
  return getFileSize(ctx, r, std::move(file));
}

Wrapper OVAValidator::validateEnoughStorageSpace(const Context& ctx, uint64_t required, const std::string& dir) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  auto free = getFreeSpace(ctx, dir);
  // Formatted before the result is examined because the warning and the error both show it.
  const std::string requiredMB = MB(required);
  if (!free) {
    log.Warnf("Could not get free space size due to error {}", logger::TruncatedError(free.error().Text()));
    // Unknown free space is only a warning, so it does not count against the upgrade as an error
    // would.
    w.WithWarning(kFreeSpaceUnknown.MsgArgs(dir).ResArgs(dir, requiredMB).Notification());
    return w;
  }
  const std::string freeMB = MB(*free);
  log.Debugf("Required size is {}, free space in location {} is {}", required, logger::Truncated(dir), *free);
  // Equal sizes pass. With 5368709119 bytes free and 5368709120 required the check fails, although
  // both print as "5120.00".
  if (*free < required) {
    log.Errorf("Free space in MB {} is not enough, required space in MB is {}",
               logger::Truncated(freeMB), logger::Truncated(requiredMB));
    w.WithError(kNotEnoughSpace.MsgArgs(dir, requiredMB, freeMB).Notification());
  }
  return w;
}

Wrapper OVAValidator::validateSecureOvaLocation(const Context& ctx, const std::string& location) const {
  Wrapper w = util::notifications::NewWrapper();
  // The scheme whole: "httpsx://" or "https-evil:" begin with "https" too.
  if (location.starts_with("https://")) return w;
  logger::WithCtxOpID(ctx).Errorf("Provided Ova Location {} is insecure.", logger::Truncated(location));
  w.WithError(kInsecure.Notification());
  return w;
}

Wrapper OVAValidator::validateVersion(const Context& ctx, const Params& params) const {
  // The manifest is read first, and if that fails the OVA is not opened, so at most one lookup
  // error is reported.
  auto [repo, repoErr] = upgradeRepoGetVersion(ctx, params);
  if (repoErr) return *repoErr;
  auto [ova, ovaErr] = deploymentGetOvaVersion(ctx, params);
  if (ovaErr) return *ovaErr;
  return deployment::ValidateOvaVersion(ctx, ova, repo);
}

}  // namespace zelc::component::upgradeprecheck::config
