/*
 * Keeps one text value in a file and goes back to the path on each call, so nothing is cached and
 * a change by another process shows at the next Get.
 */
#include "server/os/statefile/statefile.h"

#include <sys/stat.h>

#include <cerrno>

#include "server/util/file/file.h"

namespace zelc::os::statefile {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<bool> StateFile::Exists() const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", path, errno));
}

Result<std::string> StateFile::Get() const {
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  return Trim(*text);
}

// Only ErrNotExist turns into def. A file that exists but is empty gives "", and other failures,
// such as a path that leads through a plain file, still come back as errors.
Result<std::string> StateFile::GetOrDefault(const std::string& def) const {
  auto v = Get();
  if (!v && v.error().Is(ErrNotExist)) return def;
  return v;
}

Status StateFile::Set(const std::string& value) const {
  std::string v = Trim(value);
  if (!v.empty()) v += "\n";
  return util::file::WriteBytes(path, v, 0644);
}

Status StateFile::Remove() const {
  auto r = util::file::Remove(path);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zelc::os::statefile
