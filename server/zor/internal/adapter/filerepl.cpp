// The file replication adapter: the replicator's copies and continuous
// replication as steps, every failure shown with the two appliances'
// addresses.
#include <nlohmann/json.hpp>

#include "server/component/filereplication/filereplication.h"
#include "server/component/patchrunner/config/config.h"
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace fr = component::filereplication;
using steps::Done;
using steps::ExecResult;
using steps::Failed;

constexpr std::string_view kFrReplicateError = "korvane.deployment.migration_upgrade.prepare.replicate_database_file.error";
constexpr std::string_view kFrInitReplicator = "korvane.deployment.migration_upgrade.prepare.initialize_replicator.error";
constexpr std::string_view kFrPR = "korvane.deployment.migration_upgrade.prepare.general_replication.resolution";

std::string frAddress(const Context& ctx, const std::string& peer) {
  auto a = cfg::NetAddress.For(peer).Load(ctx);
  return a ? a->AsString() : std::string();
}

// The replicator's own error goes to the log only; the step names both ends.
ExecResult frFailed(const Context& ctx, const Error& e, const std::string& peerAddress) {
  logger::WithCtxOpID(ctx).Errorf("File replication failed: {}", logger::TruncatedError(e.Text()));
  return Failed(steps::Localized(kFrReplicateError, kFrPR, {}, {frAddress(ctx, "source"), peerAddress}));
}

std::int64_t frMiB(std::uint64_t bytes) { return static_cast<std::int64_t>(static_cast<double>(bytes) / 1048576.0); }

}  // namespace

Step fileReplicationImpl::Init() const {
  return NewStep(kPrefix, "Init", {}, [dir = tempDir](const Context& ctx) -> ExecResult {
    if (auto s = cfg::FileReplTempDir.Store(ctx, dir); !s) return Failed(s.error());
    return Done(dir);
  });
}

Step fileReplicationImpl::GetDefaultConfig() const {
  return NewStep(kPrefix, "GetDefaultConfig", {}, [](const Context& ctx) -> ExecResult {
    auto fail = [&](const Error& e) {
      logger::WithCtxOpID(ctx).Errorf("Failed to build the default file replication configuration: {}",
                                      logger::TruncatedError(e.Text()));
      return Failed(steps::Localized(kFrInitReplicator, steps::kUR));
    };
    auto system = cfg::FileReplConfigSystem.Load(ctx);
    if (!system) return fail(system.error());
    auto def = fr::GetDefaultConfig(ctx, *system);
    if (!def) return fail(def.error());
    if (auto s = cfg::FileReplConfigDefault.Store(ctx, *def); !s) return Failed(s.error());
    return Done();
  });
}

Step fileReplicationImpl::Run() const {
  return NewStep(kPrefix, "Run", {}, [r = replicator, key = sshPrivateKey, hosts = sshKnownHosts, done = finalPassDone](const Context& ctx) -> ExecResult {
    const std::string target = frAddress(ctx, "target");
    done->store(false);
    auto def = cfg::FileReplConfigDefault.Load(ctx);
    if (!def) return frFailed(ctx, def.error(), target);
    fr::ReplicationConfig extra;
    if (auto raw = cfg::PatchRunnerHookDiscovery.Load(ctx); raw && !raw->Text.empty() && raw->Text != "null") {
      auto d = component::patchrunner::config::ParseDiscovery(raw->Text);
      if (!d) return frFailed(ctx, d.error(), target);
      extra = d->ReplicationConfig;
    }
    if (auto s = r->Run(ctx, *def, extra, {target, key, hosts}); !s) return frFailed(ctx, s.error(), target);
    return Done();
  });
}

Step fileReplicationImpl::TrackProgress(Provider ucp) const {
  return NewStep(kPrefix, "TrackProgress", {}, [r = replicator, up = updateProgress, ucp](const Context& ctx) -> ExecResult {
    auto s = r->TrackProgress(ctx, [&](const Context& c, std::uint64_t left) {
      if (ucp) ucp->UpdateRemainingFileData(c, frMiB(left));
      if (up) up(c, cfg::DbReplFileRemainingReplicationSize, cfg::Bytes{left});
    });
    if (!s) return frFailed(ctx, s.error(), frAddress(ctx, "target"));
    return Done();
  });
}

Step fileReplicationImpl::WaitInitialReplicationComplete() const {
  return NewStep(kPrefix, "WaitInitialReplicationComplete", {}, [r = replicator](const Context& ctx) -> ExecResult {
    if (auto s = r->WaitInitialReplicationComplete(ctx); !s) return frFailed(ctx, s.error(), frAddress(ctx, "target"));
    return Done();
  });
}

Step fileReplicationImpl::Complete() const {
  return NewStep(kPrefix, "Complete", {}, [r = replicator, done = finalPassDone](const Context& ctx) -> ExecResult {
    if (done->load() && r->Status() == fr::StatusCompleted && !r->Error()) {
      logger::WithCtxOpID(ctx).Infof("File replication has already completed");
      return Done();
    }
    if (auto s = r->Complete(ctx); !s) return frFailed(ctx, s.error(), frAddress(ctx, "target"));
    done->store(true);
    return Done();
  });
}

Step fileReplicationImpl::Copy(std::string peer, Var<std::string> path) const {
  return NewStep(kPrefix, "Copy", {path.String()},
                 [r = replicator, key = sshPrivateKey, hosts = sshKnownHosts, peer, path](const Context& ctx) -> ExecResult {
                   const std::string to = frAddress(ctx, peer);
                   auto p = path.Load(ctx);
                   if (!p) return frFailed(ctx, p.error(), to);
                   if (auto s = r->Copy(ctx, {to, key, hosts}, *p, *p); !s) return frFailed(ctx, s.error(), to);
                   return Done();
                 });
}

}  // namespace zelc::zor::internal::adapter
