// The target's desired state, kept in "/var/lib/tarvik-zelc/target_kr_desired_state"
// as one JSON object {"ha_slot_deployment": bool}; no file means the default.
//
//   auto m = desiredstate::NewManager(util::file::Name(desiredstate::kDesiredStateFile));
//   auto s = m->Get(ctx);   // HaSlotDeployment false without a file
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::upgrade::desiredstate {

inline constexpr std::string_view kDesiredStateFile = "/var/lib/tarvik-zelc/target_kr_desired_state";

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<datamodels::DesiredState> Get(const Context& ctx) = 0;
  virtual Status Update(const Context& ctx, datamodels::DesiredState state) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

ManagerPtr NewManager(std::string desiredStateFile);

}  // namespace zelc::upgrade::desiredstate
