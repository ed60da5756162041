// The rsync and SSH clients of file replication: every copy goes to the
// target as "root" through `rsync` over `ssh`, either over a shared master
// connection (control path) or with the key and the pinned known-hosts file.
//
//   RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = cp, .retryLimit = 1});
//   auto files = rc.Copy(ctx, "/etc/x", "/etc/x", false, false);
//   if (!files && files.error().Is(ErrTargetDirNotExist)) ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/exec/exec.h"

namespace zelc::component::filereplication::internal {

// A copy whose target directory is missing on the target; the error's text
// is "not found target directory:" and the target path.
inline constexpr ErrorKind ErrTargetDirNotExist{"not found target directory"};
Error TargetDirNotExist(std::string_view targetPath);

// How a client starts a program; the command runner unless a test swaps it.
using Runner =
    std::function<util::exec::RunResult(const Context&, util::exec::CmdOptions, std::string_view, std::vector<util::exec::Arg>)>;

// The host part of an rsync destination: an IPv6 literal in brackets.
std::string HostPart(std::string_view address);
// Refuses an address that is not a plain IP literal or host name (an
// address must never read as an option or a user or path part).
Status CheckAddress(std::string_view address);
// The text quoted so that a POSIX shell reads it as exactly one word.
std::string ShellQuote(std::string_view s);
// Whether the source has the path (the appliance's name, below the root
// prefix on disk); a copy skips one it does not have.
bool SourceExists(const std::string& path);

struct RsyncOptions {
  std::string targetIP;
  std::string privateKeyFile;  // used only without a control path
  std::string knownHostsFile;  // used only without a control path
  std::string controlPath;
  int retryLimit = 1;
  Runner run;  // empty: the command runner
};

class RsyncClient {
 public:
  explicit RsyncClient(RsyncOptions o);
  virtual ~RsyncClient() = default;
  virtual Result<std::vector<std::string>> Copy(const Context& ctx, const std::string& source,
                                                const std::string& target, bool isDir, bool copyLinks);
  virtual Result<std::vector<std::string>> CopyRecursively(const Context& ctx, const std::string& source,
                                                           const std::string& target,
                                                           const std::vector<std::string>& excludes);
  // One `rsync` for many files: each path of `files`, relative to
  // sourceBase, goes to the same relative path under targetBase, whose
  // directories must all exist on the target (none is created). One try;
  // returns the names rsync reports as copied ("/" and the relative path).
  virtual Result<std::vector<std::string>> CopyFiles(const Context& ctx, const std::string& sourceBase,
                                                     const std::string& targetBase,
                                                     const std::vector<std::string>& files, bool copyLinks);
  // One `rsync` for several directory trees: each tree, a directory
  // relative to sourceBase, goes recursively to the same relative path
  // under targetBase, whose parent must exist on the target (none is
  // created), its exclusions relative to the tree as CopyRecursively takes
  // them. One try; returns the names rsync reports as copied, as the
  // sending side names them (the root prefix, sourceBase and the path).
  struct Tree {
    std::string rel;
    std::vector<std::string> excludes;
  };
  virtual Result<std::vector<std::string>> CopyTrees(const Context& ctx, const std::string& sourceBase,
                                                     const std::string& targetBase, const std::vector<Tree>& trees);
  // The argument list of "/usr/bin/rsync"; excludes == nullptr: no
  // "--recursive" and no exclude list.
  std::vector<std::string> rsyncArgs(const Context& ctx, const std::string& source, const std::string& target,
                                     bool copyLinks, const std::vector<std::string>* excludes) const;

 private:
  // The options every copy starts with, up to the handling of links.
  std::vector<std::string> optionArgs(const Context& ctx, bool copyLinks) const;
  // path on the target, as rsync's destination.
  std::string destination(const std::string& path) const;
  Result<std::vector<std::string>> copyImpl(const Context& ctx,
                                            const std::function<Result<std::vector<std::string>>()>& once);
  Result<std::vector<std::string>> rsync(const Context& ctx, const std::string& source, const std::string& target,
                                         std::vector<std::string> args);
  RsyncOptions o_;
};

struct SSHOptions {
  std::string targetIP;
  std::string privateKeyFile;
  std::string knownHostsFile;
  std::string destSSHUser = "root";
  Runner run;
};

class SSHClient {
 public:
  explicit SSHClient(SSHOptions o);
  virtual ~SSHClient() = default;
  virtual bool CheckSSHConnection(const Context& ctx);
  virtual Status CloseSSHConnection(const Context& ctx);
  virtual Result<std::string> ExecuteSSHCommand(const Context& ctx, const std::string& command,
                                                const std::vector<std::string>& args);
  virtual Status StartSSHConnection(const Context& ctx, const std::string& controlPath);
  std::vector<std::string> getSSHParameters() const;
  // The arguments of the master start, and of "-O exit"/"-O check".
  std::vector<std::string> masterArgs() const;
  std::vector<std::string> controlArgs(std::string_view op) const;

 private:
  util::exec::RunResult Run(const Context& ctx, util::exec::CmdOptions opts, std::vector<std::string> args);
  SSHOptions o_;
  std::string controlPath_;
};

}  // namespace zelc::component::filereplication::internal
