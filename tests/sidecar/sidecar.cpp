/*
 * Answers plain HTTP from one background thread as a proxy would, judging trust in a certificate
 * it makes itself. Start makes the certificate, binds a loopback TCP port and a unix socket, and
 * runs Loop, which hands each accepted connection to Serve. Serve parses the request head, records
 * it, applies the rule of the first path segment, and sends the pass status or 526 with the PEM.
 * The mutex guards the certificate strings and the recorded requests while tests run beside the
 * thread; the trust flag and pass status are atomics.
 */
#include "tests/sidecar/sidecar.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace zelc::testsidecar {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so a char above 127 has to go through unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string B64(const std::string& in) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 4
  // bytes in need 4 * 2 + 1 = 9, and the resize then leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; SIGPIPE would end the whole
    // test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// Builds everything in locals and stores the PEM, DER and thumbprint together under the lock, so a
// request being served never sees parts of two certificates.
Status Sidecar::NewCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) return Fail("sidecar: key generation failed");
  // Static, so certificates of all Sidecars in the process get different serial numbers.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("remote.test"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
  // covers all the fields set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  unsigned char* d = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and OPENSSL_free must release
  // it.
  int dn = i2d_X509(x, &d);
  std::string der(reinterpret_cast<char*>(d), static_cast<size_t>(dn));
  OPENSSL_free(d);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mn = 0;
  X509_digest(x, EVP_sha256(), md, &mn);
  std::string tp;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < mn; ++i) {
    // High half first: byte 0xa3 becomes "a3", so the 32 bytes of SHA-256 give 64 characters.
    tp += hex[md[i] >> 4];
    tp += hex[md[i] & 15];
  }
  X509_free(x);
  EVP_PKEY_free(key);
  std::lock_guard l(mu_);
  certPem_ = pem;
  der_ = der;
  tp_ = tp;
  return Ok();
}

std::string Sidecar::CertDERBase64() const {
  std::lock_guard l(mu_);
  return B64(der_);
}

Result<std::unique_ptr<Sidecar>> Sidecar::Start(const std::string& socketPath) {
  std::unique_ptr<Sidecar> s(new Sidecar);
  if (auto st = s->NewCertificate(); !st) return Fail(st.error());
  s->socketPath_ = socketPath;
  s->tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one and getsockname reads it back for HostPort.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s->tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s->tcp_, 16) != 0 ||
      getsockname(s->tcp_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail("sidecar: tcp listener failed");
  s->port_ = ntohs(a.sin_port);
  s->unix_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  // The path needs room for its NUL too, hence >= and not >.
  if (socketPath.size() >= sizeof u.sun_path) return Fail("sidecar: socket path too long");
  std::memcpy(u.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ::unlink(socketPath.c_str());
  // A socket file left by an earlier run would make bind fail, which is why the path is unlinked
  // first.
  if (bind(s->unix_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || listen(s->unix_, 16) != 0)
    return Fail("sidecar: unix listener failed on " + socketPath);
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  s->th_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

Sidecar::~Sidecar() {
  // Loop notices the flag after its 50 ms poll or the request in hand. The listeners are closed
  // only after the join, so Loop never polls a closed descriptor.
  stop_ = true;
  if (th_.joinable()) th_.join();
  if (tcp_ >= 0) close(tcp_);
  if (unix_ >= 0) close(unix_);
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

std::vector<Seen> Sidecar::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

void Sidecar::Loop() {
  while (!stop_) {
    pollfd p[2] = {{tcp_, POLLIN, 0}, {unix_, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Served on this same thread, so a slow client holds up the other connections and also the
      // destructor's join.
      Serve(c, i == 0 ? "tcp" : "unix");
      close(c);
    }
  }
}

// One request per connection; the header is read with a size and time limit.
void Sidecar::Serve(int fd, const std::string& via) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit applies to each wait for data, not to the whole head. A client that times out
    // or hangs up gets no answer and is not recorded.
    if (poll(&p, 1, 5000) <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Seen s;
  s.via = via;
  auto eol = in.find("\r\n");
  std::string line = in.substr(0, eol);
  // For "GET /a/b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4:
  // "/a/b". A line with fewer than two spaces is dropped without an answer.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  s.method = line.substr(0, sp1);
  s.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  while (pos < in.size()) {
    auto e = in.find("\r\n", pos);
    // An empty line, where the next CRLF starts at pos itself, ends the headers.
    if (e == std::string::npos || e == pos) break;
    std::string h = in.substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      s.headers.emplace(Lower(h.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  std::string path = s.target.substr(0, s.target.find('?'));
  std::vector<std::string> seg;
  // Starts at 1 to skip the leading slash: "/a/b" gives "a" and "b", while "/a/" gives "a" and an
  // empty segment.
  for (size_t st = 1; st <= path.size();) {
    auto sl = path.find('/', st);
    seg.push_back(path.substr(st, sl == std::string::npos ? std::string::npos : sl - st));
    if (sl == std::string::npos) break;
    st = sl + 1;
  }
  // The CA flag decides for every first segment except the two handled below.
  bool ok = caTrusted_;
  std::string pem, der, tp;
  {
    std::lock_guard l(mu_);
    pem = certPem_;
    der = der_;
    tp = tp_;
    // Recorded before the answer is sent, so a client that has its reply will find the request in
    // Requests().
    seen_.push_back(s);
  }
  // The thumbprint is the fifth path segment; a shorter path fails the rule. Lower makes the
  // comparison ignore case, as tp is lower-case hex.
  if (!seg.empty() && seg[0] == "external-tp") ok = seg.size() > 4 && Lower(seg[4]) == tp;
  if (!seg.empty() && seg[0] == "external-cert") {
    auto it = s.headers.find("x-tarvik-server-tls-cert");
    ok = it != s.headers.end() && it->second == B64(der);
  }
  std::string body = ok ? "" : pem;
  std::string head = ok ? "HTTP/1.1 " + std::to_string(passStatus_.load()) + " Answer\r\n"
                       : "HTTP/1.1 526 Invalid SSL Certificate\r\n";
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer still carries the Content-Length of the body it leaves out.
  WriteAll(fd, head + (s.method == "HEAD" ? "" : body));
}

}  // namespace zelc::testsidecar
