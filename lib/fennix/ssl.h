// The SSL layer's view of a TLS policy: a configurator answers what
// protocols, ciphers and groups to use; InitSSLEx takes one over.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace Fennix {

class TlsConfigurator {
 public:
  virtual ~TlsConfigurator() = default;
  virtual void Reload() = 0;
  virtual std::string GetTls12CipherList() = 0;
  virtual std::string GetTls13CipherSuites() = 0;
  virtual std::string GetGroups() = 0;
  virtual std::string GetProtocols() = 0;
  virtual long GetSslOptions() = 0;
  virtual std::pair<int, int> GetProtocolVersionRange() = 0;
};

namespace Ssl {
// Takes over the configurator; the SSL layer asks it from now on.
void InitSSLEx(std::unique_ptr<TlsConfigurator> configurator, const std::string& text);
TlsConfigurator* GetTlsConfigurator();
}  // namespace Ssl

}  // namespace Fennix
