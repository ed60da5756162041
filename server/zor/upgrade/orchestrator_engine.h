// The upgrade controller as the orchestrator's engine: the labels, cancel,
// breakpoints, the variables the orchestrator reads and writes, and the
// upgrade processes' hooks.
//
//   zelc::upgrade::zor::SetUpgradeEngine(upgrade::NewOrchestratorEngine(controller));
#pragma once

#include <memory>

#include "server/upgrade/zor/engine/engine.h"
#include "server/zor/upgrade/controller.h"

namespace zelc::zor::upgrade {

std::shared_ptr<zelc::upgrade::zor::UpgradeEngine> NewOrchestratorEngine(std::shared_ptr<Controller> c);

}  // namespace zelc::zor::upgrade
