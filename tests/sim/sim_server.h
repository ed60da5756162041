// Starts the Korvane server simulator (korvane_sim.py) for a C++ test.
//
//   auto sim = zelc::testsim::SimServer::Start();
//   ASSERT_TRUE(sim) << sim.error().Text();
//   std::string url = (*sim)->SdkUrl();                   // https://127.0.0.1:N/sdk
//   std::string tp = (*sim)->Info().thumbprintSha1;       // to pin the certificate
//   auto r = (*sim)->Control("fault", R"({"method":"Login","fault":"InvalidLogin"})");
//
// The simulator stops when the SimServer is destroyed, and by itself if the
// test process dies (its standard input is a pipe held only by this object).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::testsim {

struct SimInfo {
  std::string host;  // "127.0.0.1"
  int httpsPort = 0;
  int httpPort = 0;
  std::string httpsUrl;  // "https://127.0.0.1:N"
  std::string httpUrl;   // "http://127.0.0.1:M"
  std::string thumbprintSha1;    // "AA:BB:..." upper-case pairs
  std::string thumbprintSha256;
  std::string certPem;     // the HTTPS certificate
  std::string stsCertPem;  // the token service's signing certificate
};

struct SimOptions {
  std::string fixture;            // JSON inventory file; empty: the default fixture
  std::vector<std::string> args;  // more command-line options of korvane_sim.py
};

struct HttpReply {
  int status = 0;
  std::string headers;  // raw header lines
  std::string body;
};

class SimServer {
 public:
  static Result<std::unique_ptr<SimServer>> Start(const SimOptions& opts = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const SimInfo& Info() const { return info_; }
  pid_t Pid() const { return pid_; }
  std::string SdkUrl() const { return info_.httpsUrl + "/sdk"; }
  // The certificate as a file, for clients that want a CA file.
  const std::string& CertFile() const { return certFile_; }

  // POST /_sim/<name> with a JSON object; the control's "result" as JSON text.
  Result<std::string> Control(std::string_view name, std::string_view jsonArgs = "{}") const;
  // One plain-HTTP request to the simulator's HTTP port (Connection: close).
  Result<HttpReply> Http(std::string_view method, std::string_view path, std::string_view body = {},
                         const std::vector<std::string>& headers = {}) const;

  // Ends the simulator now and waits for it (the destructor does the same).
  void Stop();

 private:
  SimServer() = default;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  SimInfo info_;
  std::string tmpDir_;
  std::string certFile_;
};

// Where korvane_sim.py lies: $ZELC_SIM_DIR, else $ZELC_SOURCE_DIR/tests/sim,
// else the source folder this was built from.
std::string SimDir();

}  // namespace zelc::testsim
