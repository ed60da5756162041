// The planning interoperability report on the real zelc binary in the
// sandbox, over its own wiring: the served interface starts the report
// task, which collects the server and its hosts from the simulator (on
// localhost:1080, behind the sidecar stand-in), the hand-added products
// from a PostgreSQL database (behind the appliance's socket folder), judges
// them by the stored compatibility bundle and writes the CSV copy.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>

#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/pg/testpg.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::interop_report_api {
namespace {

using namespace sandbox;
using namespace std::chrono_literals;

constexpr const char* kIface = "com.tarvik.korvane.lcm.discovery.interop_report";

// Listens on the appliance's database socket and hands each connection to
// the test cluster, its start-up packet naming the test's own database and
// the cluster's user instead of "KRDB" and "zelcuser".
class DatabaseSocket {
 public:
  DatabaseSocket(const fs::path& socket, std::string db) : db_(std::move(db)) {
    const auto& c = testpg::GetCluster();
    upstream_ = c.socket_dir + "/.s.PGSQL." + std::to_string(c.port);
    user_ = c.user;
    fs::create_directories(socket.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) accepter_ = std::thread([this] { Accept(); });
  }
  ~DatabaseSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : pipes_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      pipes_.emplace_back([this, c] { Pipe(c); });
    }
  }
  void Pipe(int client) {
    int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, upstream_.c_str(), sizeof a.sun_path - 1);
    char len[4];
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ReadFull(client, len, 4)) {
      const uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                         (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
      std::string body(n >= 8 && n < 10000 ? n - 4 : 0, '\0');
      if (!body.empty() && ReadFull(client, body.data(), body.size())) {
        // Protocol version, then name and value pairs, then a zero byte.
        std::string out = body.substr(0, 4);
        size_t at = 4;
        while (at < body.size() && body[at] != '\0') {
          std::string key = body.c_str() + at;
          at += key.size() + 1;
          std::string value = body.c_str() + at;
          at += value.size() + 1;
          if (key == "user") value = user_;
          if (key == "database") value = db_;
          out += key + '\0' + value + '\0';
        }
        out += '\0';
        const uint32_t m = static_cast<uint32_t>(out.size() + 4);
        const char head[4] = {char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
        (void)!::write(up, head, 4);
        (void)!::write(up, out.data(), out.size());
        pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[65536];
        while (!stop_ && ::poll(fds, 2, 200) >= 0) {
          bool done = false;
          for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(r)) != r) done = true;
          }
          if (done) break;
        }
      }
    }
    ::close(up);
    ::close(client);
  }
  std::string db_, upstream_, user_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> pipes_;
};

// A JSON-RPC value without its type wrappers.
json Plain(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Plain(e));
    return out;
  }
  if (!v.is_object()) return v;
  if (v.size() == 1 && v.contains("STRUCTURE")) return Plain(v["STRUCTURE"].begin().value());
  if (v.size() == 1 && v.contains("OPTIONAL")) return Plain(v["OPTIONAL"]);
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Plain(it.value());
  return out;
}

class InteropReportApi : public SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    if (IsSkipped()) return;
    sim_ = StartServerWithSidecar();
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(db_.Exec("CREATE SCHEMA zelc; CREATE TABLE zelc.manual_discovery_products (id text PRIMARY KEY, "
                         "name text, version text, internal_name text, deployments text);"));
    dbSocket_ = std::make_unique<DatabaseSocket>(Path("/var/run/zpostgres/.s.PGSQL.5432"), db_.name());
    ASSERT_TRUE(dbSocket_->ok());
  }
  void StartAppliance() {
    // The server's own node in the lookup service (beside the fixture's
    // registrations), and no supervisors.
    json regs = json::parse(testutil::ReadFile(Source() + "/tests/sim/fixtures/default.json"))["lookup"]["registrations"];
    regs.push_back({{"serviceId", "5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b"}, {"product", "com.tarvik.pqy"}, {"type", "duduvodivirov"}, {"nodeId", "node-1"}});
    ASSERT_TRUE(sim_->Control("lookup_registrations", json{{"registrations", regs}}.dump()));
    ASSERT_TRUE(sim_->Control(
        "resource_models",
        json{{"models", {{"com.tarvik.pakra.SupervisorModel",
                          {{"status", 200}, {"body", {{"properties", {"@modelKey", "name", "current_version"}},
                                                      {"items", json::array()}}}}}}}}
            .dump()));
    testutil::WriteFile(Path("/etc/tarvik-yult/instance.cfg"), "instanceUuid=kr-instance-1\n");
    // The bundle, refreshed just now: the server's release 9.0.2 works with
    // hosts of 8.0.3 and 9.0.2, and with 9.1 (newer) of the hypervisor.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json bundle = {{"metadata", {{"size", 1}, {"checksum", "sandbox"}, {"timestamp", now}}},
                   {"products",
                    {{{"productId", 1},
                      {"productName", "Korvane Server"},
                      {"releases",
                       {{{"releaseId", 10},
                         {"version", "9.0.2"},
                         {"interops",
                          {{{"version", "8.0.3"}, {"productId", 2}, {"compatible", true}},
                           {{"version", "9.0.2"}, {"productId", 2}, {"compatible", true}},
                           {{"version", "9.1"}, {"productId", 2}, {"compatible", true}}}}}}}}}}};
    testutil::WriteFile(Path("/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json"), bundle.dump());
    Start(ApplianceEnv(*sim_, R"({"version":"9.0.2.00000","build":"100"})"));
    restBase_ = "/lcm/rest/korvane/lcm/discovery/";
  }
  // The task's identifier, after the 202.
  std::string Started(const std::string& body) {
    Answer a = Rest("POST", "interop-report?tvk-task=true", body);
    EXPECT_EQ(a.status, 202) << a.body << testutil::ReadFile(log_);
    json id = a.Json();
    return id.is_string() ? id.get<std::string>() : "";
  }
  // The task once it has ended, without the wire's type wrappers.
  json Task(const std::string& id) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
      json r = Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}});
      if (r.contains("output")) {
        last = Plain(r["output"]);
        if (last["status"] == "SUCCEEDED" || last["status"] == "FAILED") return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "task never ended: " << last.dump().substr(0, 2000) << testutil::ReadFile(log_);
    return last;
  }

  testpg::Database db_;
  std::unique_ptr<DatabaseSocket> dbSocket_;
  std::unique_ptr<testsim::SimServer> sim_;
};

TEST_F(InteropReportApi, ReportOfTheServersHostsWithItsCSV) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  const std::string id = Started(R"({"target_version":"9.0.2"})");
  ASSERT_EQ(id.size(), 36 + 1 + std::string(kIface).size()) << id;
  EXPECT_EQ(id.substr(36), std::string(":") + kIface);
  json task = Task(id);
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump().substr(0, 3000) << testutil::ReadFile(log_);
  EXPECT_EQ(task["description"]["id"], "korvane.lcm.discovery.interop_report.desc");
  const json& result = task["result"];
  const json& report = result["report"];
  EXPECT_EQ(report["target_product"]["target_version"], "9.0.2") << result.dump();
  EXPECT_EQ(report["target_product"]["name"], "Korvane Server");
  ASSERT_FALSE(report["products"].empty()) << result.dump();
  int compatible = 0;
  for (const auto& row : report["products"]) {
    EXPECT_EQ(row["product"]["installed_product"], "com.tarvik.Nodri") << row.dump();
    compatible += row["compatible"].get<bool>();
    for (const auto& rel : row["compatible_releases"]) EXPECT_EQ(rel["note"], "") << row.dump();
  }
  EXPECT_EQ(report["summary"]["compatible_count"], compatible);
  EXPECT_EQ(report["summary"]["incompatible_count"], static_cast<int>(report["products"].size()) - compatible);
  // The CSV copy beside the reports, by its bare name.
  const std::string csv = result["csv_report"];
  ASSERT_EQ(csv.rfind("interop_report_", 0), 0u) << csv;
  const std::string text = testutil::ReadFile(Path("/storage/lifecycle/zelc/reports/" + csv));
  EXPECT_NE(text.find("Target Korvane Version: ,9.0.2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Host Interoperability\n"), std::string::npos) << text;
  // A host row: its address first, after the host columns.
  const auto hostRow = text.find("\nhost01.sim.local,");
  ASSERT_NE(hostRow, std::string::npos) << text;
  EXPECT_GT(hostRow, text.find("FQDN / IP Address,")) << text;
  EXPECT_NE(text.find("Korvane Server :,appliance.sandbox.local\n"), std::string::npos) << text;
  EXPECT_EQ(Stop(), 0);
}

// A discovery error ends the task succeeded with one notification of an
// otherwise empty report, in the caller's language.
TEST_F(InteropReportApi, DiscoveryErrorsAreOneNotification) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  headers_ = {"Accept-Language: fr"};
  json task = Task(Started(R"({"target_version":"7.7.7"})"));
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump().substr(0, 3000);
  const json& report = task["result"]["report"];
  // An empty report carries the zero point in time, year 1.
  EXPECT_EQ(report["date_created"], "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(task["result"]["csv_report"], "");
  EXPECT_TRUE(report["products"].empty());
  EXPECT_EQ(report["target_product"]["target_version"], "");
  ASSERT_EQ(report["issues"]["errors"].size(), 1u) << report.dump();
  const json& n = report["issues"]["errors"][0];
  EXPECT_EQ(n["id"], "com.tarvik.korvane.zelc.interop.invalid_version.error");
  EXPECT_NE(n["message"]["localized"].get<std::string>().find("7.7.7"), std::string::npos) << n.dump();
  EXPECT_NE(n["message"]["localized"], n["message"]["default_message"]) << n.dump();

  // Without the hosts only the server is discovered: a warning, no rows.
  for (const char* host : {"host-21", "host-22", "host-31"}) {
    ASSERT_TRUE(sim_->Control("remove", json{{"obj", std::string("HostSystem:") + host}}.dump()));
  }
  json alone = Task(Started(R"({"target_version":"9.0.2"})"));
  ASSERT_EQ(alone["status"], "SUCCEEDED") << alone.dump().substr(0, 3000);
  const json& empty = alone["result"]["report"];
  EXPECT_EQ(empty["issues"]["warnings"].size(), 1u) << empty.dump();
  EXPECT_EQ(empty["issues"]["warnings"][0]["id"], "com.tarvik.korvane.zelc.interop.no_products.warning");
  EXPECT_TRUE(empty["products"].empty());
  EXPECT_EQ(empty["date_created"], "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(empty["summary"]["compatible_count"], 0);
  EXPECT_EQ(empty["summary"]["incompatible_count"], 0);
  EXPECT_EQ(alone["result"]["csv_report"], "");
  EXPECT_EQ(Stop(), 0);
}

// No spec and an empty target both ask for the installed release; a spec
// without target_version is refused before any task exists.
TEST_F(InteropReportApi, SpecForms) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  for (const std::string body : {"", R"({"target_version":""})"}) {
    SCOPED_TRACE(body);
    json task = Task(Started(body));
    ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump().substr(0, 3000);
    EXPECT_EQ(task["result"]["report"]["target_product"]["target_version"], "9.0.2.00000");
  }
  Answer bad = Rest("POST", "interop-report?tvk-task=true", "{}");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Rest("POST", "interop-report", R"({"target_version":"9.0.2"})").status, 404);
  json spec = {{"STRUCTURE", {{"com.tarvik.korvane.lcm.discovery.interop_report.spec", {{"target_version", "9.0.2"}}}}}};
  json rpc = Rpc(kIface, "create$task", {{"spec", {{"OPTIONAL", spec}}}});
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  EXPECT_EQ(Task(rpc["output"].get<std::string>())["status"], "SUCCEEDED");
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::interop_report_api
