// The task API client's answers that do not convert, against the
// project's JSON-RPC endpoint with a provider of fixed answers.
#include "quarnlib/pqy/client/tasks_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace quarn::pqy::client {
namespace {

using namespace std::chrono_literals;
namespace phttp = zelc::http;

class Fixed : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& op, const data::DataValuePtr& input,
                               const core::ExecutionContextPtr&) override {
    seenService = serviceId;
    seenOp = op;
    seenInput = static_pointer_cast<data::StructValue>(input);
    if (answer == "custom") return core::NewErrorResult(data::NewErrorValue("com.example.custom_error"));
    auto bad = data::NewStructValue("com.tarvik.pqy.task.info");
    bad->SetStringField("status", "NOT_A_STATUS");
    return core::NewDataResult(bad);
  }
  std::string answer, seenService, seenOp;
  data::StructValuePtr seenInput;
};

TEST(TasksClient, AnswersThatDoNotConvert) {
  zelc::testutil::TempDir dir;
  auto provider = std::make_shared<Fixed>();
  auto handler = protocol::server::NewJsonRpcHandler(provider);
  phttp::ServeMux mux;
  mux.Handle("/lcm/api", handler->AsHandler());
  phttp::Server srv(mux.AsHandler());
  auto ln = phttp::ListenUnix(dir / "s.sock");
  ASSERT_TRUE(ln);
  zelc::testutil::Thread t([&] { zelc::IgnoreError(srv.Serve(*ln)); }, [&] {
    auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), 2s);
    zelc::IgnoreError(srv.Shutdown(ctx));
  });

  zelc::util::http::ClientOptions o;
  o.NoProxy = true;
  auto hc = zelc::util::http::NewClient(zelc::Context::Background(), o);
  hc->transport.UnixSocket = dir / "s.sock";
  auto tasks = NewTasksClient(protocol::client::NewConnector("http://localhost/lcm/api",
                                                             {protocol::client::WithHttpClient(hc)}));
  provider->answer = "custom";
  auto custom = tasks->Get("t1:com.example", std::nullopt);
  ASSERT_FALSE(custom);
  EXPECT_NE(custom.error().Text().find("Binding type cannot be nil"), std::string::npos) << custom.error().Text();
  EXPECT_EQ(provider->seenService, "com.tarvik.pqy.tasks");
  EXPECT_EQ(provider->seenOp, "get");
  // No spec given: the input's spec is an optional without value.
  const auto* spec = provider->seenInput->FindField("spec");
  ASSERT_NE(spec, nullptr);
  EXPECT_FALSE(static_cast<const data::OptionalValue*>(spec)->IsSet());
  EXPECT_EQ(*provider->seenInput->StringField("task"), "t1:com.example");

  provider->answer = "bad";
  auto bad = tasks->Get("t1:com.example", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Text().empty());

  auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), 2s);
  zelc::IgnoreError(srv.Shutdown(ctx));
  t.join();
}

}  // namespace
}  // namespace quarn::pqy::client
