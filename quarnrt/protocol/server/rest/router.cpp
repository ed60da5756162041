#include "quarnrt/protocol/server/rest/router.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <re2/re2.h>

#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {

// Outside the anonymous namespace: a route's matching closure holds these.
struct RouteToken {
  bool isVar = false;
  std::string text;  // literal text, or the variable's name
};

namespace {

// Literal and variable pieces of a template; a variable matches one or more
// characters other than "/".
bool MatchTokens(const std::vector<RouteToken>& toks, size_t ti, std::string_view path, size_t pi, Vars& vars) {
  if (ti == toks.size()) return pi == path.size();
  const RouteToken& t = toks[ti];
  if (!t.isVar) {
    if (path.compare(pi, t.text.size(), t.text) != 0) return false;
    return MatchTokens(toks, ti + 1, path, pi + t.text.size(), vars);
  }
  size_t end = path.find('/', pi);
  if (end == std::string_view::npos) end = path.size();
  for (size_t e = end; e > pi; --e) {  // greedy, then shorter
    if (MatchTokens(toks, ti + 1, path, e, vars)) {
      vars[t.text] = std::string(path.substr(pi, e - pi));
      return true;
    }
  }
  return false;
}

}  // namespace

class DefaultRouter::RouteImpl final : public Route {
 public:
  explicit RouteImpl(const DefaultRouter* router) : router_(router) {}

  Route& Handler(RouteHandler h) override {
    if (!inError_) handler_ = std::move(h);
    return *this;
  }
  Route& Handler(zelc::http::Handler h) override {
    if (!inError_) handler_ = [h = std::move(h)](ResponseWriter& w, const Request& r, const RouteMatch&) { h(w, r); };
    return *this;
  }
  Route& Headers(std::vector<std::string> pairs) override {
    if (pairs.size() % 2) inError_ = true;
    conditions_.push_back([pairs = std::move(pairs)](const Request& r, RouteMatch&) {
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (!r.header.Has(pairs[i])) return false;
        if (!pairs[i + 1].empty() && r.header.Get(pairs[i]) != pairs[i + 1]) return false;
      }
      return true;
    });
    return *this;
  }
  Route& HeadersRegexp(std::vector<std::string> pairs) override {
    if (pairs.size() % 2) {
      inError_ = true;
      return *this;
    }
    std::vector<std::pair<std::string, std::shared_ptr<re2::RE2>>> res;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      auto re = std::make_shared<re2::RE2>(pairs[i + 1]);
      if (!re->ok()) inError_ = true;
      res.emplace_back(pairs[i], std::move(re));
    }
    conditions_.push_back([res = std::move(res)](const Request& r, RouteMatch&) {
      for (const auto& [name, re] : res) {
        if (!r.header.Has(name) || !re2::RE2::PartialMatch(r.header.Get(name), *re)) return false;
      }
      return true;
    });
    return *this;
  }
  Route& Matcher(MatcherFunc f) override {
    conditions_.push_back([f = std::move(f)](const Request& r, RouteMatch& m) { return f(r, m); });
    return *this;
  }
  Route& Methods(std::vector<std::string> methods) override {
    for (auto& m : methods) {
      for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    methodIndex_ = conditions_.size();
    conditions_.push_back([methods = std::move(methods)](const Request& r, RouteMatch&) {
      return std::find(methods.begin(), methods.end(), r.method) != methods.end();
    });
    return *this;
  }
  Route& Path(const std::string& tpl) override {
    if (tpl.empty() || tpl[0] != '/') {
      inError_ = true;
      return *this;
    }
    std::vector<RouteToken> toks;
    std::string full = router_->joinPrefix_ + tpl;
    bool custom = false;
    std::string reText;
    std::vector<std::string> names;
    for (size_t i = 0; i < full.size();) {
      if (full[i] == '{') {
        size_t close = full.find('}', i);
        if (close == std::string::npos) {
          inError_ = true;
          return *this;
        }
        std::string inner = full.substr(i + 1, close - i - 1);
        size_t colon = inner.find(':');
        std::string name = inner.substr(0, colon);
        std::string pat = colon == std::string::npos ? "[^/]+" : inner.substr(colon + 1);
        custom = custom || colon != std::string::npos;
        toks.push_back({true, name});
        names.push_back(name);
        reText += "(" + pat + ")";
        i = close + 1;
      } else {
        size_t next = full.find('{', i);
        std::string lit = full.substr(i, next == std::string::npos ? std::string::npos : next - i);
        if (toks.empty() || toks.back().isVar) {
          toks.push_back({false, lit});
        } else {
          toks.back().text += lit;
        }
        for (char c : lit) {
          if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) reText += '\\';
          reText += c;
        }
        i += lit.size();
      }
    }
    if (custom) {
      auto re = std::make_shared<re2::RE2>(reText);
      if (!re->ok() || re->NumberOfCapturingGroups() != static_cast<int>(names.size())) {
        inError_ = true;
        return *this;
      }
      conditions_.push_back([re, names](const Request& r, RouteMatch& m) {
        std::vector<std::string> found(names.size());
        std::vector<re2::RE2::Arg> args(names.size());
        std::vector<const re2::RE2::Arg*> argp(names.size());
        for (size_t k = 0; k < names.size(); ++k) {
          args[k] = &found[k];
          argp[k] = &args[k];
        }
        if (!re2::RE2::FullMatchN(r.path, *re, argp.data(), static_cast<int>(argp.size()))) return false;
        for (size_t k = 0; k < names.size(); ++k) m.vars[names[k]] = found[k];
        return true;
      });
    } else {
      conditions_.push_back([toks = std::move(toks)](const Request& r, RouteMatch& m) {
        Vars vars;
        if (!MatchTokens(toks, 0, r.path, 0, vars)) return false;
        for (auto& [k, v] : vars) m.vars[k] = std::move(v);
        return true;
      });
    }
    return *this;
  }
  Route& Queries(std::vector<std::string> pairs) override {
    if (pairs.size() % 2) inError_ = true;
    conditions_.push_back([pairs = std::move(pairs)](const Request& r, RouteMatch&) {
      auto q = r.Query();  // standard form rules: "+" is a space
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        auto it = q.find(pairs[i]);
        if (it == q.end() || it->second != pairs[i + 1]) return false;
      }
      return true;
    });
    return *this;
  }

  enum class Outcome { kMatch, kNoMatch, kMethodOnly };
  Outcome Try(const Request& r, RouteMatch& m) const {
    if (inError_) return Outcome::kNoMatch;
    bool methodFailed = false;
    for (size_t i = 0; i < conditions_.size(); ++i) {
      if (conditions_[i](r, m)) continue;
      if (i != methodIndex_) return Outcome::kNoMatch;
      methodFailed = true;
    }
    if (methodFailed) return Outcome::kMethodOnly;
    return handler_ ? Outcome::kMatch : Outcome::kNoMatch;
  }
  const RouteHandler& GetHandler() const { return handler_; }

 private:
  const DefaultRouter* router_;
  bool inError_ = false;
  size_t methodIndex_ = static_cast<size_t>(-1);
  std::vector<std::function<bool(const Request&, RouteMatch&)>> conditions_;
  RouteHandler handler_;
};

DefaultRouter::DefaultRouter(std::string prefix) : prefix_(std::move(prefix)) {
  joinPrefix_ = prefix_;
  if (!joinPrefix_.empty() && joinPrefix_.back() == '/') joinPrefix_.pop_back();
}
DefaultRouter::~DefaultRouter() = default;

Route& DefaultRouter::AddRoute() {
  routes_.push_back(std::make_unique<RouteImpl>(this));
  return *routes_.back();
}

void DefaultRouter::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // The path is matched as received: no cleaning, no redirects.
  bool below = prefix_.empty() || r.path.compare(0, prefix_.size(), prefix_) == 0;
  bool methodOnly = false;
  if (below) {
    for (const auto& route : routes_) {
      RouteMatch m;
      m.route = route.get();
      switch (route->Try(r, m)) {
        case RouteImpl::Outcome::kMatch:
          route->GetHandler()(w, r, m);
          return;
        case RouteImpl::Outcome::kMethodOnly:
          methodOnly = true;
          break;
        case RouteImpl::Outcome::kNoMatch:
          break;
      }
    }
  }
  if (methodOnly) {
    if (methodNotAllowed_) return methodNotAllowed_(w, r);
    return zelc::http::WriteError(w, "405 method not allowed", 405);
  }
  if (notFound_) return notFound_(w, r);
  zelc::http::NotFound(w, r);
}

zelc::http::Handler DefaultRouter::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

std::shared_ptr<DefaultRouter> NewDefaultRouter(std::string prefix, const std::vector<RouterOption>& options) {
  auto r = std::make_shared<DefaultRouter>(std::move(prefix));
  for (const auto& o : options) o(*r);
  return r;
}

}  // namespace quarn::protocol::rest
