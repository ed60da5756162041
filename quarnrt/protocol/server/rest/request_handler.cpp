/*
 * Carries one REST call from a matched route to its reply, and wires such routes into a router.
 * ServeHTTP fills one input structure from the request, builds the contexts, invokes the provider
 * and turns the outcome into headers, status and body. When reading, context building or response
 * building fails, the call ends in returnError, which picks a standard error name and leaves the
 * writing to returnBadRequest. A successful status is written last, so the steps before it can
 * still switch to an error reply. RegisterRestOperations makes the handlers, and the requests of a
 * route then share one handler through const calls.
 */
#include "quarnrt/protocol/server/rest/request_handler.h"

#include <mutex>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/lib/rest/http_status_codes.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/params_reader.h"
#include "quarnrt/protocol/server/rest/response_writer.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {

namespace {

// An id without a row is no failure: returnError then keeps invalid_argument. The function-local
// static is built once, on first use, even when requests arrive in parallel.
const std::map<std::string, std::string, std::less<>>& MessageErrorNames() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"quarn.protocol.server.rest.invalid_json_content", "com.tarvik.quarn.std.errors.invalid_argument"},
      {"quarn.protocol.server.rest.unsupported_media_type", "com.tarvik.quarn.std.errors.invalid_request"},
      {"quarn.protocol.server.rest.param.invalid_argument", "com.tarvik.quarn.std.errors.invalid_argument"},
      {"quarn.protocol.server.rest.response.not_structure", "com.tarvik.quarn.std.errors.internal_server_error"},
  };
  return t;
}

std::vector<zelc::Error> ToErrors(const l10n::Messages& m) {
  std::vector<zelc::Error> out;
  for (const auto& e : m) out.push_back(e.ToError());
  return out;
}

std::string ErrorsText(const std::vector<zelc::Error>& errs) { return core::GetErrorsString(errs); }

// A body of exactly limit bytes passes. With the default of 16 << 20 the first refused size is
// 16777217 bytes.
bool DeclaresOversizedBody(const Request& r, std::size_t limit) { return r.body.size() > limit; }

}  // namespace

// The lambda owns the list and copies it into the handler it is run on, so one option can set up
// many handlers.
RequestHandlerOption WithApplicationContextBuilders(AppCtxBuilders b) {
  return [b = std::move(b)](RequestHandler& h) { h.appCtxBuilders = b; };
}
RequestHandlerOption WithSecurityContextBuilders(SecCtxBuilders b) {
  return [b = std::move(b)](RequestHandler& h) { h.secCtxBuilders = b; };
}

// The name is looked up twice, independently: for the definition of the error value, with
// invalid_argument as fallback, and for the status, with 400 as fallback. A name that neither
// lookup knows therefore still gives a 400 with an invalid_argument value.
void returnBadRequest(const std::string& standardErrorName, ResponseWriter& w, const std::vector<zelc::Error>& errs) {
  auto def = bindings::StdErrorDefinition(standardErrorName);
  if (!def) def = bindings::InvalidArgumentDefinition();
  auto ev = bindings::CreateErrorValueFromMessages(def, errs);
  int status = lib::rest::StatusOfStandardError(standardErrorName).value_or(400);
  data::serializers::cleanjson::DataValueToJsonEncoder enc;
  std::string body;
  if (auto text = enc.Encode(ev)) {
    body = std::move(*text);
  } else {
    // An encoding failure is logged and does not stop the reply: the status still goes out, with
    // an empty body.
    log::Errorf("Error while setting error response body: {}", text.error().Text());
  }
  // Set replaces what SetResponseHeader may have put there, so an error reply carries a single
  // Content-Type.
  w.GetHeader().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void returnError(const std::vector<zelc::Error>& errs, ResponseWriter& w) {
  std::string name = "com.tarvik.quarn.std.errors.invalid_argument";
  // For example, a first error with the id of unsupported_media_type turns the name into
  // invalid_request. An empty list, an error that is no l10n::Error, or an id outside the table
  // keeps the default.
  if (!errs.empty()) {
    if (const auto* m = l10n::Error::FromError(errs.front())) {
      auto it = MessageErrorNames().find(m->ID());
      if (it != MessageErrorNames().end()) name = it->second;
    }
  }
  returnBadRequest(name, w, errs);
}

void NotFoundHandler(ResponseWriter& w, const Request&) {
  auto ev = bindings::CreateErrorValueFromMessageId(bindings::NotFoundDefinition(),
                                                    "quarn.protocol.server.rest.http_not_found");
  data::serializers::cleanjson::DataValueToJsonEncoder enc;
  auto text = enc.Encode(ev);
  w.GetHeader().Set("Content-Type", "application/json");
  w.WriteHeader(404);
  w.Write(text ? *text : std::string());
}

// In each list the first builder that accepts the request decides; later ones are not asked, even
// when it fails. With no such builder the context is made from empty arguments. On failure the
// detail is in errs, and the returned "context" text just marks the result as failed, so a caller
// has to report errs.
zelc::Result<core::ExecutionContextPtr> RequestHandler::BuildExecutionContext(const Request& r,
                                                                              std::vector<zelc::Error>& errs) const {
  auto contextError = [&](const zelc::Error& e) {
    errs.push_back(l10n::NewRuntimeError("quarn.security.rest.context.error", {{"err", e.Text()}}).ToError());
    return zelc::Fail("context");
  };
  std::shared_ptr<core::ApplicationContext> app;
  for (const auto& b : appCtxBuilders) {
    if (!b->CanHandle(r)) continue;
    auto a = b->BuildApplicationContext(r);
    if (!a) return contextError(a.error());
    app = *a;
    break;
  }
  if (!app) app = core::NewApplicationContext({});
  std::shared_ptr<core::SecurityContext> sec;
  for (const auto& b : secCtxBuilders) {
    if (!b->CanHandle(r)) continue;
    auto s = b->BuildSecurityContext(r);
    if (!s) return contextError(s.error());
    sec = *s;
    break;
  }
  if (!sec) {
    log::Debug("No security context builder can handle the request");
    sec = core::NewSecurityContextImpl({});
  }
  return core::NewExecutionContext(app, sec);
}

// Per-request state stays in locals, because the same handler object serves every request of its
// route.
void RequestHandler::ServeHTTP(ResponseWriter& w, const Request& r, const RouteMatch& m) const {
  const auto& mid = opMetadata.methodDefinition.Identifier();
  const std::string serviceId = mid.GetInterfaceIdentifier().Name();
  std::string operationId = mid.Name();
  auto idVar = m.vars.find("id");
  log::Debugf("Calling {}.{}{}", serviceId, operationId,
              log::Bounded{idVar == m.vars.end() ? std::string_view() : std::string_view(idVar->second)});

  if (DeclaresOversizedBody(r, maxBodyBytes)) return zelc::http::WriteError(w, "Request body too large", 413);

  auto q = r.Query();
  // The match is exact, so "TRUE" leaves the plain operation. The suffix changes the name that
  // both the tracer and the provider receive; the log line above still shows the plain one.
  if (auto it = q.find("tvk-task"); it != q.end() && it->second == "true") operationId += core::kTaskSuffix;

  // The readers below write into this one structure in the order path, headers, query, body. The
  // first that reports errors ends the call, so the provider is never invoked with a partly read
  // input.
  auto input = data::NewStructValue(std::string(data::kOperationInput));
  const auto& rest = opMetadata.restMetadata;
  if (auto errs = ParsePathParams(r, m.vars, *input, rest); !errs.empty()) {
    log::Errorf("Error while processing path params: {}", log::TruncatedError(l10n::GetErrorsString(errs)));
    return returnError(ToErrors(errs), w);
  }
  if (auto errs = ParseHeaderParams(r, *input, rest); !errs.empty()) {
    log::Errorf("Error while processing header params: {}", log::TruncatedError(l10n::GetErrorsString(errs)));
    return returnError(ToErrors(errs), w);
  }
  if (auto errs = ParseQueryParams(r, *input, rest); !errs.empty()) {
    log::Errorf("Error while processing query params: {}", log::TruncatedError(l10n::GetErrorsString(errs)));
    return returnError(ToErrors(errs), w);
  }
  // A named body parameter is read as one value; without a name the body is read field by field.
  // Both readers already return zelc::Error, so ToErrors is not needed here.
  if (!rest.bodyParamActualName.empty()) {
    if (auto errs = ParseBodyParams(r, rest.bodyParamActualName, *input, rest); !errs.empty()) {
      log::Errorf("Error while processing body params: {}", log::TruncatedError(ErrorsText(errs)));
      return returnError(errs, w);
    }
  } else if (auto errs = ParseBodyFieldParams(r, *input, rest); !errs.empty()) {
    log::Errorf("Error: {}", log::TruncatedError(ErrorsText(errs)));
    return returnError(errs, w);
  }

  std::vector<zelc::Error> ctxErrs;
  auto ec = BuildExecutionContext(r, ctxErrs);
  if (!ec) {
    log::Errorf("Error while creation of execution context: {}", log::TruncatedError(ErrorsText(ctxErrs)));
    return returnError(ctxErrs, w);
  }

  auto [spanCtx, span] = tracer(serviceId, operationId, "rest-2018", r);
  // The finisher lives until this function returns, so the error replies below also fall within
  // the span.
  server::tracing::SpanFinisher finish(span);
  (*ec)->WithContext(spanCtx);
  (*ec)->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, false});

  core::MethodResultPtr result = nextApiProvider->Invoke(serviceId, operationId, input, *ec);
  ResultView view;
  if (result->IsResponseStream()) {
    // A REST caller accepts no stream; the first result stands for the call.
    auto stream = result->ResponseStream();
    if (auto first = stream->Receive(zelc::Context::Background()); first && *first) {
      view.output = (*first)->Output();
      view.error = (*first)->Error();
    }
    stream->Close();
    // If neither field was filled, IsSuccess would hold with a null output, which
    // CreateResponseBody refuses. The void value gives the body "null" instead.
    if (!view.output && !view.error) view.output = data::NewVoidValue();
  } else {
    view.error = result->Error();
    // An error hides the output, so this path never sets both fields.
    view.output = view.error ? nullptr : result->Output();
  }

  if (auto errs = SetResponseHeader(view, rest.resultHeadersNameMap, rest.errorHeadersNameMap, w.GetHeader());
      !errs.empty()) {
    log::Debugf(" header errs : {}", log::TruncatedError(l10n::GetErrorsString(errs)));
    return returnError(ToErrors(errs), w);
  }
  auto [code, reason, serrs] = CreateResponseStatus(view, rest);
  if (!serrs.empty()) {
    log::Debugf(" Failure :: statusCode, status: {}, {}", code, reason);
    // The caller only learns that the error is not supported; keep what it was.
    if (view.error) {
      auto text = data::serializers::cleanjson::DataValueToJsonEncoder().Encode(view.error);
      log::Errorf("{}.{} answered the error {} that it does not declare: {}", serviceId, operationId,
                  view.error->Name(), log::TruncatedError(text ? *text : text.error().Text()));
    }
    return returnError(ToErrors(serrs), w);
  }
  auto [body, berrs] = CreateResponseBody(view, rest);
  if (!berrs.empty()) {
    log::Debugf(" response body errs : {}", log::TruncatedError(l10n::GetErrorsString(berrs)));
    return returnError(ToErrors(berrs), w);
  }
  // The steps that can fail are over here, so code and body belong to the same outcome.
  w.WriteHeader(code);
  w.Write(body);
}

void RegisterRestOperations(Router& router, const core::APIProviderPtr& provider,
                            const std::vector<RestOperation>& operations, const AppCtxBuilders& appCtxBuilders,
                            const SecCtxBuilders& secCtxBuilders, const RequestHandlerOptions& options) {
  // Options run in list order and the builders come last, so the two lists passed to this function
  // replace builder lists set by an earlier option. Routes keep the order of operations: where
  // several fit a request the first wins, so an operation with an action or task condition must
  // precede a plain one with the same method and path.
  std::vector<RequestHandlerOption> opts = options.options;
  opts.push_back(WithApplicationContextBuilders(appCtxBuilders));
  opts.push_back(WithSecurityContextBuilders(secCtxBuilders));
  for (const auto& op : operations) {
    Route& route = router.AddRoute();
    route.Methods({op.metadata.restMetadata.httpMethod}).Path(op.metadata.restMetadata.urlTemplate);
    if (!op.action.empty()) {
      // Needs exactly one action, with a value. For "list", the query "action=list" fits, while
      // "action" alone or "action=list&action=list" does not.
      route.Matcher([action = op.action](const Request& r, const RouteMatch&) {
        auto q = ParseQUARNQuery(r.rawQuery);
        auto it = q.values.find("action");
        return it != q.values.end() && it->second.size() == 1 && it->second.front() && *it->second.front() == action;
      });
    }
    if (op.isTask) route.Queries({"tvk-task", "true"});
    // Captures by value, because the lazy route handlers keep a copy of make after this function
    // has returned.
    auto make = [provider, opts](OperationMetadata md) {
      auto h = std::make_shared<RequestHandler>();
      h->nextApiProvider = provider;
      h->opMetadata = std::move(md);
      for (const auto& o : opts) o(*h);
      return h;
    };
    if (!op.served) {
      auto h = make(op.metadata);
      route.Handler(
          RouteHandler([h](ResponseWriter& w, const Request& r, const RouteMatch& m) { h->ServeHTTP(w, r, m); }));
      continue;
    }
    // A once_flag cannot be copied, so the lambda holds this state through a shared_ptr and its
    // copies share one handler.
    struct Lazy {
      std::once_flag made;
      std::shared_ptr<const RequestHandler> handler;
    };
    route.Handler(RouteHandler([lazy = std::make_shared<Lazy>(), make, served = op.served](
                                   ResponseWriter& w, const Request& r, const RouteMatch& m) {
      // Parallel first requests wait here until one of them has made the handler. If served
      // throws, the flag stays unset and the next request tries again.
      std::call_once(lazy->made, [&] { lazy->handler = make(served()); });
      lazy->handler->ServeHTTP(w, r, m);
    }));
  }
  router.AddNotFoundHandler(NotFoundHandler);
  // A known path with a wrong method is answered like an unknown path, with 404 and not 405.
  router.AddMethodNotAllowedHandler(NotFoundHandler);
}

}  // namespace quarn::protocol::rest
