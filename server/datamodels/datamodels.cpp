/*
 * Builds the one-line log texts of the inventory records; a cluster's text nests those of its
 * hosts.
 */
#include "server/datamodels/datamodels.h"

#include "base/gotext.h"

namespace zelc::datamodels {

std::string Product::String() const {
  return "Identifier(" + Identifier + "), Name(" + Name + "), InternalName(" + InternalName + "), Version(" +
         Version + "), Auto(" + (Auto ? "true" : "false") + "), Deployments(" + FormatList(Deployments) +
         "), Category(" + Category + ")";
}

std::string NodriInstance::String() const {
  return "NodriInstance[Identifier(" + instance.Identifier + "), Version(" + instance.Version + "), Address(" +
         instance.Address + "), ConnectionState(" + ConnectionState + ")]";
}

std::string ClusterInstance::String() const {
  std::vector<std::string> hosts;
  // A null host is printed as <nil> instead of being dereferenced. Quall is not printed; it holds
  // clusters itself, so printing it could lead back here.
  for (const auto& h : Hosts) hosts.push_back(h ? h->String() : "<nil>");
  return "ClusterInstance[Identifier(" + Identifier + "), Hosts(" + FormatList(hosts) + "), ZelcEnabled(" +
         (ZelcEnabled ? "true" : "false") + ")]";
}

}  // namespace zelc::datamodels
