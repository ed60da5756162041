/*
 * Checks an upgrade repository before it is used: whether its address has an accepted form,
 * whether its manifest can be downloaded, and whether the version it offers equals the installed
 * one. Address and download problems come back as a failed Status, while version problems are
 * collected in a notification wrapper that is logged and then returned. Reading a manifest into a
 * version is a separate step that stops at the first header field it cannot parse. The message
 * definitions at the top pair an error ID with a resolution ID and are filled with arguments where
 * the error is raised.
 */
#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "quarnrt/bindings/uri.h"

namespace zelc::component::upgraderepo {

namespace {

using util::message::Definition;

constexpr std::string_view kURIResolution = "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution";
constexpr Definition kInvalidURI{"korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error",
                                 kURIResolution};
constexpr Definition kRemoteFile{"korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error",
                                 kURIResolution};
constexpr Definition kBadScheme{"korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error",
                                kURIResolution};
constexpr Definition kRepoVersionFormat{"korvane.deployment.migration_upgrade.repository.version.invalid_format",
                                        "korvane.deployment.migration_upgrade.repository.version.invalid_format.resolution"};
// Filled with the installed version and then the target as message arguments, and with the
// installed version again for the resolution. The spec mismatch below is filled by the same code,
// so both texts must accept the same arguments in the same order.
constexpr Definition kRepoVersionMismatch{
    "korvane.deployment.migration_upgrade.operator_validation.version_mismatch",
    "korvane.deployment.migration_upgrade.operator_validation.version_mismatch_resolution"};
constexpr Definition kSpecVersionFormat{"korvane.deployment.migration_upgrade.spec.version.invalid_format",
                                        "korvane.deployment.migration_upgrade.spec.version.invalid_format.resolution"};
constexpr Definition kSpecVersionMismatch{
    "korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch",
    "korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch_resolution"};
// Reported when the installed version cannot be compared, whichever of the two public version
// checks was called.
constexpr Definition kInstalledFormat{"korvane.deployment.migration_upgrade.zelc_validation.invalid_version_format_error",
                                      "korvane.deployment.migration_upgrade.general_resolution"};

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values
// other than EOF, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts the text only if the whole of it is one decimal number. For "12a" from_chars stops at
// the 'a', so the end pointer check fails. Empty text, a leading space or plus sign, and a value
// beyond 64 bits fail too.
Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  return v;
}

// Returns an empty wrapper when the versions are equal and otherwise one error. The callers pass
// the definitions for a bad target and for a mismatch, so repository and spec checks share this
// logic but report different messages.
util::notifications::Wrapper validateZelcVersionImpl(const Context& ctx, std::string_view target,
                                                     const Definition& badTarget,
                                                     const util::appliance::Version& installed,
                                                     const Definition& mismatch) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  std::string installedText =
      installed.Build != 0 ? fmt::format("{}.{}", installed.Version, installed.Build) : installed.Version;
  auto t = util::appliance::ParseUnifiedVersion(target);
  if (!t) {
    log.Errorf("Invalid format of the version provided for target version: '{}'", logger::Truncated(target));
    w.WithError(badTarget.MsgArgs(std::string(target)).Notification());
    return w;
  }
  // The target has already parsed at this point, so a failure here is put down to the installed
  // text.
  auto eq = t->EqualUnifiedVersion(installedText);
  if (!eq) {
    log.Errorf("Invalid format of ZELC installed version: '{}'", logger::Truncated(installedText));
    w.WithError(kInstalledFormat.MsgArgs(installedText).Notification());
    return w;
  }
  if (!*eq) {
    log.Errorf("Current ZELC version '{}' does not match the target ZELC version'{}'", installedText,
               logger::Truncated(target));
    // Rebuilt from the parsed parts, so the notification shows the target in the same form as the
    // installed version rather than as it was typed.
    std::string targetText = t->Build != 0 ? fmt::format("{}.{}", t->Version, t->Build) : t->Version;
    // The resolution names the version to use.
    w.WithError(mismatch.MsgArgs(installedText, targetText).ResArgs(installedText).Notification());
  }
  return w;
}

}  // namespace

// Accepts https, a file URI on this host, and a plain absolute path without a scheme. Anything
// else, http included, gives an invalid argument error.
Status ValidateRepositoryURI(const Context& ctx, std::string_view uri) {
  auto log = logger::WithCtxOpID(ctx);
  std::string text(uri);
  // The caller's address goes into the log lines only bounded.
  const std::string shown = logger::Truncated(RedactURL(text));
  auto u = quarn::bindings::Uri::Parse(uri);
  // A relative text such as "repo/dir" can parse without a scheme. Turning it into an error here
  // sends it through the same failure branch as text that did not parse at all.
  if (u && u->Scheme().empty() && !text.starts_with('/'))
    u = Fail(fmt::format("parse \"{}\": invalid URI for request", text));
  if (!u) {
    // The error text can repeat the address, so it is redacted and shortened as well, not just the
    // address itself.
    log.Errorf("Repository URI '{}' is invalid, err: {}", shown, logger::Truncated(RedactURL(u.error().Text())));
    return Fail(kInvalidURI.MsgArgs(text).InvalidArgumentErr());
  }
  std::string scheme = Lower(u->Scheme());
  if (scheme == "https" || scheme.empty()) return Ok();
  if (scheme == "file") {
    if (u->Host().empty() || Lower(u->Host()) == "localhost") return Ok();
    log.Errorf("Repository URI '{}' specifies remote file location, which is not supported", logger::Truncated(shown));
    return Fail(kRemoteFile.MsgArgs(text).InvalidArgumentErr());
  }
  log.Errorf("URI '{}' has scheme '{}' which is not valid for repository URI", shown, logger::Truncated(scheme));
  return Fail(kBadScheme.MsgArgs(text, scheme).InvalidArgumentErr());
}

// Proves the repository usable by fetching its latest manifest into a temporary folder. The
// manifest content is dropped; just the download status decides the result.
Status ValidateRepository(const Context& ctx, const Repository& r) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validate upgrade repo [{}]", logger::Truncated(RedactURL(r.URL)));
  std::error_code ec;
  // The error_code overload does not throw. On failure it returns an empty path, which selects
  // "/tmp" below.
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The download takes the folder as a path below the root prefix, as
  // every fixed path; the folder itself is made there. TMPDIR names a real
  // folder: one below the root prefix is named here without it.
  const std::string fixedTmp = tmp.empty() ? std::string("/tmp") : util::file::Unrooted(tmp.string());
  std::string pattern = util::file::Name(fixedTmp) + "/manifestFiledirXXXXXX";
  if (!mkdtemp(pattern.data())) {
    // Built before anything is logged, because a later library call could overwrite errno.
    Error e = Error::FromErrno("mkdtemp", pattern, errno);
    log.Errorf("Validate upgrade repo failed to create temporary directory: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  // mkdtemp replaces the X characters inside pattern, so the final folder name exists only after
  // that call. From here pattern is the real path and dir is the same folder as the download
  // expects it.
  const std::string dir = fixedTmp + "/" + std::filesystem::path(pattern).filename().string();
  auto [m, s] = DownloadManifest(ctx, dir, r, File{.Path = "manifest/manifest-latest.xml"});
  // Runs before the download status is looked at, so the folder is removed on success and on
  // failure. A failed removal is logged but does not change the result.
  std::filesystem::remove_all(pattern, ec);
  if (ec) log.Warnf("Validate upgrade repo failed to delete temporary directory: {}",
                    logger::TruncatedError(ec.message()));
  if (!s) {
    log.Error("Validate upgrade repo failed");
    return s;
  }
  log.Info("Validate upgrade repo completed");
  return Ok();
}

namespace internal {

// Reads a count followed by a one-letter unit and returns days, with a month taken as 30 days:
// "45D" gives 45 and "3M" gives 90.
Result<int> ParseCutoffDays(const Context& ctx, std::string_view text) {
  auto log = logger::WithCtxOpID(ctx);
  std::string c(text);
  // Fewer than two characters cannot hold both a count and a unit, so empty or one-character text
  // counts as zero days instead of failing.
  if (c.size() < 2) {
    log.Warnf("Invalid cutoff_days: [{}], resetting to 0D", logger::Truncated(c));
    c = "0D";
  }
  char unit = c.back();
  std::string_view count(c.data(), c.size() - 1);
  int n = 0;
  auto r = std::from_chars(count.data(), count.data() + count.size(), n);
  if (r.ec != std::errc() || r.ptr != count.data() + count.size()) {
    log.Errorf("Invalid cutoff_days: [{}]", logger::Truncated(c));
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", logger::Truncated(count)));
  }
  if (unit == 'M' || unit == 'm') {
    log.Infof("Cutoff_days is given in months: [{}]", logger::Truncated(c));
    // Checked before multiplying, since signed overflow is undefined. With a 32-bit int the
    // largest count allowed is 71582788, which gives 2147483640; one more would not fit.
    if (n > std::numeric_limits<int>::max() / 30 || n < std::numeric_limits<int>::min() / 30)
      return Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", logger::Truncated(count)));
    return n * 30;
  }
  if (unit == 'D' || unit == 'd') log.Infof("Cutoff_days is given in days: [{}]", logger::Truncated(c));
  return n;
}

}  // namespace internal

// Fills the version field by field from the manifest header in dir. The first field that does not
// parse ends the call with its error, so a caller never gets a half-filled version.
Result<util::appliance::Version> GetVersion(const Context& ctx, const std::string& dir) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get upgrade repository [{}] version", logger::Truncated(dir));
  auto m = config::ReadRPMManifest(dir);
  if (!m) {
    log.Errorf("Get upgrade repository [{}] version failed: {}",
               logger::Truncated(dir), logger::TruncatedError(m.error().Text()));
    return Fail(m.error());
  }
  const auto& h = m->Header;
  util::appliance::Version v{.Version = h.Version};
  auto b = ParseInt64(h.BuildNumber);
  if (!b) {
    log.Errorf("Failed to parse manifest header build number [{}]: {}", logger::Truncated(h.BuildNumber),
               logger::Truncated(b.error().Text()));
    return Fail(b.error());
  }
  v.Build = *b;
  auto c = ParseInt64(h.ChangesetNumber);
  if (!c) {
    log.Errorf("Failed to parse manifest header changeset number [{}]: {}", logger::Truncated(h.ChangesetNumber),
               logger::Truncated(c.error().Text()));
    return Fail(c.error());
  }
  v.Change = *c;
  auto d = util::appliance::ParseReleaseDate(h.ReleaseDate);
  if (!d) {
    log.Errorf("Failed to parse manifest header release date [{}]: {}", logger::Truncated(h.ReleaseDate),
               logger::Truncated(d.error().Text()));
    return Fail(d.error());
  }
  v.ReleaseDate = *d;
  // Unlike the numbers above, where empty text is an error, an empty cutoff is accepted here and
  // becomes 0.
  auto cut = internal::ParseCutoffDays(ctx, h.CutoffDays);
  if (!cut) {
    log.Errorf("Failed to parse manifest header cutoff_days [{}]: {}", logger::Truncated(h.CutoffDays),
               logger::Truncated(cut.error().Text()));
    return Fail(cut.error());
  }
  v.CutoffDays = *cut;
  log.Infof("Get upgrade repository [{}] version: [{}]", logger::Truncated(dir), logger::Truncated(v.String()));
  return v;
}

// Compares the version in the manifest header with the installed one. Problems are found in the
// returned wrapper, so the caller has to inspect it.
util::notifications::Wrapper ValidateZELCVersion(const Context& ctx, const config::RPMManifest& m,
                                                 const util::appliance::Version& installed) {
  auto w = validateZelcVersionImpl(ctx, m.Header.Version, kRepoVersionFormat, installed, kRepoVersionMismatch);
  util::notifications::Log(ctx, "ValidateZELCVersion", &w);
  return w;
}

// The same comparison for a version named in the spec, with messages that refer to the spec
// instead of the repository.
util::notifications::Wrapper ValidateZelcVersionWithSpecVersion(const Context& ctx, std::string_view specVersion,
                                                                const util::appliance::Version& installed) {
  auto w = validateZelcVersionImpl(ctx, specVersion, kSpecVersionFormat, installed, kSpecVersionMismatch);
  util::notifications::Log(ctx, "ValidateZelcVersionWithSpecVersion", &w);
  return w;
}

}  // namespace zelc::component::upgraderepo
