// The command runner: the one way the service starts a program.
//
// Programs are started directly from an argument vector, never through a
// shell (a caller that needs one names "/bin/bash"). Standard output and
// error land together, in the order written, in one temporary file whose
// text comes back with the result, also when the run failed. Every run is
// logged as "Run command [...] (duration: ...)", with secret arguments shown
// as "***" and long ones cut to 32 bytes.
//
//   auto r = exec::RunOptions(ctx, {.UseContext = true}, "/usr/bin/dig",
//                             {"@10.0.0.1", "A", "+short", name});
//   if (!r.status) log.Errorf("{}", r.status.error().Text());
//   exec::RunOptions(ctx, {}, "/usr/bin/psql", {"-c", exec::LogMask{sql}});
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::exec {

// A secret argument: the process gets the value, the log shows "***".
struct LogMask {
  std::string value;
};
// A long argument: the log shows its first 32 bytes and "...truncated".
struct LogTruncate {
  std::string value;
};

// One command argument: its text for the process and its text for the log.
class Arg {
 public:
  Arg(const char* s) : text_(s), logged_(text_) {}
  Arg(std::string s) : text_(std::move(s)), logged_(text_) {}
  Arg(std::string_view s) : text_(s), logged_(text_) {}
  Arg(bool b) : text_(b ? "true" : "false"), logged_(text_) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I n) : text_(std::to_string(n)), logged_(text_) {}
  Arg(LogMask m);
  Arg(LogTruncate t);

  const std::string& Text() const { return text_; }
  const std::string& Logged() const { return logged_; }

 private:
  std::string text_;
  std::string logged_;
};

// The argument texts for the process and, beside them, for the log.
std::pair<std::vector<std::string>, std::vector<std::string>> CmdAndLogArgs(const std::vector<Arg>& args);

// The prepared command, as the Setup step of CmdOptions sees it.
struct Command {
  std::string path;               // the program as it will be started
  std::vector<std::string> args;  // arguments after the program
  // The whole environment; unset: the service's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the service's
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::vector<gid_t>> groups;  // supplementary groups
  std::optional<std::string> stdinText;      // unset: the null device
  // Standard output and error go to the null device; the returned text is
  // then empty.
  bool detachOutput = false;
  // Standard error is captured on its own (RunResult::errOutput) instead of
  // beside the output.
  bool separateStderr = false;
  // When set, the most bytes each captured stream may take: a program that
  // writes more is ended (its file size limit) and the run fails with
  // "output larger than N bytes".
  size_t maxOutput = 0;

  // Sets one "NAME=value" entry in the environment (starting from the
  // service's own), replacing any entry of the same name.
  void AddEnv(std::string entry);
};

struct CmdOptions {
  std::function<void(Command&)> Setup = nullptr;
  // Bind the process to the request context: when the context ends first
  // the process (and its process group) is killed with SIGKILL; a context
  // that has already ended prevents the start.
  bool UseContext = false;
  bool DebugOnSuccess = false;  // log a success at debug level, not info
  bool WarnOnFailure = false;   // log a failure as a warning, not an error
  // Exit statuses by which the program answers rather than fails (findmnt's
  // "nothing found"): such a run is logged at info level with its status,
  // and still returns that status as its error for the caller to read.
  std::vector<int> AnswerExitCodes;
};

// How a finished process ended; carried as payload of the run's error.
struct ExitStatus {
  int code = -1;   // exit status, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
};

struct RunResult {
  std::string output;  // standard output and error together
  Status status;       // "exit status N", "signal: killed", or the start error
  std::string errOutput;  // standard error, when the command separated it
  bool ok() const { return status.has_value(); }
  // The exit status, or -1 when the program did not run to an exit.
  int ExitCode() const;
};

RunResult RunOptions(const Context& ctx, CmdOptions opts, std::string_view program, std::vector<Arg> args);

// ExitStatus of a run's error, or nullptr when it is not an exit.
const ExitStatus* GetExitStatus(const Error& err);

// A program without "/" looked up in PATH, as the runner does: the found
// path, or the error `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

// An appliance program: the fixed path its caller names, under the
// process-wide root prefix when one is set (as file::Name finds files), and
// nothing else: no variable and no PATH search puts another program in its
// place.
std::string Program(std::string_view fixedPath);

// One of the machine's own tools (ssh, ip, mount, useradd, ...): the fixed
// path when it exists, else its base name found in PATH (a distribution may
// keep it in another folder), else the path itself (whose start then fails
// as not found). Never under the root prefix.
std::string Tool(std::string_view fixedPath);

// For tests only: while one lives, a program or tool whose base name has an
// executable file in one of its folders (the first that has one) runs as
// that file, before the fixed path. The one made last is asked first.
class TestStandIns {
 public:
  explicit TestStandIns(std::vector<std::string> dirs);
  ~TestStandIns();
  TestStandIns(const TestStandIns&) = delete;
  TestStandIns& operator=(const TestStandIns&) = delete;

 private:
  uint64_t id_;
};

}  // namespace zelc::util::exec
