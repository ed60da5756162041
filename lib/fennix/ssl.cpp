/*
 * Initialises OpenSSL and keeps one process-wide configurator behind a mutex; a pointer handed out
 * is valid only until the next InitSSLEx replaces its object.
 */
#include "lib/fennix/ssl.h"

#include <mutex>

#include <openssl/ssl.h>

namespace Fennix::Ssl {
namespace {
std::mutex gMu;
std::unique_ptr<TlsConfigurator> gConfigurator;
}  // namespace

void InitSSLEx(std::unique_ptr<TlsConfigurator> configurator, const std::string&) {
  OPENSSL_init_ssl(0, nullptr);
  std::lock_guard lk(gMu);
  gConfigurator = std::move(configurator);
}

TlsConfigurator* GetTlsConfigurator() {
  std::lock_guard lk(gMu);
  return gConfigurator.get();
}

}  // namespace Fennix::Ssl
