#include "http/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace zelc::http {

namespace {

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHttpDate(const std::string& s, std::time_t* out) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return false;
  *out = timegm(&tm);
  return true;
}

std::string ContentType(const std::string& path, const std::string& head) {
  static const std::map<std::string, std::string> types = {
      {".csv", "text/csv; charset=utf-8"},   {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".tgz", "application/gzip"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  for (unsigned char c : head) {
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Decimal digits only, without overflow.
std::optional<std::uint64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

struct Range {
  std::uint64_t start = 0, end = 0;  // inclusive
};

// One "bytes=" range against a file of size bytes; nullopt when it is
// malformed or cannot be satisfied.
std::optional<Range> ParseRange(std::string_view spec, std::uint64_t size) {
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {  // the last n bytes
    auto n = Digits(last);
    if (!n || *n == 0) return std::nullopt;
    return Range{*n >= size ? 0 : size - *n, size - 1};
  }
  auto start = Digits(first);
  if (!start || *start >= size) return std::nullopt;
  if (last.empty()) return Range{*start, size - 1};
  auto end = Digits(last);
  if (!end || *end < *start) return std::nullopt;
  return Range{*start, std::min(*end, size - 1)};
}

// Sends length bytes of fd from offset: the server's writer sends them from
// the file as the client takes them, holding no thread; another writer gets
// them a piece at a time.
void Stream(ResponseWriter& w, int fd, std::uint64_t offset, std::uint64_t length) {
  if (w.SendFile(fd, offset, length)) return;
  char buf[64 * 1024];
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf));
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // shorter than it was: the writer closes the connection
    w.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  if (path.find('\0') != std::string::npos) return NotFound(w, r);
  // Non-blocking: opening a FIFO with no writer (or a device) would hold
  // the handler's thread until one comes. What is not a regular file is
  // refused below, once it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    // The file may be there all the same: a "not found" would be a wrong
    // answer, one the client would not try again.
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      w.GetHeader().Set("Retry-After", "1");
      WriteError(w, std::string("the file cannot be opened now (") + std::strerror(err) + "); try again later", 503);
      return;
    }
  }
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    if (fd >= 0) ::close(fd);
    NotFound(w, r);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A regular file reads the same either way; some file systems pass the
  // flag on, and the connection sends from a copy of this descriptor.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  w.GetHeader().Set("Last-Modified", HttpDate(st.st_mtime));
  w.GetHeader().Set("Accept-Ranges", "bytes");
  if (!w.GetHeader().Has("Content-Type")) {
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    w.GetHeader().Set("Content-Type", ContentType(path, std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0)));
  }
  std::time_t since;
  if (ParseHttpDate(r.header.Get("If-Modified-Since"), &since) && st.st_mtime <= since &&
      (r.method == "GET" || r.method == "HEAD")) {
    w.GetHeader().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  std::string range = r.header.Get("Range");
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    auto rg = ParseRange(std::string_view(range).substr(6), size);
    if (!rg) {
      w.GetHeader().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    }
    std::uint64_t length = rg->end - rg->start + 1;
    w.GetHeader().Set("Content-Range",
                      "bytes " + std::to_string(rg->start) + "-" + std::to_string(rg->end) + "/" + std::to_string(size));
    w.GetHeader().Set("Content-Length", std::to_string(length));
    w.WriteHeader(206);
    if (r.method != "HEAD") Stream(w, fd, rg->start, length);
    return;
  }
  w.GetHeader().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method != "HEAD") Stream(w, fd, 0, size);
}

}  // namespace zelc::http
