// The carriers of engine events between the two appliances, and the
// receiving end:
// - the SSH handler runs the peer script over SSH with the upgrade key and
//   the pinned known-hosts file, the encoded event as its argument;
// - the guest handler copies the encoded event into the peer's virtual
//   machine through guest operations and runs the peer script there, before
//   SSH trust exists;
// - the receiver, woken by SIGUSR1, reads "event.request" from the runtime
//   folder, lets the workflow controller process it and writes
//   "event.response"; beside it a beat rewrites "alive" there every 5 s.
// A send that waits reads the peer's "alive" every 20 s over ssh: one that
// stays the same for 90 s (the peer's service stopped; a busy one beats on)
// ends the send with an error, where the peer script would wait for ever.
//
//   auto t = transport::NewSSH(ctx, key, knownHosts, &controller);   // creates the runtime folder
//   auto* h = static_cast<transport::SSHHandler*>((*t)->Handler.get());
//   h->Start(ctx);                                                    // the receiver
//   auto g = transport::NewGuest(&controller, ops, bind);            // the connect transport
//
// The peer script ("public/send_event.sh" of the current operator folder):
// "send_event.sh EVENT" writes EVENT to the request file, "send_event.sh
// file" uses the request already in place; either signals the service,
// waits for the response file and prints it. It holds a lock from the
// request to the answer and removes a stale response first. Request and
// response carry the whole execution environment (secrets included): both
// are written mode 0600.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/workflow/controller/event.h"
#include "server/zor/internal/cfg/types.h"

namespace zelc::zor::upgrade::transport {

using workflow::controller::EventProcessor;
using workflow::controller::Transport;
using workflow::controller::TransportHandler;

inline constexpr const char* kRuntimeDir = "/var/run/tarvik-zelc/zor/upgrade/";
inline constexpr const char* kRequestFile = "event.request";
inline constexpr const char* kResponseFile = "event.response";
// Rewritten every few seconds while the receiver runs: a peer that reads
// the same text for long has a service that stopped answering.
inline constexpr const char* kBeatFile = "alive";
// The peer script as the peer sees it.
inline constexpr const char* kPeerScript = "/var/lib/tarvik-zelc/operator/current/public/send_event.sh";
inline constexpr const char* kGuestRequest = "/var/run/tarvik-zelc/zor/upgrade/event.request";
inline constexpr const char* kSSH = "/usr/bin/ssh";

// The longest remote command: the peer runs it through its shell as one
// argument, which the kernel limits to 128 KiB with its terminating NUL.
inline constexpr std::size_t kMaxRemoteCommandBytes = 128 * 1024 - 1;

using Clock = std::chrono::system_clock;

class SSHHandler final : public TransportHandler {
 public:
  SSHHandler(Transport* transport, std::string sshPrivateKey, std::string sshKnownHosts);
  ~SSHHandler() override;

  Result<std::string> SendRequest(const Context& ctx, const std::string& address, const std::string& payload) override;
  // Starts the receiver; once per process (another running receiver makes
  // this one log an error and not start).
  void Start(const Context& ctx);
  // Ends the receiver after the request it is handling, if any.
  void Stop();

  // For tests: the clock of the failure folding.
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // How an unanswered send watches its peer: the peer's beat is read every
  // `every`, and a beat unchanged for `silent` ends the send.
  struct Watch {
    std::chrono::milliseconds beat{std::chrono::seconds(5)};
    std::chrono::milliseconds every{std::chrono::seconds(20)};
    std::chrono::milliseconds silent{std::chrono::seconds(90)};
  };
  // For tests: other timings, and a beat that stops as a stopped service's.
  void SetWatchForTest(Watch w) { watch_ = w; }
  void SetBeatingForTest(bool on) { beating_ = on; }
  // The argument vector of a send (after the program).
  std::vector<std::string> Args(const std::string& address, const std::string& payload) const;
  const std::string& RuntimeDir() const { return runtimeDir_; }

 private:
  void logError(const Context& ctx, const std::string& output, const std::string& errOutput, const Error& err);
  void receive(const Context& ctx);
  void loop(Context ctx);
  void beat();
  // The peer's beat, or nothing when it cannot be read (a peer of a release
  // without one, or the connection).
  std::optional<std::string> readBeat(const Context& ctx, const std::string& address) const;
  // Watches the peer while a send waits; set when the peer fell silent.
  std::optional<Error> watchPeer(const Context& ctx, const std::string& address, const std::function<bool()>& done,
                                 std::condition_variable& cv, std::mutex& mu);

  Transport* transport_;
  const std::string sshPrivateKey_;
  const std::string sshKnownHosts_;
  const std::string runtimeDir_;

  std::mutex foldLock_;
  std::string lastError_;
  int lastErrorCount_ = 0;
  Clock::time_point lastErrorTimestamp_{};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  Watch watch_;
  std::atomic<bool> beating_{true};
  // Peers found silent, by address, with the beat they kept: a later send
  // fails at once while the beat stays the same.
  mutable std::mutex silentLock_;
  std::map<std::string, std::string> silent_;

  std::mutex runLock_;
  std::thread receiver_;
  std::thread beat_;
  int stopFd_ = -1;
};

// Creates the runtime folder (0700, with its parents) and the transport;
// fails when the folder cannot be made.
Result<std::shared_ptr<Transport>> NewSSH(const Context& ctx, const std::string& sshPrivateKey,
                                          const std::string& sshKnownHosts, EventProcessor* processor);

// The guest operations of the VM component that the guest handler uses.
struct ProgramResult {
  std::string Output;
  std::string ErrOutput;
  zelc::Status Status;
};
struct GuestOps {
  std::function<Status(const Context&, const std::string& localPath, const std::string& guestPath,
                       const internal::cfg::Connection&, const internal::cfg::Reference&)>
      UploadFile;
  std::function<ProgramResult(const Context&, const std::string& program, const std::vector<std::string>& args,
                              const internal::cfg::Connection&, const internal::cfg::Reference&)>
      StartProgram;
};

// Binds a context to the execution whose configuration the handler reads.
using BindFunc = std::function<Context(const Context&)>;

class guestHandler final : public TransportHandler {
 public:
  guestHandler(Transport* transport, GuestOps ops, BindFunc bind)
      : transport_(transport), ops_(std::move(ops)), bind_(std::move(bind)) {}
  // peer is the peer's name, "source" or "target".
  Result<std::string> SendRequest(const Context& ctx, const std::string& peer, const std::string& payload) override;

 private:
  [[maybe_unused]] Transport* transport_;
  GuestOps ops_;
  BindFunc bind_;
  // The guest's request file has one name: one send at a time.
  std::mutex sendLock_;
};

// The connect transport: guest operations, no peer-address function.
std::shared_ptr<Transport> NewGuest(EventProcessor* processor, GuestOps ops, BindFunc bind);

}  // namespace zelc::zor::upgrade::transport
