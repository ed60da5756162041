// The two endpoints over a real unix socket, with a sample interface.
#include "quarnrt/protocol/server/endpoints.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/protocol/server/rest/request_handler.h"
#include "quarnrt/security/sso.h"
#include "quarnrt/security/sso_testing.h"

namespace quarn::protocol::server {
namespace {

using data::DataValuePtr;
using nlohmann::json;

// Shared by the interface's identifier, its method definitions and the requests, so that the
// dispatch header checks can compare against one name.
constexpr const char* kSvc = "com.example.things";

// The arguments of one provider call. The response type is read out of the context at call time,
// so a test can check what the Accept header led to.
struct Call {
  std::string serviceId, operationId;
  DataValuePtr input;
  core::ExecutionContextPtr ec;
  core::ResponseType rt;
};

// Answers by operation name and remembers the last call.
class SampleProvider : public core::APIProvider {
 public:
  // The operation name picks the outcome: two names give standard errors, two give streams, and
  // any other name gives a structure that echoes the name in "op".
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const DataValuePtr& input, const core::ExecutionContextPtr& ec) override {
    {
      // Requests can arrive on several server threads at once, as in the test with six callers.
      // The lock covers only the record; the answers are built from arguments and locals.
      std::lock_guard l(mu);
      last = {serviceId, operationId, input, ec, core::GetResponseType(ec->GetContext())};
    }
    auto err = [](std::string_view name) {
      // Every provider error carries this one message id, which lets the REST error table tell a
      // failed operation from an error the framework raised itself.
      return bindings::CreateErrorValueFromMessageId(bindings::StdErrorDefinition(name), "quarn.method.input.invalid");
    };
    if (operationId == "missing") return core::NewErrorResult(err("com.tarvik.quarn.std.errors.not_found"));
    if (operationId == "conflict") return core::NewErrorResult(err("com.tarvik.quarn.std.errors.concurrent_change"));
    if (operationId == "watch" || operationId == "watchfail") {
      auto ch = std::make_shared<core::ResponseStreamChannel>(4);
      // Puts the error ahead of the values 1 and 2. The values are still sent, so the stream test
      // can check that nothing after an error reaches the client.
      if (operationId == "watchfail") {
        IgnoreError(ch->Send(zelc::Context::Background(), core::NewMonoResult(nullptr, err("com.tarvik.quarn.std.errors.not_found"))));
      }
      IgnoreError(ch->Send(zelc::Context::Background(), core::NewMonoResult(data::NewIntegerValue(1), nullptr)));
      IgnoreError(ch->Send(zelc::Context::Background(), core::NewMonoResult(data::NewIntegerValue(2), nullptr)));
      ch->Close();
      return core::NewStreamMethodResult(ch, [] {});
    }
    auto out = data::NewStructValue("com.example.thing");
    out->SetStringField("op", operationId);
    // The "get" route maps this field to the ETag header; for routes without that mapping it is an
    // ordinary output field.
    out->SetStringField("etag", "7");
    return core::NewDataResult(out);
  }
  // Returns a copy made under the lock, so a test can read it while the server runs. The input and
  // context are pointers, shared with the recorded call.
  Call Last() {
    std::lock_guard l(mu);
    return last;
  }
  std::mutex mu;
  Call last;
};

// Builds a route whose declared input has no fields; tests that need parameters fill the name and
// type maps afterwards. The success code stays 0 unless set, and such routes answer 200.
rest::RestOperation Op(std::string name, std::string method, std::string tpl, std::string action = "",
                       bool task = false) {
  rest::RestOperation op;
  op.metadata.methodDefinition = core::NewMethodDefinition(kSvc, name, data::NewStructDefinition("operation-input", {}),
                                                            data::NewVoidDefinition(), {});
  auto& r = op.metadata.restMetadata;
  r.httpMethod = std::move(method);
  r.urlTemplate = std::move(tpl);
  // "run" becomes the fixed query text "action=run". This must come before the move in the next
  // statement, which may leave action empty.
  if (!action.empty()) r.dispatchParam = "action=" + action;
  op.action = std::move(action);
  op.isTask = task;
  return op;
}

// Built once and shared, so every call returns the same type. It is also handed over as a function
// pointer, for a reference type that finds its target by calling it.
bindings::BindingTypePtr SpecType() {
  static const bindings::BindingTypePtr t = bindings::NewStructType(
      "com.example.spec",
      {{"name", bindings::NewStringType()}, {"limit", bindings::NewOptionalType(bindings::NewIntegerType())}}, nullptr,
      {});
  return t;
}

class SampleInterface : public core::DualInterface {
 public:
  const core::InterfaceDefinition& Definition() const override { return def_; }
  core::InterfaceDefinition def_;
  core::InterfaceIdentifier Identifier() const override { return core::InterfaceIdentifier(kSvc); }
  // The tests' calls are answered by the provider that is passed in at registration, so this and
  // the method definition below return nothing.
  core::MethodResultPtr Invoke(const core::ExecutionContextPtr&, const core::MethodIdentifier&,
                               const DataValuePtr&) override {
    return nullptr;
  }
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier&) const override { return nullptr; }
  // How often the metadata of the route served later was asked for.
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

  // Describes one route for each feature under test: parameters, actions, tasks, whole bodies,
  // errors and late metadata. MountEndpoints calls it once for each fixture, before the server
  // starts.
  void RegisterRoutesHandlers(rest::Router& router, const core::APIProviderPtr& provider,
                              const rest::AppCtxBuilders& app, const rest::SecCtxBuilders& sec,
                              const rest::RequestHandlerOptions& options) override {
    auto specType = SpecType();
    // Names the same structure indirectly, so that the "create" route covers a body parameter
    // whose type is a reference.
    auto specRef = bindings::NewReferenceType(&SpecType);
    auto get = Op("get", "GET", "/things/{id}");
    auto& g = get.metadata.restMetadata;
    g.pathParamsNameMap = {{"id", "id"}};
    // "spec.name" is a field path: its value goes into the member "name" of a nested "spec"
    // structure, which is why the type of "spec" is given in fields below.
    g.queryParamsNameMap = {{"count", "count"}, {"tags", "tags"}, {"spec.name", "spec.name"}, {"flag", "flag"}};
    g.headerParamsNameMap = {{"trace", "X-Trace"}};
    g.fields = {{"spec", specType}};
    // These types decide how text turns into values: "3" for count becomes an integer, repeated
    // tags become a list, and flag without a value becomes an unset optional.
    g.paramsTypeMap = {{"id", bindings::NewStringType()},
                       {"count", bindings::NewIntegerType()},
                       {"tags", bindings::NewListType(bindings::NewStringType())},
                       {"flag", bindings::NewOptionalType(bindings::NewBooleanType())},
                       {"spec.name", bindings::NewStringType()},
                       {"trace", bindings::NewStringType()}};
    // Moves the output field "etag" into the response header, so the body no longer has it.
    g.resultHeadersNameMap = {{"etag", "ETag"}};
    auto run = Op("run", "POST", "/things", "run");
    auto& rr = run.metadata.restMetadata;
    // Lists the members the body may set. An unknown member with a value is refused, as the error
    // table shows with "bogus".
    rr.bodyFieldsMap = {{"name", "name"}, {"size", "size"}};
    rr.fields = {{"name", bindings::NewStringType()}, {"size", bindings::NewIntegerType()}};
    rr.successCode = 201;
    // Same method and template as "run", told apart by the action. As a task it also needs
    // tvk-task=true in the query, and it reaches the provider as "check$task".
    auto check = Op("check", "POST", "/things", "check", true);
    auto create = Op("create", "PUT", "/things/{id}");
    auto& c = create.metadata.restMetadata;
    c.pathParamsNameMap = {{"id", "id"}};
    c.paramsTypeMap = {{"id", bindings::NewStringType()}, {"spec", specRef}};
    c.fields = {{"spec", specType}};
    // The whole body is the field "spec". Both {"spec":{...}} and the bare structure are accepted,
    // and both give the same input.
    c.bodyParamActualName = "spec";
    // Routed by a metadata of its own; served with the one asked for at the
    // first request.
    auto later = Op("later-route", "GET", "/later");
    // The lambda holds its own shared pointer to the counter, so it adds to the one the test
    // reads. The route is registered as "later-route" but the metadata says "later", so the name
    // that reaches the provider tells which of the two was used.
    later.served = [count = served] {
      ++*count;
      return Op("later", "GET", "/later").metadata;
    };
    rest::RegisterRestOperations(router, provider,
                                 {get, run, check, create, Op("missing", "GET", "/missing"),
                                  Op("conflict", "GET", "/conflict"), later},
                                 app, sec, options);
  }
};

struct Response {
  // Stays 0 when the connection ended before a full header block arrived, so any status check then
  // fails.
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  // Send stores names in lower case, so the argument must be lower case too. A missing header
  // gives "", the same as an empty one.
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  // With exceptions off, text that is not JSON gives a discarded value, which is neither object
  // nor array, instead of throwing.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Every test gets its own provider, interface, multiplexer and server on its own socket, so
// settings and recorded calls do not carry over from one test to another.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep tests apart when several test processes run at
    // the same time.
    dir_ = std::filesystem::temp_directory_path() / ("serving-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "api.sock").string();
    provider_ = std::make_shared<SampleProvider>();
    iface_ = std::make_shared<SampleInterface>();
    // Routes are complete before the server thread starts. No pre-processors are given, so
    // JSON-RPC bodies take the one-pass reading here.
    eps_ = MountEndpoints(mux_, provider_, {iface_}, {});
    auto ln = zelc::http::ListenUnix(sock_);
    // A failed ASSERT returns from SetUp with the thread not started, which is the case TearDown
    // checks for.
    ASSERT_TRUE(ln.has_value());
    // Moved into the fixture because the server thread uses the listener by reference long after
    // SetUp has returned.
    ln_ = std::move(*ln);
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    thread_ = std::thread([this] { IgnoreError(server_->Serve(ln_)); });
  }
  void TearDown() override {
    if (thread_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), std::chrono::seconds(2));
      // Shutdown makes Serve return; without it the join below would wait for good.
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      thread_.join();
    }
    // Only after the join, since the thread calls into the server object.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Opens a new connection for every request and asks for it to be closed, so the end of the
  // stream marks the end of the response. It uses no fixture state but the socket path, so several
  // threads may call it at once.
  Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT state a length even for an empty body; the other methods do so only when they
    // carry one.
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string raw;
    char buf[65536];
    // Reads until the server closes the connection, or until an error, so no length has to be
    // worked out first.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
    ::close(fd);
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 ..." yields 404.
    r.status = std::stoi(raw.substr(9, 3));
    // Starts behind the status line. The last header's line end is found at `end` itself, so pos
    // then becomes end + 2 and the loop stops.
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
      size_t nl = raw.find("\r\n", pos);
      std::string line = raw.substr(pos, nl - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters because tolower is undefined for negative values other
      // than EOF.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // colon + 2 skips the colon and the one space after it.
      r.headers.emplace(name, line.substr(colon + 2));
      pos = nl + 2;
    }
    r.body = raw.substr(end + 4);
    if (r.Header("transfer-encoding") == "chunked") {  // streamed answers
      std::string body;
      // Takes the chunks apart: in "5\r\nhello\r\n0\r\n\r\n" the size 5 is hexadecimal, the data
      // starts at offset 3 and the next size at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
      for (size_t p = 0; p < r.body.size();) {
        size_t crlf = r.body.find("\r\n", p);
        size_t len = std::stoul(r.body.substr(p, crlf - p), nullptr, 16);
        body += r.body.substr(crlf + 2, len);
        p = crlf + 2 + len + 2;
        if (len == 0) break;
      }
      r.body = body;
    }
    return r;
  }

  Response Rpc(const json& req, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Send("POST", "/lcm/api", req.dump(), headers);
  }

  // A complete, valid call that tests change by adding headers or erasing members. The id is a
  // json value so that it can be a string or a number. The body's opId differs from the one the
  // header test sends, which shows which of them wins.
  static json Invoke(const std::string& op, json id = 1) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "invoke"},
            {"params",
             {{"serviceId", kSvc},
              {"operationId", op},
              {"ctx", {{"appCtx", {{"opId", "body-op"}}}}},
              {"input", {{"STRUCTURE", {{"operation-input", {{"msg", "hi"}}}}}}}}}};
  }

  std::filesystem::path dir_;
  std::string sock_;
  zelc::http::ServeMux mux_;
  std::shared_ptr<SampleProvider> provider_;
  std::shared_ptr<SampleInterface> iface_;
  Endpoints eps_;
  zelc::http::Listener ln_;
  std::unique_ptr<zelc::http::Server> server_;
  // TearDown must join it, as destroying a std::thread that is still joinable ends the program.
  std::thread thread_;
};

// --- JSON-RPC

TEST_F(EndpointsTest, JsonRpcSuccessAndContextHeaders) {
  // The id is the string "7" and must come back as a string, not as the number 7. The opId is
  // given in both header and body, and the header's value is the one the provider must see.
  auto r = Rpc(Invoke("echo", "7"), {{"Quarn-Ctx-OpId", "hdr-op"}, {"Quarn-Ctx-Foo", "bar"}, {"User-Agent", "ua/1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  auto j = r.Json();
  EXPECT_EQ(j["id"], "7");
  EXPECT_EQ(j["result"]["output"]["STRUCTURE"]["com.example.thing"]["op"], "echo");
  auto call = provider_->Last();
  EXPECT_EQ(call.serviceId, kSvc);
  auto app = call.ec->GetApplicationContext();
  EXPECT_EQ(app->GetProperty("opId"), "hdr-op");
  EXPECT_EQ(app->GetProperty("foo"), "bar");
  EXPECT_EQ(app->GetProperty("$userAgent"), "ua/1");
  // A null result here means the decoded input was not a structure; the ASSERT stops the test
  // before the pointer is used.
  auto* in = dynamic_cast<data::StructValue*>(call.input.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(*in->StringField("msg"), "hi");
  // No Accept header: nothing recorded, mono only.
  EXPECT_TRUE(call.rt.monoResponse);
  EXPECT_FALSE(call.rt.streamResponse);
}

// Each named "Quarn-Ctx-" key reaches the application context under its
// own spelling, whatever the case the header was sent in; any other key
// lower-cased.
TEST_F(EndpointsTest, JsonRpcContextHeaderKeys) {
  struct Case {
    const char* header;  // after "Quarn-Ctx-"
    const char* key;
  } cases[] = {
      {"OpId", "opId"},
      {"ACTID", "actId"},
      {"$ShowUnreleasedApis", "$showUnreleasedAPIs"},
      {"$useragent", "$userAgent"},
      {"$DoNotRoute", "$doNotRoute"},
      {"TarvikSessionId", "tarvikSessionId"},
      {"activationid", "ActivationId"},
      {"ActivationID", "ActivationId"},
      {"Some-Other", "some-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = Rpc(Invoke("echo"), {{std::string("Quarn-Ctx-") + c.header, "v-1"}});
    ASSERT_EQ(r.status, 200);
    auto app = provider_->Last().ec->GetApplicationContext();
    EXPECT_EQ(app->GetProperty(c.key), std::optional<std::string>("v-1")) << c.key;
    // When the key's own spelling has capitals, the lower-cased form must not exist beside it:
    // "$ShowUnreleasedApis" is found as "$showUnreleasedAPIs" and not as "$showunreleasedapis".
    // For "Some-Other" the two are the same, so the check is skipped.
    std::string lowered = c.header;
    for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowered != c.key) EXPECT_FALSE(app->GetProperty(lowered)) << "kept under " << lowered;
  }
}

TEST_F(EndpointsTest, JsonRpcProtocolErrors) {
  // Protocol errors are answered with HTTP status 200 and the failure in the body. hasId says
  // whether the reply repeats the request's id: in this table it does so for missing params
  // members, and not for the errors found earlier.
  struct Case {
    std::string name;
    std::string body;
    int64_t code;
    std::string data;
    bool hasId;
  };
  // Each copy starts valid and loses or changes one member, so the reply can have only that one
  // cause.
  json noId = Invoke("echo");
  noId.erase("id");
  // A missing serviceId gives -32602, whereas a missing ctx or input gives -32600.
  json noSvc = Invoke("echo");
  noSvc["params"].erase("serviceId");
  json noCtx = Invoke("echo");
  noCtx["params"].erase("ctx");
  json noInput = Invoke("echo");
  noInput["params"].erase("input");
  json badVersion = Invoke("echo");
  badVersion["jsonrpc"] = "1.0";
  std::string deep = Invoke("echo").dump();
  // Inserts before the last byte, the closing brace, so the deep member lies inside the object and
  // the text is still balanced JSON.
  deep.insert(deep.size() - 1, ",\"x\":" + std::string(6500, '[') + std::string(6500, ']'));
  const std::vector<Case> cases{
      {"notification", noId.dump(), -32600, "field 'id' is required", false},
      {"malformed", "{\"jsonrpc\": ", -32600, "Error deserializing jsonrpc request", false},
      {"batch", "[" + Invoke("echo").dump() + "]", -32600, "Error deserializing jsonrpc request", false},
      // One object, nothing after it.
      {"two objects", Invoke("echo").dump() + Invoke("echo", 2).dump(), -32600, "Error deserializing jsonrpc request", false},
      {"trailing bytes", Invoke("echo").dump() + " x", -32600, "Error deserializing jsonrpc request", false},
      // Nesting that would exhaust the stack of a recursive walk.
      {"deep member", deep, -32600, "Error deserializing jsonrpc request", false},
      {"version", badVersion.dump(), -32600, "unsupported 'jsonrpc' version: 1.0", false},
      {"no serviceId", noSvc.dump(), -32602, "params does not have key: serviceId", true},
      {"no ctx", noCtx.dump(), -32600, "params does not have key: ctx", true},
      {"no input", noInput.dump(), -32600, "params does not have key: input", true},
  };
  for (const auto& c : cases) {
    // Sends the text as it is, because several bodies are not JSON and could not go through Rpc.
    auto r = Send("POST", "/lcm/api", c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    auto j = r.Json();
    EXPECT_EQ(j["error"]["code"], c.code) << c.name;
    EXPECT_EQ(j["error"]["data"], c.data) << c.name;
    // The message adds the reply's body, since an unexpected id is easiest to judge from the full
    // text.
    EXPECT_EQ(j.contains("id"), c.hasId) << c.name << " " << r.body;
  }
}

TEST_F(EndpointsTest, JsonRpcDispatchHeaders) {
  // The two dispatch headers are optional, but only together: with just one, the error text names
  // the missing other one.
  auto onlySvc = Rpc(Invoke("echo"), {{"quarn-service", kSvc}}).Json();
  EXPECT_EQ(onlySvc["error"]["code"], -31001);
  EXPECT_EQ(onlySvc["error"]["data"], "operation identifier missing in HTTP header");
  auto onlyOp = Rpc(Invoke("echo"), {{"quarn-operation", "echo"}}).Json();
  EXPECT_EQ(onlyOp["error"]["data"], "service identifier missing in HTTP header");
  // Both headers are present but the operation differs from the body's. The code is the same as
  // for a missing header, but there is no data text, and the id is returned.
  auto mismatch = Rpc(Invoke("echo"), {{"quarn-service", kSvc}, {"quarn-operation", "other"}}).Json();
  EXPECT_EQ(mismatch["error"]["code"], -31001);
  EXPECT_FALSE(mismatch["error"].contains("data"));
  EXPECT_EQ(mismatch["id"], 1);
  auto ok = Rpc(Invoke("echo"), {{"quarn-service", kSvc}, {"quarn-operation", "echo"}}).Json();
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
}

TEST_F(EndpointsTest, JsonRpcFailedOperationAndMethod) {
  // An operation that fails is still a successful JSON-RPC exchange: the status is 200, the error
  // sits under "result", and the quarn-error header names it. The REST endpoint answers the same
  // error with 404.
  auto r = Rpc(Invoke("missing"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("quarn-error"), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_TRUE(r.Json()["result"]["error"]["ERROR"].contains("com.tarvik.quarn.std.errors.not_found"));
  auto get = Send("GET", "/lcm/api");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Invalid request method\n");
}

TEST_F(EndpointsTest, JsonRpcStreams) {
  // Splits the stream's own frames, each a hexadecimal length, a line end, the JSON and another
  // line end. Send has already removed the HTTP chunks around them. There is no zero-length frame
  // to stop at, so the loop runs to the end of the body.
  auto split = [](const std::string& body) {
    std::vector<json> frames;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t crlf = body.find("\r\n", pos);
      size_t len = std::stoul(body.substr(pos, crlf - pos), nullptr, 16);
      frames.push_back(json::parse(body.substr(crlf + 2, len)));
      pos = crlf + 2 + len + 2;
    }
    return frames;
  };
  // Accept names both forms, so the provider sees both allowed; it returns a stream, and the reply
  // carries the stream's content type.
  auto r = Rpc(Invoke("watch"), {{"Accept", "application/json, application/vnd.tarvik.quarn.stream.json"}});
  EXPECT_EQ(r.Header("content-type"), "application/vnd.tarvik.quarn.stream.json");
  auto frames = split(r.body);
  // Two values and a closing frame with an empty result, which tells the client that the stream
  // ended normally.
  ASSERT_EQ(frames.size(), 3u) << r.body;
  EXPECT_EQ(frames[0]["result"]["output"], 1);
  EXPECT_EQ(frames[2]["result"], json::object());
  EXPECT_TRUE(provider_->Last().rt.monoResponse && provider_->Last().rt.streamResponse);

  // Only a stream type is accepted here, so monoResponse must be false in what the provider sees.
  auto fail = Rpc(Invoke("watchfail"), {{"Accept", "application/vnd.tarvik.quarn.clean.stream.json"}});
  EXPECT_EQ(fail.Header("content-type"), "application/vnd.tarvik.quarn.clean.stream.json");
  auto ff = split(fail.body);
  // The error and the closing frame: the values 1 and 2 that the provider sent after the error do
  // not appear.
  ASSERT_EQ(ff.size(), 2u) << fail.body;
  EXPECT_TRUE(ff[0]["result"].contains("error"));
  EXPECT_EQ(ff[1]["result"], json::object());
  EXPECT_FALSE(provider_->Last().rt.monoResponse);
}

TEST_F(EndpointsTest, BodyLimitAndDroppedClients) {
  // Set on the live handler through the shared pointer in eps_, between requests. The sample call
  // is longer than 64 bytes, so it is answered with 413.
  eps_.jsonRpc->maxBodyBytes = 64;
  auto big = Rpc(Invoke("echo"));
  EXPECT_EQ(big.status, 413);
  eps_.jsonRpc->maxBodyBytes = kDefaultMaxBodyBytes;
  // A thousand clients connected at once, half of them halfway through a
  // request, all going away together, break nothing.
  std::vector<int> fds;
  // Announces 100 bytes of body but sends 5, so the server is left waiting for the rest of the
  // request.
  const std::string half = "POST /lcm/api HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"id\"";
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    // The odd 500 send half a request; the even ones connect and send nothing.
    if (i % 2) {
      ASSERT_GT(::write(fd, half.data(), half.size()), 0);
    }
    fds.push_back(fd);
  }
  // A complete request must be answered while all the idle and half-sent connections are still
  // open, and again after they have closed.
  EXPECT_EQ(Rpc(Invoke("echo")).status, 200);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(Rpc(Invoke("echo")).status, 200);
}

// The one-pass reading of a request (no pre-processors) answers every body
// exactly as the whole-tree reading (which a pre-processor needs) does:
// the same checks in the same order, repeated names, skipped members, and
// the same decoded input, which the provider hands back.
class InputBack : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string&, const std::string&, const DataValuePtr& input,
                               const core::ExecutionContextPtr& ec) override {
    auto app = ec->GetApplicationContext();
    // "-" marks a missing opId, so a reading that loses the application context gives a different
    // body from one that keeps it.
    auto op = app ? app->GetProperty("opId") : std::nullopt;
    auto out = data::NewStructValue("com.example.back");
    out->SetStringField("opId", op ? *op : "-");
    // The field is left out for a null input, which keeps it distinct from an input that was
    // decoded.
    if (input) out->SetField("input", input);
    return core::NewDataResult(out);
  }
};

class PassThrough : public security::JSONRPCRequestPreProcessor {
 public:
  // Changes nothing and accepts everything. Its presence alone makes the handler read the request
  // as a whole tree.
  zelc::Status Process(nlohmann::json&) override { return zelc::Ok(); }
};

// Stands in for the HTTP connection and keeps the answer in memory, so the handlers can be
// compared without sockets.
class Recorder : public zelc::http::ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return header; }
  // The first status wins, and a Write without one sets 200, so a later WriteHeader has no effect.
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  // Joins status, headers and body into one string, so a single comparison covers the whole
  // answer.
  std::string Text() const {
    std::string out = std::to_string(status);
    for (const auto& [k, v] : header.All()) out += "|" + k + ":" + v;
    return out + "|" + body;
  }
  zelc::http::Header header;
  int status = 0;
  std::string body;
};

TEST(JsonRpcOnePass, AnswersAsTheWholeTreeDoes) {
  auto provider = std::make_shared<InputBack>();
  // Both handlers share the provider and differ only in the pre-processor, so a difference in the
  // answers comes from the way the request is read.
  JsonRpcHandler onePass(provider);
  JsonRpcHandler tree(provider);
  tree.requestProcessors.push_back(std::make_shared<PassThrough>());
  // The pieces combine into bodies that differ in one detail. head holds the members outside
  // params, svc those beside the input; good decodes, while bad has a BINARY that is not base64.
  const std::string head = R"("jsonrpc":"2.0","id":3,"method":"invoke")";
  const std::string svc = R"("serviceId":"s","operationId":"o","ctx":{"appCtx":{"opId":"a"}})";
  const std::string good = R"({"STRUCTURE":{"x":{"n":1,"l":[1,{"OPTIONAL":null}],"b":{"BINARY":"AAE="}}}})";
  const std::string bad = R"({"BINARY":"*"})";
  // The bracket bodies sit on either side of the limit: the outer object and 127 arrays nest 128
  // deep, which equals kMaxRequestJsonDepth, and 128 arrays make 129. The last one opens 200 and
  // never closes them.
  const std::vector<std::string> bodies{
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + "}}",
      // Members in any order, unknown ones with nested values skipped.
      R"({"params":{"input":)" + good + R"(,"zz":[{"a":[]},[[1]]],)" + svc + R"(},"x":{"y":[{}]},)" + head + "}",
      // An escaped name is the name it decodes to.
      "{" + head + R"(,"para\u006ds":{)" + svc + R"(,"inp\u0075t":)" + good + "}}",
      // Repeated names: the later member decides, its input too.
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + bad + R"(,"input":)" + good + "}}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + R"(,"input":)" + bad + "}}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + R"(},"params":{)" + svc + "}}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + R"(},"params":null})",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + R"(},"params":[1]})",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":1,"serviceId":2}})",
      "{" + head + R"(,"id":"x","method":"other","params":{)" + svc + R"(,"input":null}})",
      "{" + head + R"(,"id":1.5,"params":{}})",
      "{" + head + R"(,"jsonrpc":2,"params":{}})",
      "{" + head + R"(,"params":"p"})",
      "{" + head + R"(,"params":{"serviceId":"s","operationId":"o","input":{}}})",
      "{" + head + R"(,"params":{"serviceId":"s","operationId":"o","ctx":5,"input":{}}})",
      "{" + head + R"(,"params":{"serviceId":"s","operationId":"o","ctx":{"appCtx":[1]},"input":{}}})",
      "{" + head + R"(,"params":{"serviceId":"s","operationId":"o","ctx":{"securityCtx":1},"input":{}}})",
      "{" + head + R"(,"params":{)" + svc + "}}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + bad + "}}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":{"STRUCTURE":{"x":{"b":{"SECRET":1}}}}}})",
      // Not readable: a syntax error after the input, a body that is no object.
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + R"(},"x":tru})",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + good + ",}}",
      "null", "[1]", "\"s\"", "7", "true", "{}", "",
      // One object and only white space after it, nested no deeper than the limit.
      "{" + head + "} \r\n\t", "{" + head + "} x", "{" + head + "}{}",
      "{" + head + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
      "{" + head + R"(,"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
      "{" + head + R"(,"params":{)" + svc + R"(,"input":)" + std::string(200, '[') + "}}",
  };
  // No expected text is given: the two answers only have to be equal, whether they are results or
  // errors.
  for (const auto& body : bodies) {
    zelc::http::Request r;
    r.method = "POST";
    r.body = body;
    Recorder a, b;
    onePass.ServeHTTP(a, r);
    tree.ServeHTTP(b, r);
    EXPECT_EQ(a.Text(), b.Text()) << body;
  }
  // The first case reached the provider and came back whole.
  zelc::http::Request r;
  r.method = "POST";
  // Equal answers could also be equal failures, so the first body is sent once more and its
  // content checked.
  r.body = bodies[0];
  Recorder w;
  onePass.ServeHTTP(w, r);
  EXPECT_NE(w.body.find(R"("opId":"a")"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"({"BINARY":"AAE="})"), std::string::npos) << w.body;
}

// Answers with what the call's security context holds.
class SecurityBack : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string&, const std::string&, const DataValuePtr&,
                               const core::ExecutionContextPtr& ec) override {
    const auto& sc = ec->GetSecurityContext();
    // Reports whether a property is there, not its value, so the tests need not know what the
    // verifier stores.
    auto has = [&](const char* key) { return sc && sc->Property(key) ? "yes" : "no"; };
    auto out = data::NewStructValue("com.example.security");
    out->SetStringField("scheme", sc ? sc->StringProperty(core::kSchemeID) : "-");
    out->SetStringField("authenticated", has(core::kRequestAuthenticatedKey));
    out->SetStringField("signature", has("signature"));
    return core::NewDataResult(out);
  }
};

// The verifier, counting the requests it had to see whole.
class CountingVerifier : public security::JSONSsoVerifier {
 public:
  zelc::Status Process(nlohmann::json& r) override {
    // The count goes up before the inherited check, so a request that the verifier refuses is
    // counted too.
    ++whole;
    return JSONSsoVerifier::Process(r);
  }
  int whole = 0;
};

// The verifier without its envelope: every request reaches it whole.
class WholeOnly : public security::JSONRPCRequestPreProcessor {
 public:
  // Holds a verifier instead of deriving from it, so the handler sees a plain pre-processor and
  // the same check runs on the complete request.
  zelc::Status Process(nlohmann::json& r) override { return verifier.Process(r); }
  security::JSONSsoVerifier verifier;
};

using security::testing::Assertion;

TEST(JsonRpcEnvelope, TheVerifierDecidesAsOnTheWholeRequest) {
  auto provider = std::make_shared<SecurityBack>();
  JsonRpcHandler envelope(provider);
  auto counting = std::make_shared<CountingVerifier>();
  envelope.requestProcessors.push_back(counting);
  JsonRpcHandler whole(provider);
  whole.requestProcessors.push_back(std::make_shared<WholeOnly>());

  // Supplies the tokens, one holder-of-key and one bearer, and the key that signs below.
  Assertion as;
  const std::string head = R"("jsonrpc":"2.0","id":4,"method":"invoke")";
  const std::string ids = R"("serviceId":"s","operationId":"o","input":{"STRUCTURE":{"x":{"n":5.0}}})";
  // withCtx takes the text of the whole ctx member, and withSc only that of the security context,
  // which it places beside a valid appCtx. Both take raw text so that repeated names and wrong
  // types can be written.
  auto withCtx = [&](const std::string& ctx) { return "{" + head + R"(,"params":{)" + ids + R"(,"ctx":)" + ctx + "}}"; };
  auto withSc = [&](const std::string& sc) { return withCtx(R"({"appCtx":{"opId":"a"},"securityCtx":)" + sc + "}"); };
  const std::string session = R"({"schemeId":"com.tarvik.quarn.std.security.session_id","sessionId":"x"})";
  // This and hokScheme lack the closing brace on purpose: a case appends a token or signature and
  // then closes the object.
  const std::string bearer = R"({"schemeId":"com.tarvik.quarn.std.security.saml_bearer_token","samlToken":)";
  const std::string hokScheme = R"({"schemeId":"com.tarvik.quarn.std.security.saml_hok_token")";
  // A request the signer signed, and the same with its input changed.
  json signedReq = json::parse(withSc(hokScheme + "}"));
  {
    // The security context carries the token and its private key, and the signer works on
    // signedReq in place, so signedReq holds the signed form afterwards.
    auto ec = core::NewExecutionContext(nullptr, core::NewSAMLSecurityContext(as.hok, std::any(as.keyPem)));
    ASSERT_TRUE(security::JSONSsoSigner().Process(signedReq, ec.get()));
  }
  json tampered = signedReq;
  // Changes the input from 5.0 to 6 after signing and leaves the signature alone, so verification
  // must fail.
  tampered["params"]["input"]["STRUCTURE"]["x"]["n"] = 6;

  struct Case {
    std::string name, body;
    // Checked through the counter, because equal answers would not show which of the two paths was
    // taken.
    bool whole;  // the verifier needs the whole request
  };
  // The table follows one rule: the whole request is needed when the security context that counts
  // is an object without a schemeId or with the holder-of-key scheme. A context that is absent,
  // null or not an object needs less, and so does any other scheme, a bearer token included.
  const std::vector<Case> cases{
      {"no params", "{" + head + "}", false},
      {"null params", "{" + head + R"(,"params":null})", false},
      {"no ctx", "{" + head + R"(,"params":{)" + ids + "}}", false},
      {"ctx not an object", withCtx("5"), false},
      {"null ctx", withCtx("null"), false},
      {"ctx array", withCtx("[1]"), false},
      {"no security context", withCtx(R"({"appCtx":{"opId":"a"}})"), false},
      {"null security context", withSc("null"), false},
      {"security context a number", withSc("1"), false},
      {"security context a string", withSc(R"("s")"), false},
      {"security context an array", withSc("[]"), false},
      {"session scheme", withSc(session), false},
      {"scheme not a string", withSc(R"({"schemeId":5})"), false},
      {"bearer without token", withSc(bearer + "null}"), false},
      {"bearer token a number", withSc(bearer + "5}"), false},
      {"bearer token not XML", withSc(bearer + R"("<x")" + "}"), false},
      {"bearer with a holder-of-key token", withSc(bearer + json(as.hok).dump() + "}"), false},
      {"bearer token", withSc(bearer + json(as.bearer).dump() + "}"), false},
      {"no scheme", withSc(R"({"sessionId":"x"})"), true},
      {"holder-of-key unsigned", withSc(hokScheme + "}"), true},
      {"holder-of-key signature not an object", withSc(hokScheme + R"(,"signature":"s"})"), true},
      {"holder-of-key signed", signedReq.dump(), true},
      {"holder-of-key tampered", tampered.dump(), true},
      // Repeated names: the later one counts.
      {"later security context", withCtx(R"({"securityCtx":)" + session + R"(,"securityCtx":)" + hokScheme + "}}"),
       true},
      {"earlier security context",
       withCtx(R"({"securityCtx":)" + hokScheme + R"(},"securityCtx":)" + session + "}"), false},
      {"later ctx", "{" + head + R"(,"params":{)" + ids + R"(,"ctx":{"securityCtx":)" + session +
                        R"(},"ctx":{"securityCtx":{}}}})",
       true},
      {"later scheme", withSc(R"({"schemeId":"com.tarvik.quarn.std.security.saml_hok_token","schemeId":"x"})"), false},
  };
  for (const auto& c : cases) {
    zelc::http::Request r;
    r.method = "POST";
    r.body = c.body;
    Recorder a, b;
    // The counter runs on over all cases, so each case looks at its own difference, which must be
    // 1 or 0.
    const int before = counting->whole;
    envelope.ServeHTTP(a, r);
    whole.ServeHTTP(b, r);
    EXPECT_EQ(a.Text(), b.Text()) << c.name;
    EXPECT_EQ(counting->whole - before, c.whole ? 1 : 0) << c.name;
    if (c.name == "holder-of-key signed") {
      // The call sees the security context as the verifier left it.
      EXPECT_NE(a.body.find(R"("authenticated":"yes")"), std::string::npos) << a.body;
      // After a successful check the signature is gone from the context and the authenticated mark
      // is set, so the provider sees the outcome and not the raw signature.
      EXPECT_NE(a.body.find(R"("signature":"no")"), std::string::npos) << a.body;
    }
    if (c.name == "session scheme") {
      // The verifier lets a session through without judging it: the call reaches the provider, but
      // unmarked.
      EXPECT_NE(a.body.find(R"("authenticated":"no")"), std::string::npos) << a.body;
    }
    if (c.name == "holder-of-key tampered" || c.name == "bearer token not XML") {
      // Both handlers must refuse these with -32600; the equality above would also hold if both
      // had let them pass.
      EXPECT_NE(a.body.find("-32600"), std::string::npos) << c.name << ": " << a.body;
    }
  }
}

// --- REST

TEST_F(EndpointsTest, RestParametersIntoInput) {
  // The path segment holds %25, an encoded percent sign: one decoding gives "a%2Fb", while a
  // second would give "a/b". The query covers a repeated key, a plus sign that is kept, a nested
  // field and a key without a value.
  auto r = Send("GET", "/lcm/rest/things/a%252Fb?count=3&tags=x&tags=y+z&spec.name=n1&flag", "",
                {{"x-trace", "t1"}, {"X-Request-ID", "req-9"}, {"Authorization", "Basic dXNlcjpwdw=="}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("etag"), "7");
  auto body = r.Json();
  EXPECT_EQ(body["op"], "get");
  // The field went into the ETag header, so it must not appear in the body as well.
  EXPECT_FALSE(body.contains("etag"));
  auto call = provider_->Last();
  auto* in = dynamic_cast<data::StructValue*>(call.input.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Name(), "operation-input");
  EXPECT_EQ(*in->StringField("id"), "a%2Fb");  // decoded once only
  // The static_casts here and below rely on the types registered for "get": count is an integer,
  // tags a list and flag an optional.
  EXPECT_EQ(static_cast<const data::IntegerValue*>(in->FindField("count"))->Value(), 3);
  auto* tags = static_cast<const data::ListValue*>(in->FindField("tags"));
  ASSERT_EQ(tags->List().size(), 2u);
  EXPECT_EQ(static_cast<data::StringValue&>(*tags->List()[1]).Value(), "y+z");
  // Only "spec.name" was sent, so this structure was built from the path, with its name taken from
  // the registered type.
  auto* spec = static_cast<const data::StructValue*>(in->FindField("spec"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->Name(), "com.example.spec");
  EXPECT_EQ(*spec->StringField("name"), "n1");
  EXPECT_FALSE(static_cast<const data::OptionalValue*>(in->FindField("flag"))->IsSet());
  EXPECT_EQ(*in->StringField("trace"), "t1");
  // X-Request-ID becomes the opId of the application context.
  EXPECT_EQ(call.ec->GetApplicationContext()->GetProperty("opId"), "req-9");
  EXPECT_EQ(call.ec->GetSecurityContext()->StringProperty("userName"), "user");
  EXPECT_EQ(call.ec->GetSecurityContext()->StringProperty("password"), "pw");
  EXPECT_FALSE(call.rt.streamResponse);
}

TEST_F(EndpointsTest, RestActionsTasksAndBodies) {
  // The member "other" is not a field of the operation, but with null as its value it is accepted.
  // The 201 is the success code set for this route.
  auto run = Send("POST", "/lcm/rest/things?action=run", R"({"name":"n","size":4,"other":null})",
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(run.status, 201) << run.body;
  auto call = provider_->Last();
  EXPECT_EQ(call.operationId, "run");
  auto* in = dynamic_cast<data::StructValue*>(call.input.get());
  ASSERT_TRUE(in && in->HasField("name"));
  EXPECT_EQ(*in->StringField("name"), "n");

  // The empty body is accepted, as "check" declares no body fields.
  auto task = Send("POST", "/lcm/rest/things?action=check&tvk-task=true", "", {});
  EXPECT_EQ(task.status, 200) << task.body;
  EXPECT_EQ(provider_->Last().operationId, "check$task");
  // Without the task pair the task route is not taken.
  EXPECT_EQ(Send("POST", "/lcm/rest/things?action=check").status, 404);

  // The body wraps the structure in its field name. The member "extra" is not part of the
  // structure's type, and the request still succeeds.
  auto put = Send("PUT", "/lcm/rest/things/t1", R"({"spec":{"name":"wrapped","extra":1}})",
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(put.status, 200) << put.body;
  // The copy returned by Last is gone after this line; the value lives on through the provider's
  // own record, so the pointer is good only until the next request.
  auto* pin = dynamic_cast<data::StructValue*>(provider_->Last().input.get());
  auto* spec = static_cast<const data::StructValue*>(pin->FindField("spec"));
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(spec->HasField("name"));
  EXPECT_EQ(*spec->StringField("name"), "wrapped");
  // The structure itself as the body gives the same value.
  ASSERT_EQ(Send("PUT", "/lcm/rest/things/t1", R"({"name":"plain"})", {{"Content-Type", "application/json"}}).status,
            200);
  // Fetched again because the second PUT replaced the recorded call and with it the input that pin
  // pointed to.
  pin = dynamic_cast<data::StructValue*>(provider_->Last().input.get());
  spec = static_cast<const data::StructValue*>(pin->FindField("spec"));
  ASSERT_TRUE(spec && spec->HasField("name"));
  EXPECT_EQ(*spec->StringField("name"), "plain");
}

TEST_F(EndpointsTest, RestErrorReplies) {
  // The status, the error's standard name and the id of the first message together tell apart
  // failures that share a status, such as an unknown route and a failed operation.
  struct Case {
    std::string name, method, target, body, contentType;
    int status;
    std::string errorName;
    std::string messageId;
  };
  const std::string p = "com.tarvik.quarn.std.errors.";
  // A known path with an unserved method gives 404 and not 405. A repeated action matches no
  // route, so it is also 404. The media type must match exactly: with a charset parameter added it
  // is refused.
  const std::vector<Case> cases{
      {"unknown query key", "GET", "/lcm/rest/things/x?foo=1", "", "", 400, p + "invalid_argument",
       "quarn.protocol.server.rest.unsupported_property"},
      {"bad integer", "GET", "/lcm/rest/things/x?count=12abc", "", "", 400, p + "invalid_argument",
       "quarn.protocol.server.rest.param.invalid_type"},
      {"unknown route", "GET", "/lcm/rest/nothing", "", "", 404, p + "not_found",
       "quarn.protocol.server.rest.http_not_found"},
      {"refused method", "DELETE", "/lcm/rest/things/x", "", "", 404, p + "not_found",
       "quarn.protocol.server.rest.http_not_found"},
      {"doubled slash", "GET", "/lcm/rest//things/x", "", "", 404, p + "not_found",
       "quarn.protocol.server.rest.http_not_found"},
      {"action twice", "POST", "/lcm/rest/things?action=run&action=run", "{}", "application/json", 404,
       p + "not_found", "quarn.protocol.server.rest.http_not_found"},
      {"media type", "POST", "/lcm/rest/things?action=run", "{}", "application/json; charset=utf-8", 400,
       p + "invalid_request", "quarn.protocol.server.rest.unsupported_media_type"},
      {"unknown body member", "POST", "/lcm/rest/things?action=run", R"({"bogus":1})", "application/json", 400,
       p + "invalid_argument", "quarn.protocol.server.rest.unsupported_property"},
      {"trailing json", "POST", "/lcm/rest/things?action=run", R"({"name":"a"} x)", "application/json", 400,
       p + "invalid_argument", "quarn.protocol.server.rest.invalid_json_content"},
      {"operation not_found", "GET", "/lcm/rest/missing", "", "", 404, p + "not_found",
       "quarn.method.input.invalid"},
      {"operation concurrent_change", "GET", "/lcm/rest/conflict", "", "", 409, p + "concurrent_change",
       "quarn.method.input.invalid"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty contentType means that the header is not sent at all, which differs from sending it
    // empty.
    if (!c.contentType.empty()) h.emplace_back("Content-Type", c.contentType);
    auto r = Send(c.method, c.target, c.body, h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.name;
    auto j = r.Json();
    // These two checks are fatal because the lines below index into the object and its first
    // message.
    ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
    ASSERT_TRUE(j["messages"].is_array() && !j["messages"].empty()) << c.name << ": " << r.body;
    EXPECT_EQ(j["messages"][0]["id"], c.messageId) << c.name;
    auto type = bindings::ErrorTypeOfName(c.errorName);
    ASSERT_TRUE(type) << c.name;
    // A reply may leave out error_type; when it is present it must match the type that belongs to
    // the standard name.
    if (j.contains("error_type")) {
      EXPECT_EQ(j["error_type"], *type) << c.name;
    }
  }
}

TEST_F(EndpointsTest, RestMalformedCredentialsAnsweredBeforeAuthentication) {
  // The path is a valid route, so the refusal comes from reading the header: "%%%" is not base64.
  auto r = Send("GET", "/lcm/rest/things/x", "", {{"Authorization", "Basic %%%"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["messages"][0]["id"], "quarn.security.rest.context.error");
}

// A route whose handler is made at its first request: its metadata is not
// asked for at registration, is asked for once however many first requests
// come at the same time, and is the one their calls carry.
TEST_F(EndpointsTest, ARouteServedLaterAsksForItsMetadataOnceAtItsFirstRequests) {
  // SetUp has already registered the routes, so a count of 0 shows that registration did not ask
  // for the metadata.
  EXPECT_EQ(iface_->served->load(), 0);
  std::vector<std::thread> callers;
  // Sized before the threads start, so the elements do not move, and each thread writes only its
  // own.
  std::vector<Response> answers(6);
  for (auto& a : answers) callers.emplace_back([this, &a] { a = Send("GET", "/lcm/rest/later"); });
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    // "later" comes from the metadata asked for at the first request; the name used at
    // registration would show as "later-route".
    EXPECT_EQ(a.Json()["op"], "later");
  }
  EXPECT_EQ(provider_->Last().operationId, "later");
  // A further request, after the six, finds the handler already made, so the count below must
  // still be 1.
  EXPECT_EQ(Send("GET", "/lcm/rest/later").status, 200);
  EXPECT_EQ(iface_->served->load(), 1);
}

}  // namespace
}  // namespace quarn::protocol::server
