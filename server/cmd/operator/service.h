// The process frame of the zelc service: command line, signals, start-up,
// the API server on the unix socket, the wait and the shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "http/http.h"
#include "server/cmd/operator/serving.h"

namespace zelc::cmd {

// "/var/lib/tarvik-zelc/operator/current/zelc.socket" under the root prefix.
std::string SocketPath();

struct Options {
  std::string logfile;
};

// Parses the arguments after the program name. Returns the exit status
// when the process must stop (usage: 2, help: 0), else -1.
int ParseCommandLine(const std::vector<std::string>& args, Options* out);
std::string Usage();

// The process logger on the log file; an unknown LOG_LEVEL ends the process.
void InitializeLogging(const std::string& logFile);
// The configuration and the component start-up. Fatal failures end the
// process inside it.
void InitializeService(const Context& root, const std::string& logFile);

struct RunningServers {
  std::vector<std::shared_ptr<zelc::http::Server>> servers;
  std::shared_ptr<Channel<Error>> failures;
};
// Returns once the socket accepts, or once listening on it failed.
// knownCaller: the server's known callers (KnownCaller).
RunningServers StartOperatorServer(const zelc::http::Handler& handler,
                                   std::function<zelc::http::Caller(const zelc::http::Request&)> knownCaller = {});
// Removes the hand-over flag, which tells the previous instance that this
// one serves.
void NotifyServersUp();

// The whole process; returns the exit status.
int Main(int argc, char** argv);
// Puts the heap that start-up fills on huge pages; first thing in the process.
void PrepareHeap();

}  // namespace zelc::cmd
