/*
 * Logs each request and forwards it to the start function given at construction, returning that
 * function's identifier or error unchanged.
 */
#include "server/quarn/impl/korvane/lcm/interop/interop.h"

#include "server/logger/logger.h"

namespace zelc::quarnimpl::korvane::lcm::interop {

Result<std::string> InteropValidationImpl::Create(const api::InteropValidationSpec& spec,
                                                  const std::optional<api::InteropValidationFilterSpec>& filter,
                                                  quarn::core::ExecutionContext& ec) {
  logger::Process().Info("Creating interop report");
  return start_(ec, spec.Components, filter);
}

Result<std::string> InteropBundleImpl::Set(const api::InteropBundleSetSpec& spec, quarn::core::ExecutionContext& ec) {
  logger::Process().Info("Importing interop bundle");
  // The bytes are copied into a string of their own, so the import does not depend on spec
  // outliving the call.
  return start_(ec, std::string(spec.Data.begin(), spec.Data.end()));
}

}  // namespace zelc::quarnimpl::korvane::lcm::interop
