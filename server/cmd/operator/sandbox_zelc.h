// Test fixture: the real zelc binary in a sandbox root (scripts/sandbox.sh),
// in a network namespace of the test's own, with two callers handed over
// as sessions of an earlier instance: root ("s-root") and alice ("s-alice"),
// whose privileges only the Korvane server could grant (none here). REST
// through curl on the service's socket, JSON-RPC straight on it.
//
//   class DraftApi : public SandboxZelc {};
//   TEST_F(DraftApi, X) { Start(); auto a = Rest("GET", "draft"); ... EXPECT_EQ(Stop(), 0); }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/netns.h"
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

class SandboxZelc : public ::testing::Test {
 protected:
  static constexpr const char* kNoSession = "";

  void SetUp() override {
    if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(Sh(testutil::ShellQuote(Source() + "/scripts/sandbox.sh") + " " + testutil::ShellQuote(root_.path().string())), 0);
    testutil::WriteFile(Path("/etc/tarvik-zelc/zelc_db/zelc.properties"), "username=zelcuser\npassword=pw\n");
    std::time_t now = std::time(nullptr) - 60;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char t[32];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
    auto session = [&](const std::string& id, const std::string& user) {
      return R"({"ID":")" + id + R"(","Username":")" + user + R"(","Domain":null,"Groups":[],"CreatedAt":")" + t +
             R"(","LastAccessAt":")" + t + R"(","Expiration":"2200-01-01T00:00:00Z"})";
    };
    testutil::WriteFile(Path("/var/lib/tarvik-zelc/sessions"),
                        "[" + session("s-root", "root") + "," + session("s-alice", "alice") + "]");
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

  void Start(const std::vector<std::string>& env = {}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(p[1]);
      ::dup2(p[0], 0);
      int err = ::open((root_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::setenv("ZELC_ROOT", root_.path().c_str(), 1);
      for (const auto& e : env) ::putenv(::strdup(e.c_str()));
      ::unsetenv("LOG_LEVEL");
      std::string logArg = log_;
      char* argv[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), logArg.data(), nullptr};
      ::execv(Binary().c_str(), argv);
      ::_exit(127);
    }
    ::close(p[0]);
    stdin_ = p[1];
    // Until the socket answers (bounded against a broken service).
    const std::string probe = "GET / HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 3000 && Send(probe).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Send(probe).empty()) << testutil::ReadFile(log_);
  }
  int Stop() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Send(const std::string& req) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::write(fd, req.data(), req.size());
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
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
  // One JSON-RPC call; its "result" member.
  json Rpc(const std::string& service, const std::string& op, const json& input = json::object(),
           const std::string& session = "s-root") {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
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
  bool LogHas(const std::string& text) { return testutil::ReadFile(log_).find(text) != std::string::npos; }

  testutil::TempDir root_;
  std::string restBase_ = "/lcm/rest/korvane/lcm/deployment/";
  std::vector<std::string> headers_;
  std::string sock_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace zelc::cmd::sandbox
