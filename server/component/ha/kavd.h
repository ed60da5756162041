// The client of a hypervisor host's HA agent: SOAP 1.1 over HTTPS at
// "/kavd" of the host's stored SOAP port, namespace "urn:internalcsi".
//
//   auto c = ha::NewKavdClient(ctx, "esx-1.example");   // credentials from KRDB
//   if (c && (*c)->Login(ctx)) { auto cfg = (*c)->GetClusterConfigInfoEx(ctx); ... (*c)->Logout(ctx); }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/soap/client.h"

namespace zelc::component::ha {

inline constexpr std::string_view kKavdNamespace = "urn:internalcsi";
inline constexpr int kNulvdPort = 443;  // what the agent expects, whatever the SOAP port
// The most an agent's answer may hold.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

struct MoRef {
  std::string type;
  std::string value;
  std::string serverGuid;
};

// The cluster state one agent reports.
struct CsiClusterInfo {
  std::string ClusterState;
  std::optional<std::string> MasterID;
  uint64_t HostListVersion = 0;
  uint64_t ConfigVersion = 0;
  uint64_t VMMetadataVersion = 0;
  std::string FaultDomainID;
};

struct CsiDasVmPreemptiblePairInfo {
  int32_t Key = 0;
  MoRef MonitoredVM;
  MoRef PreemptibleVM;
  std::string MonitoredVMCfgFilePath;
  std::string PreemptibleVMCfgFilePath;
};

// The agent's cluster configuration as read. The document is kept whole:
// the records embedded in it go back to the agent exactly as they came;
// only the version and the pair list are read and changed.
class CsiClusterConfigInfoEx {
 public:
  // The "returnval" (or "config") element of an answer.
  static Result<CsiClusterConfigInfoEx> Parse(std::string_view elementXml);
  CsiClusterConfigInfoEx Copy() const;

  uint64_t Version() const;
  void SetVersion(uint64_t v);
  std::vector<CsiDasVmPreemptiblePairInfo> PreemptibleVMPairList() const;
  // Every entry whose monitored and preemptible VM values are source and
  // target has them exchanged, with their file paths, and moves to the end
  // of the list, key kept; the version rises by one per entry. The walk
  // goes by position over the list as read. Returns the entries swapped.
  int SwapPreemptiblePair(const std::string& source, const std::string& target);

  // The configuration as the element "config" of a request.
  Result<std::string> ConfigElement() const;
  // For the log.
  std::string String() const;

  struct Doc;

 private:
  std::shared_ptr<Doc> doc_;
};

class KavdClient {
 public:
  virtual ~KavdClient() = default;
  virtual kalto::soap::ClientPtr GetClient() = 0;
  virtual Result<CsiClusterConfigInfoEx> GetClusterConfigInfoEx(const Context& ctx) = 0;
  virtual Status Login(const Context& ctx) = 0;
  virtual Status Logout(const Context& ctx) = 0;
  virtual Result<CsiClusterInfo> RetrieveClusterInfo(const Context& ctx) = 0;
  virtual Status SetClusterConfig(const Context& ctx, const CsiClusterConfigInfoEx& config) = 0;
};

// The client of the host's agent: its credentials and port from KRDB, its
// certificate pinned to the thumbprint KRDB holds for the host, its SOAP
// version the cluster's agent API version.
Result<std::shared_ptr<KavdClient>> NewKavdClient(const Context& ctx, const std::string& host);

// The managed server's preemptible pairs of a cluster, sent through the
// SOAP client of a managed-object API client (its session, namespace
// "urn:zyvo25" and version).
struct ZyvoDasPreemptibleInfo {
  int32_t ID = 0;
  MoRef MonitoredVm;
  MoRef PreemptibleVm;
};
Result<std::vector<ZyvoDasPreemptibleInfo>> RetrievePreemptibleVmPairInfo(const Context& ctx,
                                                                          kalto::soap::Client& c,
                                                                          const MoRef& cluster);
Status ApplyPreemptibleVmPairSpec(const Context& ctx, kalto::soap::Client& c, const MoRef& cluster,
                                  const std::string& operation, std::optional<int32_t> removeKey,
                                  const ZyvoDasPreemptibleInfo& info);

// Process-wide replaceable constructor (tests put recorders here).
using KavdClientFactory = std::function<Result<std::shared_ptr<KavdClient>>(const Context&, const std::string&)>;
void SetKavdClientFactory(KavdClientFactory f);  // empty: NewKavdClient
KavdClientFactory GetKavdClientFactory();

}  // namespace zelc::component::ha
