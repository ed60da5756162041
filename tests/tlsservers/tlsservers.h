// Real TLS peers on loopback, each on a port the kernel gave it and stopped
// with its object; no port is chosen beforehand, so two test runs at once
// never meet on one:
//
//   auto s = zelc::testtls::SServer::Start(dir);                  // openssl s_server, self-signed
//   auto old = zelc::testtls::SServer::Start(dir, {.expired = true});
//   auto mute = zelc::testtls::Stalled::Start();                  // socat: TCP, never a TLS answer
//   zelc::testtls::ClosedPort closed;                             // connections to it are refused
//   s->Port(); s->CertPEM();
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelc::testtls {

// A loopback port held bound and never listened on: a connection to it is
// refused, and no other program can take it while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // 0 when no socket could be bound.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct SServerOptions {
  bool expired = false;  // a certificate whose validity ended an hour ago
  // A certificate and key of the caller's (files); empty: a fresh
  // self-signed one for localhost, written to the folder.
  std::string certFile, keyFile;
  bool www = true;                 // answer a GET with a status page (-www)
  std::vector<std::string> extra;  // more s_server options (-tls1_2, -cipher ...)
};

class SServer {
 public:
  // dir: where the certificate, key and log (s_server.*.log) go.
  static Result<std::unique_ptr<SServer>> Start(const std::string& dir, SServerOptions opts = {});
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The generated certificate; empty with a certificate of the caller's.
  const std::string& CertPEM() const { return cert_; }

 private:
  SServer() = default;
  pid_t pid_ = -1;
  int input_ = -1;  // the write end of its standard input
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
