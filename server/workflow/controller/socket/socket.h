// The engine control socket: a unix stream socket with a line protocol for
// support staff to print an engine's state, set waits, release waiting
// objects and set text properties.
//
//   auto l = socket::NewListener("/var/run/tarvik-zelc/zor/upgrade/zelc.sock");
//   if (l) (*l)->SetEngine(engine);       // until then: "ERR workflow engine is not ready"
//
// The protocol has no login: the directory is made 0700, the socket 0600,
// and only root and the service's own user may talk to it (checked on the
// peer's credentials). The server is one I/O thread polling every session
// and two workers running commands; every session is bounded in line
// length, queued lines, pending output and idle time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/workflow/engine/engine.h"

namespace zelc::workflow::controller::socket {

struct Limits {
  std::size_t maxLine = 65535;          // bytes before the line feed
  std::size_t maxSessions = 16;         // more are closed at once
  std::size_t maxQueuedLines = 64;      // reading pauses beyond
  std::size_t maxOutput = 16u << 20;    // unread answer bytes; beyond, the session ends
  std::chrono::milliseconds idle{std::chrono::minutes(30)};     // no input, nothing pending
  std::chrono::milliseconds writeStall{std::chrono::minutes(1)};  // output not taken
  int workers = 2;
};

// The usage text, six lines.
const std::vector<std::string>& Usage();

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void SetEngine(std::shared_ptr<engine::Engine> e);
  std::shared_ptr<engine::Engine> Engine() const;
  // Closes the socket, removes its file and ends every session; once.
  void Stop();

  // The answer lines of one command line (without the quit word), as a
  // session gets them.
  std::vector<std::string> Run(const std::string& line);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Listener>> NewListener(const std::string& path, Limits limits);
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Removes an old file at path, makes the parent directory (0700) when
// missing, listens, and starts serving.
Result<std::unique_ptr<Listener>> NewListener(const std::string& path, Limits limits = {});

}  // namespace zelc::workflow::controller::socket
