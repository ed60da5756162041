#include "kaltolib/zyvo25/soap/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context_keys.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "tests/sim/sim_server.h"
#include "tests/sim/webdav.h"

namespace kalto::soap {
namespace {

using zelc::testsim::SimServer;

class SoapClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_->Control("reset")); }

  static ClientPtr Pinned() {
    auto c = *NewClient(sim_->SdkUrl(), false);
    c->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    return c;
  }
  static nlohmann::json Requests(std::string_view method) {
    auto r = sim_->Control("requests", nlohmann::json{{"method", method}}.dump());
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  static SimServer* sim_;
};
SimServer* SoapClientTest::sim_ = nullptr;

TEST_F(SoapClientTest, RetrieveServiceContentIsByteExactAndCarriesTheOperationID) {
  auto c = Pinned();
  c->Namespace = "urn:zyvo25";
  c->Version = "9.1.0.0";
  auto sc = methods::GetServiceContent(zelc::Context::Background(), *c);
  ASSERT_TRUE(sc) << sc.error().Text();
  EXPECT_EQ(sc->About.ApiType, "KorvaneHub");
  EXPECT_FALSE(sc->RootFolder.Value.empty());

  auto reqs = Requests("RetrieveServiceContent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><RetrieveServiceContent "
            "xmlns=\"urn:zyvo25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>"
            "</Body></Envelope>");
  EXPECT_EQ(reqs[0]["soapAction"], "urn:zyvo25/9.1.0.0");
  EXPECT_EQ(reqs[0]["contentType"], "text/xml; charset=\"utf-8\"");
  EXPECT_TRUE(reqs[0]["userAgent"].get<std::string>().find(" kaltolib/0.54.2 (") != std::string::npos);

  // The operation ID goes into the header; an Action replaces the SOAPAction.
  ContextHeader h;
  h.header.Action = "urn:zyvo25/custom";
  auto ctx = WithHeader(zelc::WithValue(zelc::Context::Background(), zelc::kSoapOpIDKey, std::string("op-1234")), h);
  ASSERT_TRUE(methods::GetServiceContent(ctx, *c));
  reqs = Requests("RetrieveServiceContent");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["operationID"], "op-1234");
  EXPECT_EQ(reqs[1]["soapAction"], "urn:zyvo25/custom");
  EXPECT_NE(reqs[1]["body"].get<std::string>().find(
                "<Header xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><operationID>op-1234</operationID></Header>"
                "<Body>"),
            std::string::npos);
}

TEST_F(SoapClientTest, CertificateCheckAndPinnedThumbprints) {
  const auto& info = sim_->Info();
  std::string hp = info.host + ":" + std::to_string(info.httpsPort);
  std::string lower = info.thumbprintSha256;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string pinHost;
    std::string pin;
    bool ok;
    std::string error;  // a part of the error text
  } cases[] = {
      {"unpinned", "", "", false, "certificate signed by unknown authority"},
      {"sha256", hp, info.thumbprintSha256, true, ""},
      {"sha1", hp, info.thumbprintSha1, true, ""},
      {"lower case", hp, lower, false, "host \"" + hp + "\" thumbprint does not match \"" + lower + "\""},
      {"pinned for another host", "localhost:" + std::to_string(info.httpsPort), info.thumbprintSha256, false,
       "certificate signed by unknown authority"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = *NewClient(sim_->SdkUrl(), false);
    if (!tc.pinHost.empty()) c->SetThumbprint(tc.pinHost, tc.pin);
    auto sc = methods::GetServiceContent(zelc::Context::Background(), *c);
    EXPECT_EQ(static_cast<bool>(sc), tc.ok) << (sc ? "" : sc.error().Text());
    if (!sc) {
      EXPECT_NE(sc.error().Text().find(tc.error), std::string::npos) << sc.error().Text();
      EXPECT_EQ(IsCertificateUntrusted(sc.error()), tc.name == std::string("unpinned") ||
                                                        tc.name == std::string("pinned for another host"));
    }
  }
  // The insecure flag skips the check; the pin vouches only for its host.
  auto insecure = *NewClient(sim_->SdkUrl(), true);
  EXPECT_TRUE(methods::GetServiceContent(zelc::Context::Background(), *insecure));
  auto c = Pinned();
  EXPECT_TRUE(c->KnownThumbprint(hp, info.thumbprintSha256));
  EXPECT_FALSE(c->KnownThumbprint("other.example:443", info.thumbprintSha256));
  EXPECT_FALSE(c->KnownThumbprint(hp, ""));
}

TEST_F(SoapClientTest, SystemRootsFollowTheBundleFile) {
  // The system's roots are kept between connections; a bundle that changes
  // (a root added, then taken out) is read again at the next one.
  std::string bundle = (std::filesystem::temp_directory_path() /
                        ("soap-roots-" + std::to_string(::getpid()) + ".pem")).string();
  auto put = [&](const std::string& text) { std::ofstream(bundle, std::ios::trunc) << text; };
  const char* was = std::getenv("SSL_CERT_FILE");
  std::string saved = was ? was : "";
  put("");
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto call = [&] {
    auto c = *NewClient(sim_->SdkUrl(), false);
    return static_cast<bool>(methods::GetServiceContent(zelc::Context::Background(), *c));
  };
  EXPECT_FALSE(call());
  put(sim_->Info().certPem);
  EXPECT_TRUE(call());
  EXPECT_TRUE(call());
  put("");
  EXPECT_FALSE(call());
  if (was) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(bundle);
}

TEST_F(SoapClientTest, StatusesAndFaults) {
  auto c = Pinned();
  struct Case {
    const char* name;
    std::string control;
    std::string controlArgs;
    std::string text;
    bool soapFault;
  } cases[] = {
      {"404", "http_status", R"({"path":"/sdk","status":404})", "POST \"/sdk\": 404 Not Found", false},
      {"502 temporary", "http_status", R"({"path":"/sdk","status":502})", "POST \"/sdk\": 502 Bad Gateway", false},
      {"500 fault", "fault", R"({"method":"RetrieveServiceContent","fault":"NotAuthenticated","message":"gone"})",
       "ServerFaultCode: gone", true},
      {"500 fault without string", "fault",
       R"({"method":"RetrieveServiceContent","fault":"NotAuthenticated","message":""})",
       "ServerFaultCode: NotAuthenticated", true},
      // A server error whose envelope holds no fault is still a failure.
      {"500 without fault", "http_status",
       R"({"path":"/sdk","status":500,"body":"<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body/></Envelope>"})",
       "POST \"/sdk\": 500 Internal Server Error", false},
      {"200 not an envelope", "http_status", R"({"path":"/sdk","status":200,"body":"<html>hi</html>"})",
       "expected element type <Envelope> but have <html>", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(sim_->Control("clear"));
    ASSERT_TRUE(sim_->Control(tc.control, tc.controlArgs));
    auto sc = methods::GetServiceContent(zelc::Context::Background(), *c);
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().Text(), tc.text);
    const SoapFaultError* f = sc.error().Payload<SoapFaultError>();
    EXPECT_EQ(f != nullptr, tc.soapFault);
    if (f != nullptr) {
      EXPECT_NE(f->As<types::NotAuthenticated>(), nullptr);
      EXPECT_NE(f->MethodFault(), nullptr);
    }
    EXPECT_EQ(IsTemporary(sc.error()), tc.name == std::string("502 temporary"));
  }
}

TEST_F(SoapClientTest, CancelledCallEndsWithTheCancellation) {
  auto c = Pinned();
  ASSERT_TRUE(sim_->Control("delay", R"({"method":"RetrieveServiceContent","ms":60000})"));
  auto [ctx, cancel] = zelc::WithCancel(zelc::Context::Background());
  std::thread t([&, cancel = cancel] {
    // Cancel once the request has reached the server.
    while (Requests("RetrieveServiceContent").empty()) std::this_thread::yield();
    cancel();
  });
  auto sc = methods::GetServiceContent(ctx, *c);
  t.join();
  ASSERT_FALSE(sc);
  EXPECT_TRUE(sc.error().Is(zelc::ErrCanceled)) << sc.error().Text();
}

TEST_F(SoapClientTest, SessionCookieIsKeptAndShared) {
  auto c = Pinned();
  c->Namespace = "urn:zyvo25";
  c->Version = "9.1.0.0";
  auto sc = methods::GetServiceContent(zelc::Context::Background(), *c);
  ASSERT_TRUE(sc);
  EXPECT_FALSE(c->SessionCookie());
  types::Login login;
  login.This = *sc->SessionManager;
  login.UserName = "administrator@tarvik.local";
  login.Password = "Sim-Admin-1!";
  auto r = methods::Login(zelc::Context::Background(), *c, login);
  ASSERT_TRUE(r) << r.error().Text();
  auto cookie = c->SessionCookie();
  ASSERT_TRUE(cookie);
  EXPECT_FALSE(cookie->Value.empty());

  // A client for another endpoint starts with the same session cookie.
  auto child = c->NewServiceClient("/lookupservice/sdk", "lookup");
  EXPECT_EQ(child->URL().String(), "https://" + sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort) +
                                       "/lookupservice/sdk");
  EXPECT_EQ(child->Namespace, "urn:lookup");
  auto cc = child->SessionCookie();
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Value, cookie->Value);

  // The saved form restores URL, version and cookies.
  auto restored = Client::UnmarshalJSON(c->MarshalJSON());
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ((*restored)->URL().String(), c->URL().String());
  EXPECT_EQ((*restored)->Version, "9.1.0.0");
  ASSERT_TRUE((*restored)->SessionCookie());
  EXPECT_EQ((*restored)->SessionCookie()->Value, cookie->Value);
  EXPECT_FALSE(Client::UnmarshalJSON("{not json"));
}

TEST(SoapUrlTest, HostsPinsAndStarHosts) {
  auto c = *NewClient("https://user:secret@kr.example:8443/sdk?x=1", false);
  EXPECT_EQ(c->URL().String(), "https://kr.example:8443/sdk?x=1");
  EXPECT_EQ(c->MarshalJSON().find("secret"), std::string::npos);

  c->SetThumbprint("h1", "AA");
  EXPECT_EQ(c->Thumbprint("h1:443"), "AA");
  c->SetThumbprint("[fe80::1]", "BB");
  EXPECT_EQ(c->Thumbprint("[fe80::1]:443"), "BB");
  c->SetThumbprint("h1:443", "");
  EXPECT_EQ(c->Thumbprint("h1"), "");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://*/nuvk/52/disk-0.vmdk", "https://kr.example:8443/nuvk/52/disk-0.vmdk"},
      {"https://*:9443/nuvk/x", "https://kr.example:8443/nuvk/x"},
      {"https://10.0.0.5/nuvk/x", "https://10.0.0.5/nuvk/x"},
  };
  for (const Case& tc : cases) {
    auto u = c->ParseURL(tc.in);
    ASSERT_TRUE(u) << tc.in;
    EXPECT_EQ(u->String(), tc.out);
  }
  EXPECT_FALSE(c->ParseURL("https://host:12x/"));
  EXPECT_FALSE(NewClient("https://[::1/sdk", false));
}

TEST(CookieJarTest, StoresMatchesAndExpires) {
  CookieJar jar;
  URLParts https = *ParseURLParts("https://kr.example/sdk");
  URLParts http = *ParseURLParts("http://kr.example/sdk");
  jar.SetCookieLines(https, {"tarvik_soap_session=\"abc\"; Path=/; HttpOnly; Secure", "other=1; Path=/sdk",
                             "bad name=2", "gone=3; Max-Age=0", "evil=4; Domain=attacker.example"});
  EXPECT_EQ(jar.Header(https), "other=1; tarvik_soap_session=abc");
  EXPECT_EQ(jar.Header(http), "other=1");  // the secure one stays on https
  EXPECT_EQ(jar.Header(*ParseURLParts("https://kr.example/ui")), "tarvik_soap_session=abc");
  EXPECT_EQ(jar.Header(*ParseURLParts("https://attacker.example/")), "");
  jar.SetCookieLines(https, {"other=1; Path=/sdk; Max-Age=-1"});
  EXPECT_EQ(jar.Header(https), "tarvik_soap_session=abc");
}

// --- transfers ------------------------------------------------------------

struct Collect : progress::Sinker {
  std::shared_ptr<progress::Queue> q = std::make_shared<progress::Queue>(1);
  std::vector<float> pct;
  std::optional<zelc::Error> lastErr;
  bool closed = false;
  std::thread reader;
  std::shared_ptr<progress::Queue> Sink() override {
    reader = std::thread([this] {
      while (true) {
        auto r = q->Receive(zelc::Context::Background());
        if (!r) {
          closed = r.error().Is(zelc::ErrClosed);
          return;
        }
        pct.push_back((*r)->Percentage());
        lastErr = (*r)->Error();
      }
    });
    return q;
  }
  void Join() {
    if (reader.joinable()) reader.join();
  }
  // A check that returned before Join: the reader ends with the queue.
  ~Collect() {
    if (reader.joinable()) q->Close();
    Join();
  }
};

progress::ReadFunc FromString(std::shared_ptr<std::string> s) {
  auto pos = std::make_shared<size_t>(0);
  return [s, pos](char* b, size_t n) -> zelc::Result<size_t> {
    size_t k = std::min(n, s->size() - *pos);
    std::memcpy(b, s->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Moves the calling thread (and what it starts) into a network namespace of
// its own with its loopback up, where it stays: the WebDAV server listens on
// a fixed port, which another run on the machine may hold in its own.
bool EnterOwnNetNamespace() {
  thread_local bool inside = false;
  if (inside) return true;
  // The namespace left behind, as the test fakes' guard records it, so that
  // the WebDAV server knows it runs elsewhere.
  char buf[64];
  ssize_t n = ::readlink("/proc/thread-self/ns/net", buf, sizeof buf);
  if (n <= 0) return false;
  ::setenv("ZELC_TEST_MACHINE_NETNS", std::string(buf, static_cast<size_t>(n)).c_str(), 0);
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  inside = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  inside = inside && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return inside;
}

TEST(TransferTest, UploadAndDownloadThroughWebDav) {
  if (!EnterOwnNetNamespace()) GTEST_SKIP() << "the WebDAV server needs a network namespace of the test's own";
  auto dav = zelc::testsim::WebDav::Start();
  ASSERT_TRUE(dav) << dav.error().Text();
  auto c = *NewClient((*dav)->Url("/sdk"), false);
  std::string dir = (*dav)->Root();
  auto data = std::make_shared<std::string>();
  for (int i = 0; i < 300000; ++i) data->push_back(static_cast<char>('a' + i % 26));

  // A new file: 201, with progress up to 100 and the queue closed.
  Collect sink;
  UploadParams p;
  p.ContentLength = static_cast<int64_t>(data->size());
  p.Progress = &sink;
  auto u = *ParseURLParts((*dav)->Url("/disk1.vmdk"));
  auto st = c->Upload(zelc::Context::Background(), FromString(data), u, p);
  sink.Join();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(sink.pct.empty());
  EXPECT_FLOAT_EQ(sink.pct.back(), 100.0f);
  EXPECT_TRUE(std::is_sorted(sink.pct.begin(), sink.pct.end()));
  EXPECT_TRUE(sink.closed);
  EXPECT_FALSE(sink.lastErr);

  // Writing it again answers 204, which is no success for an upload; a
  // missing folder is a server error; the last report carries the error.
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {{"/disk1.vmdk", "204 No Content"}, {"/no/such/dir/disk.vmdk", "500 Internal Server Error"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Collect s2;
    p.Progress = &s2;
    auto st2 = c->Upload(zelc::Context::Background(), FromString(data), *ParseURLParts((*dav)->Url(tc.path)), p);
    s2.Join();
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().Text(), tc.text);
    ASSERT_TRUE(s2.lastErr);
    EXPECT_EQ(s2.lastErr->Text(), tc.text);
  }

  // UploadFile: a PUT of the file's size and type.
  std::string local = dir + "/../local.bin";
  { std::ofstream(local) << "0123456789"; }
  ASSERT_TRUE(c->UploadFile(zelc::Context::Background(), local, *ParseURLParts((*dav)->Url("/f.bin")), nullptr));
  EXPECT_EQ(std::filesystem::file_size(dir + "/f.bin"), 10u);

  // Download round trip with an extra writer that sees every byte.
  std::string seen;
  DownloadParams dp;
  dp.Writer = [&](std::string_view b) {
    seen.append(b);
    return zelc::Ok();
  };
  Collect ds;
  dp.Progress = &ds;
  std::string out = dir + "/../copy.bin";
  ASSERT_TRUE(c->DownloadFile(zelc::Context::Background(), out, u, &dp));
  ds.Join();
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, *data);
  EXPECT_EQ(seen, *data);
  EXPECT_FLOAT_EQ(ds.pct.back(), 100.0f);

  // A missing object: the error names the URL; no local file is made.
  std::string missing = dir + "/../missing.bin";
  auto m = *ParseURLParts((*dav)->Url("/missing.bin"));
  auto dst = c->DownloadFile(zelc::Context::Background(), missing, m, nullptr);
  ASSERT_FALSE(dst);
  EXPECT_EQ(dst.error().Text(), "download(" + m.String() + "): 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(TransferTest, CancelledTransferDeliversNoLastReport) {
  // A sink nobody reads: the first report blocks the transfer until the
  // context ends; then the queue stays open.
  auto q = std::make_shared<progress::Queue>(1);
  progress::SinkFunc sink([q] { return q; });
  auto [ctx, cancel] = zelc::WithCancel(zelc::Context::Background());
  auto reads = std::make_shared<std::atomic<int>>(0);
  progress::ReadFunc in = [reads, cancel = cancel](char* b, size_t n) -> zelc::Result<size_t> {
    // Cancel once the sink's queue is full and the reader waits on it.
    if (++*reads == 3) cancel();
    std::memset(b, 'x', n);
    return n;
  };
  auto r = progress::NewReader(ctx, &sink, in, 1 << 20);
  char buf[16];
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r->Read(buf, sizeof buf));
  r->Done(zelc::Error(zelc::ErrCanceled));
  r.reset();
  EXPECT_FALSE(q->Closed());
  // An empty input of size 0: one report at the end with 0 %, then the last.
  auto q2 = std::make_shared<progress::Queue>(8);
  progress::SinkFunc sink2([q2] { return q2; });
  auto r2 = progress::NewReader(zelc::Context::Background(), &sink2,
                                [](char*, size_t) -> zelc::Result<size_t> { return size_t{0}; }, 0);
  ASSERT_EQ(*r2->Read(buf, sizeof buf), 0u);
  r2->Done(std::nullopt);
  r2.reset();
  std::vector<float> p;
  while (auto v = q2->TryReceive()) p.push_back((*v)->Percentage());
  EXPECT_EQ(p, (std::vector<float>{0, 0}));
  EXPECT_TRUE(q2->Closed());
}

// A retried upload of a lease item reports into the queue that the failed
// attempt closed: the reports are dropped and the reads go on. The deadline
// is far past what the reads take; before the mend the third read waited
// for it.
TEST(TransferTest, ReaderIntoAClosedSinkDoesNotWait) {
  auto q = std::make_shared<progress::Queue>(1);
  q->Close();
  progress::SinkFunc sink([q] { return q; });
  auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), std::chrono::seconds(60));
  auto r = progress::NewReader(ctx, &sink, [](char* b, size_t n) -> zelc::Result<size_t> {
    std::memset(b, 'x', n);
    return n;
  }, 1 << 20);
  char buf[4096];
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(r->Read(buf, sizeof buf));
  r->Done(std::nullopt);
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(r->Position(), 16 * 4096);
  EXPECT_FALSE(q->TryReceive());
}

}  // namespace
}  // namespace kalto::soap
