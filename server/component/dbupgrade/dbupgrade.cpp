#include "server/component/dbupgrade/dbupgrade.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/local/local.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::dbupgrade {

namespace exec = util::exec;
namespace internal = dbreplication::internal;
namespace fs = std::filesystem;
using pkg::logger::Level;

namespace {

const char* const kConfFiles[] = {"postgresql.conf.auto", "telemetry.conf", "pg_ident.conf", "pg_hba.conf",
                                  "pg_service.conf"};

Result<bool> isRunning() {
  struct stat st;
  std::string pid = util::file::Name(kDataDir, "postmaster.pid");
  if (::stat(pid.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", pid, errno));
}

Status StartStop(const Context& ctx, const Version& v, bool start) {
  auto log = logger::WithCtxOpID(ctx);
  const char* verb = start ? "start" : "stop";
  log.Infof("dbupgrade: {}", verb);
  auto running = isRunning();
  if (!running && start) {
    log.Warnf("dbupgrade: start failed to check if zPostgres is running: {}", running.error().Text());
  } else if (!running) {
    log.Warnf("dbupgrade: stop failed to check if zPostgres is running: {}", running.error().Text());
  } else if (*running == start) {
    log.Info(start ? "dbupgrade: start completed, already running" : "dbupgrade: stop completed, already stopped");
    return {};
  }
  std::vector<exec::Arg> args{Version{}.CmdPath(start ? "scripts/pg_start" : "scripts/pg_stop")};
  if (!v.IsZero()) args.emplace_back(v.FilePathPart());
  auto timeout = serviceconfig::GetTimeout(ctx, start ? "services-startup" : "services-stop", std::chrono::minutes(20));
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  auto r = exec::RunOptions(tctx, {.UseContext = true}, internal::GetPrograms().bash, std::move(args));
  cancel();
  std::string msg = start ? "dbupgrade: start failed" : "dbupgrade: stop failed";
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), msg);
    return Fail(Error(msg));
  }
  log.Infof("dbupgrade: {} completed", verb);
  return {};
}

Status copyFile(const Context& ctx, const std::string& name, const std::string& from, const std::string& to) {
  auto log = logger::WithCtxOpID(ctx);
  std::string src = util::file::Name(from, name), dst = util::file::Name(to, name);
  auto s = util::file::Copy(src, dst);
  if (!s) {
    if (s.error().Is(ErrNotExist) && !fs::exists(src)) {
      log.Infof("File {} does not exist", src);
      return {};
    }
    log.Errorf("Failed to copy {} to {}: {}", src, dst, s.error().Text());
    return s;
  }
  return {};
}

}  // namespace

Result<Version> GetVersion(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("dbupgrade: get postgresql version");
  auto rows = database::GetSQLDb()->Query(ctx, "SELECT current_setting('server_version_num') as version;");
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) return Fail(Error("sql: no rows in result set"));
  const std::string& t = *rows->rows[0][0];
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return Fail(Error("invalid server_version_num " + t));
  Version v = Version::FromNum(n);
  log.Infof("dbupgrade: get postgresql version completed: {}", v.String());
  return v;
}

std::string GetPackageName(const Version& source, const Version& target) {
  if (source.Major == target.Major) return "";
  auto part = [](const Version& v) {
    std::string p = v.FilePathPart();
    p.erase(std::remove(p.begin(), p.end(), '.'), p.end());
    return p;
  };
  return fmt::format("Tarvik-Postgres-upgrade-{}-{}*", part(source), part(target));
}

Status StartDatabase(const Context& ctx, const Version& v) { return StartStop(ctx, v, true); }
Status StopDatabase(const Context& ctx, const Version& v) { return StartStop(ctx, v, false); }

Status Upgrade(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("dbupgrade: cleaning config files");
  if (auto s = local::RemoveZorConfigPropertiesFromFile(ctx, util::file::Name(kDataDir, "postgresql.conf")); !s) {
    log.Errorf("dbupgrade: cleaning config files failed: {}", s.error().Text());
    return s;
  }
  log.Info("dbupgrade: tvk_dxq_config upgrade");
  auto timeout = serviceconfig::GetTimeout(ctx, "db-upgrade-interval", std::chrono::hours(2));
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  auto r = exec::RunOptions(tctx, {.UseContext = true}, exec::Program(internal::GetPrograms().python),
                            {Version{}.CmdPath("bin/tvk_dxq_config/tvk_dxq_config.py"), "--action", "upgrade_inplace",
                             "--PQY-mode"});
  cancel();
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), "dbupgrade: tvk_dxq_config upgrade failed");
    log.Error("dbupgrade: tvk_dxq_config upgrade failed");
    return r.status;
  }
  logger::LogOutputAndError(log, Level::Info, r.output, nullptr, "dbupgrade: tvk_dxq_config upgrade done");
  log.Info("dbupgrade: tvk_dxq_config upgrade completed");
  return {};
}

Status BackupConfigFiles(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Backup zPostgres configuration files");
  std::string dir = util::file::Name(kConfBackupDir);
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  if (::mkdir(dir.c_str(), 0700) != 0) {
    Error e = Error::FromErrno("mkdir", dir, errno);
    log.Errorf("Failed create {}: {}", dir, e.Text());
    return Fail(e);
  }
  ::chmod(dir.c_str(), 0700);
  for (const char* f : kConfFiles) {
    if (auto s = copyFile(ctx, f, std::string(kDataDir), std::string(kConfBackupDir)); !s) {
      log.Error("Backup zPostgres configuration files failed");
      return s;
    }
  }
  log.Info("Backup zPostgres configuration files completed");
  return {};
}

Status RestoreConfigFiles(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Restore zPostgres configuration files");
  for (const char* f : kConfFiles) {
    if (auto s = copyFile(ctx, f, std::string(kConfBackupDir), std::string(kDataDir)); !s) {
      log.Error("Restore zPostgres configuration files failed");
      return s;
    }
  }
  std::string dir = util::file::Name(kConfBackupDir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    log.Errorf("Restore zPostgres configuration files: failed to remove backup directory {}: {}", dir, ec.message());
    return Fail(Error::FromErrno("unlinkat", dir, ec.value()));
  }
  log.Info("Restore zPostgres configuration files completed");
  return {};
}

}  // namespace zelc::component::dbupgrade
