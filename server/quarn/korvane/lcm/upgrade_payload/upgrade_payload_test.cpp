// The upgrade-payload skeleton served over the service's HTTP stack on a
// unix socket in front of a fake provider: the action routes with their
// query inputs and the wire form of a stage that failed with one error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/quarn/korvane/lcm/upgrade_payload/upgrade_payload.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::upgrade_payload {
namespace {

using namespace std::chrono_literals;
namespace core = ::quarn::core;

// Filled by the provider on the server's side and emptied by the test body on its own thread, so
// both methods hold the mutex.
struct Asked {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Returns the log and leaves an empty one behind in a single locked step, so a test case sees
  // only the calls made since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

// Keeps a reference, not a copy, so the Asked object must outlive the interface built on this
// provider. The fixture declares asked_ first, which makes it the last member destroyed.
struct FakePayload : UpgradePayloadProvider {
  explicit FakePayload(Asked& a) : asked(a) {}
  Result<UpgradePayloadStageInfo> Stage(const UpgradePayloadPayloadTypeEnum& type, const std::optional<std::string>& version,
                                        core::ExecutionContext&) override {
    // A missing version is logged as "-", which tells it apart from one sent as empty text: type
    // ISO alone gives "stage ISO -".
    asked.Add("stage " + type.Text() + " " + version.value_or("-"));
    UpgradePayloadStageInfo out;
    // The failure is reported inside a successful result: the call returns a record, so the reply
    // is 200 and the error travels in the notifications. Version, Build and UpgraderRepo stay
    // unset and do not appear in the body.
    if (type.Text() == "ISO") {
      notifications::Notification n{.Id = "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached",
                                    .Time = std::nullopt,
                                    .Message = {.Id = "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached",
                                                .DefaultMessage = "No image.",
                                                .Args = {},
                                                .Params = {},
                                                .Localized = {}},
                                    .Resolution = std::nullopt};
      // Errors is absent by default, so emplace has to create the list before anything can be
      // pushed to it.
      out.Notifications.Errors.emplace().push_back(n);
      return out;
    }
    out.Version = version;
    out.Build = "24000";
    out.UpgraderRepo = *Uri::Parse("https://127.0.0.1:443/lcm-ui/repos/upgrader");
    return out;
  }
  Status Unstage(core::ExecutionContext&) override {
    asked.Add("unstage");
    return Ok();
  }
  Asked& asked;
};

// Status 0 means that no reply could be read, for instance because connect failed. No case expects
// 0, so such a run fails at the status check.
struct Reply {
  int status = 0;
  std::string body;
};

// Runs the real HTTP stack in process, with a new socket directory, server and provider for each
// test.
class PayloadSkeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp);
    // The same list goes to the local provider and to MountEndpoints, so the routes served are
    // those of the registered interfaces.
    std::vector<core::DualInterfacePtr> apis = {NewUpgradePayloadApiInterface(std::make_shared<FakePayload>(asked_))};
    ASSERT_TRUE((*lp)->RegisterInterfaces(apis));
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, *lp, apis, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    // The listener is already set up when this thread starts, so Send needs no wait or retry
    // before it connects.
    serving_ = std::thread([this] { IgnoreError(server_->Serve(listener_)); });
  }
  void TearDown() override {
    if (serving_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      // Shutdown has to come before the join, because the thread stays inside Serve until the
      // server stops. A thread still joinable at destruction would end the process.
      serving_.join();
    }
  }
  // Writes the request by hand over a new connection. "Connection: close" asks the server to hang
  // up after its reply, and the read loop relies on that to find the end.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the array is copied; with the zeroed structure this keeps the path
    // terminated.
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Reply r;
    // The status line starts "HTTP/1.1 204", so the code is the three characters from index 9. The
    // length check also keeps substr from throwing on a short or empty reply.
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    // The body is taken as it stands after the first blank line; chunk framing would not be
    // removed.
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
  }
  Asked asked_;
  testutil::TempDir dir_;
  // Members are initialised in order of declaration, so dir_ must stay above this line.
  std::string sock_ = dir_ / "api.socket";
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

// Bodies are compared as exact text, so key order and the omission of unset fields are part of the
// check. A missing or repeated action, or the wrong method, matches no route and gives 404; a
// stage without its type finds the route but gives 400. None of these may reach the provider,
// hence the empty call lists.
TEST_F(PayloadSkeleton, ActionRoutes) {
  const std::string path = "/lcm/rest/korvane/lcm/upgrade-payload";
  struct Case {
    const char* method;
    std::string query;
    int status;
    std::vector<std::string> calls;
    std::string body;  // "" when not checked
  } cases[] = {
      {"POST", "?action=stage&type=ISO", 200, {"stage ISO -"},
       R"({"notifications":{"errors":[{"id":"com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached",)"
       R"("message":{"args":[],"default_message":"No image.","id":"com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached"}}]}})"},
      {"POST", "?action=stage&type=UPDATE_REPO&version=9.0.1.0", 200, {"stage UPDATE_REPO 9.0.1.0"},
       R"({"build":"24000","notifications":{},"upgrader_repo":"https://127.0.0.1:443/lcm-ui/repos/upgrader",)"
       R"("version":"9.0.1.0"})"},
      {"POST", "?action=unstage", 204, {"unstage"}, ""},
      {"POST", "?action=stage&action=stage&type=ISO", 404, {}, ""},
      {"POST", "?action=unstage&action=unstage", 404, {}, ""},
      {"POST", "?type=ISO", 404, {}, ""},
      {"POST", "?action=stage", 400, {}, ""},
      {"GET", "?action=unstage", 404, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    Reply r = Send(c.method, path + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Taking the log also resets it for the next case.
    EXPECT_EQ(asked_.Take(), c.calls);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::upgrade_payload
