/*
 * Holds the process's shared UpgradeEngine pointer; a mutex guards both replacing it and copying
 * it out, and a copy keeps its engine alive.
 */
#include "server/upgrade/zor/engine/engine.h"

#include <mutex>

namespace zelc::upgrade::zor {
namespace {

std::mutex mu;
std::shared_ptr<UpgradeEngine>& Slot() {
  static std::shared_ptr<UpgradeEngine> e;
  return e;
}

}  // namespace

void SetUpgradeEngine(std::shared_ptr<UpgradeEngine> e) {
  std::lock_guard l(mu);
  Slot() = std::move(e);
}

std::shared_ptr<UpgradeEngine> GetUpgradeEngine() {
  std::lock_guard l(mu);
  return Slot();
}

}  // namespace zelc::upgrade::zor
