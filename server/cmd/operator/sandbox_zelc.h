// Test fixture: the real zelc binary in a sandbox root (scripts/sandbox.sh),
// in a network namespace of the test's own, with two callers handed over
// as sessions of an earlier instance: root ("s-root") and alice ("s-alice"),
// whose privileges only the Korvane server could grant (none here). REST
// through curl on the service's socket, JSON-RPC straight on it.
//
//   class DraftApi : public SandboxZelc {};
//   TEST_F(DraftApi, X) { Start(); auto a = Rest("GET", "draft"); ... EXPECT_EQ(Stop(), 0); }
//
// Launch starts the binary with other arguments or input and leaves the
// waiting to the case (Wait, WaitForSocket); a suite that wants no handed
// over sessions clears handOverSessions_ before SetUp.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/security/base64.h"
#include "tests/fakes/netns.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd::sandbox {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string Binary() { return (fs::read_symlink("/proc/self/exe").parent_path() / "zelc").string(); }
inline std::string Source() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return src ? src : ".";
}
inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A time a minute ago as the sessions file writes it.
inline std::string RecentTime() {
  std::time_t now = std::time(nullptr) - 60;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char t[32];
  std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return t;
}

// 32 random bytes in base64, as `head -c 32 /dev/urandom | base64` writes them.
inline std::string RandomKey() {
  std::string raw(32, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(raw.data(), static_cast<std::streamsize>(raw.size()));
  return quarn::security::Base64Encode(raw) + "\n";
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  // The ID of the first message of a clean-JSON error body.
  std::string FirstMessage() const {
    json j = Json();
    return j.is_object() && j.contains("messages") && !j["messages"].empty() ? j["messages"][0].value("id", "")
                                                                              : "";
  }
};

// The kind of an answered JSON-RPC error value, "" for an answer.
inline std::string ErrorKind(const json& r) {
  return r.contains("error") && r["error"].contains("ERROR") ? r["error"]["ERROR"].begin().key() : "";
}
// The fields of an answered structure.
inline json Fields(const json& answer) { return answer["output"]["STRUCTURE"].begin().value(); }
// A structure in the JSON-RPC form.
inline json S(const std::string& name, json fields) { return {{"STRUCTURE", {{name, std::move(fields)}}}}; }

// The records of one type that the simulator's analytics sink received.
inline std::vector<json> AnalyticsRecords(testsim::SimServer& sim, const std::string& type) {
  std::vector<json> out;
  auto all = sim.Control("analytics");
  EXPECT_TRUE(all) << all.error().Text();
  if (!all) return out;
  for (const auto& post : json::parse(*all)) {
    json record = json::parse(post.value("body", ""), nullptr, false);
    if (record.is_object() && record.value("@type", "") == type) out.push_back(record);
  }
  return out;
}

class SandboxZelc : public ::testing::Test {
 protected:
  static constexpr const char* kNoSession = "";

  // How Launch starts the binary.
  struct Launch {
    std::vector<std::string> args;  // after "zelc"
    std::vector<std::string> env;   // NAME=value, after the sandbox's own
    bool keepStdin = true;          // a pipe held open, else /dev/null
    rlim_t noFile = 0;              // the descriptor limit, when set
    int cpus = 0;                   // the CPUs it may run on (the first ones), when set
  };

  // The same layout for every case, laid out by the script once per test
  // program and copied into each case's root: the script's thirty-odd
  // processes took about 0.6 s of CPU a run. A case may lay it out again
  // over its root (SetUp once more): the files come back, the key stays.
  void SetUp() override {
    if (fakes::InMachineNetNamespace() && !fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
    static testutil::TempDir layout;
    static const bool made =
        Sh(testutil::ShellQuote(Source() + "/scripts/sandbox.sh") + " " + testutil::ShellQuote(layout.path().string())) == 0;
    ASSERT_TRUE(made) << "scripts/sandbox.sh failed";
    const fs::path key = Path("/etc/tarvik-zelc/zelc_db/encrypt.txt");
    const std::string kept = fs::exists(key) ? testutil::ReadFile(key) : "";
    std::error_code ec;
    fs::copy(layout.path(), root_.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    // A key of its own, as the script makes one per sandbox.
    testutil::WriteFile(key, kept.empty() ? RandomKey() : kept);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // The one file the script writes its root into.
    const fs::path reports = Path("/var/lib/tarvik-zelc/operator/current/report_generator.conf");
    std::string conf = testutil::ReadFile(reports);
    for (size_t at; (at = conf.find(layout.path().string())) != std::string::npos;) {
      conf.replace(at, layout.path().string().size(), root_.path().string());
    }
    testutil::WriteFile(reports, conf);
    // A password connection, so the database check needs no unix socket.
    testutil::WriteFile(Path("/etc/tarvik-zelc/zelc_db/zelc.properties"), "username=zelcuser\npassword=pw\n");
    if (handOverSessions_) {
      const std::string t = RecentTime();
      auto session = [&](const std::string& id, const std::string& user) {
        return R"({"ID":")" + id + R"(","Username":")" + user + R"(","Domain":null,"Groups":[],"CreatedAt":")" + t +
               R"(","LastAccessAt":")" + t + R"(","Expiration":"2200-01-01T00:00:00Z"})";
      };
      testutil::WriteFile(Path("/var/lib/tarvik-zelc/sessions"),
                          "[" + session("s-root", "root") + "," + session("s-alice", "alice") + "]");
    }
    // The system's temporary folder below the root prefix.
    fs::create_directories(root_.path() / "tmp");
    sock_ = Path("/var/lib/tarvik-zelc/operator/current/zelc.socket").string();
    log_ = (root_.path() / "zelc.log").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  fs::path Path(const std::string& fixed) const { return root_.path() / fixed.substr(1); }

  // The appliance beside its managing server: its service account (made
  // known to server), its release (the text of its update.conf), its
  // domain, and the machine certificate that the start-up's plug-in
  // registration reads; the settings of the stand-ins that serve these,
  // for Start.
  static constexpr const char* kMachine = "5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60";
  std::vector<std::string> ApplianceEnv(testsim::SimServer& server,
                                        const std::string& release = R"({"version":"9.0.0","build":"100"})") {
    EXPECT_TRUE(server.Control("users", R"({"name":"zelc-)" + std::string(kMachine) +
                                            R"(@tarvik.local","password":"Svc-1!"})"));
    testutil::WriteFile(Path("/etc/plomvar/appliance/update.conf"), release);
    testutil::WriteFile(Path("/var/cache/svcaccounts/zelc/.zelc"), "U3ZjLTEh");  // "Svc-1!"
    testutil::WriteFile(Path("/params"), "mirvo.domain-name=tarvik.local\n");
    // One key pair for the test program (a new RSA key costs a fraction of a
    // second), copied into each root.
    static testutil::TempDir made;
    static const bool certified =
        Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=appliance -keyout '" +
           (made.path() / "__MACHINE_CERT.key").string() + "' -out '" + (made.path() / "__MACHINE_CERT.crt").string() +
           "' 2>/dev/null") == 0;
    EXPECT_TRUE(certified);
    const fs::path store = Path("/lumbo/MACHINE_SSL_CERT");
    fs::create_directories(store);
    std::error_code ec;
    fs::copy(made.path(), store, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return {"ZELC_FAKE_INSTALL_PARAMS=" + Path("/params").string(), "ZELC_FAKE_KTAF_MACHINE_ID=" + std::string(kMachine),
            "ZELC_FAKE_LUMBO_DIR=" + Path("/lumbo").string()};
  }

  // The simulator as the local server on localhost:1080 and as the sidecar
  // proxy through which an appliance of 9.x reaches other servers.
  std::unique_ptr<testsim::SimServer> StartServerWithSidecar() {
    const fs::path sidecar = Path("/var/run/envoy-system-proxy/https_proxy");
    fs::create_directories(sidecar.parent_path());
    auto sim = testsim::SimServer::Start({.args = {"--http-port", "1080", "--sidecar-socket", sidecar.string()}});
    EXPECT_TRUE(sim) << sim.error().Text();
    return sim ? std::move(*sim) : nullptr;
  }

  // Starts zelc and returns at once; its output goes to "stdout" and
  // "stderr" in the root.
  void Spawn(const Launch& l) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(p[1]);
      ::dup2(l.keepStdin ? p[0] : ::open("/dev/null", O_RDONLY), 0);
      int out = ::open((root_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((root_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("ZELC_ROOT", root_.path().c_str(), 1);
      ::unsetenv("LOG_LEVEL");
      for (const auto& e : l.env) ::putenv(::strdup(e.c_str()));
      if (l.noFile > 0) {
        rlimit rl{l.noFile, l.noFile};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (l.cpus > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < l.cpus; ++i) CPU_SET(i, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      std::vector<std::string> args = l.args;
      std::vector<char*> argv{const_cast<char*>("zelc")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(Binary().c_str(), argv.data());
      ::_exit(127);
    }
    ::close(p[0]);
    stdin_ = p[1];
  }
  // The service with its log file, until its socket answers.
  void Start(const std::vector<std::string>& env = {}, int cpus = 0) {
    ASSERT_NO_FATAL_FAILURE(Spawn({.args = {"-logfile", log_}, .env = env, .cpus = cpus}));
    ASSERT_TRUE(WaitForSocket()) << testutil::ReadFile(log_);
  }
  // Until the socket answers (bounded against a broken service, by time,
  // not by tries: under load a try itself takes long).
  bool WaitForSocket(std::chrono::seconds limit = std::chrono::seconds(180)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!Get("/").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit status of the service (128 + signal), -1 when it did not end
  // in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "zelc did not end";
    return -1;
  }
  // Closes the service's input and waits for its end.
  int Stop() {
    CloseInput();
    return Wait();
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // A line the service is to write: the bound only ends a wait that would
  // hang (a start beside a loaded machine took more than 20 s to register).
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(180)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (LogHas(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A raw HTTP request over the unix socket; empty when no connection.
  std::string Send(const std::string& req) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // A refusal at the connection cap may close it before: no SIGPIPE.
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  std::string Get(const std::string& target) {
    return Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  std::string Post(const std::string& target, const std::string& body) {
    return Send("POST " + target +
                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // One REST request below restBase_ as the session's caller (kNoSession:
  // none), with the extra headers_, through curl on the socket; "" sends no
  // body.
  Answer Rest(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& session = "s-root", const std::string& type = "application/json") {
    const fs::path in = root_.path() / "request.json", out = root_.path() / "response";
    testutil::WriteFile(in, body);
    std::string cmd = "curl -sS -i --max-time 120 --unix-socket '" + sock_ + "' -X " + method;
    if (!session.empty()) cmd += " -H 'tarvik-api-session-id: " + session + "'";
    for (const auto& h : headers_) cmd += " -H '" + h + "'";
    if (!body.empty()) cmd += " -H 'Content-Type: " + type + "' --data-binary '@" + in.string() + "'";
    cmd += " 'http://localhost" + restBase_ + target + "' > '" + out.string() + "'";
    EXPECT_EQ(Sh(cmd), 0) << cmd;
    const std::string raw = testutil::ReadFile(out);
    Answer a;
    auto at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return a;
    a.body = raw.substr(at + 4);
    std::istringstream lines(raw.substr(0, at));
    std::string line;
    std::getline(lines, line);
    if (line.size() > 12) a.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = line.substr(std::min(line.size(), line.find_first_not_of(' ', colon + 1)));
    }
    return a;
  }
  // One JSON-RPC call as the session's caller, or with the given security
  // context; its "result" member.
  json Rpc(const std::string& service, const std::string& op, const json& input = json::object(),
           const std::string& session = "s-root", const json& security = nullptr) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
    if (!security.is_null()) body["params"]["ctx"]["securityCtx"] = security;
    const std::string text = body.dump();
    std::string head = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!session.empty()) head += "tarvik-api-session-id: " + session + "\r\n";
    std::string raw = Send(head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\n\r\n" + text);
    auto at = raw.find("\r\n\r\n");
    json j = at == std::string::npos ? json() : json::parse(raw.substr(at + 4), nullptr, false);
    if (!j.is_object() || !j.contains("result")) return json{{"transport", raw}};
    return j["result"];
  }
  // Polls the task API until the task has ended; the bound only guards
  // against a broken service.
  json Task(const std::string& id, const std::string& session = "s-root") {
    json last;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      json r = Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}}, session);
      if (r.contains("output")) {
        last = Fields(r);
        if (last["status"] == "SUCCEEDED" || last["status"] == "FAILED") return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task never ended: " << last.dump().substr(0, 2000) << testutil::ReadFile(log_);
    return last;
  }
  bool LogHas(const std::string& text) { return testutil::ReadFile(log_).find(text) != std::string::npos; }

  testutil::TempDir root_;
  bool handOverSessions_ = true;
  std::string restBase_ = "/lcm/rest/korvane/lcm/deployment/";
  std::vector<std::string> headers_;
  std::string sock_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace zelc::cmd::sandbox
