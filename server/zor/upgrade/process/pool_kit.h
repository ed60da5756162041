// Short forms the pool builders use to ask the step maker for the steps of
// each adapter (module-internal).
#pragma once

#include <any>
#include <string>
#include <vector>

#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/cfg/cfg.h"
#include "server/zor/upgrade/process/steps.h"

namespace zelc::zor::upgrade::process {

using internal::cfg::ContainsValue;
using internal::cfg::SetValue;
using internal::cfg::Value;

class Kit {
 public:
  using Params = std::vector<std::string>;
  using Inputs = std::vector<std::any>;
  explicit Kit(StepMaker& m) : m_(m) {}

  wf::ObjectPtr step(std::string_view prefix, std::string method, Params p = {}, Inputs in = {}) {
    return m_.Make({std::string(prefix), std::move(method), std::move(p), std::move(in)});
  }

#define ZELC_KIT(fn, Adapter)                                                  \
  wf::ObjectPtr fn(std::string method, Params p = {}, Inputs in = {}) {        \
    return step(internal::adapter::Adapter::kPrefix, std::move(method), std::move(p), std::move(in)); \
  }
  ZELC_KIT(zor, ZOR)
  ZELC_KIT(fss, FSS)
  ZELC_KIT(dbRepl, DBReplication)
  ZELC_KIT(dbUpgrade, DBUpgrade)
  ZELC_KIT(deployment, Deployment)
  ZELC_KIT(envoy, EnvoyProxy)
  ZELC_KIT(fileRepl, FileReplication)
  ZELC_KIT(ha, HA)
  ZELC_KIT(ndc, NDC)
  ZELC_KIT(net, Network)
  ZELC_KIT(netSwap, NetworkSwap)
  ZELC_KIT(cadrix, CADRIX)
  ZELC_KIT(ntp, NTP)
  ZELC_KIT(os, Appliance)
  ZELC_KIT(patchRunner, PatchRunner)
  ZELC_KIT(plugin, Plugin)
  ZELC_KIT(service, Service)
  ZELC_KIT(ssh, SSH)
  ZELC_KIT(upgradeRepo, UpgradeRepo)
  ZELC_KIT(kr, KR)
  ZELC_KIT(vm, VM)
  ZELC_KIT(quarnauth, QUARNAuth)
  ZELC_KIT(telemetry, Telemetry)
  ZELC_KIT(op, Operator)
  ZELC_KIT(autoPop, AutoPopulation)
  ZELC_KIT(plomvar, PlomVar)
  ZELC_KIT(svcaccount, ServiceAccount)
  ZELC_KIT(mirvo, Mirvo)
#undef ZELC_KIT
  // Steps of the SSH daemon's own service.
  wf::ObjectPtr sshd(std::string method, Params p = {}, Inputs in = {}) {
    return step(internal::adapter::Service::kPrefixSshd, std::move(method), std::move(p), std::move(in));
  }
  wf::ObjectPtr ktafd(std::string method, Params p = {}, Inputs in = {}) {
    return step(internal::adapter::Service::kPrefixKtafd, std::move(method), std::move(p), std::move(in));
  }
  wf::ObjectPtr jwh(std::string method, Params p = {}, Inputs in = {}) {
    return step(internal::adapter::Service::kPrefixJwh, std::move(method), std::move(p), std::move(in));
  }

 private:
  StepMaker& m_;
};

}  // namespace zelc::zor::upgrade::process
