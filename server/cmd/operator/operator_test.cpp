// Runs the real zelc binary in a sandbox root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <unicode/uvernum.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http.h"
#include "quarnrt/security/base64.h"
#include "server/cmd/operator/ondemand/library.h"
#include "server/cmd/operator/service.h"
#include "server/component/plugin/session_store.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/edgeproxy/edgeproxy.h"
#include "server/util/file/file.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/fakes/netns.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"

namespace zelc::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::RecentTime;
using testutil::ReadFile;
using testutil::WriteFile;

// Waits until the server has let go of at least `want` of fds (closed
// them, or answered and closed), within limit.
bool LetGo(const std::vector<int>& fds, std::size_t want, std::chrono::seconds limit) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0});
  std::size_t gone = 0;
  for (auto until = std::chrono::steady_clock::now() + limit; gone < want && std::chrono::steady_clock::now() < until;) {
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (auto& e : p) {
      if (e.fd >= 0 && e.revents != 0) {
        e.fd = -1;  // poll leaves it out from now on
        ++gone;
      }
    }
  }
  return gone >= want;
}

// The service as the appliance starts it, with no sessions handed over
// (its programs are the stand-ins the sandbox's layout put at their fixed
// paths). The names below are the shared fixture's.
class Zelc : public sandbox::SandboxZelc {
 protected:
  Zelc() { handOverSessions_ = false; }
  // Starts zelc; with keepStdin its standard input is a pipe held open.
  void Start(std::vector<std::string> args, bool keepStdin, std::vector<std::string> env = {}) {
    Spawn({.args = std::move(args), .env = std::move(env), .keepStdin = keepStdin, .noFile = childNoFile});
  }
  int Wait(std::chrono::seconds limit = 20s) { return SandboxZelc::Wait(limit); }
  std::string Out() { return ReadFile(root.path() / "stdout"); }
  std::string Err() { return ReadFile(root.path() / "stderr"); }

  testutil::TempDir& root = root_;
  std::string& sock = sock_;
  std::string& log = log_;
  pid_t& pid = pid_;
  int& stdinFd = stdin_;
  rlim_t childNoFile = 0;  // the started service's descriptor limit, when set
};

TEST_F(Zelc, WithoutLogfile) {
  Start({}, false);
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Out(), "logfile option not specified\n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Zelc, MalformedCommandLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"}, {"-logfile"}, {"---x"}}) {
    Start(args, false);
    EXPECT_EQ(Wait(), 2);
    EXPECT_NE(Err().find("Usage of zelc:\n  -logfile string\n    \tPath to log file\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(log));
  }
}

TEST_F(Zelc, InvalidLogLevel) {
  Start({"-logfile", log}, false, {"LOG_LEVEL=bogus"});
  EXPECT_EQ(Wait(), 2);
  // Only the watcher's line (on the initial logger) comes before it.
  std::string err = Err();
  ASSERT_GE(err.size(), 24u);
  EXPECT_EQ(err.substr(err.size() - 24), "Invalid log level bogus\n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Zelc, StartsAndStopsAtEndOfInput) {
  Start({"-logfile=" + log}, false);
  EXPECT_EQ(Wait(), 0);
  std::string text = ReadFile(log);
  // The whole first service line, in the log's layout.
  const RE2 init(R"((?m)^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO zelc \d+ \[kr@\d+\] \[operator/service\.cpp:\d+\] Initializing Zelc Operator\. pid=\d+$)");
  EXPECT_TRUE(RE2::PartialMatch(text, init)) << text;
  const RE2 config(R"((?m)^\S+Z INFO zelc \d+ \[kr@\d+\] \[serviceconfig/serviceconfig\.cpp:\d+\] ServiceConfig initialized successfully!$)");
  EXPECT_TRUE(RE2::PartialMatch(text, config)) << text;
  EXPECT_NE(text.find("Caught signal: terminated"), std::string::npos);
  EXPECT_NE(text.find("Initiating shutdown..."), std::string::npos);
  EXPECT_NE(text.find("End of zelc service execution"), std::string::npos);
  EXPECT_EQ(text.find("FATAL"), std::string::npos);
}

TEST_F(Zelc, ServesOnTheSocketAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    WriteFile(sock, "stale");  // left by an earlier instance
    Start({"-logfile", log}, true);
    ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string answer = Get("/anything");
    EXPECT_NE(answer.find("HTTP/1.1 404 Not Found"), std::string::npos) << answer;
    // A second signal during the shutdown changes nothing.
    ::kill(pid, sig);
    ::kill(pid, sig);
    EXPECT_EQ(Wait(), 0);
    std::string text = ReadFile(log);
    EXPECT_NE(text.find(sig == SIGTERM ? "Caught signal: terminated" : "Caught signal: interrupt"), std::string::npos);
    EXPECT_NE(text.find("End of zelc service execution"), std::string::npos);
    fs::remove(log);
    ::close(stdinFd);
    stdinFd = -1;
  }
}

TEST_F(Zelc, HandOverFlagIsRemovedOnceTheServerStarts) {
  fs::path flag = root.path() / "var/lib/tarvik-zelc/operator/operator_upgrade.flag";
  WriteFile(flag, "");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_TRUE(WaitForLog("Notifying controller servers are up"));
  ::close(stdinFd);  // end of input stops it
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

// The service's own wiring: at start the temporaries that killed writers
// left beside its files go; the clean stop takes the control socket's file
// with it.
TEST_F(Zelc, StartSweepsStaleTemporariesAndTheCleanStopRemovesTheControlSocket) {
  const fs::path torn = root.path() / "var/lib/tarvik-zelc/zor.json.tmp-12345";
  const fs::path tornDraft = root.path() / "etc/tarvik-zelc/draft.json.tmp-7";
  const fs::path alike = root.path() / "var/lib/tarvik-zelc/notes.tmp";
  WriteFile(torn, "{\"torn");
  WriteFile(tornDraft, "{\"torn");
  WriteFile(alike, "keep");
  // What a report writer killed before its rename left in the reports
  // folder of the report settings.
  const fs::path reports = root.path() / "reports", tornReport = reports / "precheck_report_1.csv.tmp-99";
  WriteFile(tornReport, "torn,");
  WriteFile(reports / "precheck_report_1.csv", "whole\n");
  WriteFile(root.path() / "var/lib/tarvik-zelc/operator/current/report_generator.conf",
            "dir_path=\"" + reports.string() + "\"\n");
  const fs::path control = root.path() / "var/run/tarvik-zelc/zor/upgrade/zelc.sock";
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  EXPECT_FALSE(fs::exists(torn));
  EXPECT_FALSE(fs::exists(tornDraft));
  EXPECT_TRUE(fs::exists(alike));
  EXPECT_FALSE(fs::exists(tornReport));
  EXPECT_TRUE(fs::exists(reports / "precheck_report_1.csv"));
  // The log is the service's users' and group's only.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::others_all, fs::perms::none);
  ASSERT_TRUE(WaitForLog("Controller.StartSocketListener(" + control.string() + ") completed")) << ReadFile(log);
  EXPECT_TRUE(fs::exists(control));
  ::close(stdinFd);  // end of input: the clean stop
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(control)));
}

TEST_F(Zelc, BadConfigurationIsFatal) {
  WriteFile(root.path() / "var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  small: {}\n");
  Start({"-logfile", log}, true);
  EXPECT_EQ(Wait(), 1);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("FATAL zelc"), std::string::npos);
  EXPECT_NE(text.find("Failed to initialize Service Config failed to find default timeouts section"), std::string::npos);
  EXPECT_EQ(text.find("End of zelc service execution"), std::string::npos);
}

TEST_F(Zelc, ListenFailureShutsDownCleanly) {
  // A folder where the socket belongs cannot be removed or bound.
  fs::create_directories(sock);
  WriteFile(fs::path(sock) / "keep", "");
  Start({"-logfile", log}, true);
  EXPECT_EQ(Wait(), 0);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("WARNING zelc"), std::string::npos);
  EXPECT_NE(text.find("Stopped listening on socket " + sock + " unexpectedly with error: listen unix " + sock), std::string::npos) << text;
  EXPECT_NE(text.find("TCP server failed unexpectedly on both stacks: [listen unix"), std::string::npos);
  EXPECT_NE(text.find("End of zelc service execution"), std::string::npos);
}

TEST_F(Zelc, ServesTheWiredApi) {
  fs::path webapp = root.path() / "var/lib/tarvik-zelc/operator/current/htdocs/webapp";
  fs::create_directories(webapp / "sub");
  WriteFile(root.path() / "secret.txt", "outside");
  fs::create_symlink(root.path() / "secret.txt", webapp / "leak.txt");
  // A staged repository is linked from the payload stage's mount point; a
  // look-alike folder is not one.
  fs::path work = root.path() / "storage/lifecycle/zelc";
  WriteFile(work / "krsa-iso-17/repos/patcher/manifest/manifest-latest.xml", "<manifest/>");
  WriteFile(work / "krsa-iso-17/repos/patcher/a&b.txt", "x");
  WriteFile(work / "krsa-iso-x/repos/patcher/manifest.xml", "<manifest/>");
  fs::create_symlink(work / "krsa-iso-17/repos", webapp / "repos");
  fs::create_symlink(work / "krsa-iso-x/repos", webapp / "other");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  // Introspection through the whole chain over JSON-RPC, anonymous.
  std::string rpc = Post("/lcm/api",
      R"({"jsonrpc":"2.0","id":"7","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
      R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})");
  EXPECT_NE(rpc.find("200 OK"), std::string::npos) << rpc;
  EXPECT_NE(rpc.find("com.tarvik.pqy.tasks"), std::string::npos) << rpc;
  EXPECT_NE(rpc.find("com.tarvik.quarn.std.introspection.operation"), std::string::npos) << rpc;
  // Only the exact path reaches the JSON-RPC handler.
  EXPECT_NE(Post("/lcm/api/", "{}").find("404"), std::string::npos);
  // The task API over REST needs a caller.
  std::string rest = Get("/lcm/rest/pqy/tasks/00000000-0000-0000-0000-000000000000:com.example");
  EXPECT_NE(rest.find("401"), std::string::npos) << rest;
  // The web-client files: index pages, no listings, no links out of the folder.
  EXPECT_NE(Get("/lcm-ui/").find("Lifecycle manager web-client plug-in."), std::string::npos);
  EXPECT_NE(Get("/lcm-ui/sub/").find("404"), std::string::npos);
  EXPECT_NE(Get("/lcm-ui/leak.txt").find("404"), std::string::npos);
  EXPECT_NE(Get("/lcm-ui/../../secret.txt").find("404"), std::string::npos);
  // The staged repository's folders are listed, its files served.
  std::string listed = Get("/lcm-ui/repos/patcher");
  EXPECT_NE(listed.find("200 OK"), std::string::npos) << listed;
  EXPECT_NE(listed.find("<a href=\"a%26b.txt\">a&amp;b.txt</a>\n<a href=\"manifest/\">manifest/</a>"), std::string::npos)
      << listed;
  EXPECT_NE(Get("/lcm-ui/repos/patcher/manifest/manifest-latest.xml").find("<manifest/>"), std::string::npos);
  EXPECT_NE(Get("/lcm-ui/other/patcher/").find("404"), std::string::npos);
  EXPECT_NE(Get("/lcm-ui/other/patcher/manifest.xml").find("404"), std::string::npos);
  // Report downloads without a file name or token.
  EXPECT_NE(Get("/lcm-reports/x").find("400 Bad Request"), std::string::npos);
  EXPECT_NE(Get("/lcm-reports/x?filename=a.csv").find("400 Bad Request"), std::string::npos);
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

// Without a managed server the plug-in registration is skipped and the
// service serves on; the session hook answers its faults over the socket.
TEST_F(Zelc, SkipsThePluginRegistrationWithoutASessionAndServesTheHook) {
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  EXPECT_TRUE(WaitForLog("Skip plugin registration: KALTO client failed (yultd might be down): ")) << ReadFile(log);
  const std::string hook = "/lcm-ui/rest/saml-hook";
  EXPECT_NE(Get(hook).find("HTTP/1.1 500 "), std::string::npos);
  EXPECT_NE(Post(hook, "{").find("HTTP/1.1 500 "), std::string::npos);
  EXPECT_NE(Post(hook, std::string(1'500'000, ' ')).find("HTTP/1.1 413 "), std::string::npos);
  // A bearer-less push of no token: not gzip, refused before any check.
  EXPECT_NE(Post(hook, R"({"token":"AAAA","tarvik_api_session_id":"s"})").find("HTTP/1.1 500 "), std::string::npos);
  EXPECT_TRUE(WaitForLog("Decompression of gzip failed: "));
  EXPECT_EQ(ReadFile(log).find("Plugin registration failed"), std::string::npos);
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

std::string Base64URL(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(v >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(v << (6 - bits)) & 63];
  return out;
}

TEST_F(Zelc, HostileBearerTokensAreRefusedAndTheServiceLives) {
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  auto token = [](const std::string& claims) {
    return Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims) + "." + Base64URL("not a signature");
  };
  const std::string base = R"("iss":"https://idp/issuer","sub":"eve@example.local","aud":"tarvik-tes:quarn")";
  const std::string cases[] = {
      token("{" + base + R"(,"iat":0,"exp":9223372036854775807})"),
      token("{" + base + R"(,"iat":-1e300,"exp":1e300})"),
      token("{" + base + R"(,"iat":0,"exp":18446744073709551615,"nbf":1e19})"),
      token(R"({"iss":"x","sub":"y","iat":0,"exp":1,"aud":)" + std::string(20000, '[') + std::string(20000, ']') + "}"),
      Base64URL(std::string(20000, '[') + std::string(20000, ']')) + "." + Base64URL("{}") + ".",
  };
  for (const auto& t : cases) {
    // Bearer tokens come in the JSON-RPC security context.
    std::string answer = Post("/lcm/api",
        R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.tarvik.pqy.tasks",)"
        R"("operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{},)"
        R"("securityCtx":{"schemeId":"com.tarvik.quarn.std.security.oauth","accessToken":")" + t + R"("}}}})");
    EXPECT_NE(answer.find("quarn.security.authentication.invalid"), std::string::npos)
        << t.substr(0, 80) << ": " << answer.substr(0, 300);
  }
  // Still serving, and stopping cleanly.
  EXPECT_NE(Get("/lcm-ui/").find("200 OK"), std::string::npos);
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Err().find("runtime error"), std::string::npos) << Err();
}

// A caller logs in as root with its password (the appliance's PAM check is
// the stand-in's) and sends the session's identifier after.
TEST_F(Zelc, RootLogsInAndUsesItsApiSession) {
  WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "pw");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  auto request = [&](const std::string& method, const std::string& headers) {
    return Send(method + " /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
                (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
  };
  auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  const std::string basic = "Authorization: Basic " + quarn::security::Base64Encode("root:pw") + "\r\n";
  std::string created = request("POST", basic);
  ASSERT_NE(created.find("201 Created"), std::string::npos) << created << ReadFile(log);
  std::string id;
  ASSERT_TRUE(RE2::FullMatch(body(created), R"re("([0-9a-f]{32})")re", &id)) << body(created);
  std::string second;
  ASSERT_TRUE(RE2::FullMatch(body(request("POST", basic)), R"re("([0-9a-f]{32})")re", &second));
  EXPECT_NE(id, second);
  const std::string session = "tarvik-api-session-id: " + id + "\r\n";
  std::string got = request("GET", session);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("user":"root")"), std::string::npos) << got;
  // The session opens the task API too (any authenticated caller).
  std::string task = Send("GET /lcm/rest/pqy/tasks/00000000-0000-0000-0000-000000000000:com.example HTTP/1.1\r\n"
                          "Host: localhost\r\nConnection: close\r\n" + session + "\r\n");
  EXPECT_EQ(task.find("401"), std::string::npos) << task;
  EXPECT_NE(request("DELETE", session).find("204 No Content"), std::string::npos);
  EXPECT_NE(request("GET", session).find("401 Unauthorized"), std::string::npos);
  // Refused: a wrong password, and "root" in other letters (no script run).
  const std::string wrong = "Authorization: Basic " + quarn::security::Base64Encode("root:pass") + "\r\n";
  std::string refused = request("POST", wrong);
  EXPECT_NE(refused.find("401 Unauthorized"), std::string::npos) << refused << ReadFile(log) << Err();
  const std::string cased = "Authorization: Basic " + quarn::security::Base64Encode("Root:pw") + "\r\n";
  EXPECT_NE(request("POST", cased).find("401 Unauthorized"), std::string::npos);
  EXPECT_TRUE(WaitForLog("Cannot authenticate non-root user"));
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
  // No session identifier reaches the log.
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find(id), std::string::npos);
  EXPECT_EQ(text.find(second), std::string::npos);
}

// The root check runs the root's script at its fixed path and nothing else:
// a "pam_auth.py" that says yes, first on PATH and named by the variable
// that once chose stand-ins, never answers for it.
TEST_F(Zelc, RootCheckIsTheRootsScriptAlone) {
  WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "pw");
  testutil::TempDir yes;
  WriteFile(yes.path() / "pam_auth.py", "#!/bin/sh\nexit 0\n");
  fs::permissions(yes.path() / "pam_auth.py", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::string firstOnPath = "PATH=" + yes.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  std::string standInDir = "ZELC_STANDIN_DIR=" + yes.path().string();
  Start({"-logfile", log}, true, {firstOnPath, standInDir});
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  auto login = [&](const std::string& password) {
    return Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: Basic " +
                quarn::security::Base64Encode("root:" + password) + "\r\nContent-Length: 0\r\n\r\n");
  };
  std::string wrong = login("wrong");
  EXPECT_NE(wrong.find("401 Unauthorized"), std::string::npos) << wrong << ReadFile(log);
  std::string right = login("pw");
  EXPECT_NE(right.find("201 Created"), std::string::npos) << right << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("Run command [" + (root.path() / "usr/lib/tarvik-zelc/authentication/pam_auth.py").string() + "]"),
            std::string::npos);
}

// An SSO user logs in by password: the token service, the token exchange,
// the key set and the discovery document are the simulator's, as the local
// server on localhost:1080 inside a network namespace of the test's own.
class ZelcSso : public Zelc {
 protected:
  // An appliance with the sidecar (9.0.0), its service account (known to the
  // simulator) and domain; the service started on it, answering.
  void StartWithServiceAccount(testsim::SimServer& sim, bool machineCert = true) {
    std::vector<std::string> env = ApplianceEnv(sim, R"({"version":"9.0.0"})");
    // The later entry of a name wins: a certificate store that is not there.
    if (!machineCert) env.push_back("ZELC_FAKE_LUMBO_DIR=" + (root.path() / "no-lumbo").string());
    Start({"-logfile", log}, true, env);
    if (machineCert) { ASSERT_TRUE(WaitForSocket()) << ReadFile(log); }
  }
};

// A plug-in registration that fails (no machine certificate to register)
// stops the service; the registration logs the cause, the fatal line
// carries no error text.
TEST_F(ZelcSso, AFailedPluginRegistrationStopsTheService) {
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "needs a network namespace";
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_NO_FATAL_FAILURE(StartWithServiceAccount(**started, false));
  EXPECT_EQ(Wait(60s), 1) << ReadFile(log);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Register plugin extension: failed to build the plugin extension: "), std::string::npos) << text;
  EXPECT_NE(text.find(" FATAL zelc "), std::string::npos) << text;
  EXPECT_NE(text.find("] Plugin registration failed\n"), std::string::npos) << text;
}

TEST_F(ZelcSso, SsoUserLogsInByPassword) {
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "needs a network namespace";
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  auto& sim = **started;
  ASSERT_NO_FATAL_FAILURE(StartWithServiceAccount(sim));
  auto login = [&](const std::string& user, const std::string& password) {
    return Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n"
                "Authorization: Basic " + quarn::security::Base64Encode(user + ":" + password) + "\r\n\r\n");
  };
  std::string created = login("administrator@tarvik.local", "Sim-Admin-1!");
  ASSERT_NE(created.find("201 Created"), std::string::npos) << created << ReadFile(log);
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(created, R"re("([0-9a-f]{32})")re", &id));
  std::string got = Send("GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "tarvik-api-session-id: " + id + "\r\n\r\n");
  EXPECT_NE(got.find(R"("user":"administrator@tarvik.local")"), std::string::npos) << got;
  EXPECT_NE(login("administrator@tarvik.local", "guess").find("401 Unauthorized"), std::string::npos);
  // "root" with a domain is an SSO user: the token service refuses it.
  EXPECT_NE(login("root@x", "pw").find("401 Unauthorized"), std::string::npos);
  EXPECT_TRUE(WaitForLog("Unable to authenticate sso user"));
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(ReadFile(log).find(id), std::string::npos);
}

// A call with only a web-client session: the service asks the simulated
// web client to push, the web client pushes a signed holder-of-key token
// to the hook on the service's socket, and the call runs as its user.
TEST_F(ZelcSso, APluginSessionCallRunsAsThePushedUser) {
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "needs a network namespace";
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  auto& sim = **started;
  ASSERT_NO_FATAL_FAILURE(StartWithServiceAccount(sim));
  ASSERT_TRUE(sim.Control("webclient", R"({"socket":")" + sock + R"("})"));
  // Start-up registered the plug-in's extension with the managed server.
  ASSERT_TRUE(WaitForLog("Register plugin extension completed")) << ReadFile(log);
  EXPECT_EQ(nlohmann::json::parse(*sim.Control("requests", R"({"method":"RegisterExtension"})")).size(), 1u);
  auto status = [&](const std::string& session) {
    return Post("/lcm/api",
                R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":)"
                R"("com.tarvik.korvane.lcm.deployment.migration_upgrade.status","operationId":"get",)"
                R"("input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{},"securityCtx":{)"
                R"("schemeId":"com.tarvik.korvane.lcm.plugin.session","plugin_session":")" + session + R"("}}}})");
  };
  auto pushes = [&] { return nlohmann::json::parse(*sim.Control("webclient", "{}")); };
  const std::string id = "ui-session-s1";
  std::string first = status(id);
  EXPECT_EQ(first.find("unauthenticated"), std::string::npos) << first << ReadFile(log);
  EXPECT_NE(first.find(R"("result":{"output")"), std::string::npos) << first;
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u) << seen.dump() << first << ReadFile(log);
  EXPECT_EQ(seen[0]["hook_status"], 204) << seen.dump() << ReadFile(log);
  EXPECT_TRUE(WaitForLog("UI Plugin Authentication Successful"));
  std::string second = status(id);
  EXPECT_EQ(second.find("unauthenticated"), std::string::npos) << second;
  EXPECT_EQ(pushes().size(), 1u);
  // A web client that answers 200 without pushing fails the call.
  ASSERT_TRUE(sim.Control("webclient", R"({"push":false,"answer":200})"));
  EXPECT_NE(status("ui-session-s2").find("unauthenticated"), std::string::npos);
  EXPECT_TRUE(WaitForLog("failed to authenticate with plugin session"));
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find(id), std::string::npos);
  EXPECT_NE(text.find(component::plugin::Mask(id)), std::string::npos);
}

// With the store full (990 sessions of ten users and root's 10 in its kept
// places, handed over by the previous instance), a login is refused with
// 503 and the store's message.
TEST_F(Zelc, AFullSessionStoreRefusesALogin) {
  const std::string recent = RecentTime();
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) {
    const std::string user = i < 990 ? "alice" + std::to_string(i % 10) : "root";
    list += std::string(i ? "," : "") + R"({"ID":"s-)" + std::to_string(i) + R"(","Username":")" + user +
            R"(","Domain":null,)"
            R"("Groups":[],"CreatedAt":")" + recent + R"(","LastAccessAt":")" + recent +
            R"(","Expiration":"2200-01-01T00:00:00Z"})";
  }
  WriteFile(root.path() / "var/lib/tarvik-zelc/sessions", list + "]");
  WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "pw");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  std::string full = Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n"
                          "Authorization: Basic " + quarn::security::Base64Encode("root:pw") + "\r\n\r\n");
  EXPECT_NE(full.find("503 Service Unavailable"), std::string::npos) << full;
  EXPECT_NE(full.find("korvane.zelc.session.max_num_exceeded"), std::string::npos) << full;
  // The sessions there are unaffected.
  std::string got = Send("GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "tarvik-api-session-id: s-989\r\n\r\n");
  EXPECT_NE(got.find(R"("user":"alice9")"), std::string::npos) << got;
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

TEST_F(Zelc, SessionsAreHandedOverToTheNextInstance) {
  fs::path flag = root.path() / "var/lib/tarvik-zelc/operator/operator_upgrade.flag";
  fs::path sessions = root.path() / "var/lib/tarvik-zelc/sessions";
  // The previous instance's sessions: one live, one expired.
  const std::string recent = RecentTime();
  WriteFile(sessions, R"([{"ID":"s-live","Username":"alice","Domain":null,"Groups":[],"CreatedAt":")" + recent +
                          R"(","LastAccessAt":")" + recent + R"(","Expiration":"2200-01-01T00:00:00Z"},)"
                      R"({"ID":"s-old","Username":"bob","Domain":null,"Groups":null,"CreatedAt":"2020-01-01T00:00:00Z",)"
                      R"("LastAccessAt":"2020-01-01T00:00:00Z","Expiration":"2020-01-01T00:00:00Z"}])");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  EXPECT_TRUE(WaitForLog("Loading sessions from " + sessions.string()));
  // The handed-over session serves its user.
  std::string got = Send("GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "tarvik-api-session-id: s-live\r\n\r\n");
  EXPECT_NE(got.find(R"("user":"alice")"), std::string::npos) << got;
  // Stopping while the hand-over flag exists writes them for the next one.
  WriteFile(flag, "");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(WaitForLog("Dumping sessions to move them to new operator"));
  struct stat st{};
  ASSERT_EQ(::stat(sessions.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  std::string text = ReadFile(sessions);
  EXPECT_NE(text.find("\"s-live\""), std::string::npos) << text;
  EXPECT_EQ(text.find("s-old"), std::string::npos) << text;
  // Without the flag nothing is written.
  fs::remove(sessions);
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_FALSE(fs::exists(sessions));
}

TEST_F(Zelc, ARestartPicksUpTheStoredUpgrade) {
  // An upgrade the previous instance left while Expand ran.
  fs::path file = root.path() / "var/lib/tarvik-zelc/zor.json";
  {
    // The store encrypts with the sandbox's key.
    util::file::SetRoot(root.path().string());
    auto store = upgrade::dataproviders::NewUpgradeContextProvider(
        upgrade::dataproviders::NewUpgradeContextFileProvider(file.string()));
    auto c = upgrade::datamodels::NewUpgradeContext("uuid-1", {}, "9.0.1");
    c.StatusState = "STAGED";
    upgrade::progress::Status done, running;
    done.Key = "Stage";
    done.StartTime = std::chrono::system_clock::now();
    done.Progress = 100;
    running.Key = "Expand";
    running.StartTime = std::chrono::system_clock::now();
    running.Progress = 40;
    c.CombinedStatus.SubStatus = {done, running};
    auto saved = store->Save(Context(), c);
    util::file::SetRoot("");
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  EXPECT_TRUE(WaitForLog("Starting ZOR Private Orchestrator."));
  // The cut-off state is failed on disk before the service takes requests.
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("korvane.deployment.migration_upgrade.operation_suspended_error"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Err().find("runtime error"), std::string::npos) << Err();
}

// An upgrade stopped while cancelling, with the web-client session the
// source wrote for the switchover (or what a torn write left of it).
void StoreCancelingUpgrade(const fs::path& root, const std::string& sessionText) {
  util::file::SetRoot(root.string());
  fs::create_directories(root / "storage/lifecycle/zelc/current");
  auto saved = component::plugin::Sessions()->WriteToFile(Context(), "ui-7", component::plugin::kExtendSource);
  if (!sessionText.empty()) WriteFile(component::plugin::SwitchoverSessionPath(), sessionText);
  auto store = upgrade::dataproviders::NewUpgradeContextProvider(
      upgrade::dataproviders::NewUpgradeContextFileProvider((root / "var/lib/tarvik-zelc/zor.json").string()));
  auto c = upgrade::datamodels::NewUpgradeContext("uuid-1", {}, "9.0.1");
  c.StatusState = "CANCELING";
  auto stored = store->Save(Context(), c);
  util::file::SetRoot("");
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(stored) << stored.error().Text();
}

// The session is read back before the upgrade goes on.
TEST_F(Zelc, ASwitchoverUpgradeReloadsTheWebClientSession) {
  StoreCancelingUpgrade(root.path(), "");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  EXPECT_TRUE(WaitForLog("Plugin session: read from file completed [" + component::plugin::Mask("ui-7") + "]"))
      << ReadFile(log);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Attempting to load persisted UI session as migration upgrade is in progress"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("ui-7"), std::string::npos);
  EXPECT_EQ(text.find("Unable to load persisted UI session"), std::string::npos) << text;
}

// A session file that cannot be read is an error of the reload and only a
// warning of the start, which goes on.
TEST_F(Zelc, AnUnreadableSwitchoverSessionOnlyWarns) {
  StoreCancelingUpgrade(root.path(), "{\"torn");
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket());
  EXPECT_TRUE(WaitForLog("Starting ZOR Private Orchestrator.")) << ReadFile(log);
  const std::string text = ReadFile(log);
  // The line of a message, from its start.
  auto line = [&](const std::string& message) {
    const auto at = text.find(message);
    if (at == std::string::npos) return std::string();
    const auto begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
  };
  EXPECT_NE(line("Error while loading persisted UI session: ").find(" ERROR zelc "), std::string::npos) << text;
  EXPECT_NE(line("Unable to load persisted UI session: ").find(" WARNING zelc "), std::string::npos) << text;
  EXPECT_LT(text.find("Error while loading persisted UI session: "),
            text.find("Unable to load persisted UI session: "));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
}

// Whether the running service has the shared library mapped.
bool Mapped(pid_t pid, const std::string& soname) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("/" + soname) != std::string::npos;
}

// libpq, libcurl, libarchive, xmlsec, OpenSSL, libxml2 and ICU are opened
// when first used, not at exec: a service that serves without an upgrade has
// none of them but libcurl and OpenSSL, which the authentication start's
// fetch of the token-signing keys opens beside the serving; one that resumes
// an upgrade decrypts it through libcrypto and reads the database size
// through libpq at start.
TEST_F(Zelc, OpensTheDatabaseAndHttpLibrariesWhenFirstUsed) {
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  for (const char* soname : {"libpq.so.5", "libarchive.so.13", "libxmlsec1.so.1", "libxmlsec1-openssl.so.1",
                             "libxslt.so.1", "libxml2.so.2", "libicuuc.so." U_ICU_VERSION_SHORT})
    EXPECT_FALSE(Mapped(pid, soname)) << soname;
  ::close(stdinFd);
  stdinFd = -1;
  ASSERT_EQ(Wait(), 0);

  fs::path file = root.path() / "var/lib/tarvik-zelc/zor.json";
  util::file::SetRoot(root.path().string());
  auto store = upgrade::dataproviders::NewUpgradeContextProvider(
      upgrade::dataproviders::NewUpgradeContextFileProvider(file.string()));
  auto c = upgrade::datamodels::NewUpgradeContext("uuid-2", {}, "9.0.1");
  c.StatusState = "STAGED";
  upgrade::progress::Status running;
  running.Key = "Expand";
  running.StartTime = std::chrono::system_clock::now();
  c.CombinedStatus.SubStatus = {running};
  auto saved = store->Save(Context(), c);
  util::file::SetRoot("");
  ASSERT_TRUE(saved) << saved.error().Text();
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  EXPECT_TRUE(Mapped(pid, "libpq.so.5"));
  EXPECT_TRUE(Mapped(pid, "libcrypto.so.3"));
  // The query went through libpq, whether a server answered it or not.
  const std::string text = ReadFile(log);
  EXPECT_TRUE(text.find("Failed to retrieve database size: ") != std::string::npos ||
              text.find("Database size: ") != std::string::npos) << text;
  EXPECT_EQ(text.find("cannot load"), std::string::npos) << text;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Err().find("runtime error"), std::string::npos) << Err();
}

// What the loader maps at exec, as it lists it without running zelc: none
// of the libraries opened on demand (a call into one of them that has no
// forwarding function in ondemand/ puts it back on that list), nor spdlog
// and fmt, whose code zelc compiles in.
TEST_F(Zelc, MapsNoLibraryOpenedOnDemandAtExec) {
  Start({}, false, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(Wait(), 0) << Err();
  const std::string listed = Out();
  ASSERT_NE(listed.find("libc.so.6"), std::string::npos) << listed;
  for (const char* soname : {"libssl.so", "libcrypto.so", "libpq.so", "libcurl", "libarchive.so", "libxmlsec1",
                             "libxslt.so", "libxml2.so", "libicuuc.so", "libldap", "liblber", "libdate-tz.so",
                             "libspdlog.so", "libfmt.so"}) {
    EXPECT_EQ(listed.find(soname), std::string::npos) << soname << " in\n" << listed;
  }
}

TEST(OnDemandLibrary, OpensOnFirstUseAndSaysWhyNot) {
  ondemand::Library z("libz.so.1");
  EXPECT_FALSE(z.Opened());
  auto version = z.Function<const char* (*)()>("zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(z.Opened());
  EXPECT_STREQ(version(), zlibVersion());
  EXPECT_EQ(z.Symbol("no_such_function_in_zlib"), nullptr);
  EXPECT_EQ(z.Failure(), "");

  // The libraries zelc opens on demand are there under the names it uses.
  struct Named {
    ondemand::Library& lib;
    const char* function;
  };
  for (const Named& n : {Named{ondemand::PostgreSQL(), "PQconnectStart"}, Named{ondemand::Curl(), "curl_easy_init"},
                         Named{ondemand::Archive(), "archive_read_new"}, Named{ondemand::XmlSec(), "xmlSecInit"},
                         Named{ondemand::XmlSec(), "xmlSecOpenSSLAppInit"}, Named{ondemand::Ssl(), "SSL_CTX_ctrl"},
                         Named{ondemand::Ssl(), "EVP_CipherInit_ex"}, Named{ondemand::Xml(), "xmlReadMemory"},
                         Named{ondemand::Xml(), "xmlFree"}, Named{ondemand::Icu(), "u_charType_" U_ICU_VERSION_SHORT},
                         Named{ondemand::Ldap(), "ldap_initialize"}, Named{ondemand::Ldap(), "ber_free"},
                         Named{ondemand::DateTz(), "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE"},
                         Named{ondemand::DateTz(),
                               "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_"
                               "8durationIlSt5ratioILl1ELl1EEEEEE"}}) {
    EXPECT_NE(n.lib.Symbol(n.function), nullptr) << n.lib.Name() << " " << n.function;
    EXPECT_EQ(n.lib.Failure(), "") << n.lib.Name();
  }

  ondemand::Library missing("libzelc-not-installed.so.0");
  EXPECT_EQ(missing.Symbol("anything"), nullptr);
  EXPECT_FALSE(missing.Opened());
  EXPECT_EQ(missing.Failure().rfind("cannot load libzelc-not-installed.so.0: ", 0), 0u) << missing.Failure();
}

// The reverse proxy's settings are read without libxml2 at start when they
// have the file's plain shape; any other file is read by libxml2, opened
// then, with the same port or the same error as before.
TEST_F(Zelc, ReadsTheReverseProxySettingsWithLibxml2WhenThePlainReaderCannot) {
  const fs::path file = root.path() / "etc/tarvik-edgeproxy/config.xml";
  struct Case {
    std::string text;
    bool starts;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- caf\xc3\xa9 -->\n<config><proxy><httpsPort>8443</httpsPort>"
       "</proxy></config>\n",
       true},
      {"<config><proxy><httpsPort>8443</httpsPort></proxy></config", false},
      {"<config><proxy><httpsPort>&#56;x</httpsPort></proxy></config>", false},
  };
  for (const Case& c : cases) {
    SetUp();
    WriteFile(file.string(), c.text);
    ASSERT_FALSE(util::edgeproxy::DecodePlain(c.text)) << c.text;
    auto want = util::edgeproxy::DecodeLibxml2(c.text, file.string());
    ASSERT_EQ(want.has_value(), c.starts) << c.text;
    Start({"-logfile", log}, true);
    if (c.starts) {
      ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
      EXPECT_TRUE(Mapped(pid, "libxml2.so.2"));
      EXPECT_NE(ReadFile(log).find("Returned edgeproxy port number is 8443"), std::string::npos) << ReadFile(log);
      ::close(stdinFd);
      stdinFd = -1;
      EXPECT_EQ(Wait(), 0);
    } else {
      EXPECT_EQ(Wait(), 1) << c.text;
      const std::string text = ReadFile(log);
      EXPECT_NE(text.find("Unable to retrieve edgeproxy port " + want.error().Text()), std::string::npos)
          << want.error().Text() << "\n" << text;
      ::close(stdinFd);
      stdinFd = -1;
    }
    EXPECT_EQ(ReadFile(log).find("cannot load"), std::string::npos) << ReadFile(log);
    fs::remove(log);
  }
}

TEST_F(Zelc, MissingBundleOrMetadataIsFatal) {
  for (const char* rel : {"var/lib/tarvik-zelc/operator/current/locale/fr/zelc.kelmsg",
                          "var/lib/tarvik-zelc/operator/current/quarn/metadata/com.tarvik.pqy_metadata.json",
                          "etc/tarvik/systemname_info.json"}) {
    SetUp();
    fs::remove(root.path() / rel);
    Start({"-logfile", log}, true);
    EXPECT_EQ(Wait(), 1) << rel;
    EXPECT_NE(ReadFile(log).find("FATAL"), std::string::npos) << rel;
    ::close(stdinFd);
    stdinFd = -1;
    fs::remove(log);
  }
}

// --- The API server against hostile clients

using testutil::Dial;
using testutil::SendAll;

// Reads until text arrives or the peer closes (empty text: until the close);
// the limit only guards against a broken service.
std::string ReadUntil(int fd, const std::string& text, std::chrono::seconds limit = 30s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (text.empty() || out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

const std::string kIntrospect =
    R"({"jsonrpc":"2.0","id":"7","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
    R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";

std::string PostText(const std::string& body, bool close = true) {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long RssKb(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

class ZelcServer : public Zelc {
 protected:
  // The introspection call answers through the whole chain, on fd when
  // given (a kept-alive connection), else on a new one.
  bool Introspects(int fd = -1) {
    std::string answer;
    if (fd < 0) {
      answer = Send(PostText(kIntrospect));
    } else {
      SendAll(fd, PostText(kIntrospect, false));
      answer = ReadUntil(fd, "com.tarvik.quarn.std.introspection.operation");
    }
    return answer.find("200 OK") != std::string::npos && answer.find("com.tarvik.pqy.tasks") != std::string::npos;
  }
};

// The configuration, the components and the API's wiring come once the
// socket accepts: a request sent meanwhile waits for them and gets the wired
// answer. The task API's metadata file is a pipe here, so the wiring stays
// in its read until the request has been sent.
TEST_F(ZelcServer, ARequestBeforeTheApiIsWiredWaitsForIt) {
  const fs::path metadata = root.path() / "var/lib/tarvik-zelc/operator/current/quarn/metadata/com.tarvik.pqy_metadata.json";
  const std::string text = ReadFile(metadata);
  ASSERT_FALSE(text.empty());
  fs::remove(metadata);
  ASSERT_EQ(::mkfifo(metadata.c_str(), 0600), 0);
  Start({"-logfile", log}, true);
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    if ((fd = Dial(sock)) < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fd, 0) << ReadFile(log);
  ASSERT_TRUE(SendAll(fd, PostText(kIntrospect)));
  // Opens once the wiring has opened the pipe to read it.
  int w = -1;
  for (int i = 0; i < 2000 && w < 0; ++i) {
    if ((w = ::open(metadata.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(w, 0) << ReadFile(log);
  EXPECT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(w);
  std::string answer = ReadUntil(fd, "com.tarvik.quarn.std.introspection.operation");
  ::close(fd);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("com.tarvik.pqy.tasks"), std::string::npos) << answer;
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

// The upgrade's first steps run beside the API's wiring, and what needs the
// whole start waits for them: with the English message bundle a pipe (the
// start stays in its read until the test writes it), the introspection
// answers, while a page, a call of another service and an introspection
// call with credentials wait and the hand-over flag stays; once the bundle
// is read each gets the answer it gets after the start.
TEST_F(ZelcServer, WhatNeedsTheWholeStartWaitsForItWhileTheIntrospectionAnswers) {
  const fs::path bundle = root.path() / "var/lib/tarvik-zelc/operator/current/locale/en/zelc.kelmsg";
  const std::string text = ReadFile(bundle);
  ASSERT_FALSE(text.empty());
  fs::remove(bundle);
  ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0);
  const fs::path flag = root.path() / "var/lib/tarvik-zelc/operator/operator_upgrade.flag";
  WriteFile(flag, "");
  Start({"-logfile", log}, true);
  // Opens once the start has opened the pipe to read it.
  int w = -1;
  for (int i = 0; i < 2000 && w < 0; ++i) {
    if ((w = ::open(bundle.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(w, 0) << ReadFile(log);
  const std::string withSession =
      R"({"jsonrpc":"2.0","id":"8","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
      R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{},)"
      R"("securityCtx":{"schemeId":"com.tarvik.quarn.std.security.session_id","sessionId":"unknown"}}}})";
  const std::string tasks =
      R"({"jsonrpc":"2.0","id":"9","method":"invoke","params":{"serviceId":"com.tarvik.pqy.tasks",)"
      R"("operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  struct Held {
    std::string name, request, answer;
    int fd = -1;
  } held[] = {
      {"a page", "GET /lcm-ui/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "200 OK"},
      {"an introspection call with a session", PostText(withSession), "quarn.security.authentication.invalid"},
      {"a call of another service", PostText(tasks), "quarn.security.authentication.invalid"},
  };
  for (auto& h : held) {
    h.fd = Dial(sock);
    ASSERT_GE(h.fd, 0) << h.name;
    ASSERT_TRUE(SendAll(h.fd, h.request)) << h.name;
  }
  EXPECT_TRUE(Introspects()) << ReadFile(log);
  for (auto& h : held) {
    pollfd p{h.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << h.name << " was answered before the start ended";
  }
  EXPECT_TRUE(fs::exists(flag));
  // The bundle is larger than the pipe holds: written whole, blocking.
  ASSERT_EQ(::fcntl(w, F_SETFL, 0), 0);
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(w, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(w);
  for (auto& h : held) {
    std::string answer = ReadUntil(h.fd, "");
    ::close(h.fd);
    EXPECT_NE(answer.find(h.answer), std::string::npos) << h.name << ": " << answer.substr(0, 300);
  }
  EXPECT_FALSE(fs::exists(flag));
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

TEST_F(ZelcServer, HostileRequestsLeaveItServing) {
  fs::path webapp = root.path() / "var/lib/tarvik-zelc/operator/current/htdocs/webapp";
  std::string big(5 << 20, 'z');
  WriteFile(webapp / "big.js", big);
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  // A client that sends half a header and stops is dropped by the header
  // time limit (10 s); the other cases run meanwhile. Its time is taken
  // before the connect, so that a pause of this thread after it cannot
  // make the limit look shorter.
  const auto slowStart = std::chrono::steady_clock::now();
  int slow = Dial(sock);
  ASSERT_GE(slow, 0);
  SendAll(slow, "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-");

  std::string deep = kIntrospect;
  deep.insert(deep.size() - 2, R"(,"x":)" + std::string(6500, '[') + std::string(6500, ']'));
  const std::string chunked = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string expect;  // in the answer
    std::string absent;  // never in the answer
  } cases[] = {
      {"trailer field of 70,000 bytes", chunked + "2\r\n{}\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 ", ""},
      {"range that overflows", "GET /lcm-ui/index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=--9223372036854775807\r\n\r\n",
       "HTTP/1.1 416 ", "Lifecycle manager"},
      {"array 6,500 deep in a member", PostText(deep), "Error deserializing jsonrpc request", "com.tarvik.pqy.tasks"},
      {"two objects in one body", PostText(kIntrospect + kIntrospect), "Error deserializing jsonrpc request",
       "com.tarvik.pqy.tasks"},
      {"NUL in a file name", "GET /lcm-ui/index.html%00.png HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ",
       "Lifecycle manager"},
  };
  for (const auto& c : cases) {
    std::string answer = Send(c.request);
    EXPECT_NE(answer.find(c.expect), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    if (!c.absent.empty()) {
      EXPECT_EQ(answer.find(c.absent), std::string::npos) << c.name;
    }
    ASSERT_TRUE(Introspects()) << c.name << "\n" << ReadFile(log);
  }

  // Bodies declared at 200 MiB are refused before they are read: the
  // service does not grow.
  long before = RssKb(pid);
  for (int i = 0; i < 4; ++i) {
    int fd = Dial(sock);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 209715200\r\n\r\n");
    SendAll(fd, std::string(1 << 20, '{'));  // the start of the body, which is never read
    EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("HTTP/1.1 413 "), std::string::npos);
    ::close(fd);
  }
  long after = RssKb(pid);
  std::printf("RSS before %ld kB, after four 200 MiB bodies %ld kB\n", before, after);
  EXPECT_LT(after - before, 64 * 1024);
  ASSERT_TRUE(Introspects());

  // Files are streamed from disk whole.
  std::string file = Get("/lcm-ui/big.js");
  EXPECT_NE(file.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(file.size() - file.find("\r\n\r\n") - 4, big.size());

  EXPECT_TRUE(ReadUntil(slow, "").empty());  // closed without an answer
  EXPECT_GE(std::chrono::steady_clock::now() - slowStart, 9s);
  ::close(slow);
  ASSERT_TRUE(Introspects());
  ::close(stdinFd);
  stdinFd = -1;
  EXPECT_EQ(Wait(), 0);
}

TEST_F(ZelcServer, ConnectionFloodsLeaveItServing) {
  // Raise this process's descriptor limit for the clients.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 6000) GTEST_SKIP() << "needs 6,000 descriptors";
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  // A flood of idle connections, more than the cap: none beyond the cap
  // stays open; each the server closed was refused with an answer, or gave
  // its place to a later one without one. A new connection takes the place
  // of the oldest of them, none of which has sent a head, and is served,
  // while the flood still holds the cap (its header time limit, 10 s,
  // closes none before).
  const auto flood = [&](int count, std::size_t cap) {
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) {
      int fd = Dial(sock);
      if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_TRUE(WaitForLog(std::to_string(cap) + " connections open; ")) << ReadFile(log);
    bool served = false;
    for (int i = 0; i < 3000 && !(served = Introspects()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(served) << ReadFile(log);
    std::size_t open = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        ++open;
        continue;
      }
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      const std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!got.empty()) {
        EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << got;
      }
    }
    EXPECT_LE(open, cap);
    EXPECT_GE(open + 16, cap) << "the flood did not hold the cap when the new connection was served";
    for (int fd : idle) ::close(fd);
  };

  // 5,500: the cap is 4,096.
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  flood(5500, 4096);
  for (int i = 0; i < 3000 && !Introspects(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Introspects());
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);

  // With few descriptors the cap follows the limit, so connections never
  // take the descriptors the rest of the service needs: 200 less the 64
  // kept for the rest and the 4 loops' event sets, a connection holding one
  // descriptor, its socket, until it sends a file.
  fs::remove(log);
  ::close(stdinFd);
  childNoFile = 200;
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  flood(400, 132);
  for (int i = 0; i < 3000 && !Introspects(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Introspects()) << Err();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
}

// Connections in use fill the cap, each a body of 1,000 bytes trickling
// after a whole head, by the anonymous caller or by alice (signed in): root's
// login (no session yet: the anonymous caller) takes the place of the fill's
// quietest and is answered 201, every time, within 10 s. Then the anonymous
// caller's kept calls take seats one after another: of its own fill it takes
// every place, while alice, a caller of her own, keeps her share of them
// (half) and no more.
TEST_F(ZelcServer, AtTheCapRootsLoginIsAnsweredHoweverAnotherCallerFillsIt) {
  WriteFile(root.path() / "etc/tarvik-zelc/fake/root_password", "pw");
  // alice signed in: her session handed over, as from an earlier instance.
  const std::string recent = RecentTime();
  WriteFile(root.path() / "var/lib/tarvik-zelc/sessions",
            R"([{"ID":"s-alice","Username":"alice","Domain":null,"Groups":[],"CreatedAt":")" + recent +
                R"(","LastAccessAt":")" + recent + R"(","Expiration":"2200-01-01T00:00:00Z"}])");
  childNoFile = 200;  // a cap of 132: 128 seats and 4 places for heads
  constexpr std::size_t kSeats = 128;
  Start({"-logfile", log}, true);
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log);
  const std::string mine = Send("GET /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "tarvik-api-session-id: s-alice\r\n\r\n");
  ASSERT_NE(mine.find(R"("user":"alice")"), std::string::npos) << mine;
  const std::string login = "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: Basic " +
                            quarn::security::Base64Encode("root:pw") + "\r\nContent-Length: 0\r\n\r\n";
  // An anonymous call on a kept connection; a refusal while the places
  // given are still being closed is tried again, within 10 s. -1: none.
  const auto keptCall = [&] {
    for (const auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < 10s;) {
      const int fd = Dial(sock);
      if (fd < 0) continue;
      SendAll(fd, PostText(kIntrospect, false));
      const std::string got = ReadUntil(fd, "com.tarvik.quarn.std.introspection.operation", 10s);
      if (got.find("200 OK") != std::string::npos) return fd;
      ::close(fd);
      if (got.find("too many connections") == std::string::npos) break;
    }
    return -1;
  };
  const auto openOf = [](const std::vector<int>& fds) {
    std::size_t open = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      open += ::poll(&p, 1, 0) == 0;
    }
    return open;
  };
  // The service's sockets: a row starts once the last row's are gone, so
  // that no place is still held by connections its client closed.
  const auto sockets = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
  };
  const std::size_t quiet = sockets();
  struct Row {
    const char* name;
    std::string session;          // the fill's; empty: anonymous
    std::size_t leastKept, mostKept;  // of the fill, once the kept calls took their seats
  } rows[] = {
      {"anonymous", "", 0, 0},
      {"alice", "s-alice", kSeats / 4, kSeats * 3 / 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> fill, calls;
    const std::string head = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                             (row.session.empty() ? std::string() : "tarvik-api-session-id: " + row.session + "\r\n") +
                             "Content-Length: 1000\r\n\r\n{";
    for (int i = 0; i < 160; ++i) {
      const int fd = Dial(sock);
      if (fd < 0) continue;
      fill.push_back(fd);
      (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Past the cap, the fill took the places of its own: as heads at the
    // accept when the loops lag behind the connects, else as seats once
    // each head is whole (which logs nothing), so what shows it either way
    // is the fill's connections the server let go.
    EXPECT_EQ(fill.size(), 160u);
    EXPECT_TRUE(LetGo(fill, fill.size() > 132 ? fill.size() - 132 : 0, 20s)) << ReadFile(log);
    for (int t = 0; t < 3; ++t) {
      for (int fd : fill) (void)!::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // a byte now and then
      const auto t0 = std::chrono::steady_clock::now();
      // A refusal while the places given are still being closed is tried
      // again, within the try's 10 s.
      std::string got;
      for (bool again = true; again && std::chrono::steady_clock::now() - t0 < 10s;) {
        got.clear();
        if (const int fd = Dial(sock); fd >= 0) {
          (void)!::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
          got = ReadUntil(fd, "", 10s);
          ::close(fd);
        }
        again = got.find("too many connections") != std::string::npos;
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_NE(got.find("201 Created"), std::string::npos) << got.substr(0, 300);
      EXPECT_LT(took, 10s);
    }
    // The fill's rank: as many kept calls as there are seats, the fill's
    // body timeout held off.
    for (int fd : fill) (void)!::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (std::size_t i = 0; i < kSeats; ++i) {
      const int fd = keptCall();
      EXPECT_GE(fd, 0) << "kept call " << i;
      if (fd < 0) break;
      calls.push_back(fd);
    }
    // The places given close soon after the calls took them.
    for (const auto t0 = std::chrono::steady_clock::now();
         openOf(fill) > row.mostKept && std::chrono::steady_clock::now() - t0 < 20s;) {
      std::this_thread::sleep_for(10ms);
    }
    const std::size_t kept = openOf(fill);
    EXPECT_GE(kept, row.leastKept);
    EXPECT_LE(kept, row.mostKept);
    for (int fd : fill) ::close(fd);
    for (int fd : calls) ::close(fd);
    bool gone = false;
    for (const auto t0 = std::chrono::steady_clock::now();
         !(gone = sockets() <= quiet + 8) && std::chrono::steady_clock::now() - t0 < 20s;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << sockets() << " sockets, " << quiet << " before the rows";
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(ZelcServer, SocketAppearsListeningAndStaysWithItsNewOwner) {
  fs::path folder = fs::path(sock).parent_path();
  fs::create_directories(folder);
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  Start({"-logfile", log}, true);
  // Connect the moment the name appears.
  bool created = false, moved = false;
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + 30s; fd < 0 && std::chrono::steady_clock::now() < until;) {
    if (::access(sock.c_str(), F_OK) == 0) {
      fd = Dial(sock);
      ASSERT_GE(fd, 0) << "the socket file existed before it accepted";
    }
    std::this_thread::yield();
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && std::string(e->name) == "zelc.socket") {
        created |= (e->mask & IN_CREATE) != 0;
        moved |= (e->mask & IN_MOVED_TO) != 0;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(created) << "the socket file was bound under its own name";
  ASSERT_TRUE(Introspects());

  // A newer instance takes the path over during a hand-over: stopping this
  // one leaves the newer socket in place.
  auto newer = zelc::http::ListenUnix(sock);
  ASSERT_TRUE(newer) << newer.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  struct stat again{};
  ASSERT_EQ(::stat(sock.c_str(), &again), 0) << "the newer instance's socket was removed";
  EXPECT_EQ(again.st_ino, st.st_ino);
  fd = Dial(sock);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(CommandLine, Parsing) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string logfile;
  } cases[] = {
      {{}, -1, ""},
      {{"-logfile", "a"}, -1, "a"},
      {{"--logfile=b"}, -1, "b"},
      {{"-logfile=c", "rest", "-bogus"}, -1, "c"},
      {{"-logfile"}, 2, ""},
      {{"-x"}, 2, ""},
      {{"-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(ParseCommandLine(c.args, &o), c.rc);
    if (c.rc < 0) {
      EXPECT_EQ(o.logfile, c.logfile);
    }
  }
}

}  // namespace
}  // namespace zelc::cmd

#include <mutex>

#include "server/cmd/operator/components.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/quarn/auth/session_manager.h"

namespace zelc::cmd {
namespace {

class HandOverFile : public testutil::RootedTest {};

TEST_F(HandOverFile, ReloadedThenRemovedAfterTheDelay) {
  quarnapi::auth::InitializeSessionManager(10);
  std::string path = Real("/var/lib/tarvik-zelc/sessions");
  const std::string recent = RecentTime();
  WriteFile(path, R"([{"ID":"s1","Username":"u","Domain":null,"Groups":null,"CreatedAt":")" + recent +
                      R"(","LastAccessAt":")" + recent + R"(","Expiration":"2200-01-01T00:00:00Z"}])");
  // What a writer killed in the middle of a dump left.
  WriteFile(path + ".tmp-123", "[{\"ID\":\"s");
  // The delay runs from before the load, which takes a while on a loaded
  // sanitizer build: it must be long enough that the file is surely still there.
  LoadHandedOverSessions(Context::Background(), std::chrono::seconds(3));
  EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 1u);
  EXPECT_FALSE(fs::exists(path + ".tmp-123"));
  EXPECT_TRUE(fs::exists(path));
  for (int i = 0; i < 6000 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(path));
  // A malformed file is still removed; nothing is restored.
  quarnapi::auth::InitializeSessionManager(10);
  WriteFile(path, "{not json");
  LoadHandedOverSessions(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(quarnapi::auth::GetSessionManager()->Size(), 0u);
  for (int i = 0; i < 3000 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(path));
  // No file: nothing happens.
  LoadHandedOverSessions(Context::Background(), std::chrono::milliseconds(50));
}

// Records the messages of the process logger.
class LogCapture : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu);
    lines.emplace_back(e.level, std::string(e.message));
  }
  int Count(pkg::logger::Level level, const std::string& prefix) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& [lv, msg] : lines) n += lv == level && msg.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<pkg::logger::Level, std::string>> lines;
};

class FileServerLinks : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    cap = std::make_shared<LogCapture>();
    cap->level = pkg::logger::Level::Trace;
    logger::SetProcessLoggerForTest(logger::Logger(cap));
  }
  void TearDown() override {
    logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
    RootedTest::TearDown();
  }
  std::shared_ptr<LogCapture> cap;
};

TEST_F(FileServerLinks, MadeOnceThenLeftAsTheyAre) {
  fs::create_directories(Real("/var/tarvik-zelc/htdocs/webapp/repos"));
  fs::create_directories(Real("/var/lib/tarvik-zelc/operator/current/htdocs/webapp"));
  for (int start = 0; start < 2; ++start) {
    CreateFileServerSymlinks(Context::Background());
    EXPECT_EQ(cap->Count(pkg::logger::Level::Error, "Failed to create symlink"), 0) << "start " << start;
  }
  std::string link = Real("/var/lib/tarvik-zelc/operator/current/htdocs/webapp/repos");
  EXPECT_EQ(fs::read_symlink(link).string(), Real("/var/tarvik-zelc/htdocs/webapp/") + "/repos/");
  EXPECT_EQ(cap->Count(pkg::logger::Level::Info, "There is no need to create symlink to patcher_repo"), 2);
  // Something else in the link's place is still reported, and kept.
  fs::remove(link);
  fs::create_directory(link);
  CreateFileServerSymlinks(Context::Background());
  EXPECT_EQ(cap->Count(pkg::logger::Level::Error, "Failed to create symlink"), 1);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
}

}  // namespace
}  // namespace zelc::cmd
