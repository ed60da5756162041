// The catalogue entries that code outside the upgrade processes uses (the
// orchestrator, the precheck task, file replication): the same variables,
// with their keys, loaders and defaults.
#pragma once

#include "server/zor/internal/cfg/catalogue.h"

namespace zelc::zor::externalcfg {

namespace cfg = internal::cfg;

inline const cfg::Cfg<cfg::File>& DeploymentFile = cfg::DeploymentFile;
inline const cfg::CfgPeer<cfg::Address>& NetAddress = cfg::NetAddress;
inline const cfg::Cfg<cfg::Discovery>& PatchRunnerHookDiscovery = cfg::PatchRunnerHookDiscovery;
inline const cfg::CfgPeer<cfg::Connection>& VmConn = cfg::VmConn;
inline const cfg::CfgPeer<cfg::Reference>& VmVirtualMachine = cfg::VmVirtualMachine;
inline const cfg::CfgPeer<cfg::Text>& NetRevert = cfg::NetRevert;
inline const cfg::Cfg<cfg::TextMap>& FileReplConfigDefault = cfg::FileReplConfigDefault;
inline const cfg::Cfg<cfg::Notifications>& PreCheckValidate = cfg::PreCheckValidate;
inline const cfg::Cfg<cfg::Texts>& ParamPausePolicies = cfg::ParamPausePolicies;
inline const cfg::Cfg<std::int64_t>& ParamResumeCount = cfg::ParamResumeCount;
inline const cfg::Cfg<std::int64_t>& ParamResumeCountCancel = cfg::ParamResumeCountCancel;
inline const cfg::Cfg<std::vector<cfg::ByteString>>& ParamResumeDetails = cfg::ParamResumeDetails;

}  // namespace zelc::zor::externalcfg
