// The SSH key record that travels between the appliances of an upgrade, in
// the upgrade's configuration values as JSON.
//
//   auto keys = config::HostKeysFromJSON(text);   // [{"name": ..., "private_key": [...], ...}]
//   config::PublicKeyFileName("/etc/ssh/ssh_host_ed25519_key");   // "..._key.pub"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::ssh::config {

struct HostKey {
  std::string Name;                     // private key file name in /etc/ssh; empty for a generated key
  std::vector<std::string> PrivateKey;  // the private key file's lines
  std::vector<std::string> PublicKey;   // the public key's lines

  friend bool operator==(const HostKey&, const HostKey&) = default;
};

// Bounds of a record read from a peer.
inline constexpr size_t kMaxJSONBytes = 1 << 20;
inline constexpr size_t kMaxKeys = 64;
inline constexpr size_t kMaxKeyLines = 512;

std::string PublicKeyFileName(std::string_view keyPath);

std::string ToJSON(const HostKey& k);
std::string ToJSON(const std::vector<HostKey>& keys);
Result<HostKey> HostKeyFromJSON(std::string_view text);
Result<std::vector<HostKey>> HostKeysFromJSON(std::string_view text);

}  // namespace zelc::component::ssh::config
