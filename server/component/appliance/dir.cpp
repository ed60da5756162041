#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "server/component/appliance/filesystem.h"
#include "server/logger/logger.h"

namespace zelc::component::appliance {

namespace fs = std::filesystem;

namespace {

Error FromCode(const std::string& op, const std::string& path, const std::error_code& ec) {
  return Error(op + " " + path + ": " + ec.message());
}

// mkdir -p with the mode on every folder it makes.
Status MakeAll(const std::string& path, util::file::Mode mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::FromErrno("mkdir", cur, e == EEXIST ? ENOTDIR : e));
  }
  return Ok();
}

}  // namespace

Status ClearDir(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Clear directory [{}]", path);
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    log.Infof("Clear directory completed (not exists)");
    return Ok();
  }
  if (ec) {
    Error e = FromCode("open", path, ec);
    log.Errorf("Clear directory [{}] failed: {}", path, e.Text());
    return Fail(std::move(e));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Links are removed, never followed.
    fs::remove_all(it->path(), ec);
    if (ec) {
      Error e = FromCode("remove", it->path().string(), ec);
      log.Errorf("Clear directory [{}] failed to remove {}: {}", path, it->path().filename().string(), e.Text());
      return Fail(std::move(e));
    }
  }
  if (ec) {
    Error e = FromCode("readdir", path, ec);
    log.Errorf("Clear directory [{}] failed: {}", path, e.Text());
    return Fail(std::move(e));
  }
  log.Infof("Clear directory completed");
  return Ok();
}

Status CreateDir(const Context& ctx, const std::string& path, util::file::Mode mode) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Create directory [{}]", path);
  if (auto s = ClearDir(ctx, path); !s) {
    log.Errorf("Create directory [{}] failed: failed to clear directory", path);
    return s;
  }
  if (auto s = MakeAll(path, mode); !s) {
    log.Errorf("Create directory [{}] failed: {}", path, s.error().Text());
    return s;
  }
  log.Infof("Create directory completed");
  return Ok();
}

Status RemovePath(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Remove [{}]", path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    Error e = FromCode("remove", path, ec);
    log.Errorf("Remove [{}] failed: {}", path, e.Text());
    return Fail(std::move(e));
  }
  log.Infof("Remove [{}] completed", path);
  return Ok();
}

}  // namespace zelc::component::appliance
