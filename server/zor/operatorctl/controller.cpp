#include "server/zor/operatorctl/controller.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include "server/component/operator/operator.h"
#include "server/component/plomvar/plomvar.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade/status.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "server/util/appliance/version.h"
#include "server/util/certificates/certificates.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"
#include "server/util/preld/preld.h"

extern char** environ;

namespace zelc::zor::operatorctl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::message::Definition;

namespace {

constexpr const char* kPreld = "KORVANE_PRELD_INTEGRATION";
constexpr const char* kLauncher = "operator.launcher";
constexpr const char* kFlagName = "operator_upgrade.flag";
constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";

constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error", kGeneralResolution};
constexpr Definition kParamInvalid{"korvane.deployment.migration_upgrade.upgrade_operator.param_invalid.error",
                                   "korvane.deployment.migration_upgrade.upgrade_operator.param_invalid.resolution"};
constexpr Definition kRepoNotSet{"korvane.deployment.migration_upgrade.repository_param.not_set_error", "korvane.deployment.migration_upgrade.repository_param.not_set_resolution"};
constexpr Definition kInProgress{"korvane.deployment.migration_upgrade.upgrade_operator.in_progress.error",
                                 "korvane.deployment.migration_upgrade.upgrade_operator.in_progress.resolution"};
constexpr Definition kNotAllowed{"korvane.deployment.migration_upgrade.upgrade_operator.not_allowed.error",
                                 "korvane.deployment.migration_upgrade.upgrade_operator.not_allowed.resolution"};
constexpr Definition kNoState{"korvane.deployment.migration_upgrade.failed.to.get.state", "korvane.deployment.migration_upgrade.failed.to.get.state.resolution"};
constexpr Definition kPatching{"korvane.deployment.migration_upgrade.running.patching", "korvane.deployment.migration_upgrade.running.patching.resolution"};
constexpr Definition kBadCert{"korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error",
                              "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.resolution"};
constexpr Definition kConfigure{"korvane.deployment.migration_upgrade.upgrade_operator.configure.error",
                                "korvane.deployment.migration_upgrade.upgrade_operator.configure.resolution"};
constexpr Definition kConfigureDepot{"korvane.deployment.migration_upgrade.upgrade_operator.configure_depot.error",
                                     "korvane.deployment.migration_upgrade.upgrade_operator.configure_depot.resolution"};
constexpr Definition kSwitchIssue{"korvane.deployment.migration_upgrade.upgrade_operator.switch_issue", kGeneralResolution};

Result<std::string> readLink(const std::string& link) {
  std::error_code ec;
  auto t = fs::read_symlink(link, ec);
  if (ec) return Fail(Error::FromErrno("readlink", link, ec.value()));
  return t.string();
}

std::string lastElement(const std::string& p) { return fs::path(p).filename().string(); }

// A release folder is a plain name directly in the operator directory.
bool plainFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != "current" && name != "baseline" &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != kFlagName;
}

// posix_spawn, then the test's hook.
int spawnOperator(const CommandPtr& c, pid_t* pid, const posix_spawn_file_actions_t* fa, char* const argv[]) {
  int rc = posix_spawn(pid, c->Path.c_str(), fa, nullptr, argv, environ);
  if (rc == 0 && c->Started) c->Started(*pid);
  return rc;
}

Status runOperatorImpl(const Context&, const CommandPtr& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int childIn;
  {
    std::lock_guard l(c->Mu);
    childIn = c->ChildStdin;
  }
  if (childIn >= 0) posix_spawn_file_actions_adddup2(&fa, childIn, 0);
  char* argv[] = {const_cast<char*>(c->Path.c_str()), nullptr};
  pid_t pid = 0;
  int rc;
  {
    // Started and recorded under one lock: the child can be seen running
    // (it writes its files, removes the hand-over flag) before posix_spawn
    // returns here, and a stop asked for then must find its pid.
    std::lock_guard l(c->Mu);
    rc = spawnOperator(c, &pid, &fa, argv);
    if (c->ChildStdin >= 0) ::close(c->ChildStdin);
    c->ChildStdin = -1;
    if (rc == 0) c->Pid = pid;
  }
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error::FromErrno("start", c->Path, rc));
  // Wait without reaping, so that no signal can reach a reused process ID.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  {
    std::lock_guard l(c->Mu);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    c->Pid = 0;
    if (c->StdinFd >= 0) ::close(c->StdinFd);
    c->StdinFd = -1;
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Ok();
  if (WIFEXITED(st)) return Fail(fmt::format("exit status {}", WEXITSTATUS(st)));
  if (WIFSIGNALED(st)) return Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(st))));
  return Fail("operator ended abnormally");
}

Status signalOperatorImpl(const CommandPtr& c, int sig) {
  if (!c) return Fail("no operator process");
  std::lock_guard l(c->Mu);
  if (c->Pid <= 0) return Fail("operator process is not running");
  if (::kill(c->Pid, sig) != 0) return Fail(Error::FromErrno("kill", c->Path, errno));
  return Ok();
}

Result<bool> preldOn(const Context& ctx) {
  auto on = util::fss::Enabled(ctx, kPreld);
  return on && *on;
}

// Extracts into a fresh sibling folder and moves it into place, so a failed
// extraction leaves no half-filled release folder.
Result<std::string> extractRelease(const Context& ctx, const std::string& zip, const std::string& name) {
  if (!plainFolderName(name)) return Fail(fmt::format("invalid operator folder name {:?}", name));
  const std::string dest = OperatorDir() + "/" + name;
  auto cur = readLink(CurrentLink());
  if (cur && *cur == dest) return Fail(fmt::format("operator folder {} is in use", dest));
  std::string tmpl = OperatorDir() + "/." + name + ".partial-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
  std::error_code ec;
  if (auto s = component::upgraderepo::Unzip(ctx, zip, tmpl); !s) {
    fs::remove_all(tmpl, ec);
    return Fail(s.error());
  }
  fs::remove_all(dest, ec);
  fs::rename(tmpl, dest, ec);
  if (ec) {
    fs::remove_all(tmpl, ec);
    return Fail(Error::FromErrno("rename", dest, ec.value()));
  }
  return dest;
}

Result<std::string> getOperatorFromCustomRepo(const Context& ctx, const std::string& version, const std::string& dir,
                                              const StageRequest& r) {
  namespace ur = component::upgraderepo;
  ur::Repository repo;
  repo.URL = r.URL;
  repo.Username = r.Username;
  repo.Password = util::crypto::Sensitive(r.Password);
  repo.InsecureSkipVerify = r.SkipVerify;
  repo.Certificate = r.CertificateDER;
  for (const char* path : {"package-pool/rpm-manifest.json", "manifest/manifest-latest.xml"}) {
    ur::File m;
    m.Path = path;
    if (auto [f, s] = ur::DownloadManifest(ctx, dir, repo, m); !s) return Fail(s.error());
  }
  auto v = ur::GetVersion(ctx, dir);
  if (!v) return Fail(v.error());
  auto same = v->EqualUnifiedVersion(version);
  if (!same || !*same) {
    logger::WithCtxOpID(ctx).Errorf("The target version supplied {} differs from the target version in the repo {}",
                                    version, v->String());
    return Fail("Target versions do not match");
  }
  const std::string pkgVersion = fmt::format("{}.{}", v->Version, v->Build);
  auto [pkg, ps] = ur::FindPackage(ctx, dir, "Tarvik-zelc-operator-" + pkgVersion);
  if (!ps) return Fail(ps.error());
  auto [got, ds] = ur::DownloadFile(ctx, dir, repo, pkg);
  if (!ds) return Fail(ds.error());
  return extractRelease(ctx, got.LocalPath, pkgVersion);
}

Result<std::string> getOperatorFromDepot(const Context& ctx, const std::string& version, const std::string& dir) {
  namespace ur = component::upgraderepo;
  ur::Repository repo = ur::GetDepot();
  ur::File pvc;
  util::preld::GetPVCConfig(ctx, &pvc);
  auto [cat, cs] = ur::DownloadManifest(ctx, dir, repo, pvc);
  if (!cs) return Fail(cs.error());
  auto v = util::appliance::ParseUnifiedVersion(version);
  if (!v) return Fail(v.error());
  auto [file, ls] = ur::LocateFile(ctx, dir, "Tarvik-zelc-operator*.zip", *v);
  if (!ls) return Fail(ls.error());
  auto [got, ds] = ur::DownloadFile(ctx, dir, repo, file);
  if (!ds) return Fail(ds.error());
  return extractRelease(ctx, got.LocalPath, version);
}

}  // namespace

std::string OperatorDir() { return util::file::Name("/var/lib/tarvik-zelc/operator"); }
std::string CurrentLink() { return OperatorDir() + "/current"; }
std::string BaselineDir() { return OperatorDir() + "/baseline"; }
std::string UpgradeFlagPath() { return util::file::Name("/var/lib/tarvik-zelc/operator/operator_upgrade.flag"); }

Status CreateUpgradeFlag() {
  std::string p = UpgradeFlagPath();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", p, errno));
  ::close(fd);
  return Ok();
}

bool UpgradeFlagExists() {
  struct stat st{};
  return ::stat(UpgradeFlagPath().c_str(), &st) == 0;
}

Result<std::string> stageOperatorPackage(const Context& ctx, const StageRequest& r) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Stage operator: version {}", logger::Truncated(r.Version));
  std::string tmpl = util::file::Name("/storage/lifecycle/zelc") + "/download-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    log.Errorf("Stage operator failed: unable to create temporary download folder for new operator: {}",
               Error::FromErrno("mkdtemp", tmpl, errno).Text());
    return Fail(kGeneral.Err());
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  Result<std::string> folder;
  // The repository code names its folders as the appliance does (it puts
  // the file root in front itself).
  const std::string fixed = util::file::Unrooted(tmpl);
  auto on = preldOn(ctx);
  if (!*on || !r.URL.empty()) {
    folder = getOperatorFromCustomRepo(ctx, r.Version, fixed, r);
    if (!folder) {
      log.Errorf("Stage operator failed: {}", logger::TruncatedError(folder.error().Text()));
      return Fail(kConfigure.MsgArgs(r.Version).Err());
    }
  } else {
    folder = getOperatorFromDepot(ctx, r.Version, fixed);
    if (!folder) {
      log.Errorf("Stage operator failed: {}", logger::TruncatedError(folder.error().Text()));
      return Fail(kConfigureDepot.MsgArgs(r.Version).Err());
    }
  }
  log.Infof("Successfully staged operator version {}", logger::Truncated(r.Version));
  return folder;
}

Result<std::optional<std::string>> getRduStatusImpl(const Context& ctx, const quarn::core::ExecutionContextPtr& ec) {
  // The instance on the current operator's socket answers, with the
  // caller's own credentials: the process that switches releases is not
  // the one that runs the upgrade.
  auto conn = connector::GetOperatorConnectorWithContext(ec ? ec->GetSecurityContext() : nullptr,
                                                          ec ? ec->GetApplicationContext() : nullptr);
  auto st = quarnsdk::lcm::deployment::migration_upgrade::NewStatusClient(std::move(conn))->Get();
  if (!st) {
    logger::WithCtxOpID(ctx).Errorf("Failed to read the upgrade status: {}", logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  if (!st->CurrentState) return std::optional<std::string>();
  return std::optional<std::string>(st->CurrentState->Text());
}

Ops DefaultOps() {
  Ops o;
  o.RunOperator = runOperatorImpl;
  o.SignalOperator = signalOperatorImpl;
  o.StageOperatorPackage = stageOperatorPackage;
  o.GetRduStatus = getRduStatusImpl;
  o.IsInPlaceUpgradeRunning = [](const Context& ctx) -> Result<bool> {
    auto [running, err] = component::plomvar::IsInPlaceUpgradeRunning(ctx);
    if (err) return Fail(*err);
    return running;
  };
  o.IsOperatorAtVersion = [](const Context& ctx, const std::string& v) {
    return component::operatorversion::IsOperatorAtVersion(ctx, v);
  };
  return o;
}

Controller::Controller() : ops(DefaultOps()) {}

Controller& Process() {
  static Controller c;
  return c;
}

void Controller::WatchController(const Context& ctx, std::shared_ptr<Channel<int>> signals, int fd) {
  logger::WithCtxOpID(ctx).Info("Starting watch controller routine");
  // Reading standard input cannot be interrupted; the thread ends with the
  // input or with the process.
  std::thread([ctx, signals, fd] {
    constexpr size_t kMaxLine = 64 * 1024;
    size_t lineLen = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bool tooLong = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lineLen = 0;
        } else if (++lineLen >= kMaxLine) {
          tooLong = true;
          break;
        }
      }
      if (tooLong) break;
    }
    IgnoreError(signals->Send(ctx, SIGTERM));
  }).detach();
}

void Controller::Run(const Context& ctx) {
  ++activeRuns_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{activeRuns_};
  auto log = logger::WithCtxOpID(ctx);
  int attempts = 0;
  Status last = Ok();
  while (attempts < 3) {
    log.Info("Starting operator");
    auto target = readLink(CurrentLink());
    log.Infof("Running operator from {}", logger::Truncated(target ? *target : ""));
    auto who = util::exec::RunOptions(ctx, {}, "whoami", {});
    log.Infof("User starting the operator process: {}", logger::Truncated(who.output));

    auto cmd = std::make_shared<Command>();
    cmd->Path = CurrentLink() + "/" + kLauncher;
    {
      std::lock_guard l(mu_);
      operatorCmd_ = cmd;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      last = Fail(Error::FromErrno("pipe", cmd->Path, errno));
      log.Errorf("Failed to initialize the pipe between the controller and operator proceses: {}",
                 logger::TruncatedError(last.error().Text()));
      break;
    }
    {
      std::lock_guard l(cmd->Mu);
      cmd->ChildStdin = p[0];
      cmd->StdinFd = p[1];
    }
    auto result = std::make_shared<Channel<Status>>(1);
    auto run = ops.RunOperator;
    std::thread([ctx, run, cmd, result] { IgnoreError(result->Send(WithoutCancel(ctx), run(ctx, cmd))); }).detach();

    Status got = Ok();
    for (;;) {
      auto [wctx, cancel] = WithTimeout(WithoutCancel(ctx), ResetAfter.load());
      auto r = result->Receive(wctx);
      cancel();
      if (r) {
        got = std::move(*r);
        break;
      }
      if (attempts != 0) log.Info("Reseting the retry attempts for starting the operator");
      attempts = 0;
    }
    {
      std::unique_lock l(mu_);
      if (stopOldOperator_) {
        log.Info("Operator exit requested; will NOT attempt restart");
        stopOldOperator_ = false;
        auto done = oldOperatorDone_;
        l.unlock();
        if (done) done->TrySend(got);
        return;
      }
    }
    log.Errorf("Operator exited with error: {}",
               logger::TruncatedError(got ? std::string("<nil>") : got.error().Text()));
    log.Info("restarting");
    last = got;
    ++attempts;
  }
  log.Errorf("Operator has failed to start successfully after {} retries", 3);
  if (ErrorCh) IgnoreError(ErrorCh->Send(WithoutCancel(ctx), last));
}

Status Controller::WaitFlagFileRemoved(std::chrono::milliseconds timeout) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("inotify_init1", "", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string dir = OperatorDir();
  if (::inotify_add_watch(fd, dir.c_str(), IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    return Fail(Error::FromErrno("inotify_add_watch", dir, errno));
  }
  if (!UpgradeFlagExists()) return Ok();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Fail("timeout waiting for flag file to be removed");
    struct pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("poll", dir, errno));
    if (n == 0) continue;
    ssize_t len = ::read(fd, buf, sizeof buf);
    if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (len <= 0) return Fail("watcher closed unexpectedly");
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
      auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return Fail("watcher closed unexpectedly");
      if ((ev->mask & IN_DELETE) && ev->len > 0 && std::string_view(ev->name) == kFlagName) return Ok();
    }
  }
}

Status Controller::validateOperatorVersionParam(const Context& ctx, const std::string& version) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Validating operator version param format for [{}]", logger::Truncated(version));
  if (version.empty()) {
    log.Info("Empty version param is valid.");
    return Ok();
  }
  if (auto u = util::appliance::ParseUnifiedVersion(version); !u) {
    log.Errorf("Version param format is not valid: {}", logger::TruncatedError(u.error().Text()));
    return Fail(u.error());
  }
  if (auto g = util::appliance::ParseVersion(version); !g) {
    log.Errorf("Version param segments are not valid: {}", logger::TruncatedError(g.error().Text()));
    return Fail(g.error());
  }
  log.Info("Operator version param is valid.");
  return Ok();
}

Status Controller::validateSpecParam(const Context& ctx, const std::optional<OperatorUpgradeSpec>& spec) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating specParam parameter");
  if (spec) return Ok();
  if (!*preldOn(ctx)) {
    log.Error("No repository parameter set");
    return Fail(kRepoNotSet.InvalidArgumentErr());
  }
  log.Info("No repository parameter set, assuming PRELD");
  return Ok();
}

Status Controller::validateOperatorNotRunningRDU(const Context& ctx, const quarn::core::ExecutionContextPtr& ec) {
  auto st = ops.GetRduStatus(ctx, ec);
  if (!st || (*st && **st != "UPGRADED" && **st != "CANCELED")) {
    logger::WithCtxOpID(ctx).Error("UpgradeOperator failed: Korvane upgrade already running.");
    return Fail(kNotAllowed.NotAllowedInCurrentStateErr());
  }
  return Ok();
}

Result<std::string> Controller::prepareOperatorUpgrade(const Context& ctx, const std::string& version,
                                                       const std::optional<OperatorUpgradeSpec>& spec) {
  auto log = logger::WithCtxOpID(ctx);
  if (version.empty()) {
    log.Info("UpgradeOperator: reverting to baseline.");
    return BaselineDir();
  }
  StageRequest r;
  r.Version = version;
  if (spec && spec->repository) {
    auto rs = upgrade::zor::converters::ToRepositorySettings(*spec->repository);
    r.URL = rs.URL;
    r.Username = rs.Username;
    r.Password = rs.Password.Value();
    r.SkipVerify = !rs.SSLVerify;
    if (rs.SSLVerify && !rs.Certificate.empty()) {
      auto c = util::certificates::Parse(rs.Certificate);
      if (!c) {
        log.Errorf("Failed to parse provided certificate: {}", logger::TruncatedError(c.error().Text()));
        return Fail(kBadCert.MsgArgs(rs.Certificate).InvalidArgumentErr());
      }
      unsigned char* der = nullptr;
      int n = ::i2d_X509(c->get(), &der);
      if (n <= 0) return Fail(kBadCert.MsgArgs(rs.Certificate).InvalidArgumentErr());
      r.CertificateDER = std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      ::OPENSSL_free(der);
    }
  }
  return ops.StageOperatorPackage(ctx, r);
}

Status Controller::setUpOperatorSymlink(const Context& ctx, const std::string& folder) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Setting up operator symlink");
  // A new link renamed over the old one: "current" always names a release.
  const std::string link = CurrentLink();
  std::string tmp;
  for (int i = 0;; ++i) {
    tmp = fmt::format("{}.new-{}-{}", link, ::getpid(), i);
    if (::symlink(folder.c_str(), tmp.c_str()) == 0) break;
    if (errno == EINTR || (errno == EEXIST && i < 100)) continue;
    Error e = Error::WithCause(fmt::format("symlink {} {}", folder, link), Error::FromErrno("symlink", tmp, errno));
    log.Errorf("Failed to create symlink to {}", logger::Truncated(folder));
    return Fail(e);
  }
  while (::rename(tmp.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::FromErrno("rename", link, errno);
    ::unlink(tmp.c_str());
    log.Errorf("Failed to create symlink to {}", logger::Truncated(folder));
    return Fail(e);
  }
  log.Infof("Successfully set operator symlink with path {}", logger::Truncated(folder));
  return Ok();
}

Status Controller::removeOperatorFolder(const Context& ctx, const std::string& previous, const std::string& folder) {
  auto cur = readLink(CurrentLink());
  if (!cur) return Fail(cur.error());
  std::string victim;
  if (*cur == previous) {
    victim = folder;
  } else if (*cur == folder) {
    victim = previous;
  } else {
    return Ok();  // neither: keep both usable
  }
  // Only release folders of the operator directory, never the baseline.
  if (victim.empty() || lastElement(victim) == "baseline" || fs::path(victim).parent_path() != fs::path(OperatorDir()) ||
      victim == *cur) {
    return Ok();
  }
  logger::WithCtxOpID(ctx).Infof("Deleting not needed operator folder {}", logger::Truncated(victim));
  std::error_code ec;
  fs::remove_all(victim, ec);
  if (ec) return Fail(Error::FromErrno("remove", victim, ec.value()));
  return Ok();
}

Status Controller::switchOperators(const Context& ctx, const std::string& folder) {
  auto log = logger::WithCtxOpID(ctx);
  auto prevR = readLink(CurrentLink());
  if (!prevR) return Fail(prevR.error());
  const std::string previous = *prevR;
  if (previous == folder) {
    log.Infof("Operator is already serving version {}", logger::Truncated(lastElement(previous)));
    return Ok();
  }
  struct Remove {
    Controller* c;
    const std::string& previous;
    const std::string& folder;
    ~Remove() {
      auto own = Context::Background();
      if (auto s = c->removeOperatorFolder(own, previous, folder); !s) {
        logger::WithCtxOpID(own).Errorf("Failed to remove operator folder {}",
                                        logger::TruncatedError(s.error().Text()));
      }
    }
  } remove{this, previous, folder};

  log.Info("Create flag file to notify operator upgrade is in progress");
  if (auto s = CreateFlagFile(); !s) {
    log.Errorf("Failed with: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  const std::string prevName = lastElement(previous);
  log.Infof("Stopping {} operator", logger::Truncated(prevName));
  CommandPtr cmd;
  auto done = std::make_shared<Channel<Status>>(1);
  {
    std::lock_guard l(mu_);
    cmd = operatorCmd_;
    stopOldOperator_ = true;
    oldOperatorDone_ = done;
  }
  IgnoreError(ops.SignalOperator(cmd, SIGTERM));

  // Past the stop, a failed switch starts the old operator again: "current"
  // still names it.
  auto restartOld = [&] {
    bool stopped;
    {
      std::lock_guard l(mu_);
      stopped = !stopOldOperator_;
      stopOldOperator_ = false;
    }
    // Still running: the loop restarts it when it exits. Stopped: its loop
    // has ended, so start a new one.
    if (stopped) {
      log.Infof("Starting the old({}) operator again", logger::Truncated(prevName));
      Context bg = WithoutCancel(ctx);
      std::thread([this, bg] { Run(bg); }).detach();
    }
  };

  auto [wctx, cancel] = WithTimeout(WithoutCancel(ctx), StopTimeout);
  auto r = done->Receive(wctx);
  cancel();
  if (!r) {
    restartOld();
    return Fail(fmt::format("timed out waiting for old({}) operator to stop", prevName));
  }
  if (!*r) {
    restartOld();
    return Fail(fmt::format("error occurred trying to stop old({}) operator: {}", prevName, r->error().Text()));
  }
  log.Infof("Old operator({}) successfully stopped", logger::Truncated(prevName));
  if (auto s = setUpOperatorSymlink(ctx, folder); !s) {
    restartOld();
    return Fail(
        fmt::format("error occurred trying to set up old({}) operator symlink: {}", prevName, s.error().Text()));
  }
  Context runCtx = WithoutCancel(ctx);
  std::thread([this, runCtx] { Run(runCtx); }).detach();
  return WaitFlagFileRemoved(FlagTimeout);
}

Status Controller::Upgrade(const Context& ctx, std::optional<std::string> version,
                           std::optional<OperatorUpgradeSpec> spec, const quarn::core::ExecutionContextPtr& ec) {
  auto log = logger::WithCtxOpID(ctx);
  std::string v;
  if (version && !version->empty()) {
    v = *version;
    log.Infof("UpgradeOperator called with version '{}'", logger::Truncated(v));
  } else {
    log.Info("UpgradeOperator called to revert to baseline version");
  }
  if (!validateOperatorVersionParam(ctx, v)) return Fail(kParamInvalid.MsgArgs(v).InvalidArgumentErr());
  if (auto s = validateSpecParam(ctx, spec); !s) return s;

  {
    std::lock_guard l(desiredMu_);
    if (desiredOperatorVersion_) {
      const std::string held = *desiredOperatorVersion_;
      if (held.empty() && v.empty()) {
        log.Info("Reverting operator to baseline version already in progress.");
        return Ok();
      }
      if (!held.empty() && !v.empty()) {
        auto hv = util::appliance::ParseUnifiedVersion(held);
        if (!hv) {
          log.Error("UpgradeOperator failed: could not parse version of ongoing operator upgrade.");
          return Fail(kGeneral.Err());
        }
        auto eq = hv->EqualUnifiedVersion(v);
        if (eq && *eq) {
          log.Infof("Upgrading operator to version [{}] already in progress", logger::Truncated(v));
          return Ok();
        }
      }
      log.Errorf("Another operator upgrade to version [{}] already in progress.", logger::Truncated(held));
      return Fail(kInProgress.NotAllowedInCurrentStateErr());
    }
    desiredOperatorVersion_ = v;
  }
  struct Reset {
    Controller* c;
    ~Reset() {
      std::lock_guard l(c->desiredMu_);
      c->desiredOperatorVersion_.reset();
    }
  } reset{this};

  auto at = ops.IsOperatorAtVersion(ctx, v);
  if (!at) {
    log.Errorf("Could not validate operator version: {}", logger::TruncatedError(at.error().Text()));
    return Fail(kGeneral.Err());
  }
  if (*at) {
    log.Infof("Operator already on version {}", logger::Truncated(v));
    return Ok();
  }
  if (auto s = validateOperatorNotRunningRDU(ctx, ec); !s) return s;
  auto patching = ops.IsInPlaceUpgradeRunning(ctx);
  if (!patching) {
    log.Errorf("UpgradeOperator failed: Error occurred trying to get in-place upgrade status: {}",
               patching.error().Text());
    return Fail(kNoState.Err());
  }
  if (*patching) {
    log.Error("UpgradeOperator failed: Korvane patching currently running.");
    return Fail(kPatching.NotAllowedInCurrentStateErr());
  }
  auto folder = prepareOperatorUpgrade(ctx, v, spec);
  if (!folder) {
    log.Errorf("UpgradeOperator failed: could not stage operator: {}", logger::TruncatedError(folder.error().Text()));
    return Fail(folder.error());
  }
  if (auto s = switchOperators(ctx, *folder); !s) {
    log.Errorf("UpgradeOperator failed: could not switch operator: {}", logger::TruncatedError(s.error().Text()));
    return Fail(kSwitchIssue.Err());
  }
  log.Info("UpgradeOperator finished successfully");
  return Ok();
}

}  // namespace zelc::zor::operatorctl
