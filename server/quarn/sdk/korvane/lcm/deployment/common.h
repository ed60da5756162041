// The placement records of the deployment clients: the appliance to deploy,
// the connection to its container and where in it the appliance goes, with
// their enumerations and the union rule of Network. They are the served
// records themselves (server/quarn/korvane/lcm/deployment/common.h), so a
// spec received through this service's API converts into them, and back,
// without loss, and a peer of the same release reads them unchanged.
//
//   common::Network n;
//   n.Mode = common::NetworkNetworkModeEnum{"STATIC"};   // ip, dns_servers, prefix, gateway required
#pragma once

#include "server/quarn/korvane/lcm/deployment/common.h"

namespace zelc::quarnsdk::lcm::deployment {
namespace common = quarnapi::korvane::lcm::deployment::common;
}  // namespace zelc::quarnsdk::lcm::deployment
