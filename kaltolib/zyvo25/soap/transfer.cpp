// File transfers to and from URLs that the server hands out. They stream:
// nothing is held whole in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "kaltolib/zyvo25/soap/client.h"

namespace kalto::soap {

namespace {

// Accepts a non-empty run of letters, digits and the listed punctuation, the characters of an HTTP
// token, so the method can stand in the request line: "M-SEARCH" passes, "GET /x" fails at the
// space.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 is
    // where char is signed.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Joins the ticket to a Cookie value already there instead of replacing it: "a=1" and a ticket b=2
// give "a=1; b=2". It has to run after the caller's headers are added; the jar's cookies are then
// appended in the same way.
void AddTicket(HttpRequest& r, const std::optional<Cookie>& ticket) {
  if (!ticket) return;
  std::string have = r.Headers.Get("Cookie");
  std::string c = ticket->Name + "=" + ticket->Value;
  r.Headers.Set("Cookie", have.empty() ? c : have + "; " + c);
}

// Closes its descriptor on every way out of a scope. A negative value, from a failed open or after
// release(), means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

zelc::Status Client::Upload(const zelc::Context& ctx, progress::ReadFunc input, const URLParts& u, const UploadParams& p) {
  std::unique_ptr<progress::Reader> pr;
  if (p.Progress != nullptr) {
    pr = progress::NewReader(ctx, p.Progress, input, p.ContentLength);
    // The closure holds a bare pointer, so pr must stay alive for as long as input is read.
    input = [r = pr.get()](char* b, size_t n) { return r->Read(b, n); };
  }
  // Kept as a lambda so that each outcome, a rejected method included, passes through the one Done
  // call below.
  auto run = [&]() -> zelc::Status {
    if (!ValidMethod(p.Method)) return zelc::Fail(fmt::format("net/http: invalid method {:?}", p.Method));
    HttpRequest req;
    req.Method = p.Method;
    req.URL = u.String();
    req.Reader = input;
    req.ContentLength = p.ContentLength;
    req.Close = p.Close;
    req.Headers.Set("Content-Type", p.Type);
    for (const auto& [k, v] : p.Headers) req.Headers.Add(k, v);
    AddTicket(req, p.Ticket);
    std::string jarCookies = jar_->Header(u);
    if (!jarCookies.empty()) {
      std::string have = req.Headers.Get("Cookie");
      req.Headers.Set("Cookie", have.empty() ? jarCookies : have + "; " + jarCookies);
    }
    auto resp = t_->RoundTrip(ctx, std::move(req));
    if (!resp) return zelc::Fail(resp.error());
    int code = (*resp)->StatusCode;
    std::string status = (*resp)->Status;
    // Code and status are copied out first, because this destroys the response.
    resp->reset();
    // Just these two count as success: a 204 fails too, with its code in the StatusError payload.
    if (code == 200 || code == 201) return zelc::Ok();
    return zelc::Fail(zelc::Error(status).WithPayload(StatusError{code, status}));
  };
  zelc::Status st = run();
  if (pr) {
    pr->Done(st ? std::nullopt : std::optional<zelc::Error>(st.error()));
  }
  return st;
}

zelc::Status Client::UploadFile(const zelc::Context& ctx, const std::string& path, const URLParts& u, UploadParams* p) {
  UploadParams local;
  if (p == nullptr) p = &local;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return zelc::Fail(zelc::Error::FromErrno("stat", path, errno));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return zelc::Fail(zelc::Error::FromErrno("open", path, errno));
  // When the caller passed p, this overwrites the length in the caller's own struct.
  p->ContentLength = sb.st_size;
  int f = fd.get();
  // Captures the bare descriptor number; fd keeps it open until Upload returns. End of file comes
  // through as a count of 0, and a read interrupted by a signal is repeated, not reported.
  progress::ReadFunc in = [f, path](char* b, size_t n) -> zelc::Result<size_t> {
    while (true) {
      ssize_t got = ::read(f, b, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return zelc::Fail(zelc::Error::FromErrno("read", path, errno));
    }
  };
  return Upload(ctx, in, u, *p);
}

// Hands back the response whatever its status; Download adds the check for 200. The Cookie header
// is built in the order caller's headers, ticket, jar.
zelc::Result<std::unique_ptr<HttpResponse>> Client::DownloadRequest(const zelc::Context& ctx, const URLParts& u,
                                                                    const DownloadParams& p) {
  if (!ValidMethod(p.Method)) return zelc::Fail(fmt::format("net/http: invalid method {:?}", p.Method));
  HttpRequest req;
  req.Method = p.Method;
  req.URL = u.String();
  req.Close = p.Close;
  for (const auto& [k, v] : p.Headers) req.Headers.Add(k, v);
  AddTicket(req, p.Ticket);
  std::string jarCookies = jar_->Header(u);
  if (!jarCookies.empty()) {
    std::string have = req.Headers.Get("Cookie");
    req.Headers.Set("Cookie", have.empty() ? jarCookies : have + "; " + jarCookies);
  }
  return t_->RoundTrip(ctx, std::move(req));
}

zelc::Result<std::pair<std::unique_ptr<HttpResponse>, int64_t>> Client::Download(const zelc::Context& ctx,
                                                                                 const URLParts& u,
                                                                                 const DownloadParams& p) {
  auto r = DownloadRequest(ctx, u, p);
  if (!r) return zelc::Fail(r.error());
  if ((*r)->StatusCode != 200) {
    std::string status = (*r)->Status;
    int code = (*r)->StatusCode;
    r->reset();
    return zelc::Fail(zelc::Error(fmt::format("download({}): {}", u.String(), status)).WithPayload(StatusError{code, status}));
  }
  // Taken before the move on the next line, which leaves *r empty.
  int64_t len = (*r)->ContentLength;
  return std::make_pair(std::move(*r), len);
}

// Copies input to path until a read returns 0 bytes; size goes only to the progress reader.
// Opening truncates, so old content is gone before the first read, and a failed copy leaves the
// pieces written so far.
zelc::Status Client::WriteFile(const zelc::Context& ctx, const std::string& path, progress::ReadFunc input,
                               int64_t size, progress::Sinker* sink,
                               const std::function<zelc::Status(std::string_view)>& writer) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return zelc::Fail(zelc::Error::FromErrno("open", path, errno));
  std::unique_ptr<progress::Reader> pr;
  if (sink != nullptr) {
    pr = progress::NewReader(ctx, sink, input, size);
    input = [r = pr.get()](char* b, size_t n) { return r->Read(b, n); };
  }
  auto copy = [&]() -> zelc::Status {
    std::array<char, 65536> buf;
    while (true) {
      auto n = input(buf.data(), buf.size());
      if (!n) return zelc::Fail(n.error());
      if (*n == 0) return zelc::Ok();
      std::string_view piece(buf.data(), *n);
      // The writer sees each piece before the file does, so its error ends the copy with that
      // piece unwritten.
      if (writer) {
        if (auto st = writer(piece); !st) return st;
      }
      // write may take less than asked: if 40000 of 65536 bytes go, the loop comes round with the
      // other 25536.
      while (!piece.empty()) {
        ssize_t w = ::write(fd.get(), piece.data(), piece.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return zelc::Fail(zelc::Error::FromErrno("write", path, errno));
        }
        piece.remove_prefix(static_cast<size_t>(w));
      }
    }
  };
  zelc::Status st = copy();
  if (pr) pr->Done(st ? std::nullopt : std::optional<zelc::Error>(st.error()));
  // Released first so that the destructor does not close it a second time. A close error is
  // returned only if the copy succeeded; otherwise the earlier error stands.
  int f = fd.release();
  if (::close(f) != 0 && st) return zelc::Fail(zelc::Error::FromErrno("close", path, errno));
  return st;
}

zelc::Status Client::DownloadFile(const zelc::Context& ctx, const std::string& path, const URLParts& u,
                                  const DownloadParams* p) {
  DownloadParams def;
  if (p == nullptr) p = &def;
  // The file is opened only after a 200, so a refused download leaves an existing file untouched.
  // d owns the response that the read closure points into and must outlive WriteFile.
  auto d = Download(ctx, u, *p);
  if (!d) return zelc::Fail(d.error());
  HttpResponse* body = d->first.get();
  return WriteFile(ctx, path, [body](char* b, size_t n) { return body->Read(b, n); }, d->second, p->Progress,
                   p->Writer);
}

}  // namespace kalto::soap
