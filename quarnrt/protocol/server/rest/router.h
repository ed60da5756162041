// The REST router: an ordered list of routes, each a chain of conditions
// (method, path template, query pairs, matcher functions) and a handler.
// The first route whose conditions all hold serves the request; requests
// that no route takes go to the not-found handler (or the
// method-not-allowed handler when only the method failed).
//
//   auto router = quarn::protocol::rest::NewDefaultRouter("/lcm/rest/");
//   router->AddRoute().Methods({"GET"}).Path("/pqy/tasks/{task}").Handler(h);
//   mux.Handle("/lcm/rest/", router->AsHandler());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace quarn::protocol::rest {

using zelc::http::Request;
using zelc::http::ResponseWriter;

class Route;
using Vars = std::map<std::string, std::string, std::less<>>;

struct RouteMatch {
  const Route* route = nullptr;
  Vars vars;
};

// A route's handler sees the path variables of its match.
using RouteHandler = std::function<void(ResponseWriter&, const Request&, const RouteMatch&)>;
using MatcherFunc = std::function<bool(const Request&, const RouteMatch&)>;

class Route {
 public:
  virtual ~Route() = default;
  // Ignored when the route is in error.
  virtual Route& Handler(RouteHandler h) = 0;
  virtual Route& Handler(zelc::http::Handler h) = 0;
  virtual Route& Headers(std::vector<std::string> pairs) = 0;
  virtual Route& HeadersRegexp(std::vector<std::string> pairs) = 0;
  virtual Route& Matcher(MatcherFunc f) = 0;
  virtual Route& Methods(std::vector<std::string> methods) = 0;
  // A template not starting with "/" puts the route in error.
  virtual Route& Path(const std::string& tpl) = 0;
  virtual Route& Queries(std::vector<std::string> pairs) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual void AddMethodNotAllowedHandler(zelc::http::Handler h) = 0;
  virtual void AddNotFoundHandler(zelc::http::Handler h) = 0;
  virtual Route& AddRoute() = 0;
};

class DefaultRouter final : public Router {
 public:
  explicit DefaultRouter(std::string prefix);
  ~DefaultRouter() override;
  void AddMethodNotAllowedHandler(zelc::http::Handler h) override { methodNotAllowed_ = std::move(h); }
  void AddNotFoundHandler(zelc::http::Handler h) override { notFound_ = std::move(h); }
  Route& AddRoute() override;
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // REQUIRES: the router outlives the handler.
  zelc::http::Handler AsHandler() const;
  const std::string& Prefix() const { return prefix_; }

 private:
  class RouteImpl;
  std::string prefix_;      // as given, "/lcm/rest/"
  std::string joinPrefix_;  // without the trailing "/"
  std::vector<std::unique_ptr<RouteImpl>> routes_;
  zelc::http::Handler notFound_;
  zelc::http::Handler methodNotAllowed_;
};

using RouterOption = std::function<void(DefaultRouter&)>;
std::shared_ptr<DefaultRouter> NewDefaultRouter(std::string prefix, const std::vector<RouterOption>& options = {});

}  // namespace quarn::protocol::rest

namespace quarn::protocol::server {
namespace rest = ::quarn::protocol::rest;
}
