#include "server/util/quarnurl/quarnurl.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include <map>
#include <mutex>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"

namespace zelc::util::quarnurl {

namespace {

std::mutex gMu;
std::optional<bool> gAvailable;

// Certificates that insecure URLs were pinned to, by remote host and port.
std::mutex gPinMu;
std::map<std::string, std::string> gPins;
std::string gSidecarDial;  // tests: where localhost:1080 is dialled
constexpr size_t kMaxPins = 4096;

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

// Answers of the sidecar are small; anything bigger is refused.
constexpr size_t kMaxAnswer = 1 << 20;
constexpr auto kSidecarWait = std::chrono::seconds(30);

struct Answer {
  int status = 0;
  std::string statusLine;
  std::string headers;
  std::string body;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Status DialUnix(Fd& out, const std::string& sock) {
  out.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) return Fail(Error::FromErrno("socket", "", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) return Fail("sidecar socket path too long");
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  if (connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(Error::FromErrno("dial unix", sock, errno));
  return Ok();
}

// The sidecar's TCP listener is on loopback only.
Status DialTCP(Fd& out, const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  int p = 0;
  if (std::from_chars(port.data(), port.data() + port.size(), p).ec != std::errc() || p <= 0 || p > 65535)
    return Fail(fmt::format("bad sidecar address {}", hostPort));
  out.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) return Fail(Error::FromErrno("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Fail(Error::FromErrno("dial tcp", hostPort, errno));
  return Ok();
}

// One HTTP/1.1 exchange on a connected socket, bounded in size and time.
Result<Answer> Exchange(const Context& ctx, int fd, std::string_view method, const std::string& target) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", method, target, kSidecarHost);
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) return Fail(Error::FromErrno("write", "sidecar", errno));
    off += static_cast<size_t>(n);
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + kSidecarWait;
  char buf[16 * 1024];
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("sidecar: timed out");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", "sidecar", errno));
    if (r <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("read", "sidecar", errno));
    if (n == 0) break;
    if (in.size() + static_cast<size_t>(n) > kMaxAnswer) return Fail("sidecar: answer too large");
    in.append(buf, static_cast<size_t>(n));
  }
  auto sp = in.find(' ');
  auto eol = in.find("\r\n");
  if (!in.starts_with("HTTP/") || sp == std::string::npos || eol == std::string::npos || eol < sp + 4)
    return Fail("sidecar: malformed answer");
  Answer a;
  auto rc = std::from_chars(in.data() + sp + 1, in.data() + sp + 4, a.status);
  if (rc.ec != std::errc()) return Fail("sidecar: malformed status");
  a.statusLine = in.substr(sp + 1, eol - sp - 1);
  if (auto end = in.find("\r\n\r\n"); end != std::string::npos) {
    a.headers = in.substr(eol + 2, end - eol - 2);
    if (method != "HEAD") a.body = in.substr(end + 4);
  }
  return a;
}

Result<Answer> AskSidecarSocket(const Context& ctx, std::string_view method, const std::string& target) {
  Fd fd;
  if (auto st = DialUnix(fd, file::Name(std::string(kSidecarSocket))); !st) return Fail(st.error());
  return Exchange(ctx, fd.fd, method, target);
}

Result<Answer> AskSidecarTCP(const Context& ctx, std::string_view method, const std::string& target) {
  std::string dial;
  {
    std::lock_guard l(gPinMu);
    dial = gSidecarDial.empty() ? std::string(kSidecarHost) : gSidecarDial;
  }
  Fd fd;
  if (auto st = DialTCP(fd, dial); !st) return Fail(st.error());
  return Exchange(ctx, fd.fd, method, target);
}

std::string Target(const Uri& u) {
  std::string path = u.Path().empty() ? "/" : u.Path();
  if (!u.Query().empty()) path += "?" + u.Query();
  return path;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first PEM block; typeWanted empty: any type.
Result<X509Ptr> ParsePEM(std::string_view pem, std::string_view typeWanted, std::string_view noBlock) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return Fail("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(b, &name, &header, &data, &len);
  BIO_free(b);
  if (!ok) return Fail(std::string(noBlock));
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = data;
  X509Ptr x(d2i_X509(nullptr, &p, len));
  OPENSSL_free(data);
  if (!typeWanted.empty() && type != typeWanted) return Fail(std::string(noBlock));
  if (!x) return Fail("x509: malformed certificate");
  return x;
}

std::string DER(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string TP(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  return Hex(md, n);
}

Result<std::string> FetchThumbprint(const Context& ctx, const Uri& url) {
  auto target = Uri::Parse(Remote(url, "external-tp", std::string(64, '0')));
  if (!target) return Fail(target.error());
  auto a = AskSidecarTCP(ctx, "GET", Target(*target));
  if (!a) return Fail(a.error());
  if (a->status != 526) return Fail(fmt::format("unexpected status code {} with headers {}", a->statusLine, a->headers));
  auto x = ParsePEM(a->body, "CERTIFICATE", "failed to decode PEM block containing public key");
  if (!x) return Fail(x.error());
  return TP(x->get());
}

// The host and port of a remote URL as the pins know them.
std::string PinKey(const Uri& url) {
  std::string host = url.Host();
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = url.Port().empty() || url.Port() == "0" ? "443" : url.Port();
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h + "|" + port;
}

Result<Uri> Form(const Context& ctx, const Uri& url, std::string_view kind, std::string_view thumbprint) {
  if (!EnvoyServicesAvailable(ctx)) return url;
  std::string out = Remote(url, kind, thumbprint);
  auto u = Uri::Parse(out);
  if (!u) return Fail(u.error());
  logger::WithCtxOpID(ctx).Infof("Returning dynamic envoy URL: {}", Redact(*u));
  return *u;
}

Result<int> AppliancePlomvarPort(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto v = appliance::GetVersion(ctx);
  if (!v) {
    log.Errorf("Failed to read the appliance version: {}", v.error().Text());
    log.Warnf("Using the default internal port 8201");
    return 8201;
  }
  auto ge = v->GreaterOrEqual("9.1.0.0");
  if (!ge) {
    log.Errorf("Failed to check if the appliance version {} is greater than 9.1.0.0: {}", v->Version,
               ge.error().Text());
    log.Warnf("Using the default internal port 8201");
    return 8201;
  }
  int port = *ge ? 8202 : 8201;
  log.Infof("Plomvar's internal port is {}", port);
  return port;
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

void SetSidecarDialForTest(std::string hostPort) {
  std::lock_guard l(gPinMu);
  gSidecarDial = std::move(hostPort);
  gPins.clear();
}

Result<Uri> URL(std::string_view host, int port, std::string_view path) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  std::string out = "https://" + h;
  if (port != 0) out += ":" + std::to_string(port);
  out += path;
  return Uri::Parse(out);
}

int GetIPAddressVersion(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) != 1 && inet_pton(AF_INET6, s.c_str(), buf) != 1) return 0;
  for (char c : s) {
    if (c == '.') return kIPv4;
    if (c == ':') return kIPv6;
  }
  return 0;
}

std::string Redact(const Uri& url) {
  std::string s = url.String();
  if (!url.HasUserInfo()) return s;
  auto colon = url.UserInfo().find(':');
  if (colon == std::string::npos) return s;
  std::string masked = url.UserInfo().substr(0, colon) + ":xxxxx";
  auto pos = s.find(url.UserInfo() + "@");
  if (pos != std::string::npos) s.replace(pos, url.UserInfo().size(), masked);
  return s;
}

Result<Uri> Local(const Context& ctx, std::string_view path) {
  Result<Uri> u = EnvoyServicesAvailable(ctx) ? Uri::Parse(fmt::format("http://{}{}", kSidecarHost, path))
                                              : URL(appliance::PNID(), serviceconfig::Get().KrPort, path);
  if (!u) return u;
  logger::WithCtxOpID(ctx).Infof("Returning local URL: {}", Redact(*u));
  return u;
}

Result<Uri> LocalPlomvar(const Context& ctx, std::string_view path) {
  auto port = AppliancePlomvarPort(ctx);
  if (!port) return Fail(port.error());
  auto u = Uri::Parse(fmt::format("http://localhost:{}{}", *port, path));
  if (!u) return u;
  logger::WithCtxOpID(ctx).Infof("Returning local plomvar URL: {}", Redact(*u));
  return u;
}

std::string Remote(const Uri& url, std::string_view kind, std::string_view thumbprint) {
  std::string host = url.Host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const std::string& p = url.Port();
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port == 0) port = 443;
  std::string tp;
  for (char c : thumbprint)
    if (c != ':') tp += c;
  // The input path is cleaned on its own first, so that its ".." cannot
  // climb into the host and port segments and name another remote.
  std::string own = file::Clean("/" + url.Path());
  std::string path = tp.empty() ? fmt::format("/{}/http1/{}/{}/{}", kind, host, port, own)
                                : fmt::format("/external-tp/http1/{}/{}/{}/{}", host, port, tp, own);
  std::string user = url.HasUserInfo() ? url.UserInfo() + "@" : "";
  std::string out = fmt::format("http://{}{}{}", user, kSidecarHost, file::Clean(path));
  if (!url.Query().empty()) out += "?" + url.Query();
  if (!url.Fragment().empty()) out += "#" + url.Fragment();
  return out;
}

Result<Uri> ExternalTP(const Context& ctx, const Uri& url, std::string_view thumbprint) {
  if (!EnvoyServicesAvailable(ctx)) return url;
  std::string tp(thumbprint);
  if (tp.empty()) {
    auto f = FetchThumbprint(ctx, url);
    if (!f) {
      logger::WithCtxOpID(ctx).Errorf("Unexpected error while fetching thumbprint: {}", f.error().Text());
      return Fail(f.error());
    }
    tp = *f;
  }
  return Form(ctx, url, "external-tp", tp);
}

Result<Uri> ExternalCert(const Context& ctx, const Uri& url) { return Form(ctx, url, "external-cert", ""); }
Result<Uri> ExternalOS(const Context& ctx, const Uri& url) { return Form(ctx, url, "external-os", ""); }
Result<Uri> ExternalLUMBO(const Context& ctx, const Uri& url) { return Form(ctx, url, "external-lumbo", ""); }
Result<Uri> ExternalProxyCA(const Context& ctx, const Uri& url) { return Form(ctx, url, "external-ca", ""); }
Result<Uri> ExternalProxyCert(const Context& ctx, const Uri& url) { return Form(ctx, url, "external-cert", ""); }
Result<Uri> ExternalProxyTP(const Context& ctx, const Uri& url, std::string_view thumbprint) {
  return Form(ctx, url, "external-tp", thumbprint);
}

Result<Trust> IsRemoteTrusted(const Context& ctx, const Uri& url) {
  if (!EnvoyServicesAvailable(ctx)) return Trust{};
  auto target = Uri::Parse(Remote(url, "external-ca", ""));
  if (!target) return Fail(target.error());
  auto head = AskSidecarSocket(ctx, "HEAD", Target(*target));
  if (!head) return Fail(head.error());
  if (head->status != 526) return Trust{std::nullopt, true};
  auto get = AskSidecarSocket(ctx, "GET", Target(*target));
  if (!get) return Fail(get.error());
  auto x = ParsePEM(get->body, "CERTIFICATE", "failed to decode PEM block containing public key");
  if (!x) return Fail(x.error());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x->get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  return Trust{pem, false};
}

Result<std::optional<Uri>> ExternalProxyAutoSelect(const Context& ctx, const Uri& url, bool insecure,
                                                   std::string_view certificate, std::string_view thumbprint) {
  auto log = logger::WithCtxOpID(ctx);
  if (!EnvoyServicesAvailable(ctx)) return std::optional<Uri>(url);
  std::string out;
  if (insecure) {
    auto t = IsRemoteTrusted(ctx, url);
    if (!t) {
      log.Warnf("Remote trust check for [{}] failed: {}", Redact(url), t.error().Text());
      out = Remote(url, "external-ca", "");
    } else if (t->Trusted) {
      out = Remote(url, "external-ca", "");
    } else {
      auto tp = ThumbprintSHA256(*t->CertificatePEM);
      if (!tp) return Fail(tp.error());
      if (auto st = TrustOnFirstUse(ctx, url, *tp); !st) return Fail(st.error());
      out = Remote(url, "external-tp", *tp);
    }
  } else if (!thumbprint.empty()) {
    out = Remote(url, "external-tp", thumbprint);
  } else if (!certificate.empty()) {
    out = Remote(url, "external-cert", "");
  } else {
    out = Remote(url, "external-ca", "");
  }
  auto u = Uri::Parse(out);
  if (!u) return Fail(u.error());
  log.Infof("Returning dynamic envoy URL: {}", Redact(*u));
  return std::optional<Uri>(std::move(*u));
}

Result<std::optional<Uri>> ExternalAutoSelect(const Context& ctx, const Uri& url, bool insecure,
                                              std::string_view certificatePEM) {
  if (!EnvoyServicesAvailable(ctx)) return std::optional<Uri>(url);
  if (insecure) {
    auto tp = FetchThumbprint(ctx, url);
    if (!tp) {
      logger::WithCtxOpID(ctx).Errorf("unexpected error while fetching thumbprint: {}", tp.error().Text());
      return std::optional<Uri>();
    }
    if (auto st = TrustOnFirstUse(ctx, url, *tp); !st) return Fail(st.error());
    auto u = Form(ctx, url, "external-tp", *tp);
    if (!u) return Fail(u.error());
    return std::optional<Uri>(std::move(*u));
  }
  auto u = Form(ctx, url, certificatePEM.empty() ? "external-os" : "external-cert", "");
  if (!u) return Fail(u.error());
  return std::optional<Uri>(std::move(*u));
}

Result<std::pair<std::string, std::string>> ToRemoteHostAndPort(const Uri& url) {
  if (url.Host() + (url.Port().empty() ? "" : ":" + url.Port()) != kSidecarHost)
    return Fail(fmt::format("invalid envoy URL ({})", Redact(url)));
  std::string path = url.Path();
  if (path.starts_with("/")) path.erase(0, 1);
  std::vector<std::string> seg;
  size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    seg.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (seg.size() < 4) {
    std::string list;
    for (const auto& s : seg) list += (list.empty() ? "" : " ") + s;
    return Fail(fmt::format("expected at least 4 segments, got ([{}])", list));
  }
  return std::pair<std::string, std::string>{seg[2], seg[3]};
}

Result<Uri> ExternalProxyTPNodrAware(const Context& ctx, const Uri& url, const Uri& referenceURL,
                                     std::string_view thumbprint) {
  auto log = logger::WithCtxOpID(ctx);
  if (!EnvoyServicesAvailable(ctx)) return url;
  Uri copy = url;
  if (url.Host() + (url.Port().empty() ? "" : ":" + url.Port()) == kSidecarHost) {
    log.Infof("Found localhost-based URL: {}", Redact(url));
    auto hp = ToRemoteHostAndPort(referenceURL);
    if (!hp) return Fail(hp.error());
    std::string host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
    std::string user = url.HasUserInfo() ? url.UserInfo() + "@" : "";
    std::string text = fmt::format("{}://{}{}:{}{}", url.Scheme(), user, host, hp->second, url.Path());
    if (!url.Query().empty()) text += "?" + url.Query();
    if (!url.Fragment().empty()) text += "#" + url.Fragment();
    auto u = Uri::Parse(text);
    if (!u) return Fail(u.error());
    copy = *u;
    log.Infof("Reverted the URLs back to remote-based: {}", Redact(copy));
  }
  auto r = ExternalProxyAutoSelect(ctx, copy, thumbprint.empty(), "", thumbprint);
  if (!r) return Fail(r.error());
  if (!*r) return Fail("got nil url while constructing an NODR-aware envoy url");
  return **r;
}

Status TrustOnFirstUse(const Context& ctx, const Uri& url, const std::string& thumbprint) {
  std::lock_guard l(gPinMu);
  auto key = PinKey(url);
  auto it = gPins.find(key);
  if (it == gPins.end()) {
    if (gPins.size() >= kMaxPins) gPins.erase(gPins.begin());
    gPins.emplace(key, thumbprint);
    logger::WithCtxOpID(ctx).Warnf("Trusting the certificate of {} on first use, SHA-256 thumbprint {}", Redact(url),
                                   thumbprint);
    return Ok();
  }
  if (it->second != thumbprint)
    return Fail(fmt::format("the certificate of {} changed since it was first trusted (was {}, now {})", Redact(url),
                            it->second, thumbprint));
  return Ok();
}

Result<std::string> ThumbprintSHA256(std::string_view pem) {
  auto x = ParsePEM(pem, "CERTIFICATE", "failed to decode PEM block containing public key");
  if (!x) return Fail(x.error());
  return TP(x->get());
}

Result<std::string> CertificateDER(std::string_view pem) {
  auto x = ParsePEM(pem, "", "unable to decode the pem block");
  if (!x) return Fail(x.error());
  return DER(x->get());
}

RoundTripFunc CertRoundTripper(const Context& ctx, RoundTripFunc transport, std::string_view certificatePEM) {
  if (!EnvoyServicesAvailable(ctx) || certificatePEM.empty()) return transport;
  auto der = CertificateDER(certificatePEM);
  if (!der) {
    logger::WithCtxOpID(ctx).Errorf("Unable to parse the provided certificate when modifying the RoundTripper: {}",
                                    der.error().Text());
    return transport;
  }
  logger::WithCtxOpID(ctx).Infof("RoundTripper adapted to inject the certificate header");
  std::string value = crypto::Base64Encode(*der);
  return [t = std::move(transport), value](const Context& c, http::Request req) {
    req.Headers.Add(http::CanonicalHeaderKey(kCertHeader), value);
    return t(c, std::move(req));
  };
}

void ExternalCertProcessor::Process(http::Header& headers) const {
  if (!der_ || !EnvoyServicesAvailable(ctx_)) return;
  headers.Add(http::CanonicalHeaderKey(kCertHeader), crypto::Base64Encode(*der_));
  logger::WithCtxOpID(ctx_).Infof("Request header adapted to inject the certificate header");
}

}  // namespace zelc::util::quarnurl
