#include "server/util/kaltoclient/kaltoclient.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/tls/tls.h"

namespace zelc::util::kaltoclient {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Entry {
  Connection conn;  // Name "*"
  std::string url;
  ClientPtr client;
  int count = 0;
  SteadyClock::time_point released{};
  std::chrono::milliseconds idleTime{0};
  bool forceRelease = false;
  bool creating = false;  // a Get is making its client, outside the lock

  std::string String() const {
    return fmt::format("client(active:{}, {}, {})", count, conn.String(), RedactedURL(url));
  }
  static std::string RedactedURL(const std::string& u) {
    auto p = kalto::soap::ParseURLParts(u);
    if (!p || p->UserInfo.empty()) return u;
    size_t c = p->UserInfo.find(':');
    if (c != std::string::npos) p->UserInfo = p->UserInfo.substr(0, c) + ":xxxxx";
    return p->String();
  }
};

struct Pool {
  std::mutex lock;
  std::condition_variable_any changed;
  std::list<std::shared_ptr<Entry>> entries;
  bool reaperRunning = false;
  PoolSettings settings;
};

Pool& P() {
  static Pool* p = new Pool();
  return *p;
}

// The longest a Get waits for another caller's creation of the same client.
constexpr std::chrono::minutes kCreationWait{5};

// A thread-local mark: calls made by a login do not log in again.
thread_local bool tInLogin = false;

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, one, 16) == 0;
  }
  return false;
}

// The endpoint of a connection: the local server for token connections,
// else the remote one, through the sidecar when the appliance has it. No
// URL: the sidecar could not give the remote's thumbprint.
Result<std::optional<std::string>> ClientURL(const Context& ctx, const Connection& c, const PoolSettings& s) {
  if (c.Auth == "token") {
    if (c.Host == "localhost" && c.Port == 1080) return std::optional<std::string>("http://localhost:1080/sdk");
    if (!s.localURL.empty()) return std::optional<std::string>(s.localURL);
    auto u = quarnurl::Local(ctx, "/sdk");
    if (!u) return Fail(u.error());
    return std::optional<std::string>(u->String());
  }
  auto direct = quarnurl::URL(c.Host, c.Port, "/sdk");
  if (!direct) return Fail(direct.error());
  auto u = c.Auth == "password" && quarnurl::EnvoyServicesAvailable(ctx)
               ? quarnurl::ExternalProxyAutoSelect(ctx, *direct, c.InsecureSkipVerify, c.Certificate, "")
               : quarnurl::ExternalAutoSelect(ctx, *direct, c.InsecureSkipVerify, c.Certificate);
  if (!u) return Fail(u.error());
  if (!*u) return std::optional<std::string>();
  return std::optional<std::string>((*u)->String());
}

bool IsNotAuthenticated(const Error& e) {
  const auto* f = e.Payload<kalto::soap::SoapFaultError>();
  return f != nullptr && f->As<kalto::types::NotAuthenticated>() != nullptr;
}

using LoginFunc = std::function<Status(const Context&)>;

// Logs in again once, and repeats the call once, when the session is gone.
class AuthRoundTripper : public kalto::soap::RoundTripper {
 public:
  AuthRoundTripper(std::shared_ptr<kalto::soap::RoundTripper> rt, LoginFunc login)
      : rt_(std::move(rt)), login_(std::move(login)) {}

  Status RoundTrip(const Context& ctx, const kalto::soap::HasFault& req, kalto::soap::HasFault& res) override {
    Status first = rt_->RoundTrip(ctx, req, res);
    if (tInLogin) return first;
    bool again = false;
    if (!first) {
      if (!IsNotAuthenticated(first.error())) return first;
      again = true;
    } else if (auto* r = dynamic_cast<kalto::soap::MethodBody<kalto::methods::desc::RetrievePropertiesEx>*>(&res);
               r != nullptr && r->Res && r->Res->Returnval) {
      for (const auto& o : r->Res->Returnval->Objects) {
        for (const auto& mp : o.MissingSet) {
          if (!again && mp.Fault.Fault.As<kalto::types::NotAuthenticated>() != nullptr) again = true;
        }
      }
    }
    if (!again) return first;
    tInLogin = true;
    Status login = login_(ctx);
    tInLogin = false;
    if (!login) return first ? login : first;
    res.ResetAnswer();
    return rt_->RoundTrip(ctx, req, res);
  }

 private:
  std::shared_ptr<kalto::soap::RoundTripper> rt_;
  LoginFunc login_;
};

// The pin of a client vouches only for the host it was set for.
class HostThumbprints : public helper::ThumbprintTrust {
 public:
  HostThumbprints(std::weak_ptr<kalto::soap::Client> c, std::string host) : c_(std::move(c)), host_(std::move(host)) {}
  bool KnownThumbprint(std::string_view tp) const override {
    auto c = c_.lock();
    return c && c->KnownThumbprint(host_, tp);
  }

 private:
  std::weak_ptr<kalto::soap::Client> c_;
  std::string host_;
};

// With the sidecar, every request names the certificate the remote must
// present; without it, or without a certificate, nothing changes.
void CertHeader(const Context& ctx, kalto::soap::Transport& t, const std::string& pem) {
  if (pem.empty() || !quarnurl::EnvoyServicesAvailable(ctx)) return;
  auto der = quarnurl::CertificateDER(pem);
  if (!der) {
    logger::WithCtxOpID(ctx).Errorf("Unable to parse the provided certificate when modifying the RoundTripper: {}",
                                    der.error().Text());
    return;
  }
  logger::WithCtxOpID(ctx).Infof("RoundTripper adapted to inject the certificate header");
  t.Headers.Set(std::string(quarnurl::kCertHeader), crypto::Base64Encode(*der));
}

Result<kalto::soap::ClientPtr> CreateSoapClient(const Context& ctx, const std::string& url, const Connection& conn) {
  auto sc = kalto::soap::NewClient(url, conn.InsecureSkipVerify);
  if (!sc) return Fail(sc.error());
  kalto::soap::Transport& t = (*sc)->HttpTransport();
  t.Proxy = [](const std::string& u) { return util::http::Proxy(u); };
  auto apply = [&t](tls::Config c) {
    auto cfg = std::make_shared<tls::Config>(std::move(c));
    t.TLS.Configure = [cfg](ssl_ctx_st* x) { return tls::Apply(*cfg, x); };
  };
  if (conn.Auth == "token") {
    apply(tls::ClientConfig(ctx));
    return sc;
  }
  if (quarnurl::EnvoyServicesAvailable(ctx)) {
    // The sidecar checks the remote; it is reached on its socket whatever
    // the URL's host.
    t.UnixSocket = util::file::Name(std::string(quarnurl::kSidecarSocket));
    apply(tls::ClientConfig(ctx));
    CertHeader(ctx, t, conn.Certificate);
    return sc;
  }
  if (!conn.InsecureSkipVerify) {
    logger::WithCtxOpID(ctx).Infof("Using a secure connection to verify kaltolib client endpoints");
  }
  // A given certificate is pinned, also on a connection marked insecure:
  // the password never goes to a peer that nothing checked.
  if (!conn.Certificate.empty()) {
    t.TLS.InsecureSkipVerify = true;
    auto trust = std::make_shared<HostThumbprints>(*sc, (*sc)->URL().HostPort());
    std::string pem = conn.Certificate;
    t.TLS.VerifyConnection = [ctx, trust, pem](const kalto::soap::ConnectionState& st) {
      helper::ConnectionState hs{st.PeerCertificates, st.ServerName};
      return helper::VerifyKaltolibConnection(ctx, trust.get(), pem, hs);
    };
    CertHeader(ctx, t, conn.Certificate);
  }
  // The profile's limits and suites; the peer check stays the transport's.
  apply(tls::ClientConfig(ctx));
  return sc;
}

Status UseServiceVersion(const Context& ctx, kalto::soap::Client& sc) {
  kalto::soap::URLParts u = sc.URL();
  std::string path = u.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.Path = path + "/zyvoServiceVersions.xml";
  u.Query.clear();
  kalto::soap::HttpRequest req;
  req.URL = u.String();
  std::string ns = sc.Namespace, version = sc.Version;
  Status st = sc.Do(ctx, std::move(req), [&](kalto::soap::HttpResponse& r) -> Status {
    if (r.StatusCode != 200) return Fail(fmt::format("http.Get({}): {}", u.Path, r.Status));
    auto body = r.ReadAll(1 << 20);
    if (!body) return Fail(body.error());
    kalto::xml::Decoder d(*body);
    std::vector<std::string> path;
    while (true) {
      auto tok = d.Token();
      if (!tok) {
        if (tok.error().Is(ErrEOF)) break;
        return Fail(fmt::format("xml.Decode({}): {}", u.Path, tok.error().Text()));
      }
      const auto& t = **tok;
      if (t.kind == kalto::xml::TokenKind::StartElement) {
        if (path.size() > 16) return Fail(fmt::format("xml.Decode({}): too deep", u.Path));
        path.push_back(t.start.Name.Local);
      } else if (t.kind == kalto::xml::TokenKind::EndElement) {
        if (!path.empty()) path.pop_back();
      } else if (t.kind == kalto::xml::TokenKind::CharData && path.size() == 3 && path[1] == "namespace") {
        if (path[2] == "name") ns = std::string(t.data);
        if (path[2] == "version") version = std::string(t.data);
      }
    }
    return Ok();
  });
  if (!st) {
    logger::WithCtxOpID(ctx).Errorf("KALTO client: use service version failed: {}", st.error().Text());
    return st;
  }
  sc.Namespace = ns;
  sc.Version = version;
  logger::WithCtxOpID(ctx).Infof("KALTO client: use service version {}", version);
  return Ok();
}

Result<ClientPtr> CreateClient(const Context& ctx, const std::string& url, const Connection& conn,
                               const PoolSettings& settings) {
  auto sc = CreateSoapClient(ctx, url, conn);
  if (!sc) return Fail(sc.error());
  auto api = kalto::zyvo25::NewClient(ctx, *sc);
  if (!api) return Fail(api.error());
  auto root = std::make_shared<kalto::Client>(*api);
  if (auto st = UseServiceVersion(ctx, **sc); !st) return Fail(st.error());
  std::weak_ptr<kalto::Client> weak = root;
  LoginFunc login;
  if (conn.Auth == "token") {
    auto signerFn = settings.hokSigner;
    login = [weak, signerFn](const Context& c) -> Status {
      auto r = weak.lock();
      if (!r) return Fail("the client is gone");
      if (!signerFn) return Fail("no holder-of-key token signer is configured");
      auto s = signerFn(c);
      if (!s) {
        logger::WithCtxOpID(c).Errorf("KALTO client: failed to get STS token: {}", s.error().Text());
        return Fail(s.error());
      }
      auto hc = kalto::soap::WithHeader(c, kalto::soap::ContextHeader{.header = {}, .signer = *s});
      auto st = r->SessionManager.LoginByToken(hc);
      if (!st) logger::WithCtxOpID(c).Errorf("KALTO client: failed to login by token: {}", st.error().Text());
      return st;
    };
  } else {
    kalto::session::UserInfo u{conn.Username, conn.Password.Value()};
    login = [weak, u](const Context& c) -> Status {
      auto r = weak.lock();
      if (!r) return Fail("the client is gone");
      auto st = r->Login(c, u);
      if (!st) logger::WithCtxOpID(c).Errorf("KALTO client: failed to login: {}", st.error().Text());
      return st;
    };
  }
  (*api)->RoundTripper = std::make_shared<AuthRoundTripper>((*api)->RoundTripper, login);
  tInLogin = true;
  Status st = login(ctx);
  tInLogin = false;
  if (!st) return Fail(st.error());
  return root;
}

Error ConnectError(const Error& cause, const Connection& conn) {
  return ErrConnect().Wrap(cause).Param("conn", conn);
}

// One pass under the lock: takes out the entries to free; the caller logs
// them out after releasing the lock. Returns the work left.
size_t ReaperPass(const Context& ctx, std::vector<std::shared_ptr<Entry>>& freed) {
  Pool& p = P();
  size_t left = 0;
  auto now = SteadyClock::now();
  for (auto it = p.entries.begin(); it != p.entries.end();) {
    const auto& e = *it;
    if (e->creating) {
      ++it;
      continue;
    }
    if (e->forceRelease && e->count > 0) {
      logger::WithCtxOpID(ctx).Warnf("KALTO client pool: force release {} still used", e->String());
    }
    if (e->count == 0 && (e->forceRelease || now - e->released > e->idleTime)) {
      freed.push_back(e);
      it = p.entries.erase(it);
      continue;
    }
    if (e->count == 0 || e->forceRelease) ++left;
    ++it;
  }
  return left;
}

void Free(const Context& ctx, const std::vector<std::shared_ptr<Entry>>& freed) {
  for (const auto& e : freed) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("KALTO client pool: free {}", e->String());
    if (auto st = e->client->Logout(ctx); !st) {
      log.Warnf("KALTO client pool: failed logout {}: {}", e->String(), st.error().Text());
    }
    log.Infof("KALTO client pool: free {} done", e->String());
  }
}

// REQUIRES: the pool's lock is held.
void StartReaper() {
  Pool& p = P();
  if (p.reaperRunning) return;
  p.reaperRunning = true;
  std::thread([] {
    Pool& p = P();
    Context bg = Context::Background();
    logger::WithCtxOpID(bg).Infof("KALTO client pool: start pool reaper");
    int runs = 0;
    std::unique_lock l(p.lock);
    while (true) {
      auto interval = p.settings.reaperInterval;
      p.changed.wait_for(l, interval);  // a wake-up before the interval only shortens one wait
      ++runs;
      std::vector<std::shared_ptr<Entry>> freed;
      size_t left = ReaperPass(bg, freed);
      if (!freed.empty()) {
        l.unlock();
        Free(bg, freed);
        l.lock();
        left = 0;
        for (const auto& e : p.entries) {
          if (!e->creating && (e->count == 0 || e->forceRelease)) ++left;
        }
      }
      if (left == 0) {
        logger::WithCtxOpID(bg).Infof("KALTO client pool: stop pool reaper ({})", runs);
        p.reaperRunning = false;
        return;
      }
    }
  }).detach();
}

}  // namespace

Result<kalto::soap::ClientPtr> NewSoapClient(const Context& ctx, const std::string& url, const Connection& conn) {
  return CreateSoapClient(ctx, url, conn);
}

std::string Connection::String() const {
  return fmt::format("conn:[{}({}), {}:{}]", Name.empty() ? "-" : Name, Auth, Host, Port);
}

bool Connection::SameEndpoint(const Connection& o) const {
  return Auth == o.Auth && Host == o.Host && Port == o.Port && Username == o.Username &&
         Password.Value() == o.Password.Value() && InsecureSkipVerify == o.InsecureSkipVerify &&
         Certificate == o.Certificate;
}

const errorx::ErrorKind& ErrConnect() {
  static const errorx::ErrorKind& k = errorx::New("connect", {"conn"});
  return k;
}

void ConfigurePool(PoolSettings s) {
  std::lock_guard l(P().lock);
  P().settings = std::move(s);
}

bool HasTokenSigner() {
  std::lock_guard l(P().lock);
  return static_cast<bool>(P().settings.hokSigner);
}

Result<ClientPtr> Get(const Context& ctx, Connection conn) {
  Pool& p = P();
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get KALTO client: {}", conn.String());
  PoolSettings settings;
  {
    std::lock_guard l(p.lock);
    settings = p.settings;
  }
  auto made = ClientURL(ctx, conn, settings);
  if (!made) return Fail(ConnectError(made.error(), conn));
  if (!*made) return Fail(ConnectError(Error("no endpoint URL for the connection"), conn));
  std::string url = **made;
  auto parts = kalto::soap::ParseURLParts(url);
  if (!parts) return Fail(ConnectError(parts.error(), conn));
  if (conn.Auth == "token") conn.InsecureSkipVerify = parts->Scheme == "http";
  // A password must not travel to a peer nobody checked: without the
  // sidecar and without a certificate to pin, an unverified connection is
  // kept to this machine.
  if (conn.Auth != "token" && parts->Scheme == "https" && conn.InsecureSkipVerify && conn.Certificate.empty() &&
      !IsLoopback(conn.Host)) {
    return Fail(ConnectError(
        Error("an insecure connection is refused for a host other than this machine; give its certificate"), conn));
  }
  Connection key = conn;
  key.Name = "*";
  std::shared_ptr<Entry> mine;
  {
    std::unique_lock l(p.lock);
    // Waiting for another Get's creation ends with the caller's context, and
    // at the latest after the bound.
    const auto until = SteadyClock::now() + kCreationWait;
    while (true) {
      std::shared_ptr<Entry> found;
      for (const auto& e : p.entries) {
        if (!e->forceRelease && e->conn.SameEndpoint(key) && e->url == url) {
          found = e;
          break;
        }
      }
      if (!found) break;
      if (found->creating) {
        // Another Get makes this client; use it when it is there.
        ctx.WaitUntil(p.changed, l, until, [&] { return !found->creating; });
        if (found->creating) {
          if (auto err = ctx.Err()) return Fail(ConnectError(*err, conn));
          return Fail(ConnectError(Error("timed out waiting for another caller's login"), conn));
        }
        continue;
      }
      ++found->count;
      log.Infof("Get KALTO client: {} reused", found->String());
      return found->client;
    }
    mine = std::make_shared<Entry>();
    mine->conn = key;
    mine->url = url;
    mine->creating = true;
    p.entries.push_back(mine);
  }
  // The network calls run without the pool's lock.
  auto c = CreateClient(ctx, url, conn, settings);
  std::unique_lock l(p.lock);
  if (!c) {
    mine->creating = false;
    p.entries.remove(mine);
    p.changed.notify_all();
    return Fail(ConnectError(c.error(), conn));
  }
  mine->client = *c;
  mine->count = 1;
  mine->idleTime = settings.overrideIdleTime.count() != 0
                       ? settings.overrideIdleTime
                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                             serviceconfig::GetTimeout(ctx, "session-idle-time", std::chrono::seconds(600)));
  mine->creating = false;
  p.changed.notify_all();
  log.Infof("Get KALTO client: {} completed", mine->String());
  return *c;
}

void Release(const Context& ctx, const ClientPtr& c) {
  Pool& p = P();
  std::shared_ptr<Entry> e;
  std::string released;  // written under the lock: other callers change the count
  {
    std::lock_guard l(p.lock);
    for (const auto& x : p.entries) {
      if (x->client == c) {
        e = x;
        break;
      }
    }
    if (e) {
      if (--e->count <= 0) {
        e->count = 0;
        e->released = SteadyClock::now();
        StartReaper();
      }
      released = e->String();
    }
  }
  auto log = logger::WithCtxOpID(ctx);
  if (e) {
    log.Infof("Release KALTO client: {}", released);
  } else {
    std::string u = c && c->API()->SoapClient ? c->API()->SoapClient->URL().String() : std::string();
    log.Infof("Release KALTO client for {}", u);
  }
}

void ReleaseAll(const Context& ctx) {
  Pool& p = P();
  logger::WithCtxOpID(ctx).Infof("Release all KALTO clients");
  std::vector<std::shared_ptr<Entry>> freed;
  {
    std::lock_guard l(p.lock);
    for (const auto& e : p.entries) e->forceRelease = true;
    if (ReaperPass(ctx, freed) > 0) StartReaper();
  }
  Free(ctx, freed);
}

std::string ServiceURL(const kalto::zyvo25::Client* c, std::string_view path) {
  if (c == nullptr || !c->SoapClient) return {};
  std::string u = c->SoapClient->URL().String();
  size_t i = u.rfind("/sdk");
  if (i == std::string::npos) return u + std::string(path);
  return u.substr(0, i) + std::string(path);
}

int UseCount(const ClientPtr& c) {
  std::lock_guard l(P().lock);
  for (const auto& e : P().entries) {
    if (e->client == c) return e->count;
  }
  return -1;
}

size_t PoolSize() {
  std::lock_guard l(P().lock);
  return P().entries.size();
}

}  // namespace zelc::util::kaltoclient
