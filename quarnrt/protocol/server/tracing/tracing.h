// Tracing hooks around served calls. The defaults record nothing; the
// hooks exist so a tracer can be plugged in without touching the endpoints.
//
//   auto [ctx, span] = quarn::protocol::server::tracing::DefaultStartSpan(svc, op, "jsonrpc", req);
//   span->LogError(err);
//   span->Finish();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "quarnrt/data/data_value.h"

namespace zelc::http {
struct Request;
}

namespace quarn::protocol::server::tracing {

using WireProtocol = std::string;

class ServerSpan {
 public:
  virtual ~ServerSpan() = default;
  virtual void Finish() = 0;
  virtual void LogError(const zelc::Error& err) = 0;
  virtual void LogQuarnError(const data::ErrorValuePtr& err) = 0;
};
using ServerSpanPtr = std::shared_ptr<ServerSpan>;

class NoopServerSpan final : public ServerSpan {
 public:
  void Finish() override {}
  void LogError(const zelc::Error&) override {}
  void LogQuarnError(const data::ErrorValuePtr&) override {}
};

// The default gives the request's own context, which ends when the client
// goes away.
using StartSpan = std::function<std::pair<zelc::Context, ServerSpanPtr>(
    const std::string& serviceId, const std::string& operationId, const WireProtocol& protocol,
    const zelc::http::Request& request)>;
using StartTaskSpan = std::function<std::pair<zelc::Context, ServerSpanPtr>(
    const zelc::Context& ctx, const std::string& serviceId, const std::string& operationId,
    const std::string& taskId)>;

std::pair<zelc::Context, ServerSpanPtr> DefaultStartSpan(const std::string& serviceId, const std::string& operationId,
                                                         const WireProtocol& protocol,
                                                         const zelc::http::Request& request);
std::pair<zelc::Context, ServerSpanPtr> DefaultStartTaskSpan(const zelc::Context& ctx, const std::string& serviceId,
                                                             const std::string& operationId,
                                                             const std::string& taskId);

// Finishes a span when it leaves scope, whatever the way out.
class SpanFinisher {
 public:
  explicit SpanFinisher(ServerSpanPtr s) : span_(std::move(s)) {}
  ~SpanFinisher() {
    if (span_) span_->Finish();
  }
  SpanFinisher(const SpanFinisher&) = delete;
  SpanFinisher& operator=(const SpanFinisher&) = delete;

 private:
  ServerSpanPtr span_;
};

}  // namespace quarn::protocol::server::tracing
