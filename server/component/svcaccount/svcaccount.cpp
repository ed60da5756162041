#include "server/component/svcaccount/svcaccount.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/svcaccount/svcaccount.h"

extern char** environ;

namespace zelc::component::svcaccount {

namespace fs = std::filesystem;
namespace exec = util::exec;

Result<bool> Supported(const Context& ctx) { return util::svcaccount::Supported(ctx); }

Status Reload(const Context& ctx) {
  logger::WithCtxOpID(ctx).Info("Reloading service account configuration");
  return util::svcaccount::Reload(ctx);
}

Status RecreateIfNeeded(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Running the service account pre-start utility for Zelc service account");
  const std::string script = fmt::format(
      "import logging;logging.basicConfig(level=logging.INFO);from pqy.svcaccount_prestart_util import "
      "setup_service_account;setup_service_account(\"{}\")",
      kAccount);
  const char* pyPath = std::getenv("TARVIK_PYTHON_PATH");
  exec::CmdOptions opts;
  opts.Setup = [pyPath](exec::Command& c) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("PYTHONPATH=") + (pyPath ? pyPath : ""));
    c.env = std::move(env);
  };
  auto r = exec::RunOptions(ctx, opts, exec::Program(kPython), {"-c", script});
  if (!r.ok()) {
    Error e = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &e,
                              "Failed to run the service account pre-start utility for Zelc service account");
    return Fail(e);
  }
  logger::LogOutputAndError(log, pkg::logger::Level::Info, r.output, nullptr,
                            "Successfully run the service account pre-start utility for Zelc service account");
  return Ok();
}

Status ClearFiles(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string dir = util::file::Name(kCacheFolder);
  // The split word is this line's established text: log searches match it.
  log.Infof("Removing all serv ice account files in '{}'", dir);
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      log.Warn("Service accounts directory does not exist, skipping removal of files");
      return Ok();
    }
    Error e = Error::FromErrno("stat", dir, ec.value());
    log.Errorf("Failed to check if service accounts directory exists: {}", e.Text());
    return Fail(e);
  }
  // Lexical order; links are removed as entries, never followed.
  std::vector<fs::path> files;
  auto fail = [&](Error e) -> Status {
    log.Errorf("Failed to remove service account files: {}", e.Text());
    return Fail(e);
  };
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return fail(Error::FromErrno("open", dir, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec) || it->is_symlink()) files.push_back(it->path());
  }
  if (ec) {
    log.Errorf("Error while accessing '{}': {}", dir, ec.message());
    return fail(Error::FromErrno("walk", dir, ec.value()));
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    log.Infof("Removing file '{}'", f.string());
    if (!fs::remove(f, ec) || ec) {
      Error e = Error::FromErrno("remove", f.string(), ec ? ec.value() : ENOENT);
      log.Errorf("Failed to remove '{}': {}", f.string(), e.Text());
      return fail(e);
    }
  }
  return Ok();
}

Status ResetMode(const Context& ctx) {
  const std::string script =
      "import sys;sys.path.append('/usr/lib/tarvik-mirvo/scripts');import mirvoResetMode as "
      "mirvoMode;mirvoMode.resetMode()";
  auto r = exec::RunOptions(ctx, {}, exec::Program(kPython), {"-c", script});
  logger::WithCtxOpID(ctx).Infof("Resetting mirvo got output:\n{}", logger::TruncatedError(r.output));
  return r.status;
}

}  // namespace zelc::component::svcaccount
