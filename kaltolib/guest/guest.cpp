#include "kaltolib/guest/guest.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kaltolib/property/property.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/mo/mo.h"

namespace kalto::guest {

using Ref = types::ManagedObjectReference;

namespace {

std::atomic<bool>& TransferIP() {
  static std::atomic<bool> on{UseTransferIP(std::getenv("KALTOLIB_USE_GUEST_TRANSFER_IP"))};
  return on;
}

bool IsIP(const std::string& s, bool* v6) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    *v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    *v6 = true;
    return true;
  }
  return false;
}

bool IsLinkLocal6(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  return buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80;
}

// Splits "host[:port]" as a URL keeps it (brackets of an IPv6 literal kept).
void SetHostPort(soap::URLParts& u, const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  size_t bracket = hostPort.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    u.Host = hostPort.substr(0, colon);
    u.Port = hostPort.substr(colon + 1);
  } else {
    u.Host = hostPort;
    u.Port.clear();
  }
}

}  // namespace

bool UseTransferIP(const char* value) { return value == nullptr || std::strcmp(value, "false") != 0; }
bool UseGuestTransferIP() { return TransferIP().load(); }
void SetUseGuestTransferIPForTest(bool on) { TransferIP().store(on); }

std::vector<std::string> HostSystemManagementIPs(const std::vector<types::VirtualNicManagerNetConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& nc : configs) {
    if (nc.NicType != "management") continue;
    for (const std::string& key : nc.SelectedVnic) {
      for (const auto& v : nc.CandidateVnic) {
        if (v.Key != key || !v.Spec.Ip) continue;
        bool v6 = false;
        if (!v.Spec.Ip->IpAddress.empty() && IsIP(v.Spec.Ip->IpAddress, &v6)) out.push_back(v.Spec.Ip->IpAddress);
        if (v.Spec.Ip->IpV6Config) {
          for (const auto& a : v.Spec.Ip->IpV6Config->IpV6Address) {
            if (IsIP(a.IpAddress, &v6) && v6 && !IsLinkLocal6(a.IpAddress)) out.push_back(a.IpAddress);
          }
        }
      }
    }
  }
  return out;
}

// --- managers ---------------------------------------------------------------

namespace {

zelc::Result<mo::GuestOperationsManager> RetrieveOne(const zelc::Context& ctx, const zyvo25::ClientPtr& c,
                                                    const std::string& prop) {
  if (!c->ServiceContent.GuestOperationsManager) return zelc::Fail("the server has no guest operations manager");
  mo::GuestOperationsManager m;
  auto st = property::DefaultCollector(c)->RetrieveOne(ctx, *c->ServiceContent.GuestOperationsManager, {prop}, &m);
  if (!st) return zelc::Fail(st.error());
  return m;
}

}  // namespace

zelc::Result<FileManager> OperationsManager::FileManager(const zelc::Context& ctx) const {
  auto m = RetrieveOne(ctx, c_, "fileManager");
  if (!m) return zelc::Fail(m.error());
  if (!m->FileManager) return zelc::Fail("the server has no guest file manager");
  return guest::FileManager(c_, *m->FileManager, vm_);
}

zelc::Result<ProcessManager> OperationsManager::ProcessManager(const zelc::Context& ctx) const {
  auto m = RetrieveOne(ctx, c_, "processManager");
  if (!m) return zelc::Fail(m.error());
  if (!m->ProcessManager) return zelc::Fail("the server has no guest process manager");
  return guest::ProcessManager(c_, *m->ProcessManager, vm_);
}

FileManager::FileManager(zyvo25::ClientPtr c, Ref self, Ref vm)
    : c_(std::move(c)),
      self_(std::move(self)),
      vm_(std::move(vm)),
      mu_(std::make_shared<std::mutex>()),
      hosts_(std::make_shared<std::map<std::string, std::string>>()) {}

zelc::Status FileManager::DeleteFile(const zelc::Context& ctx, const Auth& auth, const std::string& path) const {
  types::DeleteFileInGuest req;
  req.This = self_;
  req.Vm = vm_;
  req.Auth = auth;
  req.FilePath = path;
  auto r = methods::DeleteFileInGuest(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Result<types::FileTransferInformation> FileManager::InitiateFileTransferFromGuest(const zelc::Context& ctx,
                                                                                        const Auth& auth,
                                                                                        const std::string& path) const {
  types::InitiateFileTransferFromGuest req;
  req.This = self_;
  req.Vm = vm_;
  req.Auth = auth;
  req.GuestFilePath = path;
  auto r = methods::InitiateFileTransferFromGuest(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

zelc::Result<std::string> FileManager::InitiateFileTransferToGuest(const zelc::Context& ctx, const Auth& auth,
                                                                   const std::string& path,
                                                                   xml::Poly<types::GuestFileAttributes> attrs,
                                                                   int64_t size, bool overwrite) const {
  types::InitiateFileTransferToGuest req;
  req.This = self_;
  req.Vm = vm_;
  req.Auth = auth;
  req.GuestFilePath = path;
  req.FileAttributes = std::move(attrs);
  req.FileSize = size;
  req.Overwrite = overwrite;
  auto r = methods::InitiateFileTransferToGuest(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

zelc::Result<soap::URLParts> FileManager::TransferURL(const zelc::Context& ctx, const std::string& text) const {
  auto pu = soap::ParseURLParts(text);
  if (!pu) return zelc::Fail(pu.error());
  soap::URLParts u = *pu;
  if (u.Hostname() == "*" && c_->SoapClient) {
    u.Host = c_->SoapClient->URL().Host;
    u.Port = c_->SoapClient->URL().Port;
  }
  if (c_->ServiceContent.About.ApiType != "KorvaneHub") return u;  // the client talks to the host itself

  const std::string name = u.Hostname();
  bool v6 = false;
  const bool hostName = !IsIP(name, &v6);
  {
    std::lock_guard l(*mu_);
    auto it = hosts_->find(name);
    if (it != hosts_->end()) {
      SetHostPort(u, it->second);
      return u;
    }
  }

  auto pc = property::DefaultCollector(c_);
  mo::VirtualMachine vm;
  if (auto st = pc->RetrieveOne(ctx, vm_, {"name", "runtime.host"}, &vm); !st) return zelc::Fail(st.error());
  if (!vm.Runtime.Host) return u;
  std::vector<std::string> props = {"name", "runtime.connectionState", "summary.config.sslThumbprint"};
  if (hostName) props.push_back("config.virtualNicManagerInfo.netConfig");
  mo::HostSystem host;
  if (auto st = pc->RetrieveOne(ctx, *vm.Runtime.Host, props, &host); !st) return zelc::Fail(st.error());

  if (hostName) {
    if (!host.Config) {
      return zelc::Fail(fmt::format("guest TransferURL failed for vm \"{}\" ({}): host \"{}\" ({}) config==nil, "
                                    "connectionState=={}",
                                    vm.Name, vm_.String(), host.Name, host.Self.String(),
                                    std::string(host.Runtime.ConnectionState)));
    }
    std::vector<std::string> ips;
    if (host.Config->VirtualNicManagerInfo) ips = HostSystemManagementIPs(host.Config->VirtualNicManagerInfo->NetConfig);
    if (ips.size() == 1 && UseGuestTransferIP()) {
      IsIP(ips[0], &v6);
      u.Host = v6 ? "[" + ips[0] + "]" : ips[0];
    }
  }
  {
    std::lock_guard l(*mu_);
    (*hosts_)[name] = u.HostPort();
  }
  // A host without a thumbprint leaves the pins as they are: the transfer is
  // then checked like any other connection, never let through unverified.
  std::string thumbprint = host.Summary.Config ? host.Summary.Config->SslThumbprint : std::string();
  if (!thumbprint.empty() && c_->SoapClient) {
    c_->SoapClient->SetThumbprint(u.Host + ":" + (u.Port.empty() ? std::string("443") : u.Port), thumbprint);
  }
  return u;
}

zelc::Result<std::vector<types::GuestProcessInfo>> ProcessManager::ListProcesses(const zelc::Context& ctx,
                                                                                 const Auth& auth,
                                                                                 const std::vector<int64_t>& pids) const {
  types::ListProcessesInGuest req;
  req.This = self_;
  req.Vm = vm_;
  req.Auth = auth;
  req.Pids = pids;
  auto r = methods::ListProcessesInGuest(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

zelc::Result<int64_t> ProcessManager::StartProgram(const zelc::Context& ctx, const Auth& auth,
                                                   xml::Poly<types::GuestProgramSpec> spec) const {
  types::StartProgramInGuest req;
  req.This = self_;
  req.Vm = vm_;
  req.Auth = auth;
  req.Spec = std::move(spec);
  auto r = methods::StartProgramInGuest(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return r->Returnval;
}

}  // namespace kalto::guest
