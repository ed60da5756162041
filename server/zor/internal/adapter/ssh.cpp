// The SSH adapter: the upgrade's key pair, host keys, root's authorized
// keys, the known hosts that pin the peer, and the SSH server's
// configuration around the upgrade. Host keys carry private keys: no log
// line and no outcome shows them.
#include "server/component/ssh/ssh.h"

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace ssh = component::ssh;
using ssh::config::HostKey;
using steps::Done;
using steps::Failed;

Result<std::vector<HostKey>> LoadHostKeys(const Context& ctx, const std::string& peer) {
  auto raw = cfg::SshHostKeys.For(peer).Load(ctx);
  if (!raw) return Fail(raw.error());
  return ssh::config::HostKeysFromJSON(steps::Array(*raw));
}

// The upgrade keys of the peers in order; a missing one is a record
// without public key, which the component skips.
Result<std::vector<HostKey>> UpgradeKeys(const Context& ctx, const std::vector<std::string>& peers) {
  std::vector<HostKey> out;
  for (const auto& p : peers) {
    auto raw = cfg::SshUpgradeKey.For(p).Load(ctx);
    if (!raw) return Fail(raw.error());
    if (raw->Text.empty() || raw->Text == "null") {
      out.emplace_back();
      continue;
    }
    auto k = ssh::config::HostKeyFromJSON(raw->Text);
    if (!k) return Fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

// A step whose failure is the bare error; the cause goes to the log
// without the records.
template <class F>
Step Bare(std::string method, std::vector<std::string> params, F body) {
  return NewStep(sshImpl::kPrefix, method, std::move(params), [method, body](const Context& ctx) -> steps::ExecResult {
    Status s = body(ctx);
    if (s) return Done();
    logger::WithCtxOpID(ctx).Errorf("ssh.{}: {}", logger::Truncated(method), logger::TruncatedError(s.error().Text()));
    return Failed(BareError());
  });
}

template <class F>
Step General(std::string method, std::vector<std::string> params, F body) {
  return NewStep(sshImpl::kPrefix, method, std::move(params), [body](const Context& ctx) -> steps::ExecResult {
    return body(ctx) ? Done() : Failed(GeneralError());
  });
}

}  // namespace

Step sshImpl::GenerateUpgradeKey(std::string peer) const {
  std::string keyPath = sshDir + "/" + sshUpgradeKey;
  return Bare("GenerateUpgradeKey", {peer}, [peer, keyPath](const Context& ctx) -> Status {
    std::string comment = "ZOR-" + peer;
    if (std::string id = cfg::ExecutionID(ctx); !id.empty()) comment += "-" + id;
    auto k = ssh::GenerateKey(ctx, keyPath, comment);
    if (!k) return Fail(k.error());
    return cfg::SshUpgradeKey.For(peer).Store(ctx, cfg::RawJSON{ssh::config::ToJSON(*k)});
  });
}

Step sshImpl::GetHostKeys(std::string peer) const {
  return Bare("GetHostKeys", {peer}, [peer](const Context& ctx) -> Status {
    auto keys = ssh::GetHostKeys(ctx);
    if (!keys) return Fail(keys.error());
    auto raw = steps::Elements(ssh::config::ToJSON(*keys));
    if (!raw) return Fail(raw.error());
    return cfg::SshHostKeys.For(peer).Store(ctx, *raw);
  });
}

Step sshImpl::SetHostKeys(std::string peer) const {
  return Bare("SetHostKeys", {peer}, [peer](const Context& ctx) -> Status {
    auto keys = LoadHostKeys(ctx, peer);
    if (!keys) return Fail(keys.error());
    return ssh::SetHostKeys(ctx, *keys);
  });
}

Step sshImpl::GetAuthorizedKeys(std::string peer) const {
  return Bare("GetAuthorizedKeys", {peer}, [peer, dir = rootSSHDir](const Context& ctx) -> Status {
    auto lines = ssh::GetAuthorizedKeys(ctx, dir);
    if (!lines) return Fail(lines.error());
    return cfg::SshAuthorizedKeys.For(peer).Store(ctx, *lines);
  });
}

Step sshImpl::SetAuthorizedKeys(std::string peer) const {
  return Bare("SetAuthorizedKeys", {peer}, [peer, dir = rootSSHDir](const Context& ctx) -> Status {
    auto lines = cfg::SshAuthorizedKeys.For(peer).Load(ctx);
    if (!lines) return Fail(lines.error());
    return ssh::SetAuthorizedKeys(ctx, dir, *lines);
  });
}

Step sshImpl::AddAuthorizedKeys(std::vector<std::string> peers) const {
  return Bare("AddAuthorizedKeys", peers, [peers, dir = rootSSHDir](const Context& ctx) -> Status {
    auto keys = UpgradeKeys(ctx, peers);
    if (!keys) return Fail(keys.error());
    return ssh::AddAuthorizedKeys(ctx, dir, *keys);
  });
}

Step sshImpl::RemoveAuthorizedKeys(std::vector<std::string> peers) const {
  return Bare("RemoveAuthorizedKeys", peers, [peers, dir = rootSSHDir](const Context& ctx) -> Status {
    auto keys = UpgradeKeys(ctx, peers);
    if (!keys) return Fail(keys.error());
    return ssh::RemoveAuthorizedKeys(ctx, dir, *keys);
  });
}

Step sshImpl::SetKnownHosts(std::string peer) const {
  return Bare("SetKnownHosts", {peer}, [peer, dir = sshDir](const Context& ctx) -> Status {
    auto keys = LoadHostKeys(ctx, peer);
    if (!keys) return Fail(keys.error());
    auto list = cfg::NetInterfaces.For(peer).Load(ctx);
    if (!list) return Fail(list.error());
    if (list->size() < 2) {
      return Fail(fmt::format("the interface list of {} holds {} entries, no Ethernet interface", peer, list->size()));
    }
    return ssh::SetKnownHosts(dir, *keys, (*list)[1]);
  });
}

Step sshImpl::EnableSSHRC(bool enable) const {
  return General("EnableSSHRC", {steps::Flag(enable)},
                 [enable](const Context& ctx) { return ssh::EnableSSHRC(ctx, enable); });
}

Step sshImpl::PreserveSSHDConfig() const {
  return General("PreserveSSHDConfig", {}, [](const Context& ctx) -> Status {
    auto backup = cfg::SshSSHConfigBackupFile.Load(ctx);
    if (!backup) return Fail(backup.error());
    return ssh::PreserveSSHDConfig(ctx, *backup);
  });
}

Step sshImpl::RestoreSSHDConfig() const {
  return General("RestoreSSHDConfig", {}, [](const Context& ctx) -> Status {
    auto backup = cfg::SshSSHConfigBackupFile.Load(ctx);
    if (!backup) return Fail(backup.error());
    return ssh::RestoreSSHDConfig(ctx, *backup);
  });
}

Step sshImpl::DisableDoSPenalties() const {
  return General("DisableDoSPenalties", {}, [](const Context& ctx) { return ssh::DisableDoSPenalties(ctx); });
}

}  // namespace zelc::zor::internal::adapter
