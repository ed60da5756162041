#include "server/util/quarnurl/quarnurl.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "server/logger/logger.h"
#include "server/util/appliance/version.h"
#include "server/util/file/file.h"

namespace zelc::util::quarnurl {

namespace {

std::mutex gMu;
std::optional<bool> gAvailable;

bool CheckEnvoyServicesAvailable(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto v = appliance::GetVersion(ctx);
  if (!v) {
    log.Errorf("Unable to fetch appliance version, assuming false: {}", v.error().Text());
    return false;
  }
  auto ge = v->GreaterOrEqual("9.0.0");
  if (!ge) {
    log.Errorf("Unable to parse the version, assuming false: {}", ge.error().Text());
    return false;
  }
  return *ge;
}

// The answer of the sidecar's trust check is small; anything bigger is refused.
constexpr size_t kMaxAnswer = 1 << 20;
constexpr auto kTrustWait = std::chrono::seconds(30);

struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to the sidecar's unix socket, bounded in size and time.
Result<Answer> AskSidecar(const Context& ctx, std::string_view method, const std::string& target) {
  std::string sock = file::Name(std::string(kSidecarSocket));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", "", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) return Fail("sidecar socket path too long");
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(Error::FromErrno("dial unix", sock, errno));
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", method, target);
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) return Fail(Error::FromErrno("write unix", sock, errno));
    off += static_cast<size_t>(n);
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + kTrustWait;
  char buf[16 * 1024];
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("sidecar trust check: timed out");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", sock, errno));
    if (r <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("read unix", sock, errno));
    if (n == 0) break;
    if (in.size() + static_cast<size_t>(n) > kMaxAnswer) return Fail("sidecar trust check: answer too large");
    in.append(buf, static_cast<size_t>(n));
  }
  auto sp = in.find(' ');
  if (!in.starts_with("HTTP/") || sp == std::string::npos || in.size() < sp + 4)
    return Fail("sidecar trust check: malformed answer");
  Answer a;
  auto rc = std::from_chars(in.data() + sp + 1, in.data() + sp + 4, a.status);
  if (rc.ec != std::errc()) return Fail("sidecar trust check: malformed status");
  if (auto end = in.find("\r\n\r\n"); end != std::string::npos) a.body = in.substr(end + 4);
  return a;
}

Result<std::string> Thumbprint(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (!x) return Fail("failed to decode PEM block containing public key");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// (remote certificate's thumbprint or empty, trusted).
Result<std::pair<std::string, bool>> IsRemoteTrusted(const Context& ctx, const quarn::bindings::Uri& url) {
  auto target = quarn::bindings::Uri::Parse(Remote(url, "external-ca", ""));
  if (!target) return Fail(target.error());
  std::string path = target->Path().empty() ? "/" : target->Path();
  if (!target->Query().empty()) path += "?" + target->Query();
  auto head = AskSidecar(ctx, "HEAD", path);
  if (!head) return Fail(head.error());
  if (head->status != 526) return std::pair<std::string, bool>{"", true};
  auto get = AskSidecar(ctx, "GET", path);
  if (!get) return Fail(get.error());
  auto tp = Thumbprint(get->body);
  if (!tp) return Fail(tp.error());
  return std::pair<std::string, bool>{*tp, false};
}

}  // namespace

bool EnvoyServicesAvailable(const Context& ctx) {
  std::lock_guard l(gMu);
  if (!gAvailable) gAvailable = CheckEnvoyServicesAvailable(ctx);
  return *gAvailable;
}

void ResetForTest(std::optional<bool> value) {
  std::lock_guard l(gMu);
  gAvailable = value;
}

std::string Remote(const quarn::bindings::Uri& url, std::string_view kind, std::string_view thumbprint) {
  std::string host = url.Host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const std::string& p = url.Port();
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port == 0) port = 443;
  std::string tp;
  for (char c : thumbprint)
    if (c != ':') tp += c;
  std::string path = tp.empty() ? fmt::format("/{}/http1/{}/{}/{}", kind, host, port, url.Path())
                                : fmt::format("/external-tp/http1/{}/{}/{}/{}", host, port, tp, url.Path());
  std::string out = fmt::format("http://{}{}", kSidecarHost, file::Clean(path));
  if (!url.Query().empty()) out += "?" + url.Query();
  if (!url.Fragment().empty()) out += "#" + url.Fragment();
  return out;
}

Result<std::optional<quarn::bindings::Uri>> ExternalProxyAutoSelect(const Context& ctx,
                                                                    const quarn::bindings::Uri& url, bool insecure,
                                                                    std::string_view certDERBase64,
                                                                    std::string_view thumbprint) {
  auto log = logger::WithCtxOpID(ctx);
  if (!EnvoyServicesAvailable(ctx)) return std::optional<quarn::bindings::Uri>(url);
  std::string out;
  if (insecure) {
    auto t = IsRemoteTrusted(ctx, url);
    if (!t) {
      log.Warnf("Remote trust check for [{}] failed: {}", url.String(), t.error().Text());
      out = Remote(url, "external-ca", "");
    } else if (t->second) {
      out = Remote(url, "external-ca", "");
    } else {
      out = Remote(url, "external-tp", t->first);
    }
  } else if (!thumbprint.empty()) {
    out = Remote(url, "external-tp", thumbprint);
  } else if (!certDERBase64.empty()) {
    out = Remote(url, "external-cert", "");
  } else {
    out = Remote(url, "external-ca", "");
  }
  log.Infof("Returning dynamic envoy URL: {}", out);
  auto u = quarn::bindings::Uri::Parse(out);
  if (!u) return Fail(u.error());
  return std::optional<quarn::bindings::Uri>(std::move(*u));
}

}  // namespace zelc::util::quarnurl
