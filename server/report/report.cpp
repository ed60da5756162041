#include "server/report/report.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>

#include <mutex>

#include "server/logger/logger.h"
#include "http/serve_file.h"
#include "server/util/file/file.h"

namespace zelc::report {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string Token::IDString() const {
  char buf[37];
  uuid_unparse_lower(ID.data(), buf);
  return buf;
}

std::chrono::system_clock::time_point TokenManager::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

void TokenManager::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::unique_lock l(mu_);
  now_ = std::move(now);
}

size_t TokenManager::Size() {
  std::shared_lock l(mu_);
  return tokens_.size();
}

void TokenManager::CleanTokensLocked(const Context& ctx) {
  auto now = Now();
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second.Expiry < now) {
      logger::WithCtxOpID(ctx).Debugf("Deleting expired token with ID: {}", MaskID(it->second.IDString()));
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
}

Token TokenManager::CreateToken(const Context& ctx, const std::string& filename) {
  logger::WithCtxOpID(ctx).Infof("Creating a new token for filename: {}", filename);
  std::unique_lock l(mu_);
  CleanTokensLocked(ctx);
  Token t;
  uuid_generate_random(t.ID.data());
  t.Expiry = Now() + kTokenLifetime;
  t.Filename = filename;
  tokens_[t.ID] = t;
  return t;
}

std::optional<Token> TokenManager::GetToken(const Context& ctx, const std::string& id) {
  std::unique_lock l(mu_);
  CleanTokensLocked(ctx);
  std::array<unsigned char, 16> raw{};
  if (id.size() != 36) {
    logger::WithCtxOpID(ctx).Errorf("Could not parse uuid: invalid UUID length: {}", id.size());
    return std::nullopt;
  }
  if (uuid_parse(id.c_str(), raw.data()) != 0) {
    logger::WithCtxOpID(ctx).Errorf("Could not parse uuid: invalid UUID format");
    return std::nullopt;
  }
  auto it = tokens_.find(raw);
  if (it == tokens_.end()) {
    logger::WithCtxOpID(ctx).Errorf("Could not find the Token ID {}", MaskID(id));
    return std::nullopt;
  }
  return it->second;
}

bool TokenManager::ValidateFileSession(const Context& ctx, const std::string& id, const std::string& filename) {
  if (!IsSafeFilename(filename)) return false;
  auto t = GetToken(ctx, id);
  if (!t) return false;
  if (t->Filename != filename) return false;
  return t->Expiry > Now();
}

TokenManager& GetTokenManager(const Context&) {
  static TokenManager* m = new TokenManager();  // one per process, created once
  return *m;
}

std::string SettingsPath() { return util::file::Name("/var/lib/tarvik-zelc/operator/current/report_generator.conf"); }

std::string SettingValue(std::string_view raw) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t eq = raw.find('=', start);
    std::string piece = Trim(raw.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
    for (char c : piece)
      if (c != '"') out += c;
    if (eq == std::string_view::npos) return out;
    start = eq + 1;
  }
}

bool IsSafeFilename(const std::string& name) {
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Result<std::string> ResolveReport(const std::string& dir, const std::string& name) {
  const std::string full = dir + "/" + name;
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error::WithCause("report " + name + " not found", Error::FromErrno("lstat", full, errno), &ErrReportNotFound));
    return Fail(Error::FromErrno("lstat", full, errno));
  }
  char buf[PATH_MAX];
  if (::realpath(full.c_str(), buf) == nullptr) {
    if (errno == ENOENT) return Fail(Error::WithCause("report " + name + " not found", Error::FromErrno("realpath", full, errno), &ErrReportNotFound));
    return Fail(Error::FromErrno("realpath", full, errno));
  }
  const std::string real = buf;
  char dirBuf[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), dirBuf) == nullptr) return Fail(Error::FromErrno("realpath", dir, errno));
  const std::string realDir = dirBuf;
  const bool inside = real.size() > realDir.size() && real.compare(0, realDir.size(), realDir) == 0 &&
                      (realDir == "/" || real[realDir.size()] == '/');
  if (!inside) return Fail(Error(ErrReportRefused, "report " + name + " resolves outside the report folder"));
  if (::stat(real.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", real, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(ErrReportRefused, "report " + name + " is not a regular file"));
  return real;
}

std::string MaskID(const std::string& id) {
  size_t keep = id.size() / 3;
  return id.substr(0, keep) + std::string(id.size() - keep, '*');
}

Result<ConfigProperties> LoadConfig(const Context& ctx, const std::string& path, char separator) {
  auto log = logger::WithCtxOpID(ctx);
  if (path.empty()) {
    log.Error("Config file name was empty");
    return Fail("empty config filename");
  }
  ConfigProperties props;
  auto lines = util::file::ReadWithFilter(path, [&](std::string_view line, bool* keep, bool*) {
    *keep = false;
    size_t sep = line.find(separator);
    if (sep == std::string_view::npos) return;
    std::string key = Trim(line.substr(0, sep));
    if (key.empty()) return;
    props[key] = Trim(line.substr(sep + 1));
  });
  if (!lines) {
    if (lines.error().Errno() != 0) {
      log.Errorf("Could not find the config file {} error {}", path, lines.error().Text());
    } else {
      log.Errorf("Config file {} has invalid format {}", path, lines.error().Text());
    }
    return Fail(lines.error());
  }
  return props;
}

void DownloadHandler(zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
  Context ctx = logger::WithContext(Context::Background(), "");
  auto log = logger::WithCtxOpID(ctx);
  std::string filename = r.QueryValue("filename");
  std::string session = r.header.Get("session-id");
  if (filename.empty() || session.empty()) {
    log.Info("Empty request parameters");
    w.WriteHeader(400);
    return;
  }
  auto cfg = LoadConfig(ctx, SettingsPath(), '=');
  if (!cfg) {
    log.Errorf("Unable to load {} data: {}", SettingsPath(), cfg.error().Text());
    w.WriteHeader(500);
    return;
  }
  if (!GetTokenManager(ctx).ValidateFileSession(ctx, session, filename)) {
    log.Debugf("Unable to validate {}", MaskID(session));
    w.WriteHeader(401);
    return;
  }
  std::string dir;
  // Read as the report writers read it, so a quoted folder is one folder.
  if (auto it = cfg->find("dir_path"); it != cfg->end()) dir = SettingValue(it->second);
  // No folder is no folder: not the service's working folder.
  if (dir.empty()) {
    log.Errorf("No reports folder (dir_path) in {}", SettingsPath());
    w.WriteHeader(500);
    return;
  }
  std::string cleanDir = util::file::Clean(dir);
  std::string full = util::file::Clean(dir + "/" + filename);
  if (DirOf(full) != cleanDir) {
    log.Debugf("Result path's directory ({}) is different than real dirPath ({})", DirOf(full), cleanDir);
    w.WriteHeader(401);
    return;
  }
  // Only a regular file that resolves inside the folder is served.
  auto real = ResolveReport(cleanDir, filename);
  if (!real) {
    log.Debugf("Report not served: {}", real.error().Text());
    w.WriteHeader(real.error().Is(ErrReportNotFound) ? 404 : 401);
    return;
  }
  log.Infof("Serving file: {}", full);
  zelc::http::ServeFile(w, r, *real);
}

}  // namespace zelc::report
