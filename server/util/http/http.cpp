/*
 * Sends HTTP requests over libcurl and hands back the response once its headers are in, with the
 * body pulled on demand. Client::Do builds one Exchange per hop on a handle from the client's
 * pool, follows redirects itself, and moves the last Exchange into the Response as its body
 * reader. Transfers advance inside Step, which AwaitHeaders and Read call, so a body nobody reads
 * stands still. Proxy choice goes through one process-wide config guarded by gProxyMu. The free
 * request functions share DefaultClient and bound requests that come without a deadline.
 */
#include "server/util/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include <fmt/core.h>

namespace zelc::util::http {

namespace {

// Above this much unread body data the transfer pauses until the reader
// catches up.
constexpr std::size_t kPauseAbove = std::size_t{1} << 20;
constexpr int kPollMillis = 100;

// Called by the Client constructor, because curl's global setup has to come before its handles;
// the once flag makes clients built on several threads run it a single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string MethodTitle(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out = Lower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The payload carries the timeout flag that IsTimeout reads back; the text is built first because
// cause is moved after it.
Error RequestError(const Request& req, Error cause, bool timeout) {
  std::string text = fmt::format("{} \"{}\": {}", MethodTitle(req.Method), req.URL, cause.Text());
  return Error::WithCause(std::move(text), std::move(cause)).WithPayload(RequestFailure{timeout});
}

}  // namespace

// A pooled easy handle with the multi handle that holds its connections;
// outside the anonymous namespace because the client's pool holds them.
struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The easy handle must leave the multi before either is cleaned up. Closing the multi also
  // closes the connections it keeps.
  ~PooledHandle() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::Impl {
  std::mutex poolMu;
  std::vector<std::unique_ptr<PooledHandle>> idle;
  CURLSH* share = nullptr;
  std::mutex shareMu[CURL_LOCK_DATA_LAST];

  // Pooled easy handles may still be attached to the share, and curl refuses to free a share in
  // use, so they go first.
  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareMu[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->shareMu[d].unlock(); }

  // Built on first use by a client with cookies. Handles attached to it see one cookie jar,
  // whichever of them received the cookie.
  CURLSH* Share() {
    std::lock_guard l(poolMu);
    if (!share) {
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    return share;
  }

  // Takes the most recently returned handle, whose connections are the likeliest to be open still;
  // with none idle it makes a new one outside the lock.
  std::unique_ptr<PooledHandle> Take() {
    {
      std::lock_guard l(poolMu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<PooledHandle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    return h;
  }

  // Beyond 100 idle handles the given one is destroyed, which closes its connections.
  void Give(std::unique_ptr<PooledHandle> h) {
    std::lock_guard l(poolMu);
    if (idle.size() < 100) idle.push_back(std::move(h));
  }
};

namespace {

// One exchange in progress: the handle, what has arrived so far, and the
// state the curl callbacks fill.
class Exchange final : public Body {
 public:
  Exchange(std::shared_ptr<Client::Impl> owner, std::unique_ptr<PooledHandle> h, Context ctx, Request req, bool keep)
      : owner_(std::move(owner)), h_(std::move(h)), ctx_(std::move(ctx)), req_(std::move(req)), keep_(keep) {}

  // Returns the handle to the pool only after a complete, successful transfer. A body abandoned
  // halfway leaves its connection in the middle of a response, so that handle is destroyed with
  // the Exchange. The reset wipes options pointing into this object, such as the error buffer and
  // callbacks, but keeps open connections.
  ~Exchange() override {
    if (headers_) curl_slist_free_all(headers_);
    if (!h_) return;
    curl_multi_remove_handle(h_->multi, h_->easy);
    added_ = false;
    if (done_ && result_ == CURLE_OK && keep_) {
      curl_easy_reset(h_->easy);
      owner_->Give(std::move(h_));
    }
  }

  Status Start(const Client& c);
  // Runs the transfer until the headers are in (or it ends).
  Status AwaitHeaders();
  Result<std::size_t> Read(char* buf, std::size_t n) override;

  // The absolute target of a redirect answer; empty for other answers.
  std::string RedirectURL() const {
    char* u = nullptr;
    curl_easy_getinfo(h_->easy, CURLINFO_REDIRECT_URL, &u);
    return u ? u : "";
  }
  const Request& Sent() const { return req_; }

  int status = 0;
  std::string statusText;
  Header respHeaders;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* p);
  static size_t OnWrite(char* data, size_t size, size_t n, void* p);
  // One round of work: perform, then wait a little. Fails when the context
  // ends.
  Status Step();
  Error Failure() const;

  // Declared before h_, so that h_ is destroyed first: the handle may be attached to the share
  // that the owner frees.
  std::shared_ptr<Client::Impl> owner_;
  std::unique_ptr<PooledHandle> h_;
  Context ctx_;
  Request req_;
  bool keep_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool sawBody_ = false;
  bool paused_ = false;
  std::string buf_;
  std::size_t bufPos_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::optional<Error> ctxErr_;
  std::shared_ptr<const tls::Config> tlsCfg_;  // what the TLS callback reads, kept for the exchange
};

// Called by curl once per header line, the status line included. "HTTP/1.1 404 Not Found" gives
// status 404 and the text "404 Not Found"; a line with the bare code 200 gets its phrase from
// StatusText. The blank line closing the headers has no colon and is passed over.
size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect or an interim answer came before).
    x->respHeaders = Header();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::string st = Trim(rest);
    x->status = std::atoi(st.c_str());
    x->statusText = st.size() > 3 ? st : fmt::format("{} {}", x->status, zelc::http::StatusText(x->status));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->respHeaders.Add(CanonicalHeaderKey(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning PAUSE makes curl hold this chunk and deliver it again after Read resumes the transfer,
// so nothing is lost. The limit is tested before appending, so the unread part can pass 1 MiB by
// one chunk.
size_t Exchange::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (x->buf_.size() - x->bufPos_ > kPauseAbove) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->bufPos_ > 0 && x->bufPos_ == x->buf_.size()) {
    x->buf_.clear();
    x->bufPos_ = 0;
  }
  x->buf_.append(data, size * n);
  x->sawBody_ = true;
  return size * n;
}

// Sets up the handle from the client and the request and attaches it to the multi; no bytes move
// until Step. Strings passed as options are copied by curl, but the body, the error buffer and the
// TLS config are not, so they live in members.
Status Exchange::Start(const Client& c) {
  CURL* e = h_->easy;
  const Transport& t = c.transport;
  url_ = req_.URL;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Client::Do, which checks each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.ConnectTimeout.count()));
  if (c.Timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.Timeout.count()));
  if (t.DisableKeepAlives) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (t.Cookies) {
    curl_easy_setopt(e, CURLOPT_SHARE, owner_->Share());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }

  // Method and body.
  const std::string method = req_.Method.empty() ? "GET" : req_.Method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req_.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The size is given explicitly, so a body with zero bytes inside is sent whole. A GET that
    // carries a body comes here too and gets its method back through CUSTOMREQUEST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.Body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: canonical names; curl's own defaults that the caller did not
  // ask for are taken out.
  for (const auto& [k, v] : req_.Headers.All()) {
    // Curl reads "Name:" as an order to drop the header, so an empty value needs the form "Name;".
    // The loop below uses the dropping form on purpose.
    std::string line = v.empty() ? CanonicalHeaderKey(k) + ";" : CanonicalHeaderKey(k) + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  for (const char* h : {"Accept", "Content-Type", "Expect"}) {
    if (!req_.Headers.Has(h)) headers_ = curl_slist_append(headers_, (std::string(h) + ":").c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  // Where the connection goes.
  if (!t.UnixSocket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, t.UnixSocket.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    std::optional<std::string> proxy;
    if (t.Proxy) {
      auto p = t.Proxy(url_);
      if (!p) return Fail(RequestError(req_, Error::Wrap(p.error(), "proxyconnect"), false));
      proxy = *p;
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }

  // TLS.
  tlsCfg_ = t.TLSClientConfig;
  const tls::Config* cfg = tlsCfg_.get();
  // Curl would compare the certificate with the host of the URL, which is the wrong name when the
  // config gives a ServerName.
  bool skipHost = cfg && (cfg->InsecureSkipVerify || !cfg->ServerName.empty());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, skipHost ? 0L : 2L);
  if (cfg) {
    if (cfg->RootCAs) {
      curl_blob blob{const_cast<char*>(cfg->RootCAs->data()), cfg->RootCAs->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (cfg->InsecureSkipVerify) {
      // The chain check is skipped (the callback below runs only the
      // caller's own), so the system bundle would be parsed for nothing at
      // every new connection: about 20 ms, half a second under the sanitizers.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<tls::Config*>(cfg));
    // Runs for each new TLS connection while the transfer is under way, hence the config kept in
    // tlsCfg_. The plus turns the lambda into the plain function pointer a variadic call needs.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* sslctx, void* p) -> CURLcode {
      auto st = tls::Apply(*static_cast<const tls::Config*>(p), static_cast<SSL_CTX*>(sslctx));
      return st ? CURLE_OK : CURLE_SSL_CIPHER;
    });
    // Sessions resumed from the cache would skip the chain check.
    if (cfg->VerifyConnection) curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) return Fail(RequestError(req_, Error("curl: cannot start"), false));
  added_ = true;
  return Ok();
}

// The context's error comes first; then curl's detailed message, or its generic text when the
// buffer is empty. A timeout is either the context's deadline or curl's own limit.
Error Exchange::Failure() const {
  if (ctxErr_) return RequestError(req_, *ctxErr_, ctxErr_->Is(ErrDeadlineExceeded));
  std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  bool timeout = result_ == CURLE_OPERATION_TIMEDOUT;
  return RequestError(req_, Error(text), timeout);
}

// Ok does not mean the transfer worked: a failed one also returns Ok with done_ set, and callers
// look at result_.
Status Exchange::Step() {
  int running = 0;
  curl_multi_perform(h_->multi, &running);
  while (CURLMsg* m = curl_multi_info_read(h_->multi, &running)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  // Tested before the context, so a transfer that finished in this round counts even when the
  // deadline has just passed.
  if (done_) return Ok();
  if (ctx_.Done()) {
    ctxErr_ = *ctx_.Err();
    return Fail(Failure());
  }
  int wait = kPollMillis;
  if (auto dl = ctx_.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
    // With 30 ms left the wait is 30; with the deadline passed it is 0 and the next round reports
    // it.
    wait = static_cast<int>(std::clamp<long long>(left, 0, kPollMillis));
  }
  CURLM* multi = h_->multi;
  // curl_multi_wakeup may be called from another thread, so cancellation ends the poll at once.
  // The callback's destructor waits for a running call, so the multi is not touched after this
  // function returns.
  std::stop_callback wake(ctx_.StopToken(), [multi] { curl_multi_wakeup(multi); });
  curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  return Ok();
}

// The first body byte proves the headers are complete; an answer without a body is known by the
// transfer's end. A failure after body data has come is left for Read to report.
Status Exchange::AwaitHeaders() {
  while (!done_ && !sawBody_) {
    if (auto st = Step(); !st) return st;
  }
  if (done_ && result_ != CURLE_OK && !sawBody_) return Fail(Failure());
  return Ok();
}

// Hands out buffered bytes first, even after a failed transfer, and reports the error once they
// are gone. A result of 0 marks the end of the body, so n has to be above 0.
Result<std::size_t> Exchange::Read(char* out, std::size_t n) {
  for (;;) {
    if (bufPos_ < buf_.size()) {
      std::size_t k = std::min(n, buf_.size() - bufPos_);
      std::memcpy(out, buf_.data() + bufPos_, k);
      bufPos_ += k;
      // The copy is made and paused_ cleared before the call, because curl may run OnWrite inside
      // curl_easy_pause and pause again.
      if (paused_ && buf_.size() - bufPos_ <= kPauseAbove) {
        paused_ = false;
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      }
      return k;
    }
    if (done_) {
      if (result_ != CURLE_OK) return Fail(Failure());
      return std::size_t{0};
    }
    if (paused_) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    if (auto st = Step(); !st) return Fail(st.error());
  }
}

// The proxy selector of all transports that use Proxy.
std::shared_mutex gProxyMu;
ProxyConfig gProxyConfig;
bool gProxyLoaded = false;
std::optional<std::string> gNoProxySet;  // SetProcessNoProxy's list, once set

std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v) return v;
  return "";
}

}  // namespace

bool IsTimeout(const Error& err) {
  const auto* f = err.OwnPayload<RequestFailure>();
  return f && f->Timeout;
}

// The limit is inclusive: with a limit of 10, a body of 10 bytes passes and one of 11 fails. On an
// error what was read so far is dropped.
Result<std::string> Response::ReadAll(std::size_t limit) {
  std::string out;
  if (!BodyReader) return out;
  char buf[16384];
  for (;;) {
    auto n = BodyReader->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      return Fail(fmt::format("http: response body too large (more than {} bytes)", limit));
    }
    out.append(buf, *n);
  }
}

// Exchanges hold the Impl too, so a Response may be read after its Client is gone.
Client::Client() : impl_(std::make_shared<Impl>()) { GlobalInit(); }
Client::~Client() = default;

namespace {

struct ParsedURL {
  std::string scheme, host, port;
};
Result<ParsedURL> ParseURL(const std::string& url);

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

// Each pass sends one request; a redirect rewrites req and loops, other answers leave the loop
// with x as the live exchange. The body may still be arriving when this returns, and its later
// errors come from the Response's reader.
Result<Response> Client::Do(const Context& ctx, Request req) {
  std::unique_ptr<Exchange> x;
  for (int hops = 0;; ++hops) {
    if (ctx.Done()) return Fail(RequestError(req, *ctx.Err(), ctx.Err()->Is(ErrDeadlineExceeded)));
    // req is moved into the exchange and fetched back through Sent when a redirect needs it.
    x = std::make_unique<Exchange>(impl_, impl_->Take(), ctx, std::move(req), !transport.DisableKeepAlives);
    if (auto st = x->Start(*this); !st) return Fail(st.error());
    if (auto st = x->AwaitHeaders(); !st) return Fail(st.error());
    std::string next = IsRedirect(x->status) ? x->RedirectURL() : "";
    if (next.empty()) break;
    req = x->Sent();
    // With MaxRedirects of 2, hops 0 and 1 are followed and the third redirect fails.
    if (hops >= MaxRedirects) return Fail(RequestError(req, Error(fmt::format("stopped after {} redirects", MaxRedirects)), false));
    auto from = ParseURL(req.URL);
    auto to = ParseURL(next);
    if (!from || !to) return Fail(RequestError(req, to ? from.error() : to.error(), false));
    // Never from TLS to clear text, and never a body to another origin.
    if (from->scheme == "https" && to->scheme != "https") {
      return Fail(RequestError(req, Error(fmt::format("refusing redirect from https to {}: {}", to->scheme, next)), false));
    }
    // ParseURL fills in default ports, so https with no port and https with port 443 are one
    // origin.
    const bool sameOrigin = from->scheme == to->scheme && from->host == to->host && from->port == to->port;
    // 307 and 308 repeat the method and body. The others turn a POST into a GET without body or
    // Content-Type, while HEAD stays HEAD.
    if (x->status == 307 || x->status == 308) {
      if (!req.Body.empty() && !sameOrigin) {
        return Fail(RequestError(req, Error("refusing to resend the request body to another origin: " + next), false));
      }
    } else {
      if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
      req.Body.clear();
      req.Headers.Del("Content-Type");
    }
    if (!sameOrigin) {
      req.Headers.Del("Authorization");
      req.Headers.Del("Cookie");
    }
    req.URL = std::move(next);
    // The hook sees the request as it would be sent, after the method, headers and URL were
    // changed.
    if (CheckRedirect) {
      if (auto st = CheckRedirect(ctx, req); !st) return Fail(RequestError(req, st.error(), false));
    }
    // Frees the handle before the next Take, which can then pick up the same connection when the
    // redirect answer was complete.
    x.reset();
  }
  Response r;
  r.StatusCode = x->status;
  r.Status = x->statusText;
  r.Headers = x->respHeaders;
  r.BodyReader = std::move(x);
  return r;
}

void ApplyTransportDefaults(const Context& ctx, Transport& t, const std::optional<tls::Settings>& settings) {
  // Asks Proxy at each exchange instead of keeping its answer, so later RefreshProxy calls reach
  // existing clients.
  t.Proxy = [](const std::string& url) { return Proxy(url); };
  t.TLSClientConfig = std::make_shared<const tls::Config>(tls::ClientConfig(ctx, settings));
}

// Without options the client keeps its own Timeout; with options theirs replaces it, zero meaning
// no limit.
ClientPtr NewClient(const Context& ctx, const std::optional<ClientOptions>& opts) {
  auto c = std::make_shared<Client>();
  ApplyTransportDefaults(ctx, c->transport, opts ? opts->TLS : std::nullopt);
  if (opts) {
    if (opts->NoProxy) c->transport.Proxy = nullptr;
    c->Timeout = opts->Timeout;
  }
  return c;
}

// Rereads the environment and swaps in the whole config under the lock; a list given to
// SetProcessNoProxy outlasts each refresh.
void RefreshProxy() {
  ProxyConfig cfg{Getenv2("HTTP_PROXY", "http_proxy"), Getenv2("HTTPS_PROXY", "https_proxy"),
                  Getenv2("NO_PROXY", "no_proxy")};
  std::unique_lock l(gProxyMu);
  if (gNoProxySet) cfg.NoProxy = *gNoProxySet;
  gProxyConfig = std::move(cfg);
  gProxyLoaded = true;
}

std::string ProcessNoProxy() {
  {
    std::shared_lock l(gProxyMu);
    if (gNoProxySet) return *gNoProxySet;
  }
  const char* v = std::getenv("NO_PROXY");
  return v ? std::string(v) : std::string();
}

// The inner block gives up the lock before RefreshProxy takes it; holding it across the call would
// deadlock.
void SetProcessNoProxy(std::string value) {
  {
    std::unique_lock l(gProxyMu);
    gNoProxySet = std::move(value);
  }
  RefreshProxy();
}

// The first call loads the config. The shared lock is released before RefreshProxy asks for the
// exclusive one, which it would otherwise wait for forever.
Result<std::optional<std::string>> Proxy(const std::string& url) {
  {
    std::shared_lock l(gProxyMu);
    if (gProxyLoaded) return ProxyForURL(gProxyConfig, url);
  }
  RefreshProxy();
  std::shared_lock l(gProxyMu);
  return ProxyForURL(gProxyConfig, url);
}

namespace {

// Lower-cases scheme and host, fills in the default port and strips IPv6 brackets, so results can
// be compared as plain strings and the host given to inet_pton.
Result<ParsedURL> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  ParsedURL p;
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* s = nullptr;
    if (curl_url_get(u, what, &s, flags) == CURLUE_OK && s) out = s;
    curl_free(s);
  };
  part(CURLUPART_SCHEME, p.scheme, 0);
  part(CURLUPART_HOST, p.host, 0);
  part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  p.scheme = Lower(p.scheme);
  p.host = Lower(p.host);
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// IPv4 fills just the first 4 bytes of out, IPv6 all 16, so callers compare by family.
bool ParseIP(const std::string& s, unsigned char out[16], int* family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Covers the whole IPv4 127 block, the IPv6 loopback and 127 addresses mapped into IPv6; a name is
// not resolved.
bool IsLoopback(const std::string& host) {
  unsigned char ip[16];
  int fam = 0;
  if (!ParseIP(host, ip, &fam)) return false;
  if (fam == AF_INET) return ip[0] == 127;
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip, v6, 16) == 0) return true;
  // IPv4-mapped loopback.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, mapped, 12) == 0 && ip[12] == 127;
}

// Compares the leading prefix bits, highest first: a /12 covers the first byte and the upper half
// of the second. Addresses of different families do not match, and a prefix of 0 matches each
// address of its family. The caller has made sure of the slash.
bool InCIDR(const std::string& host, const std::string& cidr) {
  auto slash = cidr.find('/');
  unsigned char net[16], ip[16];
  int fn = 0, fi = 0;
  if (!ParseIP(cidr.substr(0, slash), net, &fn) || !ParseIP(host, ip, &fi) || fn != fi) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int total = fn == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

// False means connect directly. Loopback hosts are exempt whatever the list says; then the
// comma-separated entries are tried in turn and the first match ends the search. host has to be
// lower-case and without brackets, as ParseURL returns it.
bool UseProxy(const std::string& noProxy, const std::string& host, const std::string& port) {
  if (host == "localhost" || IsLoopback(host)) return false;
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = Lower(Trim(noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Going one past the end stops the loop after the last entry.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (InCIDR(host, entry)) return false;
      continue;
    }
    std::string ehost = entry, eport;
    // host:port, [v6]:port; a bare IPv6 address has more than one colon.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      ehost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      ehost = entry.substr(0, entry.find(':'));
      eport = entry.substr(entry.find(':') + 1);
    }
    if (!eport.empty() && eport != port) continue;
    unsigned char ip[16];
    int fam = 0;
    // Addresses are compared as bytes, so two spellings of one IPv6 address match, and they skip
    // the suffix test below.
    if (ParseIP(ehost, ip, &fam)) {
      unsigned char hip[16];
      int hf = 0;
      if (ParseIP(host, hip, &hf) && hf == fam && std::memcmp(ip, hip, fam == AF_INET ? 4 : 16) == 0) return false;
      continue;
    }
    // "*.example.com" and ".example.com" match subdomains only; "example.com" matches itself as
    // well. The leading dot keeps "example.com" from matching "badexample.com".
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool matchHost = false;
    if (ehost.front() != '.') {
      matchHost = true;
      ehost = "." + ehost;
    }
    if (host.ends_with(ehost) || (matchHost && host == ehost.substr(1))) return false;
  }
  return true;
}

}  // namespace

// No value means no proxy. The exemption list is tried before the proxy address is checked, so a
// bad address does not fail exempt hosts.
Result<std::optional<std::string>> ProxyForURL(const ProxyConfig& cfg, const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  std::string proxy;
  if (u->scheme == "https") {
    proxy = cfg.HTTPSProxy;
  } else if (u->scheme == "http") {
    proxy = cfg.HTTPProxy;
  }
  if (proxy.empty()) return std::optional<std::string>();
  if (!UseProxy(cfg.NoProxy, u->host, u->port)) return std::optional<std::string>();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto pu = ParseURL(proxy);
  if (!pu || pu->host.empty() ||
      (pu->scheme != "http" && pu->scheme != "https" && pu->scheme != "socks5")) {
    return Fail(fmt::format("invalid proxy address \"{}\"", proxy));
  }
  return std::optional<std::string>(proxy);
}

// Built on first use; the function-local static makes that happen once even with several threads.
ClientPtr DefaultClient() {
  static ClientPtr c = [] {
    RefreshProxy();
    // Its helpers bound each exchange through the context instead, so a
    // caller's longer deadline holds.
    return NewClient(Context::Background(), ClientOptions{.Timeout = Duration{0}});
  }();
  return c;
}

namespace {

// A deadline set by the caller is used as it is; otherwise kDefaultRequestTimeout covers the whole
// exchange, body included.
Result<Response> Send(const Context& ctx, Request req) {
  if (ctx.Deadline()) return DefaultClient()->Do(ctx, std::move(req));
  auto [bounded, cancel] = WithTimeout(ctx, kDefaultRequestTimeout);
  auto r = DefaultClient()->Do(bounded, std::move(req));
  // The body is still read under the bounded context; it ends when the
  // response does.
  (void)cancel;
  return r;
}

Result<Response> WithParams(const Context& ctx, std::string method, const std::string& url,
                            const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& params, std::string body) {
  // Without params the URL stays as written; SetQueryParams would sort and re-encode its query.
  auto full = params.empty() ? Result<std::string>(url) : SetQueryParams(url, params);
  if (!full) return Fail(full.error());
  if (auto u = ParseURL(*full); !u) return Fail(u.error());
  Request req{std::move(method), *full, {}, std::move(body)};
  for (const auto& [k, v] : headers) req.Headers.Set(CanonicalHeaderKey(k), v);
  return Send(ctx, std::move(req));
}

}  // namespace

Result<Response> Get(const Context& ctx, const std::string& url) { return Send(ctx, Request{"GET", url, {}, {}}); }

Result<Response> Post(const Context& ctx, const std::string& url, const std::string& contentType, std::string body) {
  Request req{"POST", url, {}, std::move(body)};
  req.Headers.Set("Content-Type", contentType);
  return Send(ctx, std::move(req));
}

Result<Response> GetWithParams(const Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& params) {
  return WithParams(ctx, "GET", url, headers, params, "");
}

Result<Response> PutWithParams(const Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& params, std::string body) {
  return WithParams(ctx, "PUT", url, headers, params, std::move(body));
}

// "content-TYPE" becomes "Content-Type": a letter is upper-case at the start and after a dash,
// lower-case elsewhere.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left as it is
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Form encoding by byte: "a b/c" becomes "a+b%2Fc", and a non-ASCII UTF-8 character becomes one
// escape per byte.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// The reverse of QueryEscape: "a%2Fb+c" gives "a/b c". A percent sign without two hex digits after
// it is an error.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Merges params into the query: "/p?b=1&a=2#f" with a set to 3 gives "/p?a=3&b=1#f". Output is
// sorted by key, and repeated values of an untouched key keep their order.
Result<std::string> SetQueryParams(const std::string& url, const std::map<std::string, std::string>& params) {
  std::string base = url, fragment, query;
  // The fragment is cut first, since a question mark after # does not start a query.
  if (auto h = base.find('#'); h != std::string::npos) {
    fragment = base.substr(h);
    base = base.substr(0, h);
  }
  if (auto q = base.find('?'); q != std::string::npos) {
    query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
    if (!k || !v) continue;  // unreadable pairs are dropped, as a form parser does
    values[*k].push_back(*v);
  }
  // Replaces all values the URL had for the key.
  for (const auto& [k, v] : params) values[k] = {v};
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return base + (out.empty() ? "" : "?" + out) + fragment;
}

}  // namespace zelc::util::http
