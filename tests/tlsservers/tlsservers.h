// Real TLS peers on free loopback ports, each stopped with its object:
//
//   auto s = zelc::testtls::SServer::Start(dir);                  // openssl s_server, self-signed
//   auto old = zelc::testtls::SServer::Start(dir, {.expired = true});
//   auto mute = zelc::testtls::Stalled::Start();                  // socat: TCP, never a TLS answer
//   s->Port(); s->CertPEM();
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace zelc::testtls {

int FreePort();

struct SServerOptions {
  bool expired = false;  // a certificate whose validity ended an hour ago
};

class SServer {
 public:
  // dir: where the certificate, key and log go.
  static Result<std::unique_ptr<SServer>> Start(const std::string& dir, SServerOptions opts = {});
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  int Port() const { return port_; }
  const std::string& CertPEM() const { return cert_; }

 private:
  SServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
};

// Accepts TCP connections and never sends a byte.
class Stalled {
 public:
  static Result<std::unique_ptr<Stalled>> Start();
  ~Stalled();
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;
  int Port() const { return port_; }

 private:
  Stalled() = default;
  pid_t pid_ = -1;  // also its process group
  int port_ = 0;
};

}  // namespace zelc::testtls
