// The appliance's TLS policy for one service profile, read from the JSON
// files under "/var/lib/tls_settings/" and handed to the SSL layer.
//
//   auto c = std::make_unique<KrTlsProfiles::Fennix::TlsConfigurator>("yultd");
//   c->Reload();
//   Fennix::Ssl::InitSSLEx(std::move(c), "");
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/fennix/ssl.h"

namespace KrTlsProfiles {

struct Settings {
  bool allowOverrides = false;
  std::string groups = "prime256v1:secp384r1:secp521r1";
  std::optional<std::string> tls12CipherList = "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES";
  std::optional<std::string> tls13CipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
};

// Source 0: OpenSSL cipher names, 1: IANA names.
Settings LoadProfile(std::string_view profile, std::error_code& ec, int source);
std::optional<Settings> ParseFile(const std::string& path, std::error_code& ec);

// The folder of the settings files, "/var/lib/tls_settings/" unless a test
// points it elsewhere.
void SetSettingsDirectory(const std::string& dir);
std::string GetSettingsDirectory();

namespace Fennix {

class TlsConfigurator : public ::Fennix::TlsConfigurator {
 public:
  explicit TlsConfigurator(const std::string& profile) : profile_(profile) {}
  void Reload() override;
  std::string GetTls12CipherList() override;
  std::string GetTls13CipherSuites() override;
  std::string GetGroups() override;
  std::string GetProtocols() override;
  long GetSslOptions() override;
  std::pair<int, int> GetProtocolVersionRange() override;

 private:
  Settings settings_;
  std::string profile_;
  std::mutex mu_;
};

}  // namespace Fennix
}  // namespace KrTlsProfiles
