/*
 * Reads, writes and copies whole files, works on path text, and decodes YAML and XML. Path-based
 * reads share one function that opens the file, hands it to a callback and closes it. Writes share
 * another: it fills a locked temporary file beside the target and renames it over the target only
 * when the earlier steps have succeeded, so a reader of the target finds the old content or the
 * new, never a part. The lock also lets later clean-up tell a live writer's temporary from an
 * abandoned one. The root prefix is not added to paths here; callers pass real paths.
 */
#include "server/util/file/file.h"
#include "server/util/file/file_sync_later.h"
#include "server/util/file/file_xml.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <libxml/parser.h>
#include <yaml-cpp/yaml.h>

#include "base/root.h"

namespace zelc::util::file {

namespace {

uint32_t RandomNumber() {
  // On the heap: 5 KB of thread-local storage would be cleared by every
  // thread of the process when it starts, whether it draws a number or not.
  thread_local std::unique_ptr<std::mt19937> gen;
  // Each thread has its own generator, so no lock is needed. Two processes may still draw the same
  // number: callers rely on O_EXCL for a unique file, not on this value.
  if (!gen) gen = std::make_unique<std::mt19937>(std::random_device{}() ^ static_cast<uint32_t>(::getpid()));
  return static_cast<uint32_t>((*gen)());
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can be opened as a folder in
// each case.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::FromErrno(op, path, err);
}

}  // namespace

// write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the other
// 6. Empty data makes no system call and succeeds. After a failure the bytes already written stay
// in the file.
Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// May return fewer bytes than asked for; 0 means the end of the file. A read interrupted by a
// signal is repeated.
Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void SetRoot(std::string root) { SetRootPrefix(std::move(root)); }
const std::string& Root() { return RootPrefix(); }

// Takes the root prefix off a real path. With root "/r", "/r/etc" becomes "/etc" and "/r" becomes
// "/", but "/rx" stays, because the byte after the prefix must be a slash. A path outside the root
// is only cleaned.
std::string Unrooted(std::string_view realPath) {
  const std::string& root = Root();
  std::string p = Clean(realPath);
  std::string r = root.empty() ? "" : Clean(root);
  if (r.empty() || r == "/" || r == ".") return p;
  if (p == r) return "/";
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return p.substr(r.size());
  return p;
}

// Works on the text alone and never asks the file system, so "a/link/.." becomes "a" wherever the
// link leads. "/../a" gives "/a", "a/../../b" gives "../b", and an empty path gives ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove it is dropped in a rooted path, since the parent of "/" is "/", and kept in a
      // relative one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinElements(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // With no non-empty element the result is empty and not the "." that Clean would make of it.
  if (joined.empty()) return "";
  return Clean(joined);
}

namespace {

// Null means the real close. Atomic, because reads on other threads may load it while a test sets
// it.
std::atomic<int (*)(int)> readClose{nullptr};

// A close that fails after the callback succeeded goes to *closeError when
// the caller takes it apart, else it is the result.
Status readWithCallback(const std::string& path, const ReadCallback& cb, Status* closeError) {
  std::string p = Clean(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p, errno));
  // The descriptor is closed below as soon as the callback returns, so the callback must neither
  // close it nor keep the File.
  File f(fd, p);
  Status s = cb(f);
  // Loaded once, so the null test and the call see the same pointer.
  auto* closeFn = readClose.load();
  int rc = closeFn != nullptr ? closeFn(fd) : ::close(fd);
  Status closed = rc == 0 ? Ok() : Status(Fail(PathError("close", p, errno)));
  // The callback's failure outranks one from the close, and *closeError is then left untouched.
  if (!s) return s;
  if (closeError != nullptr) {
    *closeError = std::move(closed);
    return Ok();
  }
  return closed;
}

}  // namespace

void UseReadCloseForTest(int (*close)(int)) { readClose = close; }

Status ReadWithCallback(const std::string& path, const ReadCallback& cb) { return readWithCallback(path, cb, nullptr); }

Result<std::string> ReadBytes(const std::string& path) {
  std::string out;
  Status s = ReadWithCallback(path, [&](File& f) -> Status {
    auto all = f.ReadAll();
    if (!all) return Fail(all.error());
    out = std::move(*all);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<std::vector<std::string>> ReadWithFilter(const std::string& path, const LineFilter& filter,
                                                Status* closeError) {
  // The limit counts the newline: 65535 bytes and a newline pass, 65536 bytes without one fail.
  constexpr size_t kMaxLine = 65536;
  std::vector<std::string> kept;
  Status s = readWithCallback(path, [&](File& f) -> Status {
    std::string buf;
    char chunk[65536];
    bool eof = false;
    // buf[start..] is text not yet handed out. Lines are taken from it until no newline is left,
    // and only then is more read.
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) {
        if (buf.size() - start >= kMaxLine) return Fail("bufio.Scanner: token too long");
        if (eof) {
          if (start >= buf.size()) return Ok();
          nl = buf.size();
        } else {
          // Used lines are dropped before reading more, so the buffer holds less than one full
          // line plus one chunk, however large the file.
          buf.erase(0, start);
          start = 0;
          auto n = f.Read(chunk, sizeof chunk);
          if (!n) return Fail(n.error());
          // The loop goes round once more after the end, so that remaining text without a newline
          // is treated as the last line.
          if (*n == 0) eof = true;
          buf.append(chunk, *n);
          continue;
        }
      }
      if (nl - start + 1 > kMaxLine) return Fail("bufio.Scanner: token too long");
      // The view points into buf and is good only until the next read: the filter must copy what
      // it wants to keep, as emplace_back does below.
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool keep = true, stop = false;
      if (filter) {
        // With a filter a line is dropped unless the filter sets keep; without one each line is
        // kept. Setting stop ends the reading after this line, which is still kept if keep is set.
        keep = false;
        filter(line, &keep, &stop);
      }
      if (keep) kept.emplace_back(line);
      if (stop) return Ok();
      start = nl + 1;
      // After a last line without a newline, start is one past buf.size(). Without this return the
      // subtraction at the top would wrap round and report a line that is too long.
      if (eof && start >= buf.size()) return Ok();
    }
  }, closeError);
  if (!s) return Fail(s.error());
  return kept;
}

Status ReadYAML(const std::string& path, YAML::Node* out) {
  auto text = ReadBytes(path);
  if (!text) return Fail(text.error());
  try {
    // The first document only: what follows it is not ours to judge.
    YAML::Node first = YAML::Load(*text);
    // An empty or null document is reported as ErrEOF, and *out is left as it was.
    if (!first.IsDefined() || first.IsNull()) return Fail(Error(ErrEOF));
    *out = first;
  } catch (const YAML::Exception& e) {
    return Fail("yaml: " + path + ": " + e.what());
  }
  return Ok();
}

Status ReadXML(const std::string& path, const std::function<Status(const _xmlNode* root)>& decode) {
  auto text = ReadBytes(path);
  if (!text) return Fail(text.error());
  return DecodeXML(*text, path, decode);
}

Status DecodeXML(std::string_view text, const std::string& path,
                 const std::function<Status(const _xmlNode* root)>& decode) {
  // Blank text gives ErrEOF, like an empty YAML file, and not a parser's message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error(ErrEOF));
  // No network access while parsing, and libxml2 prints nothing itself: the message is taken from
  // xmlGetLastError instead.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr, opts);
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    // Content after the first element is not ours to judge.
    if (err && err->code == XML_ERR_DOCUMENT_END) {
      // For "<a/><b/>" the first parse stops at the second element; the recovering one returns a
      // tree whose root is a. Other errors do not get this second attempt.
      doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr,
                          opts | XML_PARSE_RECOVER);
    }
    if (!doc) {
      std::string msg = err && err->message ? err->message : "malformed XML";
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      return Fail("xml: " + path + ": " + msg);
    }
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // The tree is freed right after decode returns, so decode must copy what it needs and keep no
  // node pointer.
  Status s = root ? decode(root) : Fail(Error(ErrEOF));
  xmlFreeDoc(doc);
  return s;
}

namespace {

// A temporary file of the target: its name, ".tmp-" and decimal digits.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(".tmp-")) return false;
  // 5 is the length of ".tmp-". For the base "a.conf", "a.conf.tmp-12" matches, while
  // "a.conf.tmp-" and "a.conf.tmp-1x" do not, so a file that merely looks similar is not taken for
  // a temporary.
  std::string_view digits = name.substr(base.size() + 5);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// With LOCK_NB a lock held elsewhere fails at once; with 0 the call waits for it.
int LockEx(int fd, int flags) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | flags);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace {

// "<name>.tmp-<digits>" with a name of at least one byte.
bool IsAnyTemporary(std::string_view name) {
  // The last ".tmp-" counts: "a.tmp-1.tmp-2" is a temporary of "a.tmp-1".
  size_t at = name.rfind(".tmp-");
  return at != std::string_view::npos && at > 0 && IsTemporaryOf(name, name.substr(0, at));
}

void RemoveUnheld(const std::string& dir, const std::function<bool(std::string_view)>& match) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are collected first and removed later, so the folder does not change while it is being
  // read. A folder that cannot be opened is passed over silently: clean-up must not fail a write.
  std::vector<std::string> found;
  // A folder of the system holds few files; the bound only guards a runaway one.
  for (size_t seen = 0; seen < 100000; ++seen) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (match(e->d_name)) found.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& tmp : found) {
    // A writer holds a lock on its temporary file until the rename; one that
    // can be locked belongs to a writer that died.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Gone already, not readable, or a symbolic link, which O_NOFOLLOW refuses: left alone.
    if (fd < 0) continue;
    // The unlink happens with the lock held. A writer that has just created this file and waits
    // for the lock then gets it with a link count of 0 and knows to start again.
    if (LockEx(fd, LOCK_NB) == 0) ::unlink(tmp.c_str());
    ::close(fd);
  }
}

}  // namespace

void RemoveStaleTemporaries(const std::string& path) {
  const std::string base = BaseOf(path);
  RemoveUnheld(DirOf(path), [&](std::string_view name) { return IsTemporaryOf(name, base); });
}

void RemoveStaleTemporariesIn(const std::string& dir) { RemoveUnheld(dir, IsAnyTemporary); }

namespace {

Status WriteThroughTemporary(const std::string& path, Mode mode, uid_t uid, gid_t gid, const WriteCallback& cb,
                           bool sync) {
  // The temporary file must lie in the target's own folder: rename works only within one file
  // system, and there it replaces the target in a single step.
  const std::string dir = DirOf(path);
  const std::string base = BaseOf(path);
  RemoveStaleTemporaries(path);
  int fd = -1;
  std::string tmp;
  int err = EEXIST;
  for (int i = 0; i < 10000; ++i) {
    tmp = dir + "/" + base + ".tmp-" + std::to_string(RandomNumber());
    // O_EXCL makes the open fail if the name exists, so another writer's file is never reused.
    // Mode 0600 keeps the content private until the owner and mode are set.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Between the open and the lock another writer's clean-up may have
      // taken the new file for a stale one: take another name then.
      struct stat st{};
      if (LockEx(fd, 0) != 0 || ::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
        break;
      }
      // A link count of 0 means the name was removed before the lock was obtained; renaming it
      // later would fail.
      if (st.st_nlink > 0) break;
      ::close(fd);
      fd = -1;
      continue;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", tmp, err));

  File f(fd, tmp);
  // The first failure is kept in "first", and the changes to owner, mode and name below happen
  // only while there is none.
  Status first = cb(f);
  // Synced before the rename, so that after a crash the target's name does not lead to content
  // that never reached the disk.
  if (sync && ::fsync(fd) != 0 && first) first = Fail(PathError("sync", tmp, errno));
  // Either id being -1 skips the change of owner. It comes before chmod because chown can clear
  // the set-user-ID and set-group-ID bits.
  if (first && uid != static_cast<uid_t>(-1) && gid != static_cast<gid_t>(-1)) {
    int rc;
    do {
      rc = ::chown(tmp.c_str(), uid, gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) first = Fail(PathError("chown", tmp, errno));
  }
  // Mode 0 leaves the permissions the temporary file was created with. chmod, unlike open, is not
  // narrowed by the umask.
  if (first && mode != 0 && ::chmod(tmp.c_str(), mode & 07777) != 0) {
    first = Fail(PathError("chmod", tmp, errno));
  }
  if (first && ::rename(tmp.c_str(), path.c_str()) != 0) {
    first = Fail(PathError("rename " + tmp, path, errno));
  }
  // On failure so far the target has not been touched, and only the temporary file is removed.
  if (!first) ::unlink(tmp.c_str());
  // The lock goes with the last descriptor, after the rename or the unlink.
  if (::close(fd) != 0 && first) first = Fail(PathError("close", tmp, errno));
  if (first && sync) {
    // The rename itself lasts only once the folder is on disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on an error is returned although the new content is already in place under the
    // target's name.
    if (dfd < 0) return Fail(PathError("open", dir, errno));
    if (::fsync(dfd) != 0) first = Fail(PathError("sync", dir, errno));
    ::close(dfd);
  }
  return first;
}

// The target's owner stays; sync: the file and then its folder are synced.
Status WriteKeepingOwner(const std::string& path, Mode mode, const WriteCallback& cb, bool sync) {
  struct stat st{};
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // If the target is missing or stat fails, both ids stay -1 and the new file belongs to the
  // process. The mode comes from the caller, not from the old file.
  if (::stat(path.c_str(), &st) == 0) {
    uid = st.st_uid;
    gid = st.st_gid;
  }
  return WriteThroughTemporary(path, mode, uid, gid, cb, sync);
}

}  // namespace

Status WriteAtomic(const std::string& path, Mode mode, uid_t uid, gid_t gid, const WriteCallback& cb) {
  return WriteThroughTemporary(path, mode, uid, gid, cb, true);
}

Status WriteWithCallback(const std::string& path, Mode mode, const WriteCallback& cb) {
  return WriteKeepingOwner(path, mode, cb, true);
}

// Still replaces the target in one step for readers, but without the syncs a power failure may
// lose the new content.
Status WriteWithCallbackUnsynced(const std::string& path, Mode mode, const WriteCallback& cb) {
  return WriteKeepingOwner(path, mode, cb, false);
}

Status WriteYAML(const std::string& path, const YAML::Node& value, Mode mode) {
  std::string text;
  try {
    // The text is complete before any file is touched, so a value that cannot be emitted leaves
    // the target as it was.
    YAML::Emitter em;
    em << value;
    if (!em.good()) return Fail("yaml: " + em.GetLastError());
    text = em.c_str();
    text += '\n';
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return WriteBytes(path, text, mode);
}

// Each line gets a newline, the last one included; an empty list writes an empty file.
Status Write(const std::string& path, const std::vector<std::string>& lines, Mode mode) {
  return WriteWithCallback(path, mode, [&](File& f) -> Status {
    for (const auto& l : lines) {
      if (auto s = f.Write(l); !s) return s;
      if (auto s = f.Write("\n"); !s) return s;
    }
    return Ok();
  });
}

Status WriteBytes(const std::string& path, std::string_view bytes, Mode mode) {
  return WriteWithCallback(path, mode, [&](File& f) { return f.Write(bytes); });
}

std::pair<std::string, Status> WriteBytesToTmp(std::string_view pattern, std::string_view bytes, Mode mode) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return WriteBytesToTmpIn((tmpdir && *tmpdir) ? tmpdir : "/tmp", pattern, bytes, mode);
}

std::pair<std::string, Status> WriteBytesToTmpIn(const std::string& dir, std::string_view pattern,
                                                 std::string_view bytes, Mode mode) {
  std::string pat(pattern);
  std::string path;
  int fd = -1;
  int err = EEXIST;
  for (int i = 0; i < 10000; ++i) {
    std::string num = std::to_string(RandomNumber());
    size_t star = pat.rfind('*');
    // The number replaces the last star, or is appended if there is none: with 7, "a*b*c" becomes
    // "a*b7c" and "a" becomes "a7".
    std::string name = star == std::string::npos ? pat + num : pat.substr(0, star) + num + pat.substr(star + 1);
    path = dir + "/" + name;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return {"", Fail(PathError("open", path, err))};
  ::close(fd);
  // The empty file made above reserves the name, and WriteBytes then renames the finished content
  // over it. If that fails, the path is still returned beside the error.
  return {path, WriteBytes(path, bytes, mode)};
}

Status Copy(const std::string& src, const std::string& dst) {
  return ReadWithCallback(src, [&](File& in) -> Status {
    struct stat st{};
    // Asked of the open descriptor and not of the path, so mode and owner belong to the very file
    // being read, even if the path is replaced meanwhile.
    if (::fstat(in.fd(), &st) != 0) return Fail(PathError("stat", in.path(), errno));
    return WriteAtomic(dst, st.st_mode & 07777, st.st_uid, st.st_gid, [&](File& out) -> Status {
      char buf[65536];
      for (;;) {
        auto n = in.Read(buf, sizeof buf);
        if (!n) return Fail(n.error());
        if (*n == 0) return Ok();
        if (auto s = out.Write(std::string_view(buf, *n)); !s) return s;
      }
    });
  });
}

namespace {

// rel opened for reading beneath the folder dirfd: openat2 refuses an
// absolute path, and a ".." or a link that leads out (an absolute link
// always); a kernel without it gets each step opened without following a
// link at all.
std::atomic<bool> stepwiseOnly{false};

int OpenBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting; CopyBeneath turns it off
  // again before reading.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (!stepwiseOnly) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
    // Only ENOSYS leads on to the stepwise way. Any other error is the kernel's answer about this
    // path and must stand, or a refused path would get a second try.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  // The loop closes each folder as it moves on; the copy keeps it from closing the caller's dirfd.
  int at = ::dup(dirfd);
  if (at < 0) return -1;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // Here a ".." is refused wherever it stands, even in "a/../b", which never leaves the folder.
    // A path ending in a slash or "." names a folder and not a file, and gives ENOENT.
    if (part == ".." || (last && (part.empty() || part == "."))) {
      ::close(at);
      errno = part == ".." ? EXDEV : ENOENT;
      return -1;
    }
    if (part.empty() || part == ".") {  // "a//b" and "a/./b": the same folder
      start = slash + 1;
      continue;
    }
    const int next = ::openat(at, part.c_str(),
                              last ? how.flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because the close that follows may change errno.
    const int err = errno;
    ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    at = next;
    start = slash + 1;
  }
}

}  // namespace

void UseStepwiseOpenForTest(bool on) { stepwiseOnly = on; }

Status CopyBeneath(const std::string& dir, const std::string& rel, const std::string& dst) {
  const std::string d = Clean(dir);
  // Links in dir itself are followed; the limit applies to rel, which is passed on uncleaned so
  // that a ".." in it is seen by OpenBeneath and not folded away as text.
  const int dirfd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Fail(PathError("open", d, errno));
  const std::string shown = d + "/" + rel;
  const int fd = OpenBeneath(dirfd, rel);
  const int err = errno;
  ::close(dirfd);
  if (fd < 0) return Fail(PathError("open", shown, err));
  File in(fd, shown);
  struct stat st{};
  Status s = Ok();
  if (::fstat(fd, &st) != 0) {
    s = Fail(PathError("stat", shown, errno));
  } else if (!S_ISREG(st.st_mode)) {
    // The type is checked on the open descriptor, so what was checked is what gets copied.
    // Folders, pipes and devices are refused.
    s = Fail(PathError("open", shown, EINVAL));
  } else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    s = Fail(PathError("fcntl", shown, errno));
  } else {
    // Only the source is held beneath dir; dst is written like any other target, with the source's
    // mode and owner.
    s = WriteAtomic(dst, st.st_mode & 07777, st.st_uid, st.st_gid, [&](File& out) -> Status {
      char buf[65536];
      for (;;) {
        auto n = in.Read(buf, sizeof buf);
        if (!n) return Fail(n.error());
        if (*n == 0) return Ok();
        if (auto w = out.Write(std::string_view(buf, *n)); !w) return w;
      }
    });
  }
  ::close(fd);
  return s;
}

// True means something was removed, false that nothing was there, which is no error. An empty
// folder is removed too; one with content fails.
Result<bool> Remove(const std::string& path) {
  if (::remove(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(PathError("remove", path, errno));
}

}  // namespace zelc::util::file
