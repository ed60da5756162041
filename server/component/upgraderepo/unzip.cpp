// Unpacking a zip archive inside a destination directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::upgraderepo {

namespace {

// A hostile archive cannot make us walk forever.
constexpr size_t kMaxEntries = 1'000'000;
// Only permission bits: no setuid, setgid or sticky bit from an archive.
constexpr mode_t kPermBits = 0777;

Error Errno(std::string_view op, const std::string& path) { return Error::FromErrno(op, path, errno); }

// Refuses a target whose parents below dest include a symbolic link, so
// nothing is written through a link that was already there.
Status NoLinkBelow(const std::string& dest, const std::string& target) {
  std::string cur = dest;
  std::string_view rest = std::string_view(target).substr(dest.size());
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == '/') ++pos;
    auto next = rest.find('/', pos);
    if (next == std::string_view::npos) break;  // the last element is opened with O_NOFOLLOW
    cur += "/" + std::string(rest.substr(pos, next - pos));
    struct stat st{};
    if (lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(fmt::format("{}: is a symbolic link", cur));
    pos = next;
  }
  return Ok();
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  bool existed = std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  // A fresh directory gets the mode asked for, whatever the umask.
  if (!existed && chmod(dir.c_str(), mode) != 0) return Fail(Errno("chmod", dir));
  return Ok();
}

Status ExtractFile(archive* a, archive_entry* e, const std::string& target, uint64_t* left) {
  mode_t perm = archive_entry_perm(e) & kPermBits;
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Errno("open", target));
  std::optional<Error> copyErr;
  // A link entry's content is the link's target text.
  if (const char* link = archive_entry_symlink(e); link && archive_entry_filetype(e) == AE_IFLNK) {
    std::string_view l(link);
    if (l.size() > *left) {
      copyErr = Error("zip: the unpacked content exceeds its limit");
    } else if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      copyErr = Errno("write", target);
    }
    if (!copyErr) *left -= l.size();
  } else {
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        copyErr = Error(archive_error_string(a) ? archive_error_string(a) : "zip: read error");
        break;
      }
      // Counted as it is unpacked: the sizes an archive declares are its own word.
      if (static_cast<uint64_t>(n) > *left) {
        copyErr = Error("zip: the unpacked content exceeds its limit");
        break;
      }
      *left -= static_cast<uint64_t>(n);
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          copyErr = Errno("write", target);
          break;
        }
        off += w;
      }
      if (copyErr) break;
    }
  }
  // The umask must not widen nor narrow what the archive says, minus special bits.
  fchmod(fd, perm);
  int rc = close(fd);
  if (copyErr) return Fail(*copyErr);
  if (rc != 0) return Fail(Errno("close", target));
  return Ok();
}

}  // namespace

Status Unzip(const Context& ctx, const std::string& zip, const std::string& dest, uint64_t maxBytes) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Unzip {} into {}", logger::Truncated(zip), logger::Truncated(dest));
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_filename(a, zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::string msg = archive_error_string(a) ? archive_error_string(a) : "cannot open";
    log.Errorf("Failed to open zip file {}: {}", logger::Truncated(zip), logger::Truncated(msg));
    return Fail(fmt::format("zip: {}: {}", zip, msg));
  }
  if (auto s = MkdirAll(dest, 0750); !s) {
    log.Errorf("Failed to create destination directory {}: {}",
               logger::Truncated(dest), logger::TruncatedError(s.error().Text()));
    return s;
  }
  const std::string root = util::file::Clean(dest);
  size_t count = 0;
  uint64_t left = maxBytes;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      std::string msg = archive_error_string(a) ? archive_error_string(a) : "malformed archive";
      log.Errorf("Failed to extract {}: {}", logger::Truncated(zip), logger::Truncated(msg));
      return Fail(fmt::format("zip: {}", msg));
    }
    if (++count > kMaxEntries) return Fail(fmt::format("zip: {}: more than {} entries", zip, kMaxEntries));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    // A name that leads out of the destination is a hostile archive, not a
    // path to be bent back inside.
    std::string target = util::file::Clean(root + "/" + name);
    if (target != root && !target.starts_with(root == "/" ? root : root + "/")) {
      log.Errorf("Failed to extract {}: the entry leads out of {}", logger::Truncated(name), logger::Truncated(root));
      return Fail(fmt::format("zip: entry {:?} leads out of the destination", name));
    }
    if (target == root) continue;  // an entry that names the destination itself
    if (auto s = NoLinkBelow(root, target); !s) {
      log.Errorf("Failed to extract {}: {}", logger::Truncated(name), logger::TruncatedError(s.error().Text()));
      return s;
    }
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (auto s = MkdirAll(target, archive_entry_perm(e) & kPermBits); !s) {
        log.Errorf("Failed to create directory {}: {}",
                   logger::Truncated(target), logger::TruncatedError(s.error().Text()));
        return s;
      }
      continue;
    }
    auto parent = std::filesystem::path(target).parent_path().string();
    if (auto s = MkdirAll(parent, 0750); !s) {
      log.Errorf("Failed to create parent directory for {}: {}",
                 logger::Truncated(target), logger::TruncatedError(s.error().Text()));
      return s;
    }
    if (auto s = ExtractFile(a, e, target, &left); !s) {
      log.Errorf("Failed to extract {}: {}", logger::Truncated(name), logger::TruncatedError(s.error().Text()));
      return s;
    }
  }
  log.Info("Unzip completed");
  return Ok();
}

}  // namespace zelc::component::upgraderepo
