/*
 * Measures the free space under a path and strips marked settings blocks out of a configuration
 * file. The space query climbs from the given path to its closest existing ancestor before asking
 * the file system. The file rewrite runs in a fixed order: read the text, take mode and owner from
 * stat, cut the blocks in memory, then write the result atomically. The cutting itself touches no
 * file, so it can be used and tested on plain strings.
 */
#include "server/local/local.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::local {
namespace {

constexpr std::string_view kBegin = "# ZOR_CONFIGURATION_BEGIN";
constexpr std::string_view kEnd = "# ZOR_CONFIGURATION_END";

}  // namespace

Result<uint64_t> GetFreeSpace(const Context&, const std::string& path) {
  if (path.empty()) return Fail("empty path passed");
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return Fail("cannot process path");
  std::string cur = util::file::Clean(p.string());
  // With only /a present, /a/b/c and /a/b fail with ENOENT and the third round measures /a.
  for (;;) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      struct statvfs vfs;
      if (::statvfs(cur.c_str(), &vfs) != 0) return Fail(Error::FromErrno("statfs", cur, errno));
      // Both factors are widened before the product, so it is computed in 64 bits.
      return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_bsize);
    }
    // Only a missing entry leads upwards; ENOTDIR, EACCES and the like are returned as they are.
    if (errno != ENOENT) return Fail(Error::FromErrno("stat", cur, errno));
    std::string parent = std::filesystem::path(cur).parent_path().string();
    // The root is its own parent, so this check ends the climb.
    if (parent.empty() || parent == cur) return Fail("no path");
    cur = parent;
  }
}

std::string RemoveZorBlocks(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string::npos) break;
    // Each block ends at the first end line after its begin line.
    size_t e = text.find(kEnd, b + kBegin.size());
    size_t stop = std::string::npos;
    while (e != std::string::npos) {
      size_t after = e + kEnd.size();
      // An end marker counts only when "\n" or "\r\n" follows directly; otherwise the search goes
      // on behind it.
      if (after < text.size() && text[after] == '\n') {
        stop = after + 1;
        break;
      }
      if (after + 1 < text.size() && text[after] == '\r' && text[after + 1] == '\n') {
        stop = after + 2;
        break;
      }
      e = text.find(kEnd, after);
    }
    // Leaving before the append keeps pos where it was, so an unclosed block stays in the text,
    // begin marker included.
    if (stop == std::string::npos) break;
    out.append(text, pos, b - pos);
    pos = stop;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

Status RemoveZorConfigPropertiesFromFile(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Removing ZOR configuration properties from {}", path);
  std::string clean = util::file::Clean(path);
  auto text = util::file::ReadBytes(clean);
  if (!text) {
    log.Errorf("Unable to read {}: {}", clean, text.error().Text());
    return Fail(text.error());
  }
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0) {
    Error err = Error::FromErrno("open", clean, errno);
    log.Errorf("Unable to open {}: {}", clean, err.Text());
    return Fail(err);
  }
  std::string rest = RemoveZorBlocks(*text);
  // The mask drops the file type bits of st_mode and keeps the permission, set-ID and sticky bits.
  Status s = util::file::WriteAtomic(clean, st.st_mode & 07777, st.st_uid, st.st_gid,
                                     [&](util::file::File& f) { return f.Write(rest); });
  if (!s) {
    log.Errorf("Unable to write to {}: {}", clean, s.error().Text());
    return s;
  }
  return Ok();
}

}  // namespace zelc::local
