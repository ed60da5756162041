// The real zelc for the load programs: laid out by scripts/sandbox.sh in a
// root of its own, in a network namespace of its own (run as root), with
// one caller handed over as a session of an earlier instance ("s-bench",
// root), so that the program's requests pass the authentication filter.
//
//   bench::SandboxedZelc z;
//   if (!z.Start(zelcPath, sourceDir, "task-creates")) return 1;
//   ... requests on z.socket, z.Status() ...
//   int rc = z.Stop();   // the service's exit status
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "bench/serving/unix_http.h"

namespace bench {

class SandboxedZelc {
 public:
  std::filesystem::path root;
  std::string socket;
  pid_t pid = -1;
  // The header fields a request needs to pass as the handed-over caller.
  static constexpr const char* kSessionField = "tarvik-api-session-id: s-bench\r\n";

  // False, with the reason on standard error, when the service did not
  // come up.
  bool Start(const std::string& zelc, const std::string& src, const std::string& name) {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
      return false;
    }
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    root = tmpl;
    if (std::system(("'" + src + "/scripts/sandbox.sh' '" + root.string() + "' >/dev/null").c_str()) != 0) return false;
    Write(root / "etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
    std::time_t now = std::time(nullptr) - 60;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char t[32];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
    Write(root / "var/lib/tarvik-zelc/sessions",
          std::string(R"([{"ID":"s-bench","Username":"root","Domain":null,"Groups":[],"CreatedAt":")") + t +
              R"(","LastAccessAt":")" + t + R"(","Expiration":"2200-01-01T00:00:00Z"}])");
    fs::create_directories(root / "tmp");
    socket = (root / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();
    int p[2];
    if (::pipe(p) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(p[1]);
      ::dup2(p[0], 0);
      int err = ::open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::setenv("ZELC_ROOT", root.c_str(), 1);
      ::setenv("ZELC_STANDIN_DIR", (src + "/tests/fakes/bin").c_str(), 1);
      ::unsetenv("LOG_LEVEL");
      std::string log = (root / "zelc.log").string();
      char* args[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), log.data(), nullptr};
      ::execv(zelc.c_str(), args);
      ::_exit(127);
    }
    ::close(p[0]);
    input_ = p[1];
    for (int i = 0; i < 6000; ++i) {
      int fd = unixhttp::Connect(socket);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "zelc did not come up; see %s\n", (root / "zelc.log").c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return false;
  }

  // "Threads" and "VmRSS" (kB) of the service.
  std::pair<long, long> Status() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    long threads = -1, rss = -1;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
  }

  // Ends the service's input, which stops it, and gives its exit status
  // (128 + the signal when one ended it). The root stays when keep is set
  // or the status is not 0.
  int Stop(bool keep = false) {
    if (pid < 0) return -1;
    ::close(input_);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::error_code ec;
    if (code == 0 && !keep) {
      std::filesystem::remove_all(root, ec);
    } else {
      std::printf("kept %s\n", root.c_str());
    }
    return code;
  }

  // Sends SIGTERM and waits up to limit for the process to end (then kills
  // it); *secs is the time to its end, *status its wait status. The root
  // stays for the caller.
  bool Terminate(std::chrono::seconds limit, double* secs, int* status) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    bool ended = false;
    while (Clock::now() - t0 < limit) {
      if (::waitpid(pid, status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
    }
    ::close(input_);
    pid = -1;
    return ended;
  }

 private:
  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  int input_ = -1;
};

}  // namespace bench
