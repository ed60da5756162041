// File replication: keeps the configured paths of this appliance copied to
// the target appliance with rsync over one SSH master connection, first all
// of them, then every change the watcher sees, until it is asked to
// complete (a final pass) or to stop.
//
//   auto r = filereplication::NewReplicator();
//   std::thread t([&] { (void)r->Run(ctx, def, over, target); });
//   r->WaitInitialReplicationComplete(ctx);
//   r->Complete(ctx);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/component/datamodel/datamodel.h"
#include "server/component/filereplication/internal/internal.h"
#include "server/component/filereplication/tree.h"

namespace zelc::component::filereplication {

inline constexpr std::string_view StatusNotStarted = "NotStarted";
inline constexpr std::string_view StatusRunning = "Running";
inline constexpr std::string_view StatusCompleted = "Completed";

using datamodel::FileReplicationTarget;

// Timings of a run; the defaults are the service's.
struct ReplicatorOptions {
  std::chrono::nanoseconds tryInterval = std::chrono::seconds(1);
  int tries = 10;
  std::chrono::nanoseconds progressInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds intervalReplication = std::chrono::seconds(120);
  std::chrono::nanoseconds quietDelay = std::chrono::seconds(2);
  std::chrono::nanoseconds busyDelay = std::chrono::seconds(10);
};

class Replicator {
 public:
  virtual ~Replicator() = default;
  virtual zelc::Status Complete(const Context& ctx) = 0;
  virtual zelc::Status Copy(const Context& ctx, const FileReplicationTarget& target, const std::string& source,
                            const std::string& targetPath) = 0;
  virtual std::optional<zelc::Error> Error() = 0;
  virtual Result<uint64_t> RemainingData(const Context& ctx) = 0;
  virtual zelc::Status Run(const Context& ctx, ReplicationConfig def, ReplicationConfig over,
                           const FileReplicationTarget& target) = 0;
  virtual std::string Status() = 0;
  virtual zelc::Status Stop(const Context& ctx) = 0;
  virtual zelc::Status TrackProgress(const Context& ctx, const std::function<void(const Context&, uint64_t)>& cb) = 0;
  virtual zelc::Status WaitInitialReplicationComplete(const Context& ctx) = 0;
  // While a token lives, the loop does not start its flush of the target
  // while idle: another copy that writes to the target's disk (the
  // database's base copy) goes at its own pace. The last token's end wakes
  // the loop, which then flushes what it copied meanwhile; the final pass
  // syncs whatever is left. Tokens outlive runs and may be taken before one.
  virtual std::shared_ptr<void> HoldFlush() = 0;
};

std::shared_ptr<Replicator> NewReplicator(ReplicatorOptions o = {});

// The clients of a run's rsync loop: the rsync client and the SSH client
// over a started master connection.
struct Clients {
  std::shared_ptr<internal::RsyncClient> rsync;
  std::shared_ptr<internal::SSHClient> ssh;
};
using CreateClientsFunc = std::function<Result<Clients>(const Context& ctx, const std::string& address,
                                                        const std::string& keyFile, const std::string& knownHosts)>;
// Replaces how the loop makes its clients; returns the previous way.
CreateClientsFunc SetCreateClients(CreateClientsFunc f);
Result<Clients> createClientsImpl(const Context& ctx, const std::string& address, const std::string& keyFile,
                                  const std::string& knownHosts);

}  // namespace zelc::component::filereplication
