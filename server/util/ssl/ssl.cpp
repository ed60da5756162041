/*
 * Connects to a host, performs a TLS handshake and returns the certificate that the server
 * presents. Dial opens a non-blocking socket, FetchLeaf drives the handshake over it, and both
 * call WaitFd whenever the socket is not ready, which is where an ended context is noticed. The
 * public function then parses the PEM text again to compute the thumbprint from the DER bytes.
 */
#include "server/util/ssl/ssl.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/tls/tls.h"

namespace zelc::util::ssl {

namespace {

// Waits until fd is ready for events, the context ends, or its deadline.
Status WaitFd(const Context& ctx, int fd, short events) {
  // Polls in slices of 100ms, so a context that ends during the wait is noticed at the next turn.
  // The context is checked before the first poll too, and an interrupted poll simply tries again.
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, 100);
    // Ready also covers error and hang-up events, so the caller must find out for itself whether
    // the operation worked.
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", "", errno));
  }
}

// strerror text in the lower case the service's messages use.
std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Tries the resolved addresses in order and returns the first connected socket, which the caller
// must close. When all fail, the last address's error is returned; a failed wait ends the search
// at once.
Result<int> Dial(const Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // The caller's host goes into error texts and logs only bounded.
  if (rc != 0) return Fail(fmt::format("dial tcp: lookup {}: {}", logger::Truncated(host), gai_strerror(rc)));
  // Frees the whole address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::optional<Error> last;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno("dial tcp", "socket", errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    // On a non-blocking socket EINPROGRESS means that the connection is still being made; any
    // other error rules out this address.
    if (errno != EINPROGRESS) {
      last = Error(fmt::format("dial tcp {}:{}: connect: {}", logger::Truncated(host), logger::Truncated(port),
                               SysText(errno)));
      ::close(fd);
      continue;
    }
    if (auto st = WaitFd(ctx, fd, POLLOUT); !st) {
      ::close(fd);
      return Fail(st.error());
    }
    // Writable means only that the attempt has finished. SO_ERROR tells how: 0 for connected,
    // otherwise the errno of the failure.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = Error(fmt::format("dial tcp {}:{}: connect: {}", logger::Truncated(host), logger::Truncated(port),
                             SysText(err)));
    ::close(fd);
  }
  return Fail(last ? *last : Error("dial tcp: no address"));
}

// Takes the oldest queued OpenSSL error and empties the rest of the thread's queue, so leftovers
// do not colour a later SSL_get_error. An empty queue gives a general text.
std::string SSLError() {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? buf : "handshake failed";
}

Result<std::string> FetchLeaf(const Context& ctx, const std::string& address) {
  // Splits at the last colon because IPv6 hosts contain colons: "[::1]:443" gives "[::1]" and
  // "443", and the brackets are then removed for the lookup.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("address {}: missing port in address", logger::Truncated(address)));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tls::Settings settings;
  // The certificate is fetched to be shown, so the handshake must also complete for one that would
  // not verify.
  settings.InsecureSkipVerify = true;
  tls::Config cfg = tls::ClientConfig(ctx, settings);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return Fail("tls: " + SSLError());
  // Has to come before SSL_new, which copies the context's settings into the connection.
  if (auto st = tls::Apply(cfg, sctx.get()); !st) return Fail(st.error());

  auto fd = Dial(ctx, host, port);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<SSL, decltype(&SSL_free)> s(SSL_new(sctx.get()), SSL_free);
  // A descriptor set this way is not closed by SSL_free, hence closeFd on each way out from here.
  SSL_set_fd(s.get(), *fd);
  // Names the host in the handshake, so a server with several certificates can pick the matching
  // one.
  SSL_set_tlsext_host_name(s.get(), host.c_str());
  auto closeFd = [&] {
    if (::close(*fd) != 0) {
      logger::WithCtxOpID(ctx).Errorf("Error while closing connection object: {}", std::strerror(errno));
    }
  };
  // On a non-blocking socket SSL_connect stops whenever it needs input or room for output; it is
  // called again once the socket is ready, until it returns 1.
  for (;;) {
    int r = SSL_connect(s.get());
    if (r == 1) break;
    int e = SSL_get_error(s.get(), r);
    Status st = Ok();
    if (e == SSL_ERROR_WANT_READ) {
      st = WaitFd(ctx, *fd, POLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      st = WaitFd(ctx, *fd, POLLOUT);
    } else {
      st = Fail("remote error: tls: " + SSLError());
    }
    if (!st) {
      closeFd();
      return Fail(st.error());
    }
  }
  // The get1 form hands over a reference of its own, which X509_free releases.
  X509* leaf = SSL_get1_peer_certificate(s.get());
  std::string pem;
  if (leaf) {
    pem = certificates::EncodePEM(leaf);
    X509_free(leaf);
  }
  // Called once, to send the closing alert without waiting for the server's reply; it must run
  // while the descriptor is still open.
  SSL_shutdown(s.get());
  closeFd();
  if (pem.empty()) return Fail("tls: the server presented no certificate");
  return pem;
}

}  // namespace

Result<std::pair<std::string, std::string>> GetCertPEMAndThumbprint(const Context& ctx, const std::string& address) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting SSL cert of the host location: {}", logger::Truncated(address));
  auto pem = FetchLeaf(ctx, address);
  if (!pem) {
    log.Errorf("tlsDial failed with error {}", pem.error().Text());
    log.Errorf("Error while getting certificate for host {}: {}", logger::Truncated(address), pem.error().Text());
    return Fail(pem.error());
  }
  auto cert = certificates::Parse(*pem);
  if (!cert) return Fail(cert.error());
  return std::pair{*pem, helper::ThumbprintSHA1(certificates::EncodeDER(cert->get()))};
}

}  // namespace zelc::util::ssl
