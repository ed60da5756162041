/*
 * Checks the JSON binding from the typed method calls down to the bytes on the wire. A simulated
 * server covers a whole session, and its request log shows which path, body and session header
 * were sent. A loopback socket with canned answers covers response shapes, broken ones included,
 * and shows the request head. The last test covers requests that must fail before a connection is
 * made.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "tests/sim/sim_server.h"

namespace kalto::soap {
namespace {

using json = nlohmann::json;
using zelc::testsim::SimServer;

// A client that calls through the JSON binding: only a restored saved form
// switches it on.
ClientPtr JSONClient(const std::string& url) {
  // The version given here becomes the segment after the namespace in each request path.
  auto c = Client::UnmarshalJSON(json{{"url", url}, {"version", "9.1.0.0"}, {"useJSON", true}}.dump());
  // The text after << is evaluated only on failure, so error() is not called on a good result.
  // EXPECT is used because ASSERT cannot return from a function with a value.
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  (*c)->Namespace = "urn:zyvo25";
  return *c;
}

// Covers the switch through each way of getting a client: a new one, a service client derived from
// it, and saved forms with the switch on and off.
TEST(JSONBindingTest, SwitchIsOffUnlessRestored) {
  auto c = *NewClient("https://kr.example/sdk", false);
  EXPECT_FALSE(c->UseJSON());
  EXPECT_EQ(json::parse(c->MarshalJSON())["useJSON"], false);
  EXPECT_FALSE(c->NewServiceClient("/vexo", "vexo")->UseJSON());
  auto j = JSONClient("https://kr.example/sdk");
  EXPECT_TRUE(j->UseJSON());
  EXPECT_EQ(json::parse(j->MarshalJSON())["useJSON"], true);
  EXPECT_FALSE((*Client::UnmarshalJSON(c->MarshalJSON()))->UseJSON());
}

// Gives each test its own simulated server and a JSON client pointed at it.
class JSONBindingSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SimServer::Start();
    // A fatal failure in SetUp skips the test body, so tests may use sim_ without checking it.
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    c_ = JSONClient(sim_->Info().httpUrl + "/sdk");
  }
  // The server's record of the calls to one method, oldest first. If the query fails the result is
  // a null value, whose size is 0, so size checks in the tests fail cleanly.
  json Requests(std::string_view method) {
    auto r = sim_->Control("requests", json{{"method", method}}.dump());
    EXPECT_TRUE(r);
    return r ? json::parse(*r) : json();
  }
  zelc::Context bg_ = zelc::Context::Background();
  // Declared before the client, so the client handle is released first and the server goes last.
  std::unique_ptr<SimServer> sim_;
  ClientPtr c_;
};

// The steps build on each other: the service content supplies the references for later calls, and
// the successful login supplies the session that the searches must carry.
TEST_F(JSONBindingSimTest, CallsSessionAndFaults) {
  auto sc = methods::GetServiceContent(bg_, *c_);
  ASSERT_TRUE(sc) << sc.error().Text();
  EXPECT_EQ(sc->About.ApiType, "KorvaneHub");
  EXPECT_FALSE(sc->RootFolder.Value.empty());
  auto reqs = Requests("RetrieveServiceContent");
  // ASSERT and not EXPECT, because the lines below index the first entry.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/sdk/zyvo25/9.1.0.0/ServiceInstance/ServiceInstance/RetrieveServiceContent");
  // The target is named by the path alone, so a call without other parameters sends just its type
  // member. The encoder ends the text with a newline.
  EXPECT_EQ(reqs[0]["body"], "{\"_typeName\":\"RetrieveServiceContent\"}\n");
  EXPECT_TRUE(reqs[0]["contentType"].is_null());
  EXPECT_TRUE(reqs[0]["session"].is_null());

  // A server fault arrives as over SOAP.
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"Login","fault":"InvalidLogin","message":"Cannot complete login"})"));
  types::Login login;
  login.This = *sc->SessionManager;
  login.UserName = "administrator@tarvik.local";
  login.Password = "Sim-Admin-1!";
  // The fault set up above hits this call only; the same login record succeeds further down.
  auto bad = methods::Login(bg_, *c_, login);
  ASSERT_FALSE(bad);
  // Points into the error held by bad, so it is valid only while bad lives.
  const SoapFaultError* f = bad.error().Payload<SoapFaultError>();
  ASSERT_NE(f, nullptr) << bad.error().Text();
  EXPECT_EQ(f->Fault.Code, "ServerFaultCode");
  EXPECT_EQ(f->Fault.String, "Cannot complete login");
  EXPECT_EQ(f->Fault.XMLName.Space, "urn:zyvo25");
  // The type name from the discriminator with "Fault" appended.
  EXPECT_EQ(f->Fault.XMLName.Local, "InvalidLoginFault");
  EXPECT_NE(f->As<types::InvalidLogin>(), nullptr);
  EXPECT_TRUE(IsSoapFault(bad.error()));

  // Login's session header is sent with every later call; a response
  // without one leaves it in use.
  auto ok = methods::Login(bg_, *c_, login);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Returnval.UserName, "administrator@tarvik.local");
  // Two logins were recorded; the last is the successful one. It carried no session, because the
  // id arrives with its answer.
  auto session = Requests("Login").back();
  EXPECT_TRUE(session["session"].is_null());
  types::FindByInventoryPath find;
  find.This = *sc->SearchIndex;
  find.InventoryPath = "/dc1/vm";
  auto found = methods::FindByInventoryPath(bg_, *c_, find);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->Returnval);
  EXPECT_EQ(found->Returnval->Type, "Folder");
  find.InventoryPath = "/dc1/nothing";
  found = methods::FindByInventoryPath(bg_, *c_, find);
  ASSERT_TRUE(found) << found.error().Text();
  // A 204 returns before any decoding, so the optional result stays unset.
  EXPECT_FALSE(found->Returnval);  // no result: 204
  auto finds = Requests("FindByInventoryPath");
  ASSERT_EQ(finds.size(), 2u);
  ASSERT_TRUE(finds[0]["session"].is_string());
  EXPECT_FALSE(finds[0]["session"].get<std::string>().empty());
  // The first search's answer did not replace or clear the id from the login.
  EXPECT_EQ(finds[1]["session"], finds[0]["session"]);
  EXPECT_EQ(finds[0]["body"], R"({"_typeName":"FindByInventoryPath","inventoryPath":"/dc1/vm"})" "\n");
  EXPECT_EQ(c_->CookieSource()()->Value, finds[0]["session"].get<std::string>());
}

// One canned answer per connection, on loopback.
class CannedServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The socket listens from here on, so a client may connect before the serving thread
  // reaches accept.
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  // The serving threads use this descriptor; join them before the object goes away.
  ~CannedServer() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sdk"; }

  // Serves one request with the answer; returns the request's head.
  std::thread Serve(std::string answer, std::string* head) {
    // The thread writes through head, so the caller must join it before reading the text or
    // letting it go out of scope.
    return std::thread([this, answer, head] {
      pollfd p{fd_, POLLIN, 0};
      // The time limit keeps join() from hanging when the client never connects.
      if (::poll(&p, 1, 30000) != 1) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // npos stands for "header not complete yet": no size reaches it, so the loop keeps reading.
      size_t want = std::string::npos;
      while (req.size() < (1 << 20)) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 30000) != 1) break;
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        req.append(buf, static_cast<size_t>(got));
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          // The header name with its space is 16 characters, and stoul stops at the line end. With
          // the blank line at 150 and a length of 62, want is 150 + 4 + 62 = 216. A match beyond
          // the head belongs to the body and is ignored.
          size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
        // Reading the full body first avoids closing with unread data, which could reset the
        // connection before the client has the answer.
        if (req.size() >= want) break;
      }
      *head = req.substr(0, req.find("\r\n\r\n"));
      (void)!::write(c, answer.data(), answer.size());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Builds a raw HTTP answer. With length false no Content-Length is sent, so the body ends when the
// connection closes and the client sees an unknown length.
std::string Answer(int status, std::string_view ctype, std::string_view body, bool length = true) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (!ctype.empty()) a += "Content-Type: " + std::string(ctype) + "\r\n";
  if (length) a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return a + "\r\n" + std::string(body);
}

// Runs each answer through one client and compares the complete error text, which also fixes the
// order of the checks: a 404 with HTML fails on its type, a 503 with JSON on its code.
TEST(JSONBindingTest, ResponseShapes) {
  CannedServer srv;
  auto c = JSONClient(srv.URL());
  struct Case {
    std::string answer;
    std::string err;  // empty: success
  } cases[] = {
      {Answer(200, "application/json; charset=utf-8", R"({"_typeName":"ManagedObjectReference","type":"Folder","value":"group-d1"})"), ""},
      {Answer(200, "text/plain", ""), ""},  // declared length 0: not read, no content type needed
      {Answer(204, "", ""), ""},
      {Answer(200, "application/json", "", false), "EOF"},
      {Answer(404, "text/html", "<html/>"), "content-type is not application/json: text/html. Invalid response"},
      {Answer(503, "", "x"), "content-type is not application/json: . Invalid response"},
      {Answer(503, "application/json", "{}"), "Unexpected HTTP error code: 503. Invalid response"},
      {Answer(200, "application/json/x", "{}"), "error parsing content-type: application/json/x, error mime: unexpected content after media subtype"},
      {Answer(500, "application/json", R"({"faultstring":"no type"})"), "json: missing discriminator"},
      {Answer(500, "application/json", "null"), "server fault without a fault value. Invalid response"},
      {Answer(200, "application/json", R"({"_typeName":"ManagedObjectReference","type":5})"),
       "json: cannot unmarshal number into struct field ManagedObjectReference.type of type string"},
  };
  for (const Case& tc : cases) {
    std::string head;
    // The server thread starts before the call, which blocks until it is answered.
    std::thread t = srv.Serve(tc.answer, &head);
    types::FindByInventoryPath req;
    req.This = {"SearchIndex", "SearchIndex", ""};
    req.InventoryPath = "/dc1<";
    auto r = methods::FindByInventoryPath(zelc::Context::Background(), *c, req);
    // Joined before any ASSERT can leave the test, as destroying a joinable thread ends the
    // program; it also makes head ready to read.
    t.join();
    EXPECT_NE(head.find("POST /sdk/zyvo25/9.1.0.0/SearchIndex/SearchIndex/FindByInventoryPath HTTP/1.1"), std::string::npos)
        << head;
    // The request names no content type and has no SOAP header, which sets it apart from the SOAP
    // binding.
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_EQ(head.find("SOAPAction"), std::string::npos) << head;
    if (tc.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << tc.answer;
      EXPECT_EQ(r.error().Text(), tc.err) << tc.answer;
    }
  }
  // The invalid-response error is found inside the round-trip error.
  std::string head;
  // A 502 with a JSON type passes the content-type check, so the error comes from the status code.
  std::thread t = srv.Serve(Answer(502, "application/json", "{}"), &head);
  auto r = methods::Logout(zelc::Context::Background(), *c, types::Logout{{"SessionManager", "SessionManager", ""}});
  t.join();
  ASSERT_FALSE(r);
  // Is() looks through the wrapping, so callers can test the kind without matching text.
  EXPECT_TRUE(r.error().Is(kErrInvalidResponse));
}

// A method body whose request is missing or has no managed-object target.
struct NoThisMethod {
  using Request = types::KeyValue;
  using Response = types::LogoutResponse;
  static constexpr std::string_view Name = "NoThis";
  static constexpr std::string_view Namespace = "urn:zyvo25";
};

// The text is built in layers: the step that failed, the shape that was expected, then the
// invalid-input kind.
TEST(JSONBindingTest, RequestShapesFailBeforeSending) {
  auto c = JSONClient("http://127.0.0.1:9/sdk");  // nothing is sent
  // Req is left unset, so the parameters pointer is null.
  MethodBody<methods::desc::Logout> noReq;
  MethodBody<methods::desc::Logout> out;
  auto st = c->RoundTrip(zelc::Context::Background(), noReq, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Cannot unpack the request. Expected method request body to be structure. Invalid input error");
  EXPECT_TRUE(st.error().Is(kErrInvalidInput));
  MethodBody<NoThisMethod> noThis;
  // Req is set this time, so unpacking gets past that check and stops at the missing This member.
  noThis.Req = types::KeyValue{};
  MethodBody<NoThisMethod> out2;
  st = c->RoundTrip(zelc::Context::Background(), noThis, out2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Cannot unpack the request. Expected This field in the method request body to be structure. Invalid input error");
}

}  // namespace
}  // namespace kalto::soap
