/*
 * Builds the argument lists for rsync and ssh, starts those programs and turns their exit status
 * and output into a list of copied names or an error. Single-path copies go through a retry loop
 * around one rsync run, while batch copies of files or directory trees run once and hand a failure
 * back to the caller. Both clients check the target address before a process starts, and both
 * start it through one helper that an injected runner can replace. The SSH client remembers the
 * control path given when the master connection is started, and its later commands and control
 * requests use that path. An rsync client with a control path relies on such a master already
 * running.
 */
#include "server/component/filereplication/internal/internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

namespace zelc::component::filereplication::internal {

namespace exec = util::exec;
using pkg::logger::Level;

namespace {

constexpr const char* kRsync = "/usr/bin/rsync";
constexpr const char* kSSH = "/usr/bin/ssh";
// The receiving rsync writes its unfinished files in this directory instead of beside the
// destination file, so the directory has to exist on the target.
constexpr const char* kTempDir = "--temp-dir=/storage/lifecycle/zelc/.tmpfiles";
// Host keys are never accepted unseen and nothing may ask for a password.
constexpr const char* kStrict = " -o BatchMode=yes -o StrictHostKeyChecking=yes";

// An empty std::function tests false, so a client built without a runner starts the real program;
// a supplied one receives the same options, program and arguments.
exec::RunResult Start(const Runner& r, const Context& ctx, exec::CmdOptions opts, std::string_view program,
                      const std::vector<std::string>& args) {
  std::vector<exec::Arg> a(args.begin(), args.end());
  if (r) return r(ctx, std::move(opts), program, std::move(a));
  return exec::RunOptions(ctx, std::move(opts), program, std::move(a));
}

// One word of the remote-shell option of rsync, which splits at blanks and
// honours single or double quotes.
Result<std::string> RshWord(const std::string& s) {
  // Neither kind of quote can be escaped inside itself here, so the kind the text lacks is chosen:
  // "/tmp/a b" becomes '/tmp/a b' in single quotes, and "/tmp/it's" is put in double quotes. Text
  // holding both kinds is an error.
  if (s.find_first_of(" '\"") == std::string::npos) return s;
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  return Fail(fmt::format("path cannot be handed to ssh: {}", s));
}

// The sending side's paths are the appliance's names; on disk they lie
// below the root prefix. The receiving side names them as the peer does.
std::string Local(const std::string& path) { return util::file::Name(path); }

// A directory's path as rsync takes it for its contents: with a slash.
std::string WithSlash(std::string d) { return d.ends_with('/') ? d : d + "/"; }

std::string FormatSeconds(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// The names of the "file-info:" lines of rsync's output, in order.
std::vector<std::string> FileInfoNames(std::string_view out) {
  std::vector<std::string> files;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // The last line may lack a newline; the rest is then set to empty, which ends the loop after
    // that line has been handled.
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // The output can also hold messages of rsync; only lines with the tag that --out-format puts
    // in front name a file. The tag is 10 characters long, so "file-info:/etc/x" gives "/etc/x".
    if (!line.starts_with("file-info:")) continue;
    line.remove_prefix(10);
    files.emplace_back(line);
  }
  return files;
}

}  // namespace

// lstat does not follow a symbolic link, so a link whose destination is gone still counts as
// existing and can be copied as a link. Every failure of lstat reads as "does not exist" here;
// CopyRecursively tells the reasons apart itself.
bool SourceExists(const std::string& path) {
  struct stat st{};
  return ::lstat(Local(path).c_str(), &st) == 0;
}

// The error kind matters more than the text: copyImpl ends its attempts on it, and callers can
// test for it with Is().
Error TargetDirNotExist(std::string_view targetPath) {
  return Error(ErrTargetDirNotExist, fmt::format("not found target directory:{}", targetPath));
}

// rsync separates host and path at a colon, so a bare IPv6 address would be cut at its first one:
// "2001:db8::1" becomes "[2001:db8::1]", while names and IPv4 addresses pass unchanged.
std::string HostPart(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]", address);
  return std::string(address);
}

Status CheckAddress(std::string_view a) {
  // The empty test comes first because front() on an empty view is undefined. A dash is refused
  // only in first place, where ssh would read an option; "node-1" passes.
  bool ok = !a.empty() && a.size() <= 253 && a.front() != '-';
  for (char c : a) {
    // Colons are let through for IPv6. "@", "/", blanks and "%" are not, so "root@node" and a
    // scoped address such as "fe80::1%eth0" are refused.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) ok = false;
  }
  if (!ok) return Fail(fmt::format("invalid target address: {:?}", std::string(a)));
  return Ok();
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'. Empty text gives '', which the
      // shell still counts as a word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

RsyncClient::RsyncClient(RsyncOptions o) : o_(std::move(o)) {}

std::vector<std::string> RsyncClient::rsyncArgs(const Context& ctx, const std::string& source,
                                                const std::string& target, bool copyLinks,
                                                const std::vector<std::string>* excludes) const {
  std::vector<std::string> args = optionArgs(ctx, copyLinks);
  // A null list and an empty list differ: null leaves out --recursive, while an empty list copies
  // the whole tree without exclusions.
  if (excludes != nullptr) {
    args.push_back("--recursive");
    for (const auto& p : *excludes) {
      args.push_back("--exclude");
      // The leading slash anchors the pattern at the root of the transfer. "cache" and "/cache"
      // therefore both exclude only the top-level entry, not "a/cache".
      args.push_back(p.starts_with('/') ? p : "/" + p);
    }
  }
  args.push_back("--out-format=file-info:/%f");
  // Source and destination come last, after the options; CopyFiles relies on --out-format being
  // present to find where its own options go.
  args.push_back(source);
  args.push_back(destination(target));
  return args;
}

std::string RsyncClient::destination(const std::string& path) const {
  return fmt::format("{}@{}:{}", "root", HostPart(o_.targetIP), path);
}

std::vector<std::string> RsyncClient::optionArgs(const Context& ctx, bool copyLinks) const {
  std::vector<std::string> args;
  // The master connection has already authenticated, so over a control path neither key nor
  // known-hosts file is passed. Without one, each rsync opens its own connection and needs both,
  // as well as its own keepalives.
  if (!o_.controlPath.empty()) {
    args.push_back(fmt::format("--rsh=ssh -o ControlPath={} -o ConnectTimeout={}{}",
                               RshWord(o_.controlPath).value_or(o_.controlPath), 3, kStrict));
  } else {
    args.push_back(fmt::format(
        "--rsh=ssh -i {} -o UserKnownHostsFile={} -o ConnectTimeout={} -o ServerAliveInterval={} "
        "-o ServerAliveCountMax={}{}",
        RshWord(o_.privateKeyFile).value_or(o_.privateKeyFile), RshWord(o_.knownHostsFile).value_or(o_.knownHostsFile),
        3, 2, 15, kStrict));
  }
  // Keeps the remote shell from splitting or expanding paths, so a target such as "/data/a b"
  // arrives as one path without being quoted here.
  args.push_back("--protect-args");
  args.push_back(kTempDir);
  args.push_back("--timeout=" +
                 FormatSeconds(serviceconfig::GetTimeout(ctx, "rsync-timeout", std::chrono::seconds(60))));
  for (const char* a : {"--perms", "--times", "--group", "--owner", "--checksum-choice=none"}) args.push_back(a);
  args.push_back(copyLinks ? "--copy-links" : "--links");
  return args;
}

// Runs one copy until it succeeds or the attempts are used up, with the configured delay between
// them. A retry limit below 1 still gives one attempt.
Result<std::vector<std::string>> RsyncClient::copyImpl(
    const Context& ctx, const std::function<Result<std::vector<std::string>>()>& once) {
  auto delay = serviceconfig::GetTimeout(ctx, "delay-between-rsync-attempts", std::chrono::seconds(1));
  std::vector<std::string> files;
  Status s = util::retry::Until(ctx, delay, o_.retryLimit < 1 ? 1 : o_.retryLimit, {}, [&]() -> util::retry::Attempt {
    auto r = once();
    if (r) {
      // The attempt's result only says whether to go on, so the names leave the lambda through the
      // captured variable.
      files = std::move(*r);
      return util::retry::Done();
    }
    // Another attempt would not create the missing directory, so this error ends the loop at once
    // and goes to the caller, who can react to it.
    if (r.error().Is(ErrTargetDirNotExist)) return util::retry::Done(r.error());
    return util::retry::Again(r.error());
  });
  if (!s) return Fail(s.error());
  return files;
}

// The source check is part of each attempt, so a path deleted between two tries ends as a
// successful copy of nothing.
Result<std::vector<std::string>> RsyncClient::Copy(const Context& ctx, const std::string& source,
                                                   const std::string& target, bool isDir, bool copyLinks) {
  return copyImpl(ctx, [&]() -> Result<std::vector<std::string>> {
    // A configured path the appliance does not have costs a whole rsync over
    // ssh only to be ignored afterwards.
    if (!SourceExists(source)) {
      logger::WithCtxOpID(ctx).Infof("Source path {} doesn't exist, skipping it", source);
      return std::vector<std::string>{};
    }
    std::string src = Local(source);
    std::vector<std::string> excl;
    if (isDir) {
      if (!src.ends_with('/')) src += '/';
      excl.push_back("/**");
    }
    // The appliance's name goes along for messages and the later existence check, which adds the
    // root prefix itself; the arguments already hold the path on disk.
    return rsync(ctx, source, target, rsyncArgs(ctx, src, target, copyLinks, isDir ? &excl : nullptr));
  });
}

Result<std::vector<std::string>> RsyncClient::CopyRecursively(const Context& ctx, const std::string& source,
                                                              const std::string& target,
                                                              const std::vector<std::string>& excludes) {
  return copyImpl(ctx, [&]() -> Result<std::vector<std::string>> {
    auto log = logger::WithCtxOpID(ctx);
    struct stat st{};
    if (::lstat(Local(source).c_str(), &st) != 0) {
      // errno is saved before anything else runs, since the logging calls may overwrite it.
      int e = errno;
      // Only a path that is really absent is skipped as success. Other reasons, such as EACCES,
      // are returned as errors and so go through the retries.
      if (e == ENOENT || e == ENOTDIR) {
        log.Infof("Source path {} doesn't exist, skipping it", source);
        return std::vector<std::string>{};
      }
      auto err = Error::FromErrno("lstat", source, e);
      log.Errorf("Unable to read source path {}: {}", source, err.Text());
      return Fail(err);
    }
    std::string src = Local(source);
    // The slash makes rsync copy the contents into the target path instead of creating a directory
    // of the source's name below it. lstat reports a link to a directory as a link, so it gets no
    // slash and is sent as a link.
    if (S_ISDIR(st.st_mode) && !src.ends_with('/')) src += '/';
    return rsync(ctx, source, target, rsyncArgs(ctx, src, target, false, &excludes));
  });
}

// rsync's exit status for a partial transfer due to vanished source files.
constexpr int kRsyncVanished = 24;

// Runs rsync once and sorts its failures in a fixed order: vanished files count as success, then a
// source that is gone gives an empty list, then a missing target directory gets its own error
// kind, and the rest is returned as it came.
Result<std::vector<std::string>> RsyncClient::rsync(const Context& ctx, const std::string& source,
                                                    const std::string& target, std::vector<std::string> args) {
  auto log = logger::WithCtxOpID(ctx);
  if (Status a = CheckAddress(o_.targetIP); !a) return Fail(a.error());
  log.Debugf("Executing rsync with parameters: [{}]", fmt::join(args, " "));
  // 24: files of the source vanished while it was read; everything else was
  // copied, and the watcher has the deletions. Trying again would meet the
  // next ones in a folder that keeps changing. The other failures are this
  // caller's to judge (a source gone since is no fault): the runner only
  // warns.
  auto r = Start(o_.run, ctx, {.UseContext = true, .WarnOnFailure = true, .AnswerExitCodes = {kRsyncVanished}},
                 kRsync, args);
  if (!r.ok() && r.ExitCode() == kRsyncVanished) {
    log.Infof("Some files of {} vanished during the copy, err: {}", source, r.status.error().Text());
    r.status = Ok();
  }
  if (!r.ok()) {
    // This has to precede the text test below: a deleted source can produce the same "No such file
    // or directory" message, which would then be blamed on the target.
    if (!SourceExists(source)) {
      log.Infof("Ignoring rsync failure due to missing file, err: {}", r.status.error().Text());
      return std::vector<std::string>{};
    }
    if (r.output.find("failed: No such file or directory") == std::string::npos) {
      logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), "Rsync failed:");
      return Fail(r.status.error());
    }
    logger::LogOutputAndError(log, Level::Warning, r.output, &r.status.error(),
                              fmt::format("Rsync failed: target directory {} not found", target));
    return Fail(TargetDirNotExist(target));
  }
  // Also reached after exit status 24, so the files that did get across are still reported.
  std::vector<std::string> files = FileInfoNames(r.output);
  for (const auto& f : files) log.Infof("Successfully replicated {} to target location {}", f, target);
  return files;
}

Result<std::vector<std::string>> RsyncClient::CopyFiles(const Context& ctx, const std::string& sourceBase,
                                                        const std::string& targetBase,
                                                        const std::vector<std::string>& files, bool copyLinks) {
  auto log = logger::WithCtxOpID(ctx);
  if (Status a = CheckAddress(o_.targetIP); !a) return Fail(a.error());
  std::string list;
  for (const auto& f : files) {
    // Names must be relative to the base. A NUL inside one would split it into two entries of the
    // list, and an empty one would leave an entry without a name.
    if (f.empty() || f.starts_with('/') || f.find('\0') != std::string::npos) {
      return Fail(fmt::format("invalid relative path for a batch copy: {:?}", f));
    }
    list += f;
    list += '\0';
  }
  // Both bases get a trailing slash, so "a/b" in the list goes from sourceBase/a/b to
  // targetBase/a/b. The null list means no --recursive.
  auto args = rsyncArgs(ctx, WithSlash(Local(sourceBase)), WithSlash(targetBase), copyLinks, nullptr);
  // The names come on standard input, NUL-separated; the target's
  // directories are left as they are and never made here.
  auto at = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--out-format="); });
  args.insert(at, {"--files-from=-", "--from0", "--no-implied-dirs"});
  log.Debugf("Executing rsync of {} files with parameters: [{}]", files.size(), fmt::join(args, " "));
  // A failed batch goes back to its caller, which copies file by file.
  exec::CmdOptions opts{.UseContext = true, .WarnOnFailure = true};
  // The closure owns the list, so the text is still there when the runner applies Setup to the
  // command.
  opts.Setup = [list = std::move(list)](exec::Command& c) { c.stdinText = list; };
  auto r = Start(o_.run, ctx, std::move(opts), kRsync, args);
  // Status 24 gets no special treatment here, unlike in rsync(): one vanished file fails the whole
  // batch, and no names are returned for what was already copied.
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Info, r.output, &r.status.error(),
                              fmt::format("Rsync of {} files failed:", files.size()));
    return Fail(r.status.error());
  }
  return FileInfoNames(r.output);
}

Result<std::vector<std::string>> RsyncClient::CopyTrees(const Context& ctx, const std::string& sourceBase,
                                                        const std::string& targetBase,
                                                        const std::vector<Tree>& trees) {
  auto log = logger::WithCtxOpID(ctx);
  if (Status a = CheckAddress(o_.targetIP); !a) return Fail(a.error());
  // A name's components must stay as they are: a "." would move the point
  // from which --relative keeps the path.
  auto plain = [](std::string_view rel) {
    if (rel.empty() || rel.starts_with('/') || rel.ends_with('/') || rel.find('\0') != std::string_view::npos) {
      return false;
    }
    // Walks the components between slashes. For "a/b" it sees "a" at 0, then "b" at 2, and stops
    // with at = 4, past the size of 3. "a//b" gives an empty component and is refused.
    for (size_t at = 0; at <= rel.size();) {
      size_t end = std::min(rel.find('/', at), rel.size());
      std::string_view part = rel.substr(at, end - at);
      if (part.empty() || part == "." || part == "..") return false;
      at = end + 1;
    }
    return true;
  };
  auto args = optionArgs(ctx, false);
  // The target's parents are left as they are and never made here.
  args.insert(args.end(), {"--recursive", "--relative", "--no-implied-dirs"});
  for (const auto& t : trees) {
    if (!plain(t.rel)) return Fail(fmt::format("invalid relative path for a batch copy: {:?}", t.rel));
    // Each tree's exclusions are anchored at the tree, as a copy of the
    // tree alone anchors them at its root.
    for (const auto& e : t.excludes) {
      args.push_back("--exclude");
      // All trees share one transfer, so the tree's path is put in front to keep its exclusions
      // off the others: "tmp" in tree "etc/x" becomes "/etc/x/tmp".
      args.push_back("/" + t.rel + (e.starts_with('/') ? e : "/" + e));
    }
  }
  args.push_back("--out-format=file-info:/%f");
  const std::string base = WithSlash(Local(sourceBase));
  // With --relative, rsync keeps the part after "/./" as the path on the target: base "/data" and
  // tree "a/b" give "/data/./a/b/", which lands in a/b below targetBase.
  for (const auto& t : trees) args.push_back(base + "./" + t.rel + "/");
  args.push_back(destination(WithSlash(targetBase)));
  log.Debugf("Executing rsync of {} directories with parameters: [{}]", trees.size(), fmt::join(args, " "));
  auto r = Start(o_.run, ctx, {.UseContext = true, .WarnOnFailure = true, .AnswerExitCodes = {kRsyncVanished}},
                 kRsync, args);
  if (!r.ok() && r.ExitCode() == kRsyncVanished) {
    log.Infof("Some files of {} directories vanished during the copy, err: {}", trees.size(),
              r.status.error().Text());
    r.status = Ok();
  }
  // Missing sources and missing target directories are not told apart here as they are in rsync();
  // the caller gets the plain error for the whole batch.
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Info, r.output, &r.status.error(),
                              fmt::format("Rsync of {} directories failed:", trees.size()));
    return Fail(r.status.error());
  }
  return FileInfoNames(r.output);
}

SSHClient::SSHClient(SSHOptions o) : o_(std::move(o)) {}

exec::RunResult SSHClient::Run(const Context& ctx, exec::CmdOptions opts, std::vector<std::string> args) {
  // Commands, the master start and control requests all pass through here, so this one check
  // covers them. A refusal looks like a failed run with empty output.
  if (Status a = CheckAddress(o_.targetIP); !a) return {"", a};
  // Remote commands and the master connection outlive a cancelled request.
  return Start(o_.run, WithoutCancel(ctx), std::move(opts), kSSH, args);
}

std::vector<std::string> SSHClient::getSSHParameters() const {
  std::vector<std::string> p;
  // The control path is empty until StartSSHConnection sets it; commands before that connect
  // directly with the key and known-hosts file.
  if (!controlPath_.empty()) {
    p.push_back("-o ControlPath=" + controlPath_);
  } else {
    p.insert(p.end(), {"-i", o_.privateKeyFile, "-o UserKnownHostsFile=" + o_.knownHostsFile});
  }
  p.insert(p.end(), {"-o ConnectTimeout=3", "-o BatchMode=yes", "-o StrictHostKeyChecking=yes",
                     fmt::format("{}@{}", o_.destSSHUser, o_.targetIP)});
  return p;
}

// -n and -N give the master no input and no remote command, and -f sends it to the background once
// it has authenticated. A probe every 2 seconds with 15 allowed to go unanswered drops a dead
// connection after about 30 seconds.
std::vector<std::string> SSHClient::masterArgs() const {
  return {"-nNf",
          "-i",
          o_.privateKeyFile,
          "-o",
          "ControlMaster=yes",
          "-o",
          "ControlPath=" + controlPath_,
          "-o",
          "UserKnownHostsFile=" + o_.knownHostsFile,
          "-o",
          "ConnectTimeout=3",
          "-o",
          "ServerAliveInterval=2",
          "-o",
          "ServerAliveCountMax=15",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "root@" + o_.targetIP};
}

// Addresses the master through its socket, so controlPath_ must be the one it was started with.
std::vector<std::string> SSHClient::controlArgs(std::string_view op) const {
  return {"-O", std::string(op), "-o", "ControlPath=" + controlPath_, "-o", "BatchMode=yes", "-o",
          "StrictHostKeyChecking=yes", fmt::format("{}@{}", "root", o_.targetIP)};
}

Result<std::string> SSHClient::ExecuteSSHCommand(const Context& ctx, const std::string& command,
                                                 const std::vector<std::string>& args) {
  auto p = getSSHParameters();
  // ssh joins its arguments with blanks and the remote shell splits them again, so each word is
  // quoted: "ls" and "a b" arrive as 'ls' 'a b'. The command must therefore be a bare program
  // name; "ls -l" would be looked up as one word.
  p.push_back(ShellQuote(command));
  for (const auto& a : args) p.push_back(ShellQuote(a));
  auto r = Run(ctx, {}, std::move(p));
  if (!r.ok()) {
    logger::WithCtxOpID(ctx).Errorf("Failed to execute ssh command on remote: out: {}, err: {}",
                                    logger::TruncatedError(r.output), logger::TruncatedError(r.status.error().Text()));
    // The remote output travels as the error's payload, so a caller can still read what the
    // command printed before it failed.
    return Fail(Error::WithCause(r.status.error().Text(), r.status.error()).WithPayload(r.output));
  }
  return std::move(r.output);
}

Status SSHClient::StartSSHConnection(const Context& ctx, const std::string& controlPath) {
  auto log = logger::WithCtxOpID(ctx);
  // Set before anything else, since the check, the close and the master's arguments all read it.
  controlPath_ = controlPath;
  // A master still listening on this path is closed first, so that the new one can take over the
  // socket. If closing fails, no new one is started.
  if (CheckSSHConnection(ctx)) {
    if (Status s = CloseSSHConnection(ctx); !s) return s;
  }
  auto args = masterArgs();
  log.Infof("Starting main SSH connection {}, [{}]", kSSH, fmt::join(args, " "));
  exec::CmdOptions opts;
  // ssh -f stays in the background holding the connection: its output
  // must not keep the run waiting.
  opts.Setup = [](exec::Command& c) { c.detachOutput = true; };
  auto r = Run(ctx, opts, std::move(args));
  if (!r.ok()) return r.status;
  log.Info("Successfully started main SSH connection");
  return Ok();
}

// Asking a master to exit fails when none is listening, which is why StartSSHConnection checks
// before it calls this.
Status SSHClient::CloseSSHConnection(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Closing master connection");
  auto r = Run(ctx, {}, controlArgs("exit"));
  if (!r.ok()) {
    log.Errorf("Failed to close the master connection, err:{}, out:{}", logger::TruncatedError(r.status.error().Text()),
               logger::TruncatedError(r.output));
    return r.status;
  }
  log.Info("Successfully closed master connection");
  return Ok();
}

// No master connection is an answer its caller acts on (it starts one).
bool SSHClient::CheckSSHConnection(const Context& ctx) {
  // A refused address also reads as "no connection"; StartSSHConnection then goes on to the master
  // start, where the same check returns the error.
  return Run(ctx, {.WarnOnFailure = true}, controlArgs("check")).ok();
}

}  // namespace zelc::component::filereplication::internal
