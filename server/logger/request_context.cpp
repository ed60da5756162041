#include "server/logger/request_context.h"

#include "server/pkg/opid/opid.h"
#include "server/pkg/util/locale.h"

namespace zelc::logger {

std::pair<Context, Logger> MakeRequestContext(const Context& parent, const quarn::core::ExecutionContext& ec) {
  const auto& ac = ec.GetApplicationContext();
  std::string opID = ac ? ac->GetProperty("opId").value_or("") : "";
  // The caller's ID heads every line of the request: only its first bytes
  // are kept, and the counter the new ID ends in still tells requests apart.
  if (opID.size() > kMaxCallerOpIDBytes) opID = Truncated(opID, kMaxCallerOpIDBytes);
  Context c = pkg::opid::ContextWithNewOpID(parent, pkg::opid::GenerateOpID(opID));
  Logger log = WithCtxOpID(c);
  c = PutLoggerInContext(c);
  c = pkg::util::WithLocale(c, ac ? ac->GetProperty("accept-language").value_or("") : "");
  return {c, log};
}

Result<std::pair<Context, Logger>> MakeTaskRequestContext(const quarn::core::ExecutionContext& ec) {
  auto rc = MakeRequestContext(Context::Background(), ec);
  auto tic = quarn::core::GetTaskInvocationContext(ec.GetContext());
  if (!tic) return Fail(tic.error());
  rc.first = quarn::core::WithTaskInvocationContext(rc.first, std::move(*tic));
  return rc;
}

}  // namespace zelc::logger
