// A stand-in of the appliance's sidecar proxy: a plain-HTTP listener on a
// loopback port (the real one is localhost:1080) and one on a unix socket.
// It applies the trust rule of a sidecar URL's first path segment to one
// remote certificate of its own; when the rule fails it answers 526 with
// that certificate as PEM, else 200. Every request is recorded.
//
//   auto sc = testsidecar::Sidecar::Start(socketPath);
//   quarnurl::SetSidecarDialForTest(sc->HostPort());
//   sc->SetCATrusted(false);   // "external-ca" fails: 526 + PEM
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zelc::testsidecar {

struct Seen {
  std::string method, target, via;  // via: "tcp" or "unix"
  std::multimap<std::string, std::string> headers;  // names in lower case
};

class Sidecar {
 public:
  static Result<std::unique_ptr<Sidecar>> Start(const std::string& socketPath);
  ~Sidecar();
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& CertPEM() const { return certPem_; }
  const std::string& Thumbprint() const { return tp_; }  // SHA-256, lower-case hex
  std::string CertDERBase64() const;
  void SetCATrusted(bool v) { caTrusted_ = v; }
  // The status of an answer whose trust rule passes (200 unless set).
  void SetPassStatus(int status) { passStatus_ = status; }
  // Another remote certificate from now on (a different server).
  Status NewCertificate();
  std::vector<Seen> Requests() const;

 private:
  Sidecar() = default;
  void Loop();
  void Serve(int fd, const std::string& via);
  int tcp_ = -1, unix_ = -1, port_ = 0;
  std::string socketPath_;
  std::string certPem_, der_, tp_;
  std::atomic<bool> caTrusted_{true};
  std::atomic<int> passStatus_{200};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread th_;
};

}  // namespace zelc::testsidecar
