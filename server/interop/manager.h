// The interoperability validation manager: the components a caller names,
// checked against the environment the component collector finds.
//
//   auto m = interop::NewManager(ctx, collector);
//   auto r = (*m)->Generate(ctx, components, filter);   // r->Issues always set
//
// In this form the manager collects the environment and gives its
// notifications as the result's issues; the rows are not computed yet, so
// the report comes back without rows.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/discovery/collector.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"

namespace zelc::interop {

// The served interface's records.
namespace iv = quarnapi::korvane::lcm::interop;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<iv::InteropValidationResult> Generate(const Context& ctx, const std::vector<iv::InteropValidationComponentSpec>& components,
                                                   const std::optional<iv::InteropValidationFilterSpec>& filter) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

ManagerPtr NewManager(const Context& ctx, discovery::ComponentCollectorPtr collector);

}  // namespace zelc::interop
