// Work inside a VM through the guest tools: files in and out, programs and
// their processes.
//
//   guest::OperationsManager om(apiClient, vmRef);
//   auto fm = om.FileManager(ctx);
//   auto info = fm->InitiateFileTransferFromGuest(ctx, auth, "/tmp/out.log");
//   auto url = fm->TransferURL(ctx, info->Url);   // "*" and host names resolved, host pinned
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/soap/http.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::guest {

using Auth = xml::Poly<types::GuestAuthentication>;

// Whether transfers go to a host's management address rather than its name:
// on unless the value is exactly "false". Read from
// KALTOLIB_USE_GUEST_TRANSFER_IP once.
bool UseTransferIP(const char* value);
bool UseGuestTransferIP();
// For tests: overrides the value read at start.
void SetUseGuestTransferIPForTest(bool on);

class FileManager {
 public:
  FileManager(zyvo25::ClientPtr c, types::ManagedObjectReference self, types::ManagedObjectReference vm);

  const types::ManagedObjectReference& Reference() const { return self_; }
  zelc::Status DeleteFile(const zelc::Context& ctx, const Auth& auth, const std::string& path) const;
  zelc::Result<types::FileTransferInformation> InitiateFileTransferFromGuest(const zelc::Context& ctx, const Auth& auth,
                                                                             const std::string& path) const;
  zelc::Result<std::string> InitiateFileTransferToGuest(const zelc::Context& ctx, const Auth& auth,
                                                        const std::string& path,
                                                        xml::Poly<types::GuestFileAttributes> attrs, int64_t size,
                                                        bool overwrite) const;
  // The URL to transfer through: host "*" is the client's server; through a
  // managed server a host name may become the host's one management address,
  // and the host's certificate thumbprint is pinned for it. Answers are kept
  // per host name for the life of the manager and its copies.
  zelc::Result<soap::URLParts> TransferURL(const zelc::Context& ctx, const std::string& url) const;

 private:
  zyvo25::ClientPtr c_;
  types::ManagedObjectReference self_, vm_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::map<std::string, std::string>> hosts_;  // host name -> host[:port] to use
};

class ProcessManager {
 public:
  ProcessManager(zyvo25::ClientPtr c, types::ManagedObjectReference self, types::ManagedObjectReference vm)
      : c_(std::move(c)), self_(std::move(self)), vm_(std::move(vm)) {}
  const types::ManagedObjectReference& Reference() const { return self_; }
  // No IDs: every process.
  zelc::Result<std::vector<types::GuestProcessInfo>> ListProcesses(const zelc::Context& ctx, const Auth& auth,
                                                                   const std::vector<int64_t>& pids) const;
  zelc::Result<int64_t> StartProgram(const zelc::Context& ctx, const Auth& auth,
                                     xml::Poly<types::GuestProgramSpec> spec) const;

 private:
  zyvo25::ClientPtr c_;
  types::ManagedObjectReference self_, vm_;
};

class OperationsManager {
 public:
  OperationsManager(zyvo25::ClientPtr c, types::ManagedObjectReference vm) : c_(std::move(c)), vm_(std::move(vm)) {}
  // The server's managers; a server without one is an error.
  zelc::Result<guest::FileManager> FileManager(const zelc::Context& ctx) const;
  zelc::Result<guest::ProcessManager> ProcessManager(const zelc::Context& ctx) const;

 private:
  zyvo25::ClientPtr c_;
  types::ManagedObjectReference vm_;
};

// The addresses of the host's virtual NICs selected for management.
std::vector<std::string> HostSystemManagementIPs(const std::vector<types::VirtualNicManagerNetConfig>& configs);

}  // namespace kalto::guest
