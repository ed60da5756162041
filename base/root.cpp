#include "base/root.h"

namespace zelc {
namespace {

std::string& Slot() {
  static std::string root;
  return root;
}

}  // namespace

void SetRootPrefix(std::string root) { Slot() = std::move(root); }
const std::string& RootPrefix() { return Slot(); }

}  // namespace zelc
