#include "quarnrt/protocol/server/tracing/tracing.h"

#include "http/http.h"

namespace quarn::protocol::server::tracing {

namespace {
// One per thread: the calls of many threads do not count references on
// one shared span.
const ServerSpanPtr& Noop() {
  thread_local const ServerSpanPtr span = std::make_shared<NoopServerSpan>();
  return span;
}
}  // namespace

std::pair<zelc::Context, ServerSpanPtr> DefaultStartSpan(const std::string&, const std::string&, const WireProtocol&,
                                                         const zelc::http::Request& request) {
  return {request.ctx, Noop()};
}

std::pair<zelc::Context, ServerSpanPtr> DefaultStartTaskSpan(const zelc::Context& ctx, const std::string&,
                                                             const std::string&, const std::string&) {
  return {ctx, Noop()};
}

}  // namespace quarn::protocol::server::tracing
