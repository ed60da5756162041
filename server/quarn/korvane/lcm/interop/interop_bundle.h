// The compatibility bundle import interface
// "com.tarvik.korvane.lcm.interop.interop_bundle": one operation, "set",
// run as a task (PUT "/korvane/lcm/interop/bundle", the body is the spec
// with the gzip-compressed bundle as Base64 "data", 202 and the task's
// identifier; the task has no result).
//
//   auto api = NewInteropBundleApiInterface(provider);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/data/data_value.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace quarn::tasks {
class Manager;
}

namespace zelc::quarnapi::korvane::lcm::interop {

inline constexpr std::string_view kInteropBundleInterface = "com.tarvik.korvane.lcm.interop.interop_bundle";

// "...interop_bundle.set_spec"
struct InteropBundleSetSpec : deployment::common::Record<InteropBundleSetSpec> {
  quarn::data::Bytes Data;
  static quarn::bindings::BindingTypePtr Type__();
};
quarn::bindings::BindingTypePtr InteropBundleSetSpecBindingType();

class InteropBundleProvider {
 public:
  virtual ~InteropBundleProvider() = default;
  // The identifier of the import task started; the execution context
  // carries the task invocation context.
  virtual zelc::Result<std::string> Set(const InteropBundleSetSpec& spec, quarn::core::ExecutionContext& ec) = 0;
  // The source of the tasks' results; null when the provider keeps none.
  virtual std::shared_ptr<quarn::tasks::Manager> TaskResultsProvider() { return nullptr; }
};

skeleton::Table<InteropBundleProvider> InteropBundleTable();
skeleton::ApiInterfacePtr NewInteropBundleApiInterface(std::shared_ptr<InteropBundleProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::interop
