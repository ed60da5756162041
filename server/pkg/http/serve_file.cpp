/*
 * Answers a request with one regular file from disk, read into memory before any header is set;
 * anything else at the path gets the 404 answer. ServeFile then goes one of four ways: 304 when
 * the client's copy is new enough, 416 or 206 for a single byte range, and 200 with the whole
 * content otherwise. The date helpers form a pair, so a Last-Modified value that comes back as
 * If-Modified-Since parses to the same second.
 */
#include "server/pkg/http/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

namespace zelc::pkg::http {

namespace {

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole string must fit the format: trailing text or an empty string gives false, and
// ServeFile then acts as if no date came.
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
  // Only a dot after the last slash starts an extension: "/a.b/readme" has none, and "x.tar.GZ" is
  // looked up as ".gz".
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  // For other names, a control byte other than 0x09 to 0x0d (tab to carriage return) and 0x1b
  // (escape) means binary; an empty file counts as text.
  for (unsigned char c : head) {
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    NotFound(w, r);
    return;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::read(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  // The file may have shrunk after fstat; this drops the part that was never filled.
  data.resize(off);

  w.GetHeader().Set("Last-Modified", HttpDate(st.st_mtime));
  w.GetHeader().Set("Accept-Ranges", "bytes");
  if (!w.GetHeader().Has("Content-Type")) w.GetHeader().Set("Content-Type", ContentType(path, data.substr(0, 512)));
  std::time_t since;
  if (ParseHttpDate(r.header.Get("If-Modified-Since"), &since) && st.st_mtime <= since &&
      (r.method == "GET" || r.method == "HEAD")) {
    w.GetHeader().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  std::string range = r.header.Get("Range");
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    long long size = static_cast<long long>(data.size());
    long long start = -1, end = -1;
    try {
      // With 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=900-2000" is cut to 900 to 999.
      // Text that stoll cannot parse throws and leaves start at -1, which leads to the 416 answer.
      if (dash == 0) {  // suffix range
        long long n = std::stoll(spec.substr(1));
        start = std::max(0LL, size - n);
        end = size - 1;
      } else if (dash != std::string::npos) {
        start = std::stoll(spec.substr(0, dash));
        end = dash + 1 < spec.size() ? std::min(size - 1, std::stoll(spec.substr(dash + 1))) : size - 1;
      }
    } catch (...) {
      start = -1;
    }
    if (start < 0 || start >= size || end < start) {
      w.GetHeader().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    }
    w.GetHeader().Set("Content-Range",
                      "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    w.WriteHeader(206);
    // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
    if (r.method != "HEAD") w.Write(std::string_view(data).substr(start, end - start + 1));
    return;
  }
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(data);
}

}  // namespace zelc::pkg::http
