#include "server/quarn/impl/korvane/lcm/update/precheck_report.h"

#include "server/logger/logger.h"
#include "server/quarn/impl/korvane/lcm/update/pending.h"
#include "server/zelctask/report_tasks.h"

namespace zelc::quarnimpl::korvane::lcm::update {

Result<std::string> PrecheckReportImpl::Create(const std::string& version, quarn::core::ExecutionContext& ec) {
  if (!internal::IsVersionText(version)) {
    logger::Process().Errorf("Invalid version requested for a precheck report: {:?}", logger::Truncated(version));
    auto borrowed = quarn::core::ExecutionContextPtr(&ec, [](quarn::core::ExecutionContext*) {});
    return Fail(zelctask::kPrecheckNotFound.MsgArgs(version).WithExecutionContext(borrowed).NotFoundErr());
  }
  return start_(ec, version);
}

}  // namespace zelc::quarnimpl::korvane::lcm::update
