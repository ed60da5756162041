/*
 * Stages an upgrade payload from an attached ISO image or an online repository, and keeps the
 * result in a record file that later calls read back to answer, refuse or undo. The ISO route
 * mounts the image, links its repository into the web root, checks that it is served, points the
 * update policy at it and writes the record last. The two online routes change nothing on the
 * appliance but the record: they read the repository's catalogue and note version and build.
 * Undoing follows what the record says was done. The public operations share one lock, and the
 * outside world is reached mostly through replaceable hooks, whose defaults are filled in near the
 * end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "kaltolib/object/common.h"
#include "server/component/kr/kr.h"
#include "server/component/network/network.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/discovery/node/node.h"
#include "server/krlib/vm_client.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/upgrade/iso/internal.h"
#include "server/upgrade/manifest/manifest.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/http/http.h"
#include "server/util/ktaf/ktaf.h"
#include "server/util/preld/preld.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::upgrade::iso {

namespace {

namespace repo = component::upgraderepo;

// Fails only when no response came back. An HTTP error such as 404 is a successful result holding
// 404, so callers have to compare the status themselves.
Result<int> HTTPStatus(const Context& ctx, const std::string& method, const std::string& url) {
  auto client = util::http::NewClient(ctx, util::http::ClientOptions{.Timeout = kRequestTimeout});
  auto resp = client->Do(ctx, util::http::Request{.Method = method, .URL = url});
  if (!resp) return Fail(resp.error());
  return resp->StatusCode;
}

// One sudo run of an appliance tool ("/usr/bin/rm", "/usr/bin/mv").
Status Sudo(const Context& ctx, std::vector<util::exec::Arg> args) {
  // The tool's output is wrapped into the error, so whoever logs the failure also shows what rm or
  // mv printed.
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(kSudo), std::move(args));
  if (!r.ok()) return Fail(Error::Wrap(r.status.error(), r.output));
  return Ok();
}

std::string Record() { return util::file::Name(std::string(kStageDetailsFile)); }
std::string Policy() { return util::file::Name(std::string(kPolicyFile)); }
std::string PolicyBackup() { return util::file::Name(std::string(kPolicyBackupFile)); }

// Stage and Unstage test that the record exists before they call this, so to them an error means a
// record that is there but cannot be used.
Result<StageDetails> ReadRecord() {
  auto text = detail::ReadSmall(Record());
  if (!text) return Fail(text.error());
  return DecodeStageDetails(*text);
}

// The presence of this file is what marks a payload as staged, so the stage routes write it only
// after all their other steps have succeeded.
Status WriteRecord(const StageDetails& d) { return util::file::WriteBytes(Record(), EncodeStageDetails(d), 0644); }

// Each public operation holds mu_ from start to end, mounts and downloads included. The private
// methods rely on the lock being held and must not call a public one: std::mutex is not recursive,
// so that would hang.
class manager final : public Manager {
 public:
  // h_ is declared before validator_ and is therefore initialised first. With the two members
  // swapped, NewValidator would be handed hooks that are not constructed yet.
  explicit manager(Hooks h) : h_(detail::Complete(std::move(h))), validator_(NewValidator(h_)) {}

  // Failures are returned in the outcome's Err. The version matters only for the update
  // repository; for an ISO it is ignored, because the image itself tells its version.
  StageOutcome Stage(const Context& ctx, const std::string& repoType, const std::optional<std::string>& version) override {
    std::lock_guard lock(mu_);
    auto log = logger::WithCtxOpID(ctx);
    if (repoType != kRepoTypeUpdateRepo && repoType != kRepoTypeISO) {
      // The type comes from the caller and goes into both the log and the error, so its length is
      // bounded: of a 70-character type the first 64 are kept and "...truncated" is appended.
      const std::string shown = repoType.size() > 64 ? repoType.substr(0, 64) + "...truncated" : repoType;
      log.Errorf("Unknown payload type {:?}", logger::Truncated(shown));
      return {.Err = Error(kUnknownPayloadType, fmt::format("unknown payload type {:?}", shown))};
    }
    // Not knowing the state does not stop the staging: preld stays false, and an online request
    // then takes the ordinary repository route.
    bool preld = false;
    if (auto on = h_.preldSupported(ctx); !on) {
      log.Errorf("Failed to find the state of PRELD Enabled: {}", logger::TruncatedError(on.error().Text()));
    } else {
      preld = *on;
    }
    if (repoType == kRepoTypeUpdateRepo) {
      if (!version || version->empty()) {
        return {.Err = Error("no version selected. version is required when online repo is selected")};
      }
      // The version goes into URLs and the catalogue search: only numbers
      // and dots.
      if (!util::appliance::IsVersionText(*version)) {
        log.Errorf("Invalid version requested: {}", logger::Truncated(*version));
        return {.Err = Error(fmt::format("invalid version {:?}: not numbers separated by dots", *version))};
      }
      // Both routes record the same repo type, so Unstage treats their stages alike. They differ
      // in where the catalogue may come from and in the telemetry they fill in.
      if (preld) {
        log.Info("Online Upgrade via PRELD");
        return handleStageFromDepot(ctx, *version);
      }
      log.Info("Online Upgrade");
      return handleOnlineStage(ctx, *version);
    }
    return handleISOStage(ctx);
  }

  // Having nothing staged counts as success, so the call can be repeated. An unreadable record
  // ends it, since the mount point and the link to remove are known only from there.
  Status Unstage(const Context& ctx) override {
    std::lock_guard lock(mu_);
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Un-staging ISO");
    if (!detail::PathExists(Record())) {
      log.Info("No ISO is staged");
      return Ok();
    }
    auto r = ReadRecord();
    if (!r) {
      log.Errorf("Error while reading stage details from {}: {}",
                 logger::Truncated(Record()), logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    // An online stage mounted nothing, made no link and left the policy alone, so removing the
    // record undoes all of it.
    if (r->RepoType == kRepoTypeUpdateRepo) {
      if (auto s = cleanupStageFile(ctx); !s) return s;
      log.Info("Successfully un-staged Online depot");
      return Ok();
    }
    // A recorded ISO stage has always got past the policy change, hence true. The record's
    // IsPolicyCleanedUp still prevents a second revert.
    if (auto s = cleanupStageDetails(ctx, *r, true); !s) {
      log.Errorf("Error while cleaning up stage: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
    log.Info("Successfully un-staged ISO");
    return Ok();
  }

  // Puts back only the policy and leaves mount, link and record in place. Unlike Unstage it has no
  // early success for an absent record but goes straight to reading it.
  Status RestoreSoftwarePolicyFile(const Context& ctx) override {
    std::lock_guard lock(mu_);
    auto log = logger::WithCtxOpID(ctx);
    auto r = ReadRecord();
    if (!r) {
      log.Errorf("Error while reading stage details from {}: {}",
                 logger::Truncated(Record()), logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    if (r->RepoType == kRepoTypeUpdateRepo) {
      log.Info("Upgrade type is Online. No need to clear Software Policy file");
      return Ok();
    }
    // Reverting twice would do harm: it would overwrite a policy set up since the first revert, or
    // delete it if there was none before staging.
    if (r->IsPolicyCleanedUp) {
      log.Info("Policy file is already cleaned up. No further action is required");
      return Ok();
    }
    log.Info("Attempting to revert policy configs");
    // The backup goes only once the record says the policy is back: a
    // record that could not be written leaves a backup for Unstage.
    if (auto s = revertPolicyFile(ctx, r->IsPolicyPresent, /*keepBackup=*/true); !s) {
      log.Errorf("Error while reverting policy configs: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
    // The flag has to reach the disk, because a later Unstage reads it there. Without it, Unstage
    // would try to move back a backup that is removed below.
    r->IsPolicyCleanedUp = true;
    if (auto s = WriteRecord(*r); !s) {
      // The policy itself is already back, so this is only a warning. Returning here is what skips
      // the removal of the backup.
      log.Warnf("Error while writing stage details to file: {}. Custom URL if any may be lost.",
                logger::TruncatedError(s.error().Text()));
      return Ok();
    }
    // A backup was made only if there was a policy to copy. With -f, a backup that is already gone
    // is no error.
    if (r->IsPolicyPresent) {
      if (auto s = Sudo(ctx, {"/usr/bin/rm", "-f", PolicyBackup()}); !s) {
        log.Warnf("Error while removing the policy backup: {}", logger::TruncatedError(s.error().Text()));
      }
    }
    return Ok();
  }

 private:
  // ---- ISO
  StageOutcome handleISOStage(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    stats::StageTelemetryData t;
    // With a record present nothing is staged anew. The attached image is compared with the
    // record: a match returns the recorded details, and a different image is refused for as long
    // as the record stands.
    if (detail::PathExists(Record())) {
      auto r = ReadRecord();
      if (!r) {
        log.Errorf("Error while reading stage details from {}: {}",
                   logger::Truncated(Record()), logger::TruncatedError(r.error().Text()));
        return {.Err = r.error()};
      }
      auto v = validator_->ValidateStaged(ctx, *r);
      if (!v) return {.Err = v.error()};
      if (!v->IsValid) return {.Err = NewError(ErrStagedISOChanged, "attached iso does not match with the staged iso")};
      log.Info("Found already staged ISO details");
      return {.Details = *r};
    }
    log.Info("Attempting to mount attached ISO");
    // The empty mount point leaves the choice of directory to the hook, and the default makes a
    // new one named after the current time. What it returns must be used from here on.
    auto m = h_.mountISO(ctx, "");
    if (!m) return {.Err = m.error()};
    // Every failure from here on unmounts the image again: a failed
    // attempt leaves no mount behind.
    auto unmount = [&](const Error& e) -> StageOutcome {
      // A failed unmount is only logged, so that the caller still gets the error that ended the
      // attempt and not one from the clean-up.
      if (auto u = h_.execUmount(ctx, *m); !u) log.Errorf("Error while unmounting ISO: {}",
                                                          logger::TruncatedError(u.error().Text()));
      // t is captured by reference, so the outcome carries what ValidateAttached left in it even
      // when the validation failed.
      return {.Telemetry = t, .Err = e};
    };
    auto v = validator_->ValidateAttached(ctx, *m, t);
    if (!v) return unmount(v.error());
    log.Info("Reading ISO manifest file");
    auto iso = detail::ReadISOManifest(*m);
    if (!iso) {
      log.Errorf("Error while reading iso manifest file: {}", logger::TruncatedError(iso.error().Text()));
      return unmount(iso.error());
    }
    log.Info("Attempting to Stage the attached ISO");
    // SymLink stays empty until the link has really been made, which is how the clean-up knows
    // whether there is one to remove.
    StageDetails r{.Version = v->IsoVersion, .Build = v->IsoBuild, .MountPoint = *m, .RepoType = std::string(kRepoTypeISO)};
    // The unmount helper is not used here: executeStage runs its own clean-up on failure, and that
    // already includes the unmount.
    if (auto s = executeStage(ctx, r, *iso); !s) return {.Telemetry = t, .Err = s.error()};
    log.Info("Successfully staged ISO");
    return {.Details = r, .Telemetry = t};
  }

  // Fills r as it goes, so that at a failure r describes what has been done so far and
  // cleanupStageDetails can undo just that. The image must already be mounted at r.MountPoint.
  Status executeStage(const Context& ctx, StageDetails& r, const detail::ISOManifest& iso) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string host = h_.pnid();
    log.Infof("Kr FQDN is: {}", logger::Truncated(host));
    // Stays false until IsPolicyPresent has been settled. Reverting before that with
    // IsPolicyPresent false would delete a policy file that the staging never touched.
    bool policyTouched = false;
    // The format is applied at run time, so the compiler does not check it: each text passed in
    // needs a valid placeholder for the error, or fmt throws. A failing clean-up is only logged,
    // and the first error is returned.
    auto failed = [&](const Error& e, std::string_view format) -> Status {
      log.Error(fmt::format(fmt::runtime(format), e.Text()));
      if (auto c = cleanupStageDetails(ctx, r, policyTouched); !c) log.Errorf("Error while cleaning up stage: {}",
                                                                              logger::TruncatedError(c.error().Text()));
      return Fail(e);
    };
    // Nothing has been changed yet at this point, but the image is mounted, so even this failure
    // has to go through the clean-up.
    auto port = h_.getEdgeProxyPort(ctx);
    if (!port) return failed(port.error(), "Error while getting kr port: {}");
    log.Info("Hosting repo on file server");
    if (auto s = hostRepoOnFileServer(ctx, r, iso.Get("patcher_repo")); !s) {
      return failed(s.error(), "Error while hosting repos on file server: {}. Cleaning up mountPoint");
    }
    // Nothing is put between "/lcm-ui" and the manifest's value, which therefore has to begin with
    // a slash. "/repo/patch" ends up as "/lcm-ui/repo/patch", where "repo" is the name that was
    // linked into the web root.
    const std::string base = "https://" + host + ":" + *port + "/lcm-ui";
    r.UpgradeRepo = base + iso.Get("upgrader_repo");
    r.PatcherRepo = base + iso.Get("patcher_repo");
    log.Info("Checking if hosted repos are accessible");
    // This needs the link from the step above, and it comes before the policy change so that an
    // unreachable repository is never written into the policy. Only the patcher path was used to
    // make a link, so this check is also what shows that the upgrader path is served.
    for (const auto& url : {r.PatcherRepo, r.UpgradeRepo}) {
      if (auto s = connectToRepo(ctx, url); !s) {
        return failed(s.error(), "Repos are not accessible with error: {}. Rolling back the stage.");
      }
    }
    log.Info("Setting patcher repo in update policy for plugin update");
    if (auto s = setPatcherRepoInUpdatePolicy(ctx, r, policyTouched); !s) {
      return failed(s.error(), "Error while staging patch repo: {}. Cleaning up mountPoint & sym links");
    }
    // The OVA is addressed inside the mount and not through the web server, so this path holds
    // only while the image stays mounted.
    r.OvaPath = "file://" + util::file::Clean(r.MountPoint + "/" + iso.Get("ova"));
    log.Info("Storing stage details");
    // A record therefore exists only for a stage whose steps all succeeded. If the write fails,
    // the clean-up also removes whatever part of the file was written and puts the policy back.
    if (auto s = WriteRecord(r); !s) {
      return failed(s.error(), "Error while writing stage details to file: {}. Cleaning up stage.");
    }
    return Ok();
  }

  // Links the top directory of the patcher repository into the web root. On success r.SymLink is
  // set; on failure it stays as it was, so that a link the staging did not make is not cleaned up.
  Status hostRepoOnFileServer(const Context& ctx, StageDetails& r, const std::string& patcherRepo) {
    auto log = logger::WithCtxOpID(ctx);
    std::vector<std::string> parts;
    // Splits at each slash and keeps empty pieces. "/repo/patch" gives "", "repo" and "patch", so
    // the second piece is the top directory. "repo" alone gives one piece and "//repo" an empty
    // second one, and both are refused below.
    for (size_t start = 0;;) {
      size_t slash = patcherRepo.find('/', start);
      parts.push_back(patcherRepo.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    const std::string e = parts.size() >= 2 ? parts[1] : "";
    // The piece holds no slash, but "." or ".." would still link the mount point itself or its
    // parent, so they are turned away along with whatever Confined does not accept.
    if (e.empty() || e == "." || e == ".." || !detail::Confined(r.MountPoint, e)) {
      log.Error("Invalid repo path");
      return Fail("invalid repo path present in iso manifest");
    }
    const std::string webRoot = util::file::Name(std::string(kWebRoot));
    const std::string link = webRoot + "/" + e;
    const std::string target = r.MountPoint + "/" + e;
    // Only a link of an earlier stage may be replaced: what else the web
    // client serves under that name is not the staging's.
    struct stat st{};
    // lstat looks at the link itself. stat would follow it, and a link left over from an image
    // that is no longer mounted would then look like a free name.
    if (::lstat(link.c_str(), &st) == 0) {
      char buf[4096];
      // readlink does not end the text with a zero, so n is its length. A result that fills the
      // whole buffer may have been cut and is treated like an unreadable one. An entry that is not
      // a link yields -1, and in these cases old is empty and the name is refused.
      ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(link.c_str(), buf, sizeof buf) : -1;
      std::string old = n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
      auto slash = old.rfind('/');
      // The old target was built as mount point, slash, name. Cutting at the last slash gives the
      // mount point back, and that has to be one of the staging's own.
      if (old.empty() || slash == std::string::npos || !internal::IsOwnMountPoint(old.substr(0, slash))) {
        Error err(fmt::format("the web-client root already holds {}, which the payload staging did not make", e));
        log.Errorf("Error while hosting patcher repo on file server: {}", logger::TruncatedError(err.Text()));
        return Fail(err);
      }
    } else if (errno != ENOENT) {
      // ENOENT means that the name is free and passes on to the linking. After any other error it
      // is unknown what the name holds, so nothing is replaced.
      return Fail(Error::FromErrno("lstat", link, errno));
    }
    // The destination is the web root directory, so ln names the link after the last part of the
    // target, which gives exactly the path in link. Naming the link itself would go wrong when it
    // already exists and points to a directory: ln would follow it and create the new link inside.
    auto ln = util::exec::RunOptions(ctx, {}, "/usr/bin/ln", {"-sf", target, webRoot});
    if (!ln.ok()) {
      const Error err = ln.status.error();
      logger::LogOutputAndError(log, pkg::logger::Level::Error, ln.output, &err,
                                "Error while hosting patcher repo on file server");
      return Fail(err);
    }
    // The link that was made, so that its clean-up removes nothing else.
    r.SymLink = link;
    return Ok();
  }

  Status connectToRepo(const Context& ctx, const std::string& url) {
    auto log = logger::WithCtxOpID(ctx);
    // The parsed value is used only as a check. The request goes to the address that externalURL
    // makes from the original text.
    auto parsed = quarn::bindings::Uri::Parse(url);
    if (!parsed) {
      log.Errorf("Unable to parse provided repo url: {}", logger::TruncatedError(parsed.error().Text()));
      return Fail(parsed.error());
    }
    auto external = h_.externalURL(ctx, url);
    if (!external) return Fail(external.error());
    auto status = h_.httpStatus(ctx, "GET", *external);
    if (!status) return Fail(status.error());
    // Exactly 200 is required: a 204 or a redirect status handed back by the hook fails just as a
    // 404 does.
    if (*status == 200) {
      log.Infof("Successfully connected to url: {}", logger::Truncated(url));
      return Ok();
    }
    log.Errorf("Got a non 200 response from the repo (received status: {})", *status);
    return Fail("non ok response received from repo");
  }

  Status setPatcherRepoInUpdatePolicy(const Context& ctx, StageDetails& r, bool& policyTouched) {
    auto log = logger::WithCtxOpID(ctx);
    // The backup has to come before the change. A missing policy is a normal state, noted in
    // IsPolicyPresent so that a revert deletes the new file and does not look for a backup. Any
    // other copy error returns before policyTouched is set, and the clean-up then leaves the
    // policy alone.
    if (auto s = util::file::Copy(Policy(), PolicyBackup()); !s) {
      if (!s.error().Is(ErrNotExist)) {
        log.Errorf("Error while backing up the policy config file {}", logger::TruncatedError(s.error().Text()));
        return s;
      }
      log.Info("Policy file does not exist.");
      r.IsPolicyPresent = false;
    } else {
      r.IsPolicyPresent = true;
    }
    // Set before the update is sent and not after it, because an update that reports failure may
    // still have changed the policy and has to be reverted too.
    policyTouched = true;
    auto client = h_.getPolicyClient(ctx);
    if (!client) {
      Error e = Error::Wrap(client.error(), "Error while getting appliance management RPC client");
      log.Error(e.Text());
      return Fail(e);
    }
    // getOnlineRepoURL also takes its address from the policy's CustomURL. A policy that was not
    // put back could thus send a later online stage to the image's address.
    update::PolicyConfig cfg;
    cfg.CustomURL = r.PatcherRepo;
    cfg.AutoStage = false;
    cfg.CertificateCheck = true;
    if (auto s = (*client)->SetWithContext(ctx, cfg); !s) {
      log.Errorf("Error while updating policy config with patcher repo URL: {}",
                 logger::TruncatedError(s.error().Text()));
      return s;
    }
    return Ok();
  }

  // The record is removed last: if an earlier step fails, a record already on disk stays and
  // another Unstage can read it. The unmount and link steps accept that their object is already
  // gone.
  Status cleanupStageDetails(const Context& ctx, const StageDetails& r, bool revertPolicy) {
    auto log = logger::WithCtxOpID(ctx);
    if (!r.MountPoint.empty()) {
      log.Info("Attempting unmount");
      if (auto s = h_.execUmount(ctx, r.MountPoint); !s) return s;
    }
    if (!r.SymLink.empty()) {
      if (auto s = cleanupSymLink(ctx, r.SymLink); !s) return s;
    }
    // Skipped in two cases: RestoreSoftwarePolicyFile has already put the policy back, or the
    // staging failed before it got to the policy.
    if (!r.IsPolicyCleanedUp && revertPolicy) {
      if (auto s = revertPolicyFile(ctx, r.IsPolicyPresent, false); !s) return s;
    }
    return cleanupStageFile(ctx);
  }

  Status cleanupSymLink(const Context& ctx, const std::string& link) {
    auto log = logger::WithCtxOpID(ctx);
    struct stat st{};
    // The image is unmounted by now and the link dangles. stat would report ENOENT for it, and the
    // link would be left behind; lstat still sees it.
    if (::lstat(link.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        log.Infof("Symlink ({}) does not exist, skipping cleanup", logger::Truncated(link));
        return Ok();
      }
      return Fail(Error::FromErrno("lstat", link, errno));
    }
    // The name may have been taken by something else since the staging. A file or directory there
    // is reported and left in place.
    if (!S_ISLNK(st.st_mode)) return Fail(fmt::format("{} is not a link of the payload staging", link));
    return Sudo(ctx, {"/usr/bin/rm", link});
  }

  // keepBackup: the backup is copied back and stays.
  Status revertPolicyFile(const Context& ctx, bool present, bool keepBackup) {
    // keepBackup matters only when there was a policy before. cp -p keeps mode and times and
    // leaves the backup in place, while mv uses it up, so a second revert by mv would find nothing
    // to move.
    auto log = logger::WithCtxOpID(ctx);
    if (present) {
      auto s = keepBackup ? Sudo(ctx, {"/usr/bin/cp", "-p", PolicyBackup(), Policy()})
                          : Sudo(ctx, {"/usr/bin/mv", PolicyBackup(), Policy()});
      if (!s) return Fail(Error::Wrap(s.error(), "Error while reverting to backup"));
      log.Info("Successfully reverted policy file to backup");
      return Ok();
    }
    // There was no policy before the staging, so a file found now is taken as its product, and
    // removing it restores the earlier state. If the update never created one, there is nothing to
    // do.
    if (detail::PathExists(Policy())) {
      if (auto s = Sudo(ctx, {"/usr/bin/rm", Policy()}); !s) {
        return Fail(Error::Wrap(s.error(), "error removing software_update_policy.conf"));
      }
    }
    return Ok();
  }

  // An absent record counts as success, so this can be called after a write that failed before it
  // created the file.
  Status cleanupStageFile(const Context& ctx) {
    if (!detail::PathExists(Record())) return Ok();
    if (auto s = Sudo(ctx, {"/usr/bin/rm", Record()}); !s) {
      return Fail(Error::Wrap(s.error(), "error removing stage_details.json"));
    }
    return Ok();
  }

  // ---- online repository and depot
  // The recorded stage, when there is one: the same version is answered
  // from it, another refused.
  std::optional<StageOutcome> getOnlineDepotStageDetails(const Context& ctx, const std::string& version) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Checking if payload is already staged");
    // An empty result tells the caller to go on staging. Any value, an error included, is the
    // final answer of the call.
    if (!detail::PathExists(Record())) return std::nullopt;
    auto r = ReadRecord();
    if (!r) {
      log.Errorf("Error while reading stage details from {}: {}",
                 logger::Truncated(Record()), logger::TruncatedError(r.error().Text()));
      return StageOutcome{.Err = r.error()};
    }
    if (r->Version == version) {
      log.Info("Found already staged Repo details");
      return StageOutcome{.Details = *r};
    }
    log.Error("Version mismatch of staged repo");
    return StageOutcome{.Err = Error("stage already exists with a different version")};
  }

  // Fetches the catalogue but not the payload: the record holds remote addresses, and the OVA is
  // only checked for being there.
  StageOutcome handleOnlineStage(const Context& ctx, const std::string& version) {
    auto log = logger::WithCtxOpID(ctx);
    stats::StageTelemetryData t;
    if (auto staged = getOnlineDepotStageDetails(ctx, version)) return std::move(*staged);
    log.Info("Attempting to Stage the attached Online Repo");
    StageDetails r{.Version = version, .RepoType = std::string(kRepoTypeUpdateRepo)};
    if (auto s = executeOnlineStage(ctx, r); !s) {
      log.Errorf("Error while staging ISO: {}", logger::TruncatedError(s.error().Text()));
      return {.Telemetry = t, .Err = s.error()};
    }
    log.Info("Successfully staged Online Repo");
    return {.Details = r, .Telemetry = t};
  }

  StageOutcome handleStageFromDepot(const Context& ctx, const std::string& version) {
    auto log = logger::WithCtxOpID(ctx);
    stats::StageTelemetryData t;
    if (auto staged = getOnlineDepotStageDetails(ctx, version)) return std::move(*staged);
    log.Info("Attempting to Stage upgrade from the depo");
    StageDetails r{.Version = version, .RepoType = std::string(kRepoTypeUpdateRepo)};
    if (auto s = executeStageFromDepot(ctx, r); !s) {
      log.Errorf("Error while staging using depot: {}", logger::TruncatedError(s.error().Text()));
      return {.Telemetry = t, .Err = s.error()};
    }
    log.Info("Successfully staged upgrade through depot");
    t.TargetVersion = r.Version;
    t.TargetBuild = r.Build;
    t.UpgradeSupported = true;
    // The record is already written at this point and the source version serves only the
    // telemetry, so a failure costs those two fields and not the stage.
    if (auto cfg = h_.getUpdateConfig(ctx); !cfg) {
      log.Warnf("Error while getting source details for telemetry: {}", logger::TruncatedError(cfg.error().Text()));
    } else {
      t.SourceVersion = cfg->Version;
      t.SourceBuild = cfg->Build;
    }
    return {.Details = r, .Telemetry = t};
  }

  // A failed write can leave part of a file behind, and later calls would take its mere presence
  // for a stage. It is therefore removed, and the write's own error is returned.
  Status writeOnlineRecord(const Context& ctx, const StageDetails& r) {
    auto log = logger::WithCtxOpID(ctx);
    if (auto s = WriteRecord(r); !s) {
      log.Errorf("Error while writing stage details to file: {}. Cleaning up stage.",
                 logger::TruncatedError(s.error().Text()));
      if (auto c = cleanupStageFile(ctx); !c) log.Errorf("Error while cleaning up stage: {}",
                                                         logger::TruncatedError(c.error().Text()));
      return s;
    }
    return Ok();
  }

  // The order is fixed by what each step needs: the repository path is built from the base address
  // and the version, and the catalogue and the OVA are located from that path.
  Status executeOnlineStage(const Context& ctx, StageDetails& r) {
    auto log = logger::WithCtxOpID(ctx);
    auto base = getOnlineRepoURL(ctx);
    if (!base) {
      log.Errorf("Error in getting online depot url {}", logger::TruncatedError(base.error().Text()));
      return Fail(base.error());
    }
    r.UpgradeRepo = internal::getUpgradeRepoPath(*base, r.Version);
    auto ova = getOvaPathAndBuildFromOnlineRepo(ctx, r.UpgradeRepo, r.Version);
    if (!ova) {
      log.Errorf("Error in getting ova path from online depot url {}", logger::TruncatedError(ova.error().Text()));
      return Fail(ova.error());
    }
    r.OvaPath = ova->first;
    r.Build = ova->second;
    return writeOnlineRecord(ctx, r);
  }

  Result<std::string> getOnlineRepoURL(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    // A policy that cannot be read and one without a custom address are treated alike: both lead
    // to the default address, and the read error is dropped.
    if (auto p = h_.getPolicyConfig(ctx); p && !p->CustomURL.empty()) {
      log.Info("Reading custom url from policy file");
      return p->CustomURL;
    }
    log.Info("Policy file does not exist reading the default url");
    auto cfg = h_.getUpdateConfig(ctx);
    if (!cfg) {
      log.Errorf("Error in reading update conf: {}", logger::TruncatedError(cfg.error().Text()));
      return Fail(cfg.error());
    }
    return cfg->DefaultURL;
  }

  // A download folder of its own below the work folder, removed when the
  // catalogue has been read.
  struct DownloadDir {
    // A copy of this object would remove the same folder when it goes out of scope, so one object
    // alone should hold a path.
    std::string path;
    ~DownloadDir() {
      if (!path.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw on file system errors, which matters in a
        // destructor. A folder that cannot be removed is left behind without a message.
        std::filesystem::remove_all(path, ec);
      }
    }
  };
  static Result<std::string> MakeDownloadDir() {
    // mkdtemp replaces the six X characters in place and creates the folder for its owner only.
    // After success tmpl holds the finished path.
    std::string tmpl = util::file::Name(std::string(kWorkDir), "download-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
    return tmpl;
  }

  // The catalogue of the repository: the build of the version, and the
  // OVA's file name when asked for.
  Result<std::string> readBuild(const Context& ctx, const repo::config::Repository& from, repo::config::File f,
                                const std::string& version, std::string* ovaName) {
    auto log = logger::WithCtxOpID(ctx);
    auto dir = MakeDownloadDir();
    if (!dir) {
      log.Errorf("Unable to create temporary download folder to download PVC file: {}",
                 logger::TruncatedError(dir.error().Text()));
      return Fail("unable to create temporary download folder to download PVC file");
    }
    // From here on every return, early or not, removes the folder. What is needed from the
    // catalogue must have been read or copied out before that.
    DownloadDir owned{*dir};
    f.DownloadTimeout = kDownloadTimeout;
    // The repository code names its folders as the appliance does.
    const std::string fixed = util::file::Unrooted(*dir);
    auto [got, s] = h_.downloadManifest(ctx, fixed, from, f);
    if (!s) {
      log.Errorf("Failed to download the PVC file [{}] with error [{}]",
                 logger::Truncated(f.Path), logger::TruncatedError(s.error().Text()));
      return Fail(s.error());
    }
    // A download that reports success but names no local file is still a failure. The path itself
    // serves only this check and the log, as the catalogue is read by its folder.
    if (got.LocalPath.empty()) return Fail("couldn't find the local pvc file");
    auto pvc = repo::config::ReadPVC(fixed);
    if (!pvc) {
      log.Errorf("Couldnt read json file [{}] to json object: {}",
                 logger::Truncated(got.LocalPath), logger::TruncatedError(pvc.error().Text()));
      return Fail(pvc.error());
    }
    util::appliance::Version v{.Version = version};
    // A null ovaName means that the caller wants only the build. The name is stored before the
    // build is looked up, so it may be set even when the call fails; callers use it only after
    // checking the result.
    if (ovaName != nullptr) {
      auto found = pvc->FindFile(kOVAPattern, v);
      if (!found) return Fail(found.error());
      *ovaName = found->FileName;
    }
    auto build = pvc->FindBuildnumber(v);
    if (!build) {
      log.Errorf("Couldnt read build number from pvc file: {}", logger::TruncatedError(build.error().Text()));
      return Fail(build.error());
    }
    return build;
  }

  Result<std::pair<std::string, std::string>> getOvaPathAndBuildFromOnlineRepo(const Context& ctx,
                                                                              const std::string& url,
                                                                              const std::string& version) {
    auto log = logger::WithCtxOpID(ctx);
    std::string u = url;
    // One trailing slash is taken off before elements are dropped. The counts 3 and 5 depend on
    // the layout that getUpgradeRepoPath builds and have to change along with it.
    if (!u.empty() && u.back() == '/') u.pop_back();
    const std::string ovaBase = internal::DropElements(u, 3);
    const std::string pvcRoot = internal::DropElements(u, 5);
    std::string ova;
    auto build = readBuild(ctx, repo::config::Repository{.URL = pvcRoot},
                           repo::config::File{.Path = std::string(kPVCPath), .ValidationType = ".sig"}, version, &ova);
    if (!build) return Fail(build.error());
    const std::string ovaURL = ovaBase + "/" + ova;
    log.Infof("Ova file path is {}", logger::Truncated(ovaURL));
    // A catalogue can name a file that the server does not hold. Asking now keeps such a version
    // from being recorded as staged.
    if (!isOVAPresent(ctx, ovaURL)) {
      log.Error("OVA file not found");
      return Fail(NewError(ErrInvalidOVAPath, "invalid ova path"));
    }
    return std::pair{ovaURL, *build};
  }

  // Asked the way the catalogue was fetched: through the sidecar where the
  // appliance has one.
  bool isOVAPresent(const Context& ctx, const std::string& url) {
    auto external = h_.externalURL(ctx, url);
    if (!external) {
      logger::WithCtxOpID(ctx).Errorf("Unable to form the OVA's address through the sidecar: {}",
                                      logger::TruncatedError(external.error().Text()));
      return false;
    }
    // HEAD asks for the status without transferring the image. A request that got no answer also
    // gives false, so the caller reports an invalid path for a network failure just as for a 404.
    auto status = h_.httpStatus(ctx, "HEAD", *external);
    return status && *status == 200;
  }

  // Takes the catalogue from the policy's custom address if there is one, else from the configured
  // depot. Only the custom address fills UpgradeRepo and OvaPath; a stage from the depot records
  // just version and build.
  Status executeStageFromDepot(const Context& ctx, StageDetails& r) {
    auto log = logger::WithCtxOpID(ctx);
    auto policy = h_.getPolicyConfig(ctx);
    if (!policy) log.Info("Policy config does not exist. Using PRELD");
    repo::config::Repository from;
    // An empty text and one made only of blanks both give npos, so both count as no custom address
    // and lead to the depot.
    auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
    if (policy && !blank(policy->CustomURL)) {
      r.UpgradeRepo = internal::getUpgradeRepoPath(policy->CustomURL, r.Version);
      // This count goes with the 5 in getOvaPathAndBuildFromOnlineRepo, which strips a trailing
      // slash first, while here the path is used as built. A change of the layout has to adjust
      // both.
      from.URL = internal::DropElements(r.UpgradeRepo, 6);
      // A custom address can carry a user name and password within it, so it is redacted before it
      // is logged.
      log.Infof("Online URL is: {}", logger::Truncated(repo::config::RedactURL(from.URL)));
      from.Username = policy->Username;
      from.Password = util::crypto::Sensitive(policy->Password);
      // Certificates are skipped only on an explicit false. If the setting is absent or true, the
      // result is false and the check stays on.
      from.InsecureSkipVerify = policy->CertificateCheck.has_value() && !*policy->CertificateCheck;
      auto ova = getOvaPathAndBuildFromOnlineRepo(ctx, r.UpgradeRepo, r.Version);
      if (!ova) {
        log.Errorf("Error in getting ova path from online depot url {}", logger::TruncatedError(ova.error().Text()));
        return Fail(ova.error());
      }
      // Only the path of the pair is kept. The build is set further down, from the catalogue read
      // that both sources share.
      r.OvaPath = ova->first;
    } else {
      from = h_.getDepot();
    }
    repo::config::File pvc;
    util::preld::GetPVCConfig(ctx, &pvc);
    auto build = readBuild(ctx, from, pvc, r.Version, nullptr);
    if (!build) {
      log.Errorf("Could not download PVC from configured depot. {}", logger::TruncatedError(build.error().Text()));
      return Fail(build.error());
    }
    r.Build = *build;
    log.Infof("Build number is {}", logger::Truncated(r.Build));
    return writeOnlineRecord(ctx, r);
  }

  std::mutex mu_;
  Hooks h_;
  std::shared_ptr<Validator> validator_;
};

}  // namespace

namespace detail {

// Fills only the hooks that are empty, so a caller can replace a single one and keep the defaults
// for the rest. The hooks handled here can then be called without a test, and completing a
// complete set changes nothing.
Hooks Complete(Hooks h) {
  if (!h.mountISO) h.mountISO = MountISO;
  if (!h.execUmount) h.execUmount = ExecUmount;
  if (!h.pnid) h.pnid = util::appliance::PNID;
  if (!h.getEdgeProxyPort) h.getEdgeProxyPort = util::ktaf::GetEdgeProxyPort;
  if (!h.getPolicyClient) h.getPolicyClient = ::zelc::connector::GetPolicyClient;
  if (!h.httpStatus) h.httpStatus = HTTPStatus;
  if (!h.getPolicyConfig) h.getPolicyConfig = [](const Context& ctx) { return serviceconfig::GetPolicyConfig(ctx, ""); };
  if (!h.getUpdateConfig) h.getUpdateConfig = [](const Context& ctx) { return serviceconfig::GetUpdateConfig(ctx, ""); };
  if (!h.preldSupported) h.preldSupported = util::preld::Supported;
  if (!h.downloadManifest) h.downloadManifest = repo::DownloadManifest;
  if (!h.getDepot) h.getDepot = repo::GetDepot;
  // Repository checks and the OVA probe send their requests to the address returned here, while
  // the record keeps the original one.
  if (!h.externalURL) {
    h.externalURL = [](const Context& ctx, const std::string& url) -> Result<std::string> {
      auto u = util::quarnurl::Uri::Parse(url);
      if (!u) return Fail(u.error());
      auto e = util::quarnurl::ExternalLUMBO(ctx, *u);
      if (!e) return Fail(e.error());
      return e->String();
    };
  }
  // The reader and the finder are objects and not plain functions: completing the hooks constructs
  // them at once, even if nothing is staged afterwards.
  if (!h.manifestReader) h.manifestReader = manifest::NewReader();
  if (!h.nodeFinder) h.nodeFinder = discovery::node::NewFinder(discovery::node::NewLDAPClient());
  if (!h.featureEnabled) h.featureEnabled = util::fss::Enabled;
  if (!h.createClient) {
    h.createClient = [](const Context& ctx) -> Result<util::kaltoclient::ClientPtr> {
      auto r = zor::client::CreateClient(ctx, std::nullopt);
      // CreateClient reports its failure in a field of its result, which is turned into the Result
      // form that the other hooks use.
      if (r.Err) return Fail(*r.Err);
      return r.Client;
    };
  }
  if (!h.release) h.release = util::kaltoclient::Release;
  if (!h.findVM) {
    h.findVM = [](const Context& ctx, const util::kaltoclient::ClientPtr& c) {
      return component::kr::FindVirtualMachineZyvo(ctx, c->API());
    };
  }
  if (!h.getInterfaces) h.getInterfaces = component::network::GetInterfaces;
  if (!h.isDualStack) {
    h.isDualStack = [](const Context& ctx, const util::kaltoclient::ClientPtr& c, const kalto::object::VirtualMachine& vm,
                       const component::network::config::Interface& iface) {
      return krlib::NewVMClient(c->API())->IsDualStackKRNetwork(ctx, vm, iface);
    };
  }
  return h;
}

}  // namespace detail

Hooks DefaultHooks() { return detail::Complete({}); }

// The hooks may be partly filled or empty, as the constructor completes them.
std::shared_ptr<Manager> NewManager(Hooks hooks) { return std::make_shared<manager>(std::move(hooks)); }

}  // namespace zelc::upgrade::iso
