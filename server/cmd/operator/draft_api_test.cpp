// The upgrade-draft interface on the real zelc binary in the sandbox, over
// its own wiring: the draft's lifecycle over REST and JSON-RPC, its routes'
// refusals, and who may call.
#include <gtest/gtest.h>

#include "server/cmd/operator/sandbox_zelc.h"

namespace zelc::cmd::draft_api {
namespace {

using namespace sandbox;

const std::string kIface = "com.tarvik.korvane.lcm.deployment.upgrade_draft";
const std::string kCreate = R"({"target_korvane_version":"9.0.2","target_korvane_build_number":"77"})";

class DraftApi : public SandboxZelc {
 protected:
  std::string Draft() { return testutil::ReadFile(Path("/etc/tarvik-zelc/draft.json")); }
};

TEST_F(DraftApi, LifecycleAndRoutes) {
  Start();
  Answer created = Rest("POST", "draft", kCreate);
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  ASSERT_TRUE(created.Json().is_string()) << created.body;
  const std::string version = created.Json();
  EXPECT_EQ(fs::status(Path("/etc/tarvik-zelc/draft.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string stored = Draft();

  // A second create is the draft service's general refusal: 500.
  Answer again = Rest("POST", "draft", kCreate);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(again.FirstMessage(), "korvane.deployment.upgrade_draft.already_exist.error");

  Answer got = Rest("GET", "draft?draft_version=" + version);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["version"], version);
  EXPECT_EQ(got.Json()["target_version"], "9.0.2");
  EXPECT_EQ(got.Json()["user_name"], "root");
  Answer other = Rest("GET", "draft?draft_version=1");
  EXPECT_EQ(other.status, 500) << other.body;
  EXPECT_EQ(other.FirstMessage(), "korvane.deployment.upgrade_draft.not_found.error");

  // Refused before the draft service: the draft stays as it was.
  struct Case {
    std::string method, target, body, type;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "draft?action=validate&draft_version=1", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"GET", "draft?action=validate&action=validate", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"GET", "draft?action=other", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"PATCH", "draft?x=1", R"({"version":")" + version + R"(","target_version":"1","subsection_on_focus":"None"})",
       "application/json", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"PATCH", "draft", R"({"version":")" + version + R"(","target_version":"1","subsection_on_focus":"None"})",
       "application/json; charset=utf-8", 400, "quarn.protocol.server.rest.unsupported_media_type"},
      {"POST", "draft", kCreate, "application/json; charset=utf-8", 400,
       "quarn.protocol.server.rest.unsupported_media_type"},
      {"DELETE", "draft", "", "", 404, "quarn.protocol.server.rest.http_not_found"},
      {"POST", "draft?tvk-task=true", kCreate, "application/json", 404, "quarn.protocol.server.rest.http_not_found"},
  };
  for (const auto& c : cases) {
    Answer a = Rest(c.method, c.target, c.body, "s-root", c.type.empty() ? "application/json" : c.type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(a.FirstMessage(), c.message) << c.method << " " << c.target;
  }
  EXPECT_EQ(Draft(), stored);

  // JSON-RPC: the spec is required, the version optional.
  EXPECT_EQ(ErrorKind(Rpc(kIface, "create")), "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(ErrorKind(Rpc(kIface, "update")), "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(ErrorKind(Rpc(kIface, "create$task")), "com.tarvik.quarn.std.errors.operation_not_found");
  json rpc = Rpc(kIface, "get");
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  rpc = Rpc(kIface, "get", {{"draft_version", {{"OPTIONAL", version}}}});
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  EXPECT_EQ(Draft(), stored);

  // Introspection lists the interface.
  json services = Rpc("com.tarvik.quarn.std.introspection.service", "list");
  EXPECT_NE(services.dump().find(kIface), std::string::npos) << services.dump();

  Answer deleted = Rest("DELETE", "draft/" + version);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/draft.json")));
  Answer gone = Rest("DELETE", "draft/" + version);
  EXPECT_EQ(gone.status, 500) << gone.body;
  EXPECT_EQ(gone.FirstMessage(), "korvane.deployment.upgrade_draft.not_found.error");
  EXPECT_EQ(Stop(), 0);
}

// Without a caller every route is 401; a caller without "KrLifecycle.Upgrade"
// gets 403 (the operations declare the unauthorized error), over JSON-RPC
// the unauthorized error; nothing is created.
TEST_F(DraftApi, CallersWithoutTheUpgradePrivilegeAreRefused) {
  Start();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "draft"},
      {"GET", "draft"},
      {"GET", "draft?action=validate"},
      {"PATCH", "draft"},
      {"DELETE", "draft/1"},
      {"GET", "draft/target/eula"},
      {"GET", "draft/target/ceip"},
      {"GET", "draft/target/config"},
      {"GET", "draft/target/container/folder"},
      {"GET", "draft/target/container/compute-resource"},
      {"GET", "draft/target/size"},
      {"GET", "draft/target/container/datastore"},
      {"GET", "draft/target/container/network"},
  };
  for (const auto& [method, target] : routes) {
    const std::string body = method == "POST" ? kCreate
                             : method == "PATCH"
                                 ? R"({"version":"1","target_version":"1","subsection_on_focus":"None"})"
                                 : "";
    Answer none = Rest(method, target, body, kNoSession);
    EXPECT_EQ(none.status, 401) << method << " " << target << ": " << none.body;
    EXPECT_EQ(none.Json()["error_type"], "UNAUTHENTICATED") << none.body;
    EXPECT_FALSE(none.Json().contains("challenge")) << none.body;
    Answer alice = Rest(method, target, body, "s-alice");
    EXPECT_EQ(alice.status, 403) << method << " " << target << ": " << alice.body;
  }
  for (const char* op : {"create", "get", "validate", "get_eula", "get_network"}) {
    EXPECT_EQ(ErrorKind(Rpc(kIface, op, json::object(), "s-alice")), "com.tarvik.quarn.std.errors.unauthorized") << op;
  }
  EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/draft.json")));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::draft_api
