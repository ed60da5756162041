/*
 * Drives the HTTP client against real servers on loopback and checks what reached the wire as well
 * as what came back. Peer is an in-process server that records each request before it answers, so
 * a test can compare the client's result with the peer's last request and count. Tinyproxy and
 * Nginx run as child processes on fixed ports and SServer wraps an openssl server; they cover
 * proxy routing, redirects that start on https, and certificate and protocol checks. The proxy
 * settings and the TLS profile file are state shared beyond a single client, so tests that change
 * them must do so in order: write the value, refresh where needed, then send.
 */
#include "server/util/http/http.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/helper/verify.h"
#include "http/http.h"
#include "server/util/certificates/certificates.h"
#include "tests/fakes/netns.h"
#include "tests/testutil/child.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/wait_for.h"
#include "tests/tlsservers/tlsservers.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawnp so that the daemons
// inherit the test's environment.
extern char** environ;

namespace zelc::util::http {
namespace {

using namespace std::chrono_literals;

// Left out, the timeout is 0, which means no limit; a plain ClientOptions{} would carry the
// five-minute default instead.
ClientOptions Opts(bool noProxy, Duration timeout = Duration{0}) {
  ClientOptions o;
  o.NoProxy = noProxy;
  o.Timeout = timeout;
  return o;
}

// A project HTTP server on loopback TCP or a unix socket that records what
// it was sent.
class Peer {
 public:
  // The handler captures this, but it can run only once the thread started on the last line
  // serves, when the members it uses are already built. If listening fails, no thread is started
  // and addr stays empty; the destructor copes with that by testing joinable.
  explicit Peer(const std::string& unixPath = "") : srv_([this](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    Handle(w, r);
  }) {
    auto ln = unixPath.empty() ? zelc::http::ListenTCP("127.0.0.1", 0) : zelc::http::ListenUnix(unixPath);
    EXPECT_TRUE(ln) << ln.error().Text();
    if (!ln) return;
    ln_ = std::move(*ln);
    addr = ln_.path();
    thread_ = std::thread([this] { IgnoreError(srv_.Serve(ln_)); });
  }
  // Requests parked on /slow are released before the shutdown, so that they need not sit out their
  // 30 s. Shutdown gets at most 2 s, and the thread is joined before the listener and the server
  // it uses are destroyed.
  ~Peer() {
    {
      std::lock_guard l(slowMu_);
      released_ = true;
    }
    slowCv_.notify_all();
    if (!thread_.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    IgnoreError(srv_.Shutdown(ctx));
    thread_.join();
  }
  // The request is recorded before anything is answered, so a test that holds a response can rely
  // on Last and Count including it. The lock is dropped before the /slow wait; otherwise Count and
  // Last would block for as long as a request is parked there.
  void Handle(zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    {
      std::lock_guard l(mu);
      last = r;
      ++count;
    }
    if (r.path == "/slow") {
      // Answers when the test ends (or after a long bound): every client
      // limit under test is far shorter, however slow the machine.
      std::unique_lock l(slowMu_);
      // The predicate covers a release that came before the wait began, and wakeups without one.
      // Once released, the request falls through to the ordinary answer at the end.
      slowCv_.wait_for(l, 30s, [&] { return released_; });
    }
    // Points back at itself, so each hop the client follows adds one to count.
    if (r.path == "/loop") {
      w.GetHeader().Set("Location", "/loop");
      w.WriteHeader(302);
      return;
    }
    // The test picks the answer through the query: "code" is the status and "to" the Location,
    // which may be relative or name another origin.
    if (r.path == "/redirect") {
      w.GetHeader().Set("Location", r.QueryValue("to"));
      w.WriteHeader(std::atoi(r.QueryValue("code").c_str()));
      return;
    }
    if (r.path == "/big") {
      // 3 MiB lies between the 1 MiB limit one test passes to ReadAll and the 64 MiB default, so
      // the same answer serves for both the refused and the complete read.
      w.Write(std::string(3 << 20, 'x'));
      return;
    }
    // A forwarding HTTP proxy adds a Via header, and the client is not asked to send one, so its
    // presence tells which route the request took.
    w.GetHeader().Set("X-Seen", r.header.Get("Via").empty() ? "direct" : "proxy");
    // Echoes method, target and body as received, for example "ok:POST:/lcm/api:{}", so one string
    // comparison shows whether a redirect changed the method or dropped the body.
    w.Write("ok:" + r.method + ":" + r.target + ":" + r.body);
  }
  // Returns a copy made under the lock, since a later request may overwrite last while the test
  // still looks at it.
  zelc::http::Request Last() {
    std::lock_guard l(mu);
    return last;
  }
  int Count() {
    std::lock_guard l(mu);
    return count;
  }
  std::string addr;
  std::mutex mu;
  zelc::http::Request last;
  int count = 0;

 private:
  // Separate from mu, so that waiting on /slow and recording requests do not hold each other up.
  std::mutex slowMu_;
  std::condition_variable slowCv_;
  bool released_ = false;
  zelc::http::Server srv_;
  zelc::http::Listener ln_;
  std::thread thread_;
};

TEST(Client, HeadersQueryAndBodyOverTCPAndUnixSocket) {
  testutil::TempDir dir;
  Peer tcp;
  Peer unix(dir / "peer.sock");
  auto ctx = Context::Background();
  // The URL already has a=1 and b=2. The parameters replace a with 3, leave b alone and add c with
  // its space as "+", which gives a=3&b=2&c=two+words.
  auto r = PutWithParams(ctx, "http://" + tcp.addr + "/p?a=1&b=2", {{"content-type", "text/plain"}, {"x-one", "1"}},
                         {{"a", "3"}, {"c", "two words"}}, "body");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(*r->ReadAll(), "ok:PUT:/p?a=3&b=2&c=two+words:body");
  auto seen = tcp.Last();
  EXPECT_EQ(seen.header.Get("Content-Type"), "text/plain");
  // Walks the stored names instead of asking for one, because the spelling itself is under test:
  // "x-one" must have arrived as "X-One".
  bool canonical = false;
  for (const auto& [k, v] : seen.header.All()) canonical |= k == "X-One";
  EXPECT_TRUE(canonical);
  // A request with a body must not announce it with an Expect header and wait for the server's
  // go-ahead.
  EXPECT_FALSE(seen.header.Has("Expect"));

  auto c = NewClient(ctx, Opts(true));
  // Set before the first request, as the transport may only be adjusted until the client is
  // shared. The connection goes to the socket whatever host the URL names; the path still comes
  // from the URL.
  c->transport.UnixSocket = unix.addr;
  Request req{"POST", "http://localhost/lcm/api", {}, "{}"};
  auto u = c->Do(ctx, req);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u->ReadAll(), "ok:POST:/lcm/api:{}");
  // No default type is invented for a body the caller did not type.
  EXPECT_FALSE(unix.Last().header.Has("Content-Type"));
}

TEST(Client, TimeLimitsCancellationAndBodyLimit) {
  Peer p;
  auto ctx = Context::Background();
  auto limited = NewClient(ctx, Opts(false, 300ms));
  auto t0 = Clock::now();
  auto r = limited->Do(ctx, Request{"GET", "http://" + p.addr + "/slow", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Text();
  // Generous for a slow machine, yet well below the 30 s that /slow would hold the request, so
  // passing shows that the 300 ms limit ended it.
  EXPECT_LT(Clock::now() - t0, 10s);
  // The failure text begins with the method in title case and the quoted URL, hence "Get" for a
  // GET request.
  EXPECT_EQ(r.error().Text().rfind("Get \"http://", 0), 0u) << r.error().Text();

  // The caller's deadline and cancellation end a client without a limit.
  auto [dctx, dcancel] = WithTimeout(ctx, 200ms);
  // This client's own limit is the five-minute default, so the 200 ms deadline of the context is
  // what strikes first and must be reported as a time-out.
  auto d = NewClient(ctx)->Do(dctx, Request{"GET", "http://" + p.addr + "/slow", {}, {}});
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsTimeout(d.error()));
  auto [cctx, ccancel] = WithCancel(ctx);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ccancel();
  });
  auto cres = NewClient(ctx)->Do(cctx, Request{"GET", "http://" + p.addr + "/slow", {}, {}});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(cres);
  // Cancelling is the caller's decision and not a time limit, so the two must stay
  // distinguishable: the error is ErrCanceled and IsTimeout is false.
  EXPECT_FALSE(IsTimeout(cres.error()));
  EXPECT_TRUE(cres.error().Is(ErrCanceled));

  auto big = Get(ctx, "http://" + p.addr + "/big");
  ASSERT_TRUE(big);
  // The headers arrived, so the request itself succeeded; the limit shows only here, when reading
  // passes 1 MiB of the 3 MiB body.
  auto text = big->ReadAll(1 << 20);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().Text().find("too large"), std::string::npos);
  auto whole = Get(ctx, "http://" + p.addr + "/big");
  EXPECT_EQ(whole->ReadAll()->size(), 3u << 20);

  // A refused connection is a request failure, not a time-out.
  std::string gone = "http://" + p.addr;
  {
    // Lives just long enough to obtain a port; at the end of the scope its listener is gone and
    // connecting to that address is refused.
    Peer q;
    gone = "http://" + q.addr + "/";
  }
  auto refused = Get(ctx, gone);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsTimeout(refused.error()));
}

TEST(Client, EveryClientHasATimeLimitUnlessTheCallerSetsOne) {
  auto ctx = Context::Background();
  EXPECT_EQ(Client().Timeout, kDefaultRequestTimeout);
  EXPECT_EQ(NewClient(ctx)->Timeout, kDefaultRequestTimeout);
  EXPECT_EQ(NewClient(ctx, ClientOptions{})->Timeout, kDefaultRequestTimeout);
  EXPECT_EQ(NewClient(ctx, Opts(true, 2s))->Timeout, 2s);
  // The shared client bounds its helpers through the context instead.
  EXPECT_EQ(DefaultClient()->Timeout, Duration{0});
}

TEST(Client, RedirectsKeepBodiesAndCredentialsAtTheirOrigin) {
  Peer here, other;
  auto ctx = Context::Background();
  auto client = NewClient(ctx, Opts(true));
  // The target is escaped because it travels as a query value; Peer decodes it and sends it back
  // as the Location.
  auto via = [&](int code, const std::string& to) {
    return "http://" + here.addr + "/redirect?code=" + std::to_string(code) + "&to=" + QueryEscape(to);
  };
  const std::string elsewhere = "http://" + other.addr + "/x";
  struct Case {
    const char* what;
    std::string method, body;
    int code;
    std::string to;
    std::string answer;  // empty: refused with error
    std::string error;
    // Covers Authorization and Cookie together: both are expected after a redirect within the
    // origin, and neither after one to the other peer.
    bool credentialsKept;
  } cases[] = {
      {"307 elsewhere would resend the body", "POST", "secret", 307, elsewhere, "",
       "refusing to resend the request body to another origin: " + elsewhere, false},
      {"308 elsewhere too", "PUT", "secret", 308, elsewhere, "", "refusing to resend the request body", false},
      {"307 at the same origin keeps method and body", "POST", "secret", 307, "/echo", "ok:POST:/echo:secret", "", true},
      {"302 elsewhere goes on as GET without the body", "POST", "secret", 302, elsewhere, "ok:GET:/x:", "", false},
      {"303 elsewhere too", "PUT", "secret", 303, elsewhere, "ok:GET:/x:", "", false},
      {"307 elsewhere without a body is followed", "GET", "", 307, elsewhere, "ok:GET:/x:", "", false},
      {"301 at the same origin", "GET", "", 301, "/same", "ok:GET:/same:", "", true},
  };
  for (const auto& c : cases) {
    // Taken before the request, so the refused cases can show that the other peer was not
    // contacted at all, not merely that the call failed.
    int before = other.Count();
    Request req{c.method, via(c.code, c.to), {}, c.body};
    req.Headers.Set("Authorization", "Bearer t");
    req.Headers.Set("Cookie", "s=1");
    auto r = client->Do(ctx, req);
    if (c.answer.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.what << ": " << r.error().Text();
      EXPECT_EQ(other.Count(), before) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_EQ(*r->ReadAll(), c.answer) << c.what;
    // The final request landed on the other peer only if the case redirected there; for the
    // relative targets the last request here is the one after the redirect.
    auto seen = c.to == elsewhere ? other.Last() : here.Last();
    EXPECT_EQ(seen.header.Has("Authorization"), c.credentialsKept) << c.what;
    EXPECT_EQ(seen.header.Has("Cookie"), c.credentialsKept) << c.what;
    EXPECT_EQ(seen.header.Has("Content-Type"), false) << c.what;
  }
  // A loop ends after ten hops.
  int start = here.Count();
  auto looped = client->Do(ctx, Request{"GET", "http://" + here.addr + "/loop", {}, {}});
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().Text().find("stopped after 10 redirects"), std::string::npos) << looped.error().Text();
  // The first request plus ten followed redirects make eleven; the redirect in the eleventh answer
  // is the one refused.
  EXPECT_EQ(here.Count() - start, 11);
}

TEST(ProxyRules, EnvironmentSelection) {
  ProxyConfig cfg{"http://hp:3128", "sp:8080", "corp.example,.sub.test,10.0.0.0/8,192.168.1.7,api.x:8443"};
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://a.example/", "http://hp:3128"},
      {"https://a.example/", "http://sp:8080"},  // no scheme: http
      {"http://localhost:80/", std::nullopt},
      {"http://127.0.0.5/", std::nullopt},
      {"http://[::1]:99/", std::nullopt},
      {"http://corp.example/", std::nullopt},
      {"http://w.corp.example/", std::nullopt},
      {"http://sub.test/", "http://hp:3128"},  // leading dot: subdomains only
      {"http://a.sub.test/", std::nullopt},
      {"http://10.2.3.4/", std::nullopt},
      {"http://192.168.1.7/", std::nullopt},
      {"http://192.168.1.8/", "http://hp:3128"},
      {"https://api.x:8443/", std::nullopt},
      {"https://api.x/", "http://sp:8080"},
      {"ftp://a.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ProxyForURL(cfg, c.url);
    ASSERT_TRUE(got) << c.url;
    // The outer result says whether the rules could be applied; the inner optional is the proxy,
    // and an empty one means a direct connection. The ftp URL is such a success without a proxy.
    EXPECT_EQ(*got, c.want) << c.url;
  }
  EXPECT_EQ(*ProxyForURL({"http://p:1", "", "*"}, "http://a/"), std::nullopt);
  // A proxy with an unsupported scheme is an error; it does not quietly become a direct
  // connection.
  EXPECT_FALSE(ProxyForURL({"ftp://p:1", "", ""}, "http://a/"));
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-REQUEST-id"), "X-Request-Id");
  // Only a is replaced, b keeps its value, the names come out sorted and the fragment stays behind
  // the query.
  EXPECT_EQ(*SetQueryParams("http://h/p?b=2&a=1#f", {{"a", "3"}}), "http://h/p?a=3&b=2#f");
}

// Waits until a daemon the test started answers, or fails at once when it
// has ended; bounded only to tell a hung start from a slow one.
bool WaitUntilUp(pid_t& pid, const std::function<bool()>& up) {
  bool done = testutil::WaitFor(
      [&] {
        if (up()) return true;
        if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
        pid = -1;
        return true;
      },
      60s);
  return done && pid > 0;
}

// tinyproxy takes only a port of its configuration's: the fixed one, in the
// test's own network namespace.
class Tinyproxy {
 public:
  // Any early way out leaves ok false, which the test asserts on. Under root the configuration
  // adds an unprivileged user and group.
  explicit Tinyproxy(const std::string& dir) {
    if (!fakes::RefuseMachineNetNamespace("tinyproxy on its fixed port")) return;
    testutil::WriteFile(dir + "/tinyproxy.conf",
                        "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n" +
                            "LogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\nPidFile \"" + dir + "/tp.pid\"\n" +
                            (getuid() == 0 ? "User nobody\nGroup nogroup\n" : ""));
    std::string conf = dir + "/tinyproxy.conf";
    std::vector<std::string> args{"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/tp.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error follows standard output into tp.out, the file the test prints when the start
    // fails.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ok = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // An HTTP error status is no failure for Do, so any answer to this direct request shows that
    // the proxy is listening.
    ok = ok && WaitUntilUp(pid_, [] {
      return bool(NewClient(Context::Background(), Opts(true))
                      ->Do(Context::Background(), Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}}));
    });
  }
  ~Tinyproxy() {
    // The pid is -1 after a child was reaped early or when none was started; kill with -1 would
    // signal every process the test is permitted to signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static constexpr int port = 8888;
  bool ok = false;

 private:
  pid_t pid_ = -1;
};

TEST(Proxy, RefreshChangesRoutingOfExistingClients) {
  // A name that is neither "localhost" nor an address, so the proxy rules
  // send it through the proxy, mapped to the peer's own address for this
  // thread and tinyproxy alone: the machine's host name may map to another
  // loopback address (127.0.1.1), and looking it up asks its name server.
  const std::string name = "peer.zelc.test";
  // Comes before the proxy and the peer are started, so that both run with this mapping and in the
  // same network.
  fakes::ThreadHosts hosts("127.0.0.1 " + name + "\n");
  ASSERT_TRUE(hosts.ok()) << "no network or mount namespace";
  testutil::TempDir dir;
  Tinyproxy tp(dir.path().string());
  ASSERT_TRUE(tp.ok) << testutil::ReadFile(dir / "tp.out");
  Peer p;
  std::string port = p.addr.substr(p.addr.rfind(':') + 1);
  std::string url = "http://" + name + ":" + port + "/x";

  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(tp.port)).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // Changing the environment alone does not reroute anything; the selector works on the values
  // read at the last refresh.
  RefreshProxy();
  auto ctx = Context::Background();
  // Made once and used through the later changes: the test is about an existing client following a
  // refresh without being rebuilt.
  auto client = NewClient(ctx);
  auto direct = NewClient(ctx, Opts(true));
  auto through = client->Do(ctx, Request{"GET", url, {}, {}});
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_EQ(through->Headers.Get("X-Seen"), "proxy");
  // Same URL and same proxy settings, but built with NoProxy, so it must reach the peer without a
  // Via header.
  auto d = direct->Do(ctx, Request{"GET", url, {}, {}});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Headers.Get("X-Seen"), "direct");

  ::setenv("NO_PROXY", name.c_str(), 1);
  RefreshProxy();
  auto after = client->Do(ctx, Request{"GET", url, {}, {}});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Headers.Get("X-Seen"), "direct");

  // A proxy value that cannot be used fails each request that would use it.
  ::unsetenv("NO_PROXY");
  ::setenv("HTTP_PROXY", "ftp://nowhere", 1);
  RefreshProxy();
  EXPECT_FALSE(client->Do(ctx, Request{"GET", url, {}, {}}));
  ::unsetenv("HTTP_PROXY");
  // Refreshed once more after the variable is removed, because the selector is process-wide and
  // would otherwise keep the unusable proxy for later tests.
  RefreshProxy();
}

// `openssl s_server -www` with a fresh certificate, on the port the kernel
// gave it.
struct SServer {
  SServer(const std::string& dir, std::vector<std::string> extra) {
    auto s = testtls::SServer::Start(dir, {.extra = std::move(extra)});
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return;
    srv = std::move(*s);
    certPEM = srv->CertPEM();
  }
  // Falls back to port 0 when the server did not start, so building the URL does not dereference a
  // null pointer.
  std::string URL() const { return "https://localhost:" + std::to_string(srv ? srv->Port() : 0) + "/"; }
  std::unique_ptr<testtls::SServer> srv;
  std::string certPEM;
};

// nginx answering https with the given server block body. It listens only
// on a port of its configuration's: the fixed one, in the test's own network
// namespace.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& locations) {
    if (!fakes::RefuseMachineNetNamespace("nginx on its fixed port")) return;
    auto now = std::chrono::system_clock::now();
    // Valid from an hour ago until an hour from now, so a certificate just made is not rejected as
    // not yet valid.
    auto made = certificates::GenerateSelfSigned("localhost", now - std::chrono::hours(1), now + std::chrono::hours(1));
    certPEM = made->first;
    testutil::WriteFile(dir + "/ngx-cert.pem", made->first);
    testutil::WriteFile(dir + "/ngx-key.pem", made->second);
    std::string conf = dir + "/nginx.conf";
    // The pid file, the logs and the temporary paths are all placed in the test's directory, so
    // this setup does not depend on nginx's default locations being writable. The caller's
    // locations text is inserted inside the server block.
    testutil::WriteFile(conf, "daemon off; master_process off; pid " + dir + "/nginx.pid; error_log " + dir +
                                  "/nginx.err;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + dir +
                                  ";\n proxy_temp_path " + dir + ";\n fastcgi_temp_path " + dir + ";\n uwsgi_temp_path " +
                                  dir + ";\n scgi_temp_path " + dir + ";\n server {\n  listen 127.0.0.1:" +
                                  std::to_string(port) + " ssl;\n  ssl_certificate " + dir + "/ngx-cert.pem;\n" +
                                  "  ssl_certificate_key " + dir + "/ngx-key.pem;\n" + locations + "\n }\n}\n");
    // The error log is also named on the command line, so that messages from before the
    // configuration is read end up in the same file.
    std::vector<std::string> args{"nginx", "-e", dir + "/nginx.err", "-p", dir, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ok = posix_spawnp(&pid_, "nginx", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // A bare TCP connection is enough here: it shows that nginx listens without needing a client
    // that trusts the new certificate.
    ok = ok && WaitUntilUp(pid_, [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return up;
    });
  }
  // Without its master process nginx may miss one SIGTERM.
  ~Nginx() { testutil::StopChild(pid_); }
  std::string URL(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }
  static constexpr int port = 8443;
  bool ok = false;
  std::string certPEM;

 private:
  pid_t pid_ = -1;
};

class TLSClient : public testutil::RootedTest {};

TEST_F(TLSClient, RedirectsNeverLeaveTLS) {
  // Entered before the peer and nginx are created, so both listen on the same private loopback and
  // the fixed port cannot clash with one in use on the machine.
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
  Peer plain;
  Nginx ngx(root_.path().string(),
            "  location = /down { return 302 http://" + plain.addr + "/x; }\n"
            "  location = /down307 { return 307 http://" + plain.addr + "/x; }\n"
            "  location = /up { return 302 /ok; }\n"
            "  location = /ok { return 200 \"tls\"; }");
  ASSERT_TRUE(ngx.ok) << testutil::ReadFile(root_ / "nginx.err") << testutil::ReadFile(root_ / "nginx.out");
  auto ctx = Context::Background();
  tls::Settings roots;
  // The certificate is self-signed, so it serves as its own root, and verification stays on.
  roots.RootCAs = ngx.certPEM;
  ClientOptions o;
  o.TLS = roots;
  o.NoProxy = true;
  auto client = NewClient(ctx, o);
  // A redirect that stays on https is followed, which shows that the refusals below are due to the
  // change of scheme.
  auto up = client->Do(ctx, Request{"GET", ngx.URL("/up"), {}, {}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up->ReadAll(), "tls");
  for (const char* path : {"/down", "/down307"}) {
    // With a body, a 302 would go on as GET and a 307 would resend it to another origin. Both must
    // fail with the scheme message, so for the 307 that check has to win over the one on resending
    // bodies.
    auto down = client->Do(ctx, Request{"POST", ngx.URL(path), {}, "secret"});
    ASSERT_FALSE(down) << path;
    EXPECT_NE(down.error().Text().find("refusing redirect from https to http: http://" + plain.addr + "/x"),
              std::string::npos)
        << down.error().Text();
  }
  // The refusal must come before any request is sent: neither the body nor a stripped GET may
  // reach the plain server.
  EXPECT_EQ(plain.Count(), 0);
}

TEST_F(TLSClient, PinnedCertificatesRootsAndProfile) {
  SServer srv(root_ / "", {});
  auto ctx = Context::Background();
  // One exchange, its answer read to the end and its connection ended:
  // s_server serves one connection at a time, and after its answer it
  // waits for the client's own close, so an answer left unread (the client
  // had its head, not yet the server's close) would hold every later
  // connection in its queue.
  auto exchange = [&](const ClientOptions& o, const std::string& url) -> Result<int> {
    auto r = NewClient(ctx, o)->Do(ctx, Request{"GET", url, {}, {}});
    if (!r) return Fail(r.error());
    if (auto body = r->ReadAll(); !body) return Fail(body.error());
    return r->StatusCode;
  };
  auto get = [&](std::optional<tls::Settings> s) {
    ClientOptions o;
    o.TLS = std::move(s);
    o.NoProxy = true;
    // The failures asked for come from the verification, at once; a
    // handshake on a loaded machine may take seconds under the sanitizers.
    o.Timeout = std::chrono::seconds(60);
    return exchange(o, srv.URL());
  };
  // Turns the usual chain check off and puts a comparison with the given certificate in its place.
  // The PEM is captured by value because the callback runs later, during the handshake, when this
  // function has returned.
  auto pinned = [&](std::string pem) {
    tls::Settings s;
    s.InsecureSkipVerify = true;
    s.VerifyConnection = [pem](const helper::ConnectionState& st) {
      return helper::VerifyConnection(Context::Background(), pem, st);
    };
    return s;
  };
  // A self-signed server fails against the system's roots.
  EXPECT_FALSE(get(std::nullopt));
  auto ok = get(pinned(srv.certPEM));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, 200);
  auto other = certificates::GenerateSelfSigned("localhost", std::chrono::system_clock::now(),
                                                std::chrono::system_clock::now() + std::chrono::hours(1));
  // The other certificate is also issued for "localhost", so a matching name is not enough; the
  // server must present the pinned one.
  EXPECT_FALSE(get(pinned(other->first)));
  tls::Settings roots;
  roots.RootCAs = srv.certPEM;
  auto trusted = get(roots);
  EXPECT_TRUE(trusted) << trusted.error().Text();

  // The profile's protocol range applies to the client's handshakes.
  SServer old(root_ / "", {"-tls1_2"});
  // The server speaks only TLS 1.2 and the profile now allows only 1.3, so no common version
  // exists. The pinned settings are the same in both attempts, which leaves the profile as the
  // only difference.
  Put(tls::kGlobalProfilePath, R"({"tls_protocols":[{"version":"tlsv1_3"}]})");
  ClientOptions o;
  o.TLS = pinned(old.certPEM);
  o.NoProxy = true;
  EXPECT_FALSE(exchange(o, old.URL()));
  Put(tls::kGlobalProfilePath, R"({"tls_protocols":[{"version":"tlsv1_2"}]})");
  // The same options succeed once the profile allows 1.2, which shows that the failure before came
  // from the version range and not from the certificate.
  auto twelve = exchange(o, old.URL());
  EXPECT_TRUE(twelve) << twelve.error().Text();
}

}  // namespace
}  // namespace zelc::util::http
