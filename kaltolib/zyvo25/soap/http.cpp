/*
 * Carries one HTTP request over libcurl and hands back the response as a stream.
 * Transport::RoundTrip merges in default headers and creates an Exchange, whose Start sets up the
 * curl handles and drives Pump until the response headers are in; the caller then pulls the body
 * with Read, which drives the same loop further. libcurl calls back into the Exchange for headers,
 * body bytes, request data and TLS setup, and those callbacks leave their results and errors in
 * its fields. Exchanges on the same Impl share a connection and DNS cache. The rest parses URLs,
 * keeps headers and computes certificate thumbprints.
 */
#include "kaltolib/zyvo25/soap/http.h"

#include "base/gotext.h"
#include "base/tlsroots/tlsroots.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

namespace kalto::soap {

namespace {

// The sizes are compared first, so strncasecmp stays inside both views, which need not end in a
// NUL.
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Upper-case pairs joined by colons: the bytes 0x0a 0xff give "0A:FF", and a 20-byte SHA-1 gives
// 59 characters. OnVerify compares pins with this exact form, so changing it would break stored
// pins.
std::string Hex(const unsigned char* p, unsigned n) {
  std::string s;
  s.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) s += ':';
    s += fmt::format("{:02X}", p[i]);
  }
  return s;
}

std::string Digest(std::string_view der, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(der.data(), der.size(), out, &n, md, nullptr) != 1) return {};
  return Hex(out, n);
}

// The first i2d_X509 call only measures. The second writes through p and moves it past the end,
// which is why it gets a pointer of its own. An encoding failure gives an empty string.
std::string Der(X509* c) {
  int n = i2d_X509(c, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  i2d_X509(c, &p);
  return s;
}

// Must run before the first curl handle is made; call_once keeps Transports created at the same
// time on several threads from initialising libcurl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's url.Error operation: the method with only its first letter upper.
std::string OpName(std::string_view method) {
  std::string s;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    s += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

// Del drops every spelling of the name, so one value remains, and it moves to the end of the list.
void HeaderList::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return IEq(kv.first, name); });
}

// The first match wins. A missing header and one with an empty value both give an empty string.
std::string HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (IEq(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HeaderList::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (IEq(k, name)) out.push_back(v);
  }
  return out;
}

zelc::Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  while (true) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return zelc::Fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so out never grows past the limit. With a limit of 10, a body of
    // exactly 10 bytes passes and an eleventh byte fails the whole call, dropping what was read.
    if (out.size() + *n > limit) return zelc::Fail(fmt::format("response body exceeds {} bytes", limit));
    out.append(buf.data(), *n);
  }
}

std::string ThumbprintSHA1Of(std::string_view der) {
  // Under FIPS-only mode there is no SHA-1 thumbprint; the caller gets an empty string.
  if (FipsOnly()) return {};
  return Digest(der, EVP_sha1());
}

std::string ThumbprintSHA256Of(std::string_view der) { return Digest(der, EVP_sha256()); }

bool FipsOnly() {
  // Read once and kept: changing GODEBUG after the first call has no effect.
  static const bool on = [] {
    const char* v = std::getenv("GODEBUG");
    return v != nullptr && std::string_view(v).find("fips140=only") != std::string_view::npos;
  }();
  return on;
}

std::string NormalizeHostPort(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon counts as a port separator only when it comes after any closing bracket. "[::1]" has
  // its last colon inside the brackets and becomes "[::1]:443", while "[::1]:8443" is returned as
  // it is.
  bool hasPort = colon != std::string_view::npos && !(bracket != std::string_view::npos && bracket >= colon);
  if (hasPort) return std::string(host);
  return std::string(host) + ":443";
}

// Strips the brackets of an IPv6 literal, "[::1]" to "::1", the form OnVerify needs to recognise
// an IP address.
std::string URLParts::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}

std::string URLParts::String() const {
  std::string s = Scheme + "://";
  if (!UserInfo.empty()) s += UserInfo + "@";
  s += HostPort() + Path;
  if (!Query.empty()) s += "?" + Query;
  if (!Fragment.empty()) s += "#" + Fragment;
  return s;
}

zelc::Result<URLParts> ParseURLParts(std::string_view text) {
  URLParts u;
  if (text.size() > 8192) return zelc::Fail("parse url: too long");
  for (char c : text) {
    // Rejects spaces, control characters and DEL. The cast matters where char is signed: without
    // it, bytes from 0x80 up would be negative and be rejected too.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return zelc::Fail(fmt::format("parse {:?}: invalid character in URL", text));
  }
  size_t s = text.find("://");
  if (s == std::string_view::npos || s == 0) {
    // A path only.
    std::string_view rest = text;
    // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
    // "/a#b?c" has the fragment "b?c" and no query.
    if (size_t h = rest.find('#'); h != std::string_view::npos) {
      u.Fragment = std::string(rest.substr(h + 1));
      rest = rest.substr(0, h);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.Query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    u.Path = std::string(rest);
    return u;
  }
  u.Scheme = std::string(text.substr(0, s));
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(s + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // substr(npos) would throw, so a URL that ends with its authority gets an empty rest explicitly.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" separates the host, so an "@" within the user information stays there.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  // A bracketed host is handled on its own because its colons are part of the address; only a
  // colon right after the "]" starts a port.
  if (!auth.empty() && auth.front() == '[') {
    size_t rb = auth.find(']');
    if (rb == std::string_view::npos) return zelc::Fail(fmt::format("parse {:?}: missing ']' in host", text));
    u.Host = std::string(auth.substr(0, rb + 1));
    std::string_view after = auth.substr(rb + 1);
    if (!after.empty()) {
      if (after.front() != ':') return zelc::Fail(fmt::format("parse {:?}: invalid port", text));
      u.Port = std::string(after.substr(1));
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    u.Host = std::string(auth.substr(0, c));
    u.Port = std::string(auth.substr(c + 1));
  } else {
    u.Host = std::string(auth);
  }
  // An empty port, as in "host:", passes and leaves Port empty.
  for (char c : u.Port) {
    if (c < '0' || c > '9') return zelc::Fail(fmt::format("parse {:?}: invalid port {:?} after host", text, ":" + u.Port));
  }
  if (u.Port.size() > 5) return zelc::Fail(fmt::format("parse {:?}: invalid port", text));
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.Path = std::string(rest);
  return u;
}

// ---------------------------------------------------------------------------

struct Transport::Impl {
  // The share handle through which separate easy handles reuse open connections and DNS answers.
  // Each Exchange holds a reference to its Impl, so the share outlives the handles attached to it.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own enum. libcurl does no locking itself,
  // so without these callbacks Exchanges on different threads would corrupt the caches.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Impl*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Impl*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Impl() { curl_share_cleanup(share); }
};

Transport::Transport() : impl_(std::make_shared<Impl>()) {}
Transport::~Transport() = default;

void Transport::CloseIdleConnections() {
  // Connections in the shared cache that are idle go with the cache; the
  // ones in use keep the old cache alive through their exchange.
  impl_ = std::make_shared<Impl>();
}

namespace {

// One request and its response. libcurl keeps pointers to this object and to its buffers, so it
// must stay at one address for as long as the handles live; RoundTrip therefore creates it on the
// heap.
class Exchange final : public HttpResponse {
 public:
  Exchange(std::shared_ptr<Transport::Impl> impl, const Transport& t, const zelc::Context& ctx, HttpRequest req)
      : impl_(std::move(impl)), t_(&t), tls_(t.TLS), pin_(t.PinnedThumbprint), ctx_(ctx), req_(std::move(req)) {}

  ~Exchange() override {
    // The order matters. Resetting the stop callback first waits for one that is running on
    // another thread, so no wakeup can reach a freed multi handle. The easy handle must leave the
    // multi handle before either is cleaned up, and the header list goes last because curl uses it
    // without copying.
    stop_.reset();
    if (easy_ != nullptr) {
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  zelc::Status Start();
  zelc::Result<size_t> Read(char* buf, size_t n) override;

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);
  static CURLcode OnSslCtx(CURL*, void* sslctx, void* self);
  static int OnVerify(X509_STORE_CTX* sctx, void* self);

  // Runs the transfer until pred() holds or it ends.
  zelc::Status Pump(const std::function<bool()>& pred);
  // While the body is being sent and no answer has come: the time left
  // before the stall bound.
  std::optional<std::chrono::milliseconds> StallLeft();
  zelc::Error Failure(CURLcode code);

  std::shared_ptr<Transport::Impl> impl_;
  const Transport* t_;  // used only in Start, while the caller holds the transport
  TLSSettings tls_;     // the handshake's own copies
  std::function<std::string(std::string_view)> pin_;
  zelc::Context ctx_;
  HttpRequest req_;
  URLParts url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // Wakes a blocked poll when the context is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> stop_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  // Body bytes received but not yet read; pendingPos_ marks how far Read has got into them.
  std::string pending_;
  size_t pendingPos_ = 0;
  bool headersDone_ = false;
  bool done_ = false;
  // Meaningful only once done_ is set.
  CURLcode result_ = CURLE_OK;
  size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;
  // tlsErr_ and readErr_ keep the real cause of a callback's refusal, since curl itself is handed
  // only a plain failure code. Failure prefers them over curl's text.
  std::optional<zelc::Error> tlsErr_;
  std::optional<zelc::Error> readErr_;
  int64_t sent_ = 0;
  bool readerEnded_ = false;
  // The body's stall watch: its size (-1: chunked, sent once the reader
  // ended), the bytes the socket took and when it last took some.
  int64_t bodySize_ = 0;
  std::chrono::milliseconds stallLimit_{kSendStallTimeout};
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point lastSend_;
  std::function<std::chrono::steady_clock::time_point()> stallClock_;
  // Stall times are taken from the Transport's StallClock when one is set, otherwise from the
  // steady clock, which wall-clock changes don't affect.
  std::chrono::steady_clock::time_point StallNow() const {
    return stallClock_ ? stallClock_() : std::chrono::steady_clock::now();
  }
};

// Prepares the handles, then pumps until the final response's headers have arrived. Body bytes
// that come in along with them wait in pending_ for Read. On an early return the destructor frees
// whatever was already created.
zelc::Status Exchange::Start() {
  auto u = ParseURLParts(req_.URL);
  if (!u) return zelc::Fail(zelc::Error::WithCause(fmt::format("{} {:?}: {}", OpName(req_.Method), req_.URL, u.error().Text()), u.error()));
  url_ = *u;
  if (url_.Scheme != "http" && url_.Scheme != "https") {
    return zelc::Fail(fmt::format("{} {:?}: unsupported protocol scheme {:?}", OpName(req_.Method), req_.URL, url_.Scheme));
  }
  if (url_.Host.empty()) return zelc::Fail(fmt::format("{} {:?}: http: no Host in request URL", OpName(req_.Method), req_.URL));
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return zelc::Fail("http: out of memory");
  CURL* e = easy_;
  // The URL without user information: credentials never travel in it.
  URLParts sendable = url_;
  sendable.UserInfo.clear();
  sendable.Fragment.clear();
  std::string target = sendable.String();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // Keeps libcurl from using signals for timeouts, which don't work reliably in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t_->ConnectTimeout.count()));
  // HTTP/2 is negotiated only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, t_->HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every new connection checks its peer
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // No encoding is asked for and none is undone, so the body reaches Read as the server sent it.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (req_.Close || t_->DisableKeepAlives) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

  const std::string& m = req_.Method;
  bool hasBody = req_.Reader != nullptr || !req_.Body.empty();
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !hasBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req_.Reader) {
    // Upload mode pulls the body through OnRead. It would send PUT by itself, so the method name
    // is set explicitly below.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (req_.ContentLength >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_.ContentLength));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    // Also taken by methods without a body, such as DELETE, which then go out with a length of 0,
    // and by a GET that has one.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
    // curl keeps this pointer instead of copying the data; the body lives in req_, which lasts as
    // long as the handle. The explicit size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.Body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  bool haveUA = false;
  for (const auto& [k, v] : req_.Headers.Items()) {
    // A line break would end the field early and start another one, and a colon in the name would
    // move the split between name and value.
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return zelc::Fail(fmt::format("{} {:?}: invalid header field {:?}", OpName(m), req_.URL, k));
    }
    if (IEq(k, "User-Agent")) haveUA = true;
    // curl reads "Name:" as an order to remove a header; "Name;" is its way to send one with an
    // empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // Removes the "Expect: 100-continue" that curl may add for larger bodies, which would hold the
  // body back while it waits for an interim answer.
  headers_ = curl_slist_append(headers_, "Expect:");
  // A request without a content type goes without one, not with the
  // form type curl would put in.
  if (req_.Headers.Get("Content-Type").empty()) headers_ = curl_slist_append(headers_, "Content-Type:");
  if (!haveUA) headers_ = curl_slist_append(headers_, "User-Agent:");
  if (req_.Reader && req_.ContentLength < 0) headers_ = curl_slist_append(headers_, "Transfer-Encoding: chunked");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  if (!t_->UnixSocket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, t_->UnixSocket.c_str());
    // An empty string, unlike an unset option, also stops curl from taking a proxy from the
    // environment, which would bypass the socket.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    std::optional<std::string> proxy;
    if (t_->Proxy) {
      auto p = t_->Proxy(target);
      if (!p) return zelc::Fail(zelc::Error::WithCause(fmt::format("{} {:?}: {}", OpName(m), target, p.error().Text()), p.error()));
      proxy = *p;
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // Overrides a no_proxy variable in the environment, so the Transport's Proxy function alone
    // decides.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }
  if (url_.Scheme == "https") {
    // Our own check decides (OnVerify); libcurl's is off so that a pinned
    // thumbprint can stand in for a chain the system does not trust.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::OnSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // Gives StallLeft its measure: the byte count, -1 for a chunked body, or 0 for no body, which
  // turns the watch off.
  if (req_.Reader) bodySize_ = req_.ContentLength;
  else if (m != "HEAD" && hasBody) bodySize_ = static_cast<int64_t>(req_.Body.size());
  stallLimit_ = t_->SendStallTimeout;
  stallClock_ = t_->StallClock;
  lastSend_ = StallNow();
  curl_multi_add_handle(multi_, e);
  CURLM* mh = multi_;
  // curl_multi_wakeup may be called from another thread, so cancelling ends the poll at once. If
  // the context is already cancelled, the callback runs right here and Pump's first check reports
  // it.
  stop_.emplace(ctx_.StopToken(), std::function<void()>([mh] { curl_multi_wakeup(mh); }));
  if (auto st = Pump([this] { return headersDone_; }); !st) return st;
  // The transfer ended without error, yet no final header block came.
  if (!headersDone_) {
    if (result_ != CURLE_OK) return zelc::Fail(Failure(result_));
    return zelc::Fail(fmt::format("{} {:?}: unexpected EOF", OpName(m), target));
  }
  curl_off_t cl = -1;
  // curl reports -1 when the server gave no length; ContentLength then keeps its default.
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) ContentLength = cl;
  return zelc::Ok();
}

// Callback errors come first, because the curl code they lead to says only that a callback gave
// up. Next comes errbuf_, which is more specific than the general text for the code.
zelc::Error Exchange::Failure(CURLcode code) {
  std::string target = req_.URL;
  std::string op = OpName(req_.Method);
  if (tlsErr_) return zelc::Error::WithCause(fmt::format("{} {:?}: {}", op, target, tlsErr_->Text()), *tlsErr_);
  if (readErr_) return zelc::Error::WithCause(fmt::format("{} {:?}: {}", op, target, readErr_->Text()), *readErr_);
  if (headerTooLarge_) return zelc::Error(fmt::format("{} {:?}: net/http: response header too large", op, target));
  std::string msg = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return zelc::Error(fmt::format("{} {:?}: {}", op, target, msg));
}

// The single place where the transfer advances, shared by Start and Read, so nothing moves between
// their calls. Each turn checks the context, lets curl work, collects a finished transfer and then
// sleeps until there is socket activity, a wakeup or a timeout. It returns Ok both when pred holds
// and when the transfer ended well, so callers must check which one happened.
zelc::Status Exchange::Pump(const std::function<bool()>& pred) {
  while (!done_ && !pred()) {
    if (auto err = ctx_.Err()) {
      return zelc::Fail(zelc::Error::WithCause(fmt::format("{} {:?}: {}", OpName(req_.Method), req_.URL, err->Text()), *err));
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return zelc::Fail(fmt::format("{} {:?}: {}", OpName(req_.Method), req_.URL, curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Leaves before the poll, so data already at hand isn't delayed by a wait.
    if (done_ || pred()) break;
    int timeout = 1000;
    if (auto dl = ctx_.Deadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - zelc::Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin; adding 1
      // makes it sleep 1 ms. A deadline already past clamps to 0, and the next turn reports it.
      // The upper bound of 1000 makes the loop look again at least once a second.
      timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
    }
    if (auto left = StallLeft()) {
      if (*left <= std::chrono::milliseconds::zero()) {
        return zelc::Fail(zelc::Error(kSendStalled, fmt::format("{} {:?}: {}: no byte sent for {}", OpName(req_.Method),
                                                                req_.URL, kSendStalled.name,
                                                                zelc::FormatDuration(stallLimit_))));
      }
      timeout = static_cast<int>(std::min<long long>(timeout, left->count() + 1));
    }
    curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
  }
  if (done_ && result_ != CURLE_OK) {
    // When the context is what stopped the transfer, as in OnRead's abort, the caller gets the
    // context's error instead of curl's.
    if (auto err = ctx_.Err()) {
      return zelc::Fail(zelc::Error::WithCause(fmt::format("{} {:?}: {}", OpName(req_.Method), req_.URL, err->Text()), *err));
    }
    return zelc::Fail(Failure(result_));
  }
  return zelc::Ok();
}

// Watches only the sending phase and returns nullopt when there is nothing to watch: the headers
// have come, there is no body, the limit is zero or negative, or the body has gone out. Any newly
// sent byte restarts the clock. With a limit of 30 s and the last progress 10 s ago it returns
// 20000 ms; at zero or below Pump fails the request.
std::optional<std::chrono::milliseconds> Exchange::StallLeft() {
  if (headersDone_ || bodySize_ == 0 || stallLimit_ <= std::chrono::milliseconds::zero()) return std::nullopt;
  curl_off_t up = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up) != CURLE_OK) return std::nullopt;
  // A known size is done when that many bytes were sent; a chunked body is done once its reader
  // has reported the end.
  if (bodySize_ > 0 ? up >= bodySize_ : readerEnded_) return std::nullopt;
  auto now = StallNow();
  if (up > uploaded_) {
    uploaded_ = up;
    lastSend_ = now;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(lastSend_ + stallLimit_ - now);
}

// Returns what is buffered, up to n bytes, and pumps only when the buffer is used up. With 10
// bytes pending and n = 4, successive calls give 4, 4 and 2. A result of 0 marks the end of the
// body, which ReadAll relies on.
zelc::Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (pendingPos_ >= pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
    if (auto st = Pump([this] { return !pending_.empty(); }); !st) return zelc::Fail(st.error());
    if (pending_.empty()) return size_t{0};
  }
  size_t k = std::min(n, pending_.size() - pendingPos_);
  std::memcpy(buf, pending_.data() + pendingPos_, k);
  pendingPos_ += k;
  return k;
}

size_t Exchange::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  x->headerBytes_ += len;
  // The total covers all header blocks of the exchange, interim ones included. Returning less than
  // len makes curl abort, and the flag lets Failure name the reason.
  if (x->headerBytes_ > kMaxHeaderBytes) {
    x->headerTooLarge_ = true;
    return 0;
  }
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx or a proxy's CONNECT answer) starts over.
    x->Headers = HeaderList();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    // Reads at most three digits: "HTTP/1.1 404 Not Found" gives the code 404 and the status "404
    // Not Found". A line without digits gives 0.
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    x->StatusCode = code;
    x->Status = std::string(rest);
    return len;
  }
  if (line.empty()) {
    // An empty line closes a header block, but after a 1xx status the real response is still to
    // come, so Pump keeps waiting.
    if (x->StatusCode >= 200) x->headersDone_ = true;
    return len;
  }
  size_t c = line.find(':');
  if (c != std::string_view::npos) {
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    x->Headers.Add(std::string(line.substr(0, c)), std::string(v));
  }
  return len;
}

size_t Exchange::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  // Takes everything curl offers; a smaller count would abort the transfer. Read empties the
  // buffer before it pumps again, so growth is limited to what arrives in one step.
  x->pending_.append(p, size * n);
  return size * n;
}

// Supplies request body bytes from the caller's Reader. Returning 0 tells curl that the body is
// complete.
size_t Exchange::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  if (x->ctx_.Done()) return CURL_READFUNC_ABORT;
  size_t want = size * n;
  if (x->req_.ContentLength >= 0) {
    int64_t left = x->req_.ContentLength - x->sent_;
    if (left <= 0) return 0;
    // Never asks the Reader for more than the declared length still allows: with 100 declared and
    // 90 sent, at most 10.
    want = std::min<size_t>(want, static_cast<size_t>(left));
  }
  auto r = x->req_.Reader(p, want);
  if (!r) {
    x->readErr_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  // A Reader that ends early would leave the server waiting for the rest, so the request is
  // aborted. Ten bytes declared and seven delivered give "ContentLength=10 with Body length 7".
  if (*r == 0 && x->req_.ContentLength >= 0 && x->sent_ < x->req_.ContentLength) {
    x->readErr_ = zelc::Error(fmt::format("http: ContentLength={} with Body length {}", x->req_.ContentLength, x->sent_));
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) x->readerEnded_ = true;
  x->sent_ += static_cast<int64_t>(*r);
  return *r;
}

// Uses the first certificate in certPem. The context takes its own references, so both objects are
// freed here whatever the outcome; the free functions accept null. A key that doesn't belong to
// the certificate makes the second call fail, so the certificate has to be set first.
zelc::Status LoadClientCertificate(SSL_CTX* c, const std::string& certPem, const std::string& keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(c, cert) == 1 &&
            SSL_CTX_use_PrivateKey(c, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return zelc::Fail("tls: failed to load the client certificate and key");
  return zelc::Ok();
}

// Called by curl while it sets up TLS for a new connection; a reused connection doesn't come
// through here. Configure runs first, so the settings made after it replace its own certificate
// store and verification callback.
CURLcode Exchange::OnSslCtx(CURL*, void* sslctx, void* self) {
  auto* x = static_cast<Exchange*>(self);
  auto* c = static_cast<SSL_CTX*>(sslctx);
  const TLSSettings& s = x->tls_;
  if (s.Configure) {
    if (auto st = s.Configure(c); !st) {
      x->tlsErr_ = st.error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (!s.CertificatePEM.empty()) {
    if (auto st = LoadClientCertificate(c, s.CertificatePEM, s.KeyPEM); !st) {
      x->tlsErr_ = st.error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  // When RootCAs is given, it replaces the system roots instead of adding to them.
  if (s.RootCAs) {
    X509_STORE* store = X509_STORE_new();
    BIO* b = BIO_new_mem_buf(s.RootCAs->data(), static_cast<int>(s.RootCAs->size()));
    while (X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      // The store holds its own reference to each certificate it accepted.
      X509_free(cert);
    }
    // The loop ends by failing to find another certificate, which leaves an error in the thread's
    // OpenSSL queue. Left there, it could be taken for a failure of the handshake.
    ERR_clear_error();
    BIO_free(b);
    // Hands the store over to the context, so it must not be freed here.
    SSL_CTX_set_cert_store(c, store);
  } else if (X509_STORE* roots = zelc::tlsroots::SystemRoots()) {
    SSL_CTX_set_cert_store(c, roots);
  } else {
    SSL_CTX_set_default_verify_paths(c);
  }
  // Peer verification was switched off through curl's options. It has to be on at this level, or
  // the handshake would go on even after OnVerify returns 0.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, &Exchange::OnVerify, x);
  return CURLE_OK;
}

// Replaces OpenSSL's whole certificate check, so it has to call X509_verify_cert itself. Returning
// 1 accepts the peer; 0 ends the handshake, with the reason left in tlsErr_ for Failure.
int Exchange::OnVerify(X509_STORE_CTX* sctx, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const TLSSettings& s = x->tls_;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  ConnectionState state;
  state.ServerName = s.ServerName.empty() ? x->url_.Hostname() : s.ServerName;
  std::string leafDer = leaf != nullptr ? Der(leaf) : std::string();
  if (leaf != nullptr) state.PeerCertificates.push_back(leafDer);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // The peer's list normally contains the leaf as well; skipping it keeps the leaf first and
      // listed once.
      if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
      state.PeerCertificates.push_back(Der(c));
    }
  }
  if (!s.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
    const std::string& name = state.ServerName;
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (X509_verify_cert(sctx) != 1) {
      int err = X509_STORE_CTX_get_error(sctx);
      std::optional<zelc::Error> e;
      switch (err) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          e = zelc::Error(kHostnameMismatch, fmt::format("x509: certificate is not valid for {}", name));
          break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
          e = zelc::Error(kUnknownAuthority, fmt::format("tls: failed to verify certificate: {}",
                                                          "x509: certificate signed by unknown authority"));
          break;
        default:
          e = zelc::Error(fmt::format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(err)));
      }
      std::string pin;
      // A pin is looked up only for an unknown issuer or a wrong name. Other failures, such as an
      // expired certificate, are final even if the host has a pin.
      if ((e->Is(kUnknownAuthority) || e->Is(kHostnameMismatch)) && x->pin_) {
        // The lookup key includes a port, with 443 filled in when the URL has none, so pins must
        // be stored under "host:443" and not "host".
        pin = x->pin_(NormalizeHostPort(x->url_.HostPort()));
      }
      if (pin.empty()) {
        x->tlsErr_ = *e;
        return 0;
      }
      if (leaf == nullptr) {
        x->tlsErr_ = zelc::Error("tls: no certificate from the peer");
        return 0;
      }
      // Byte for byte: a pin in lower case or without colons never matches.
      bool match = pin == ThumbprintSHA256Of(leafDer) || (!FipsOnly() && pin == ThumbprintSHA1Of(leafDer));
      if (!match) {
        x->tlsErr_ = zelc::Error(kThumbprintMismatch, fmt::format("host {:?} thumbprint does not match {:?}",
                                                                  NormalizeHostPort(x->url_.HostPort()), pin));
        return 0;
      }
      // X509_verify_cert left its failure code behind; it is reset so that the connection's verify
      // result agrees with the acceptance.
      X509_STORE_CTX_set_error(sctx, X509_V_OK);
      return 1;
    }
  }
  // Also runs when InsecureSkipVerify left out the chain check, so a caller can put its own rule
  // in place of the standard one.
  if (s.VerifyConnection) {
    if (auto st = s.VerifyConnection(state); !st) {
      x->tlsErr_ = st.error();
      return 0;
    }
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

}  // namespace

// Returns once the headers are in; the body is still on the way and is fetched by Read under the
// same context. If Start fails, the Exchange and its handles are released here.
zelc::Result<std::unique_ptr<HttpResponse>> Transport::RoundTrip(const zelc::Context& ctx, HttpRequest req) {
  for (const auto& [k, v] : Headers.Items()) {
    // The request's own values win over the Transport's defaults. Once a default is added, a
    // further default with that name finds it present and is left out.
    if (req.Headers.Get(k).empty()) req.Headers.Add(k, v);
  }
  auto x = std::make_unique<Exchange>(impl_, *this, ctx, std::move(req));
  if (auto st = x->Start(); !st) return zelc::Fail(st.error());
  return std::unique_ptr<HttpResponse>(std::move(x));
}

}  // namespace kalto::soap
