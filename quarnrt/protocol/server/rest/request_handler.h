// The handler of one REST operation: reads the input from path, headers,
// query and body, builds the execution context, invokes the next provider
// and writes the result; and the registration helper that generated
// skeletons call from RegisterRoutesHandlers.
//
//   RegisterRestOperations(router, provider, ops, appBuilders, secBuilders, options);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "quarnrt/protocol/server/rest/router.h"
#include "quarnrt/protocol/server/tracing/tracing.h"

namespace quarn::protocol::rest {

// Request bodies above this are refused with 413 before anything is parsed.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;

class ApplicationContextBuilder {
 public:
  virtual ~ApplicationContextBuilder() = default;
  virtual zelc::Result<std::shared_ptr<core::ApplicationContext>> BuildApplicationContext(const Request& r) const = 0;
  virtual bool CanHandle(const Request& r) const = 0;
};

class SecurityContextBuilder {
 public:
  virtual ~SecurityContextBuilder() = default;
  virtual zelc::Result<std::shared_ptr<core::SecurityContext>> BuildSecurityContext(const Request& r) const = 0;
  virtual bool CanHandle(const Request& r) const = 0;
};

using AppCtxBuilders = std::vector<std::shared_ptr<ApplicationContextBuilder>>;
using SecCtxBuilders = std::vector<std::shared_ptr<SecurityContextBuilder>>;

class RequestHandler {
 public:
  void ServeHTTP(ResponseWriter& w, const Request& r, const RouteMatch& m) const;
  zelc::Result<core::ExecutionContextPtr> BuildExecutionContext(const Request& r, std::vector<zelc::Error>& errs) const;

  core::APIProviderPtr nextApiProvider;
  OperationMetadata opMetadata;
  AppCtxBuilders appCtxBuilders;
  SecCtxBuilders secCtxBuilders;
  server::tracing::StartSpan tracer = server::tracing::DefaultStartSpan;
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
};

using RequestHandlerOption = std::function<void(RequestHandler&)>;
RequestHandlerOption WithApplicationContextBuilders(AppCtxBuilders b);
RequestHandlerOption WithSecurityContextBuilders(SecCtxBuilders b);

// The further options a served interface receives.
struct RequestHandlerOptions {
  std::vector<RequestHandlerOption> options;
};

// One REST operation of a served interface: its metadata, and the dispatch
// action ("list") and task form it is routed by.
struct RestOperation {
  OperationMetadata metadata;
  std::string action;   // empty: none
  bool isTask = false;  // routed only with "tvk-task=true"
  // When set, the handler serves with the metadata this returns, asked at
  // the route's first request; `metadata` then only routes (its REST part).
  std::function<OperationMetadata()> served;
};

// Adds one route per operation, in order, and the not-found pair.
void RegisterRestOperations(Router& router, const core::APIProviderPtr& provider,
                            const std::vector<RestOperation>& operations, const AppCtxBuilders& appCtxBuilders,
                            const SecCtxBuilders& secCtxBuilders, const RequestHandlerOptions& options);

// 404 with the not_found error carrying "quarn.protocol.server.rest.http_not_found".
void NotFoundHandler(ResponseWriter& w, const Request& r);

// The error reply: the first error decides the standard error.
void returnError(const std::vector<zelc::Error>& errs, ResponseWriter& w);
void returnBadRequest(const std::string& standardErrorName, ResponseWriter& w, const std::vector<zelc::Error>& errs);

}  // namespace quarn::protocol::rest
