// Connectors and both client protocols against the project's own JSON-RPC
// endpoint and, for REST and broken answers, a small server of fixed
// replies, all on unix sockets of the test's folder.
#include "quarnrt/protocol/client/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/protocol/http/internal/frame_reader.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "http/http.h"
#include "server/util/certificates/certificates.h"
#include "tests/testutil/testutil.h"

namespace quarn::protocol::client {
namespace {

using namespace std::chrono_literals;
namespace phttp = zelc::http;

// Serves a handler on a unix socket from a thread of its own for as long as the object lives. The
// socket is opened before the thread starts, so a client can connect as soon as the constructor
// returns.
class Peer {
 public:
  Peer(const std::string& path, phttp::Handler h) : srv_(std::move(h)) {
    auto ln = phttp::ListenUnix(path);
    EXPECT_TRUE(ln) << ln.error().Text();
    // No thread is started after a failed listen; the destructor then finds nothing joinable and
    // returns at once.
    if (!ln) return;
    ln_ = std::move(*ln);
    t_ = std::thread([this] { zelc::IgnoreError(srv_.Serve(ln_)); });
  }
  ~Peer() {
    if (!t_.joinable()) return;
    auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), 2s);
    // Serve has to return before the join can finish, so the shutdown comes first. Leaving out the
    // join would end the process, as destroying a joinable std::thread calls std::terminate.
    zelc::IgnoreError(srv_.Shutdown(ctx));
    t_.join();
  }

 private:
  phttp::Server srv_;
  phttp::Listener ln_;
  std::thread t_;
};

// The served side: echo, a standard error, a stream of two, a slow call.
class EchoProvider : public core::APIProvider {
 public:
  // The operation name picks the answer: "fail" and "stream" return their own results, and other
  // names, "slow" included once its wait is over, echo the input. What the call carried is
  // recorded first, so a test can check it even for a call that fails.
  core::MethodResultPtr Invoke(const std::string&, const std::string& op, const data::DataValuePtr& input,
                               const core::ExecutionContextPtr& ec) override {
    {
      // The lock ends with this block. Holding it through the slow wait below would block Seen and
      // other calls until the release.
      std::lock_guard l(mu);
      lastOpId = ec->GetApplicationContext()->GetProperty("opId").value_or("");
      lastInput = input;
      auto sc = ec->GetSecurityContext();
      lastScheme = sc ? sc->StringProperty(core::kSchemeID) : "";
    }
    if (op == "fail") {
      return core::NewErrorResult(bindings::CreateErrorValueFromMessageId(bindings::NotFoundDefinition(),
                                                                         "quarn.protocol.server.rest.http_not_found"));
    }
    if (op == "slow") {
      // Answers when the test ends (or after a long bound): the client's
      // deadline under test is far shorter, however slow the machine.
      std::unique_lock l(slowMu);
      // The predicate is tested before the first wait, so a Release that came earlier is not
      // missed, and a spurious wake-up just waits again.
      slowCv.wait_for(l, 30s, [&] { return released; });
    }
    if (op == "stream") {
      // The channel has room for 4, so both results fit before anyone reads and no producer thread
      // is needed. Closing it lets the reader see an end after "two".
      auto ch = std::make_shared<core::ResponseStreamChannel>(4);
      ch->TrySend(core::NewMonoResult(data::NewStringValue("one"), nullptr));
      ch->TrySend(core::NewMonoResult(data::NewStringValue("two"), nullptr));
      ch->Close();
      return core::NewStreamMethodResult(ch, [] {});
    }
    return core::NewDataResult(input);
  }
  void Release() {
    {
      // The flag changes under the mutex that the waiter tests it with, so the notification cannot
      // fall between the waiter's test and its sleep. The lock is dropped before notifying, so a
      // woken thread can take it straight away.
      std::lock_guard l(slowMu);
      released = true;
    }
    slowCv.notify_all();
  }
  // What the last call carried, read and reset under the lock: a call the
  // client gave up on (the slow one) is still served on the server's thread.
  struct Last {
    std::string opId, scheme;
    data::DataValuePtr input;
  };
  Last Seen() {
    std::lock_guard l(mu);
    return {lastOpId, lastScheme, lastInput};
  }
  // Resetting the input lets a later null prove that no call has reached the provider since.
  void ForgetInput() {
    std::lock_guard l(mu);
    lastInput = nullptr;
  }
  std::mutex mu;
  std::mutex slowMu;
  std::condition_variable slowCv;
  bool released = false;
  std::string lastOpId, lastScheme;
  data::DataValuePtr lastInput;
};

data::StructValuePtr Input(std::string msg) {
  auto s = data::NewStructValue("operation-input");
  s->SetStringField("msg", std::move(msg));
  return s;
}

// The socket path, not the host in the address, decides which server answers. That is why the
// tests can all use localhost and still reach different peers, or none.
zelc::util::http::ClientPtr UnixClient(const std::string& path) {
  zelc::util::http::ClientOptions o;
  o.NoProxy = true;
  auto c = zelc::util::http::NewClient(zelc::Context::Background(), o);
  c->transport.UnixSocket = path;
  return c;
}

// A missing or empty message list gives empty text, so a comparison fails with a readable
// difference and does not read past the end of the list.
std::string FirstMessageId(const data::ErrorValuePtr& ev) {
  auto* l = static_cast<const data::ListValue*>(ev->FindField("messages"));
  if (!l || l->List().empty()) return "";
  return *static_cast<const data::StructValue*>(l->List()[0].get())->StringField("id");
}

// Reads the wording of the first message where the ID alone would not tell two failures apart,
// such as a wrong version and a missing one.
std::string FirstMessageText(const data::ErrorValuePtr& ev) {
  auto* l = static_cast<const data::ListValue*>(ev->FindField("messages"));
  if (!l || l->List().empty()) return "";
  return *static_cast<const data::StructValue*>(l->List()[0].get())->StringField("default_message");
}

class JsonRpcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<EchoProvider>();
    handler = server::NewJsonRpcHandler(provider);
    mux.Handle("/lcm/api", handler->AsHandler());
    // The peer starts last because its thread may serve at once, and by then the provider, the
    // handler and the route must be in place.
    peer = std::make_unique<Peer>(dir / "zelc.socket", mux.AsHandler());
  }
  // TearDown runs before the fixture's members are destroyed, so a slow call still waiting is let
  // go before the peer stops, not after its 30 second bound.
  void TearDown() override { provider->Release(); }
  ConnectorPtr Connect(std::vector<ConnectorOption> extra = {}) {
    // The client for the test's socket comes first and the extra options follow, so a test can
    // override it.
    std::vector<ConnectorOption> opts{WithHttpClient(UnixClient(dir / "zelc.socket"))};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return NewConnector("http://localhost/lcm/api", opts);
  }
  zelc::testutil::TempDir dir;
  std::shared_ptr<EchoProvider> provider;
  std::shared_ptr<server::JsonRpcHandler> handler;
  phttp::ServeMux mux;
  // Declared last and therefore destroyed first: the server thread stops while the mux, the
  // handler, the provider and the folder still exist.
  std::unique_ptr<Peer> peer;
};

TEST_F(JsonRpcClient, MonoResultsErrorsAndContexts) {
  // The "opId" given here is bait: each new context must replace it with a fresh one, while "k"
  // must come through unchanged.
  auto c = Connect({WithSecurityContext(core::NewUserPasswordSecurityContext("u", "p")),
                    WithApplicationContext(core::NewApplicationContext({{"opId", "never-sent"}, {"k", "v"}}))});
  auto ec = c->NewExecutionContext();
  const std::string opId = *ec->GetApplicationContext()->GetProperty("opId");
  EXPECT_NE(opId, "never-sent");
  auto ec2 = c->NewExecutionContext();
  EXPECT_NE(*ec2->GetApplicationContext()->GetProperty("opId"), opId);
  EXPECT_EQ(*ec2->GetApplicationContext()->GetProperty("k"), "v");

  auto in = Input("hello");
  // This number is 2^53 + 1, which a double cannot hold. If either side passed it through floating
  // point, it would come back as 9007199254740992.
  in->SetField("big", data::NewIntegerValue(9007199254740993));
  in->SetField("secret", data::NewSecretValue("s3cr3t"));
  auto r = c->GetApiProvider()->Invoke("com.example.echo", "say", in, ec);
  ASSERT_TRUE(r->IsSuccess()) << FirstMessageId(r->Error());
  auto* out = static_cast<data::StructValue*>(r->Output().get());
  EXPECT_EQ(*out->StringField("msg"), "hello");
  EXPECT_EQ(static_cast<const data::IntegerValue*>(out->FindField("big"))->Value(), 9007199254740993);
  // The secret has to cross the wire and come back with its real text, not a masked form.
  EXPECT_EQ(static_cast<const data::SecretValue*>(out->FindField("secret"))->Value(), "s3cr3t");
  EXPECT_EQ(provider->Seen().opId, opId);
  EXPECT_EQ(provider->Seen().scheme, core::kUserPasswordSchemeID);

  // An error that the provider returns must arrive as itself, with its name and message ID, and
  // not be turned into a transport failure.
  auto f = c->GetApiProvider()->Invoke("com.example.echo", "fail", Input("x"), c->NewExecutionContext());
  ASSERT_FALSE(f->IsSuccess());
  EXPECT_EQ(f->Error()->Name(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(FirstMessageId(f->Error()), "quarn.protocol.server.rest.http_not_found");
}

TEST_F(JsonRpcClient, StreamOfTwoThenEnd) {
  auto c = Connect();
  auto ec = c->NewExecutionContext();
  // NewExecutionContext sets a mono-only response type; the second true accepts a stream as well.
  ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, true});
  auto r = c->GetApiProvider()->Invoke("com.example.echo", "stream", Input("x"), ec);
  ASSERT_TRUE(r->IsResponseStream());
  auto ch = r->ResponseStream();
  std::vector<std::string> got;
  for (;;) {
    auto m = ch->Receive(zelc::Context::Background());
    // An empty receive means that the stream has ended, which is the way out of the loop.
    if (!m) break;
    ASSERT_TRUE((*m)->IsSuccess());
    got.emplace_back(static_cast<data::StringValue*>((*m)->Output().get())->Value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST_F(JsonRpcClient, TransportFailuresMapToStandardErrors) {
  auto c = Connect();
  // Deadline: timed_out.
  auto ec = c->NewExecutionContext();
  auto [dctx, dcancel] = zelc::WithTimeout(zelc::Context::Background(), 200ms);
  // NewExecutionContext starts from the background context, which has no deadline, so the test has
  // to put its own in place before the call.
  ec->WithContext(dctx);
  auto t = c->GetApiProvider()->Invoke("com.example.echo", "slow", Input("x"), ec);
  ASSERT_FALSE(t->IsSuccess());
  EXPECT_EQ(t->Error()->Name(), "com.tarvik.quarn.std.errors.timed_out");
  EXPECT_EQ(FirstMessageId(t->Error()), "quarn.server.timedout");

  // Cancelled: service_unavailable with the cancellation's text.
  auto ec2 = c->NewExecutionContext();
  auto [cctx, ccancel] = zelc::WithCancel(zelc::Context::Background());
  // Cancelling before the call, not during it, keeps the outcome independent of timing.
  ccancel();
  ec2->WithContext(cctx);
  auto x = c->GetApiProvider()->Invoke("com.example.echo", "say", Input("x"), ec2);
  EXPECT_EQ(x->Error()->Name(), "com.tarvik.quarn.std.errors.service_unavailable");

  // Nobody listening: service_unavailable.
  auto gone = NewConnector("http://localhost/lcm/api", {WithHttpClient(UnixClient(dir / "nobody.socket"))});
  // The folder exists but nothing listens on that socket name, so the failure comes from
  // connecting. The message ID is checked too, because the cancelled call above yields the same
  // error name.
  auto g = gone->GetApiProvider()->Invoke("com.example.echo", "say", Input("x"), gone->NewExecutionContext());
  ASSERT_FALSE(g->IsSuccess());
  EXPECT_EQ(g->Error()->Name(), "com.tarvik.quarn.std.errors.service_unavailable");
  EXPECT_EQ(FirstMessageId(g->Error()), "quarn.protocol.client.request.error");

  // A request processor that fails stops the call before anything is sent.
  provider->ForgetInput();
  int before = 0;
  auto counting = Connect({WithRequestProcessors({[&](core::OutgoingRequest&) -> zelc::Status {
    ++before;
    return zelc::Fail("no signer");
  }})});
  auto p = counting->GetApiProvider()->Invoke("com.example.echo", "say", Input("x"), counting->NewExecutionContext());
  EXPECT_EQ(p->Error()->Name(), "com.tarvik.quarn.std.errors.service_unavailable");
  // The processor runs exactly once, so its failure does not lead to another attempt.
  EXPECT_EQ(before, 1);
  // The recorded input was cleared before this call, so null here shows that the request did not
  // reach the server.
  EXPECT_EQ(provider->Seen().input, nullptr);
}

// Fixed replies: one content type and body per path.
class FixedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's side, so it stores the request under the mutex that Last
    // also takes. It reads the replies without a lock, which is why the tests fill them before
    // their first call. A path without a reply answers 500.
    peer = std::make_unique<Peer>(dir / "fixed.socket", [this](phttp::ResponseWriter& w, const phttp::Request& r) {
      {
        std::lock_guard l(mu);
        last = r;
      }
      auto it = replies.find(r.path);
      if (it == replies.end()) {
        w.WriteHeader(500);
        return;
      }
      // Empty text leaves the header out altogether, which the "/none" reply depends on.
      if (!it->second.contentType.empty()) w.GetHeader().Set("Content-Type", it->second.contentType);
      for (const auto& [k, v] : it->second.headers) w.GetHeader().Set(k, v);
      w.WriteHeader(it->second.status);
      w.Write(it->second.body);
    });
  }
  struct Reply {
    std::string contentType;
    std::string body;
    int status = 200;
    std::map<std::string, std::string> headers;
  };
  static Reply R(std::string ct, std::string body, int status = 200, std::map<std::string, std::string> h = {}) {
    Reply r;
    r.contentType = std::move(ct);
    r.body = std::move(body);
    r.status = status;
    r.headers = std::move(h);
    return r;
  }
  std::map<std::string, Reply> replies;
  zelc::testutil::TempDir dir;
  std::mutex mu;
  phttp::Request last;
  // Declared after the replies, the mutex and the stored request that its handler uses, so the
  // server stops before they are destroyed.
  std::unique_ptr<Peer> peer;
  phttp::Request Last() {
    std::lock_guard l(mu);
    return last;
  }
};

// The argument is pasted in as raw JSON, not quoted. An argument of "{}" therefore makes a result
// without output, which the tests use as the frame that ends a stream.
std::string Frame(const std::string& result) {
  return http::internal::WriteFrame(R"({"id":"1","jsonrpc":"2.0","result":)" + result + "}");
}

// Collects results, failed ones included, until the stream ends. The background context sets no
// deadline, so a stream that never ended would hang the test instead of failing it.
std::vector<core::MonoResultPtr> Drain(const core::MethodResultPtr& r) {
  std::vector<core::MonoResultPtr> out;
  auto ch = r->ResponseStream();
  for (;;) {
    auto m = ch->Receive(zelc::Context::Background());
    if (!m) return out;
    out.push_back(*m);
  }
}

TEST_F(FixedReplies, BrokenAnswersAndCutStreams) {
  const std::string one = Frame(R"({"output":"a"})");
  const std::string two = Frame(R"({"output":"b"})");
  // The second frame lacks its last 5 bytes, so the body ends inside it, after one whole result.
  replies["/cut"] = R(internal::kStreamMediaType, one + two.substr(0, two.size() - 5));
  replies["/early"] = R(internal::kStreamMediaType, "1");
  // The "{}" frame ends the stream, so the "c" behind it must not be delivered.
  replies["/full"] = R(internal::kStreamMediaType, one + two + Frame("{}") + Frame(R"({"output":"c"})"));
  replies["/text"] = R("text/plain", "hi");
  replies["/none"] = R("", "{}");
  // The charset parameter must not keep the answer from being recognised as JSON.
  replies["/json"] = R("application/json; charset=utf-8", R"({"id":"1","jsonrpc":"2.0","result":{"output":"m"}})");
  // Answers right in every way but their version.
  const struct {
    const char* path;
    const char* version;  // the member as it stands in the answer
    const char* why;
  } versions[] = {
      {"/v1", R"("jsonrpc":"1.0",)", "unsupported 'jsonrpc' version: 1.0"},
      {"/v2number", R"("jsonrpc":2.0,)", "field 'jsonrpc' must be a string"},
      {"/noversion", "", "field 'jsonrpc' is required"},
  };
  // Each as a stream's first frame too, a good frame behind it, and as its
  // second, a good frame before it: every frame is checked.
  auto streamed = [](const std::string& path) { return path + "/stream"; };
  auto second = [](const std::string& path) { return path + "/second"; };
  for (const auto& v : versions) {
    // The version text brings its own trailing comma, so an empty one leaves the member out and
    // the answer is still valid JSON.
    const std::string answer = std::string(R"({"id":"1",)") + v.version + R"("result":{"output":"m"}})";
    replies[v.path] = R("application/json", answer);
    replies[streamed(v.path)] =
        R(internal::kStreamMediaType, http::internal::WriteFrame(answer) + Frame(R"({"output":"b"})"));
    replies[second(v.path)] = R(internal::kStreamMediaType, Frame(R"({"output":"a"})") +
                                                                http::internal::WriteFrame(answer) +
                                                                Frame(R"({"output":"b"})"));
  }

  // The path is part of the connector's address, so each call builds a new connector for the reply
  // it wants.
  auto call = [&](const std::string& path, bool stream) {
    auto c = NewConnector("http://localhost" + path, {WithHttpClient(UnixClient(dir / "fixed.socket"))});
    auto ec = c->NewExecutionContext();
    if (stream) ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, true});
    return c->GetApiProvider()->Invoke("s", "o", Input("x"), ec);
  };

  auto cut = Drain(call("/cut", true));
  // The cut shows up inside the stream: the whole first result is delivered, then one error, and
  // then the stream ends.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[0]->IsSuccess());
  ASSERT_FALSE(cut[1]->IsSuccess());
  EXPECT_EQ(FirstMessageId(cut[1]->Error()), "quarn.protocol.client.response.error");

  auto early = Drain(call("/early", true));
  // Even when no frame is complete, the call returns a stream, and its only result is the error.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_FALSE(early[0]->IsSuccess());

  auto full = Drain(call("/full", true));
  ASSERT_EQ(full.size(), 2u);  // nothing after the terminal frame

  // A consumer that stops after the first result and lets go of the
  // stream leaves nothing blocked behind.
  {
    auto r = call("/full", true);
    auto ch = r->ResponseStream();
    ASSERT_TRUE(ch->Receive(zelc::Context::Background()));
  }

  auto text = call("/text", false);
  // The server answered, but with a type that the client does not take, so the name differs from
  // the service_unavailable of a failed connection.
  EXPECT_EQ(text->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(FirstMessageId(text->Error()), "quarn.protocol.client.response.error");
  EXPECT_EQ(FirstMessageId(call("/none", false)->Error()), "quarn.protocol.client.response.error");
  auto json = call("/json", false);
  ASSERT_TRUE(json->IsSuccess());
  EXPECT_EQ(static_cast<data::StringValue*>(json->Output().get())->Value(), "m");
  for (const auto& v : versions) {
    SCOPED_TRACE(v.path);
    const std::string why = std::string("Error handling server response: ") + v.why;
    auto r = call(v.path, false);
    // A wrongly accepted answer is recorded as a failure without leaving the test, so the other
    // versions still run, and Error is read only when there is one.
    if (r->IsSuccess()) {
      ADD_FAILURE() << "accepted";
    } else {
      EXPECT_EQ(FirstMessageId(r->Error()), "quarn.protocol.client.response.error");
      EXPECT_EQ(FirstMessageText(r->Error()), why);
    }
    // A stream ends with the same error where the frame stands, and
    // nothing after it.
    const struct {
      std::string path;
      std::size_t good;  // results before the error
    } streams[] = {{streamed(v.path), 0}, {second(v.path), 1}};
    for (const auto& st : streams) {
      SCOPED_TRACE(st.path);
      auto frames = Drain(call(st.path, true));
      std::size_t ok = 0;
      while (ok < frames.size() && frames[ok]->IsSuccess()) ++ok;
      // When the bad frame is the second, good is 1, so exactly two results are due and one
      // success comes first. When it is the first, good is 0 and the error stands alone. The check
      // also keeps the index below within the vector.
      if (frames.size() != st.good + 1 || ok != st.good) {
        ADD_FAILURE() << "the stream gave " << frames.size() << " results, " << ok << " of them accepted first";
        continue;
      }
      EXPECT_EQ(FirstMessageId(frames[st.good]->Error()), "quarn.protocol.client.response.error");
      EXPECT_EQ(FirstMessageText(frames[st.good]->Error()), why);
    }
  }

  // A stream-only call answered with a single result fails in the transport.
  {
    auto c = NewConnector("http://localhost/json", {WithHttpClient(UnixClient(dir / "fixed.socket"))});
    auto ec = c->NewExecutionContext();
    ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{false, true});
    auto r = c->GetApiProvider()->Invoke("s", "o", Input("x"), ec);
    EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.service_unavailable");
  }
}

// Every frame of a stream reaches its consumer, however soon the frames
// come after the head: here all of them with it, so the decoder has the
// second result while the call is still handing its result over. Many
// calls at once, so that some caller is held up there.
TEST_F(FixedReplies, StreamResultsComeWholeWhileTheCallReturns) {
  replies["/two"] = R(internal::kStreamMediaType, Frame(R"({"output":"a"})") + Frame(R"({"output":"b"})") + Frame("{}"));
  // 32 threads with 50 calls each make 1600 streams, and every one of them must arrive whole.
  constexpr int kCallers = 32, kCalls = 50;
  std::atomic<int> whole{0};
  // This mutex hides the fixture's one of the same name and guards only the list of incomplete
  // streams; the handler goes on using the fixture's.
  std::mutex mu;
  std::vector<std::string> bad;  // what the first few incomplete streams held
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    // Capturing the locals by reference works because all threads are joined before the test
    // returns. Each thread has a connector and an HTTP client of its own.
    callers.emplace_back([&] {
      auto c = NewConnector("http://localhost/two", {WithHttpClient(UnixClient(dir / "fixed.socket"))});
      for (int i = 0; i < kCalls; ++i) {
        auto ec = c->NewExecutionContext();
        ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, true});
        std::string seen;
        for (const auto& m : Drain(c->GetApiProvider()->Invoke("s", "o", Input("x"), ec))) {
          // A failed result adds "!", so "a!" marks a stream that broke after its first result and
          // "a" one that ended too soon.
          seen += m->IsSuccess() ? static_cast<data::StringValue*>(m->Output().get())->Value() : "!";
        }
        if (seen == "ab") {
          ++whole;
        } else {
          std::lock_guard l(mu);
          if (bad.size() < 5) bad.push_back(seen);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(whole.load(), kCallers * kCalls);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

TEST_F(FixedReplies, RestRequestsAndAnswers) {
  // The key holds a plain space because it is compared with the path as the handler sees it, so
  // the task "t 1" has to survive the trip through the address.
  replies["/lcm/rest/pqy/tasks/t 1"] = R("application/json", R"({"messages":[],"error_type":"NOT_FOUND"})", 404);
  replies["/lcm/rest/things"] = R("application/json", R"({"value":7})", 200, {{"ETag", "e1"}});
  OperationRestMetadata get;
  get.httpMethod = "GET";
  get.urlTemplate = "/pqy/tasks/{task}";
  get.pathParamsNameMap = {{"task", "task"}};
  get.dispatchParam = "action=list";
  get.errorCodeMap = {{"com.tarvik.quarn.std.errors.not_found", 404}};

  // The first client points at a socket where nobody listens. UsingRest replaces the protocol and
  // that client with it, and the client given afterwards is the one that counts. If the first were
  // still in use, the call would not reach the fixed replies.
  auto c = NewConnector("http://localhost/lcm/rest",
                        {WithHttpClient(UnixClient(dir / "nobody.socket")), UsingRest(),
                         WithHttpClient(UnixClient(dir / "fixed.socket")),
                         WithSecurityContext(core::NewSessionSecurityContext("sess-9")),
                         WithApplicationContext(core::NewApplicationContext({{"User-Agent", "caller/1"}}))});
  auto ec = c->NewExecutionContext();
  ec->SetConnectionMetadata(internal::kRESTMetadataKey, get);
  auto in = data::NewStructValue("operation-input");
  in->SetStringField("task", "t 1");
  auto r = c->GetApiProvider()->Invoke("com.tarvik.pqy.tasks", "get$task", in, ec);
  ASSERT_FALSE(r->IsSuccess());
  EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.not_found");
  auto seen = Last();
  // The dispatch parameter comes first; the second one belongs to an operation ID that ends in
  // "$task".
  EXPECT_EQ(seen.rawQuery, "action=list&tvk-task=true");
  EXPECT_EQ(seen.header.Get("Tarvik-Api-Session-Id"), "sess-9");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  // The caller's agent text is put in front of the client's own and does not replace it.
  EXPECT_EQ(seen.header.Get("User-Agent"), "caller/1 " + internal::AgentText());
  EXPECT_EQ(seen.header.Get("Quarn-Ctx-Opid"), *ec->GetApplicationContext()->GetProperty("opId"));

  // No security context: no authentication header; the holder-of-key scheme
  // has no REST serializer.
  OperationRestMetadata things;
  things.httpMethod = "POST";
  things.urlTemplate = "/things";
  things.resultHeadersNameMap = {{"etag", "ETag"}};
  // The same checks run for no security context at all and for one with a key; in both cases the
  // call must succeed without the header.
  for (auto sc : {std::shared_ptr<core::SecurityContext>(),
                  std::shared_ptr<core::SecurityContext>(core::NewSAMLSecurityContext("<a/>", std::string("k")))}) {
    auto plain = NewConnector("http://localhost/lcm/rest",
                              {UsingRest(NewRestClientOptions(false, {})), WithHttpClient(UnixClient(dir / "fixed.socket")),
                               WithSecurityContext(sc)});
    auto pec = plain->NewExecutionContext();
    pec->SetConnectionMetadata(internal::kRESTMetadataKey, things);
    auto ok = plain->GetApiProvider()->Invoke("x", "make", data::NewStructValue("operation-input"), pec);
    ASSERT_TRUE(ok->IsSuccess());
    auto* out = static_cast<data::StructValue*>(ok->Output().get());
    // The value comes from the reply's ETag header, not its body: resultHeadersNameMap names the
    // output field that takes it.
    EXPECT_EQ(*out->StringField("etag"), "e1");
    EXPECT_FALSE(Last().header.Has("Authorization"));
    EXPECT_FALSE(Last().header.Has("Content-Type"));  // default content type off
  }

  // Without the REST description the call never leaves.
  auto bare = c->GetApiProvider()->Invoke("x", "make", data::NewStructValue("operation-input"), c->NewExecutionContext());
  // The REST description was set on the earlier execution context, not on the connector, so the
  // fresh context made for this call has none.
  EXPECT_EQ(bare->Error()->Name(), "com.tarvik.quarn.std.errors.invalid_request");
}

TEST_F(FixedReplies, HolderOfKeyRequestsAreSigned) {
  replies["/lcm/api"] = R("application/json", R"({"id":"1","jsonrpc":"2.0","result":{"output":"m"}})");
  auto now = std::chrono::system_clock::now();
  // Signing needs a real key, so a pair is generated for one hour and its second half goes into
  // the security context.
  auto made = zelc::util::certificates::GenerateSelfSigned("svc", now, now + std::chrono::hours(1));
  ASSERT_TRUE(made);
  auto sc = core::NewSAMLSecurityContext("<saml:Assertion/>", made->second);
  sc->SetProperty(core::kSignatureAlgorithmKey, std::string("RS256"));
  sc->SetProperty(core::kSchemeID, std::string(core::kSAMLHokSchemeID));
  auto c = NewConnector("http://localhost/lcm/api",
                        {WithHttpClient(UnixClient(dir / "fixed.socket")), WithSecurityContext(sc)});
  auto r = c->GetApiProvider()->Invoke("s", "o", Input("x"), c->NewExecutionContext());
  ASSERT_TRUE(r->IsSuccess()) << FirstMessageId(r->Error());
  auto body = nlohmann::json::parse(Last().body);
  ASSERT_TRUE(body["params"]["ctx"]["securityCtx"].contains("signature")) << Last().body;
  EXPECT_EQ(body["params"]["ctx"]["securityCtx"]["signature"]["samlToken"], "<saml:Assertion/>");
  // The key is used for signing on this side and must not travel in the request; the signature and
  // the token go in its place.
  EXPECT_FALSE(body["params"]["ctx"]["securityCtx"].contains("privateKey"));
  EXPECT_EQ(Last().header.Get("Quarn-Service"), "s");
  // Reading all values shows that there is just one: a mono-only call does not offer the stream
  // type.
  EXPECT_EQ(Last().header.Values("Accept"), std::vector<std::string>{"application/json"});

  // A key that is no key fails the call before it is sent.
  auto bad = core::NewSAMLSecurityContext("<saml:Assertion/>", std::string("not a key"));
  // The algorithm is set here as well, so that the key is the only thing wrong with this context.
  bad->SetProperty(core::kSignatureAlgorithmKey, std::string("RS256"));
  auto bc = NewConnector("http://localhost/lcm/api", {WithHttpClient(UnixClient(dir / "fixed.socket")), WithSecurityContext(bad)});
  auto br = bc->GetApiProvider()->Invoke("s", "o", Input("x"), bc->NewExecutionContext());
  // The name invalid_request tells this failure apart from one of connecting or sending, which
  // gives service_unavailable.
  EXPECT_EQ(br->Error()->Name(), "com.tarvik.quarn.std.errors.invalid_request");
}

TEST(Connector, DecoratorsWrapInOrder) {
  std::vector<std::string> order;
  // Notes its name on the way in and then passes the call on, so the list shows the order in which
  // the wrappers are entered.
  struct Wrap : core::APIProvider {
    Wrap(std::string n, core::APIProviderPtr next, std::vector<std::string>* o) : n(std::move(n)), next(std::move(next)), o(o) {}
    core::MethodResultPtr Invoke(const std::string& s, const std::string& op, const data::DataValuePtr& in,
                                 const core::ExecutionContextPtr& ec) override {
      o->push_back(n);
      return next->Invoke(s, op, in, ec);
    }
    std::string n;
    core::APIProviderPtr next;
    std::vector<std::string>* o;
  };
  auto deco = [&](std::string n) {
    // The name is copied because the decorator outlives the function that made it. The list is
    // captured by reference and has to outlive the calls.
    return core::APIProviderDecorator([n, &order](core::APIProviderPtr p) -> core::APIProviderPtr {
      return std::make_shared<Wrap>(n, p, &order);
    });
  };
  auto c = NewConnector("http://127.0.0.1:1/api", {WithDecorators({deco("A"), deco("B")})});
  EXPECT_EQ(c->SecurityContext(), nullptr);
  auto r = c->GetApiProvider()->Invoke("s", "o", Input("x"), c->NewExecutionContext());
  // The call is expected to fail at the transport. That does not matter here, as both wrappers
  // have noted their names by then.
  EXPECT_FALSE(r->IsSuccess());
  // B was applied last and is the outermost, so it is entered first, the reverse of the order in
  // the list.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace quarn::protocol::client
