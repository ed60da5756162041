// The one way the service reads and persists files.
//
// Every write builds the new content in a temporary file beside the target
// (".tmp-" and a random number), flushes it, gives it the previous file's
// owner and the caller's mode, and renames it over the target: a reader sees
// the old or the new content whole, and a failed write leaves the target as
// it was and no temporary file behind.
//
//   auto path = file::Name("/etc/tarvik-zelc", "draft.json");   // under the root prefix
//   Status s = file::WriteBytes(path, text, 0600);
//
// Fixed paths of the system go through Name, which puts the process-wide
// root prefix in front (empty in the service; a temporary folder in tests;
// ZELC_ROOT in the demo).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace YAML {
class Node;
}
struct _xmlNode;

namespace zelc::util::file {

using Mode = uint32_t;

// An open file handed to read and write callbacks.
class File {
 public:
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status Write(std::string_view data);
  // Reads up to n bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  Result<std::string> ReadAll();

 private:
  int fd_;
  std::string path_;
};

using ReadCallback = std::function<Status(File&)>;
using WriteCallback = std::function<Status(File&)>;
// keep: the line goes into the result; stop: no further line is read.
using LineFilter = std::function<void(std::string_view line, bool* keep, bool* stop)>;

// The process-wide root prefix.
void SetRoot(std::string root);
const std::string& Root();

// A real path as the appliance names it: without the root prefix when it
// lies under the root (the root itself is "/"), else unchanged. Name()
// of the result is the real path again.
std::string Unrooted(std::string_view realPath);

// Lexical clean: doubled separators, "." and resolvable ".." removed.
std::string Clean(std::string_view path);
std::string JoinElements(std::initializer_list<std::string_view> elems);
// The root prefix, then the elements joined with "/" (empty ones skipped),
// cleaned.
template <class... S>
std::string Name(const S&... elems) {
  return JoinElements({Root(), std::string_view(elems)...});
}

Status ReadWithCallback(const std::string& path, const ReadCallback& cb);
// The file's lines that filter keeps. With closeError, a failure to close
// the file once its lines were read is put there (Ok when it closed)
// instead of failing the read.
Result<std::vector<std::string>> ReadWithFilter(const std::string& path, const LineFilter& filter = {},
                                                Status* closeError = nullptr);
// For tests: the close the readers call on the file they read (nullptr:
// the system's).
void UseReadCloseForTest(int (*close)(int));
Result<std::string> ReadBytes(const std::string& path);
// The first YAML document of the file.
Status ReadYAML(const std::string& path, YAML::Node* out);
// Calls decode with the root element of the file's first XML element.
Status ReadXML(const std::string& path, const std::function<Status(const _xmlNode* root)>& decode);

// Copy of the regular file rel resolved beneath dir, no link or ".."
// leading out of it, to dst as Copy writes it.
Status CopyBeneath(const std::string& dir, const std::string& rel, const std::string& dst);
// For tests: CopyBeneath as on a kernel without openat2 (each step opened
// without following a link, so that no link at all is followed).
void UseStepwiseOpenForTest(bool on);

Status WriteWithCallback(const std::string& path, Mode mode, const WriteCallback& cb);
Status WriteYAML(const std::string& path, const YAML::Node& value, Mode mode);
Status Write(const std::string& path, const std::vector<std::string>& lines, Mode mode);
Status WriteBytes(const std::string& path, std::string_view bytes, Mode mode);
// A new file in TMPDIR (or /tmp) named by the pattern with a random number
// (replacing its last "*", else appended). Returns the path, also when the
// write failed (then with the error beside it); empty when no name could be
// reserved.
std::pair<std::string, Status> WriteBytesToTmp(std::string_view pattern, std::string_view bytes, Mode mode);
// The same in the given folder (a real path).
std::pair<std::string, Status> WriteBytesToTmpIn(const std::string& dir, std::string_view pattern,
                                                 std::string_view bytes, Mode mode);
// Copies with the source's owner and mode.
Status Copy(const std::string& src, const std::string& dst);
// True when removed; false without error when the path did not exist.
Result<bool> Remove(const std::string& path);

// The core of every write; uid/gid -1 leave the owner unchanged. The bytes
// go to a locked temporary file beside the target ("<name>.tmp-<digits>"),
// which is synced and renamed over the target; then the folder is synced.
// Temporary files of the target that no writer holds any more (left by a
// killed process) are removed first.
Status WriteAtomic(const std::string& path, Mode mode, uid_t uid, gid_t gid, const WriteCallback& cb);
// Removes the temporary files of path that no writer holds; for start-up.
void RemoveStaleTemporaries(const std::string& path);
// The same for every file of the folder (not below it): what writers
// killed before their rename left there, removed at start instead of
// waiting for the next write of each file.
void RemoveStaleTemporariesIn(const std::string& dir);

}  // namespace zelc::util::file
