// The SSH component: the key material of the appliance (host keys in
// /etc/ssh, an account's authorized_keys, the known_hosts that pins a peer,
// the upgrade's own key pair) and the SSH daemon's configuration around an
// upgrade (backup and restore of sshd_config, per-source penalties off, the
// login hook parked, reloads).
//
//   auto keys = ssh::GetHostKeys(ctx);                 // on the source
//   ssh::SetHostKeys(ctx, *keys);                      // on the target
//   auto k = ssh::GenerateKey(ctx, "/storage/lifecycle/zelc/.ssh/id_ecdsa", "ZOR-peer");
//   ssh::AddAuthorizedKeys(ctx, "/root/.ssh", {*k});   // on the peer
//
// Every directory and path goes through the file helper's Name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/component/ssh/config/hostkey.h"
#include "server/util/appliance/version.h"

namespace zelc::component::ssh {

using config::HostKey;

inline constexpr std::string_view kSSHDir = "/etc/ssh";
inline constexpr std::string_view kSSHDConfig = "/etc/ssh/sshd_config";
inline constexpr std::string_view kSSHRC = "/etc/ssh/sshrc";
inline constexpr std::string_view kSSHRCParked = "/etc/ssh/sshrc.upgradebackup";
inline constexpr std::string_view kDefaultConfigBackup = "/etc/ssh/sshd_config.rdu";
// The OpenSSH release that brought per-source penalties.
inline constexpr std::string_view kMinPenaltiesVersion = "10.3";

// authorized_keys of a directory.
Result<std::vector<std::string>> GetAuthorizedKeys(const Context& ctx, const std::string& dir);
// Writes the lines, or removes the file for none.
Status SetAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<std::string>& lines);
Status AddAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<HostKey>& keys);
Status RemoveAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<HostKey>& keys);

// The server's host keys ("/etc/ssh/*_key") with their derived public keys.
Result<std::vector<HostKey>> GetHostKeys(const Context& ctx);
// Replaces the server's host keys and reloads the daemon.
Status SetHostKeys(const Context& ctx, const std::vector<HostKey>& keys);

// A new ECDSA key pair without pass phrase at keyPath; the public half.
Result<HostKey> GenerateKey(const Context& ctx, const std::string& keyPath, const std::string& comment);

// known_hosts of dir: the keys pinned to the interface's non-loopback
// addresses.
Status SetKnownHosts(const std::string& dir, const std::vector<HostKey>& keys,
                     const network::config::Interface& iface);

// sshd_config backup (never overwritten) and restore.
Status PreserveSSHDConfig(const Context& ctx, const std::string& backup);
Status RestoreSSHDConfig(const Context& ctx, const std::string& backup);
// The installed OpenSSH version, from "ssh -V".
Result<util::appliance::SemVer> Version(const Context& ctx);
// "PerSourcePenalties no" in sshd_config where OpenSSH has them.
Status DisableDoSPenalties(const Context& ctx);
// "systemctl reload sshd"; a failure is only logged.
void ReloadConfiguration(const Context& ctx);
// Puts the login hook in place (true) or parks it (false).
Status EnableSSHRC(const Context& ctx, bool enable);

}  // namespace zelc::component::ssh
