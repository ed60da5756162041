/*
 * Guards the next provider by checking each call's authentication scheme against declared
 * metadata. Construction reads the metadata files into scheme, operation, service and package
 * tables, and a file that fails to load yields an error instead of a filter. After that the tables
 * are only read, so Allowed can hand out pointers into them. Invoke gathers the accepted scheme
 * identifiers, compares them with the one in the call's security context, asks the handlers in
 * order and stores the identity found in that same context before passing the call on. A refusal
 * comes back as an error result, and the next provider is not called.
 */
#include "quarnrt/security/authn_filter.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/log/logger.h"

namespace quarn::security {

namespace {

using nlohmann::json;
using zelc::Fail;

constexpr const char* kUnauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";
constexpr const char* kOperationNotFound = "com.tarvik.quarn.std.errors.operation_not_found";

// Full keys in the form Allowed builds, service, dot, operation: service
// "com.tarvik.quarn.std.introspection.service" with operation "list" gives the fourth entry.
// Allowed consults the set only when the metadata yields no scheme.
const std::set<std::string>& BuiltInOperations() {
  static const std::set<std::string> ops = {
      "com.tarvik.quarn.std.introspection.operation.list", "com.tarvik.quarn.std.introspection.operation.get",
      "com.tarvik.quarn.std.introspection.provider.get",   "com.tarvik.quarn.std.introspection.service.list",
      "com.tarvik.quarn.std.introspection.service.get"};
  return ops;
}

// Member names match field names without regard to case.
const json* Member(const json& o, const char* name) {
  // Null for a non-object lets callers probe a value before they have checked its type.
  if (!o.is_object()) return nullptr;
  // The default json object iterates in key order, so if both "Name" and "name" are present,
  // "Name" is found first.
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name) == 0) return &it.value();
  }
  return nullptr;
}

// Type names for error texts. All three number forms share one name, so a reference of 42 is
// reported as "found float64".
std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "map[string]interface {}";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "<nil>";
    default: return v.type_name();
  }
}

core::MethodResultPtr Answer(const char* errorName, const char* messageID, l10n::Params params = {}) {
  return core::NewErrorResult(
      bindings::CreateErrorValueFromMessageId(bindings::StdErrorDefinition(errorName), messageID, std::move(params)));
}

// Texts of a scheme reference, or an error naming its kind.
zelc::Result<std::vector<std::string>> References(const json& ref) {
  // A single text is a list of one, so "session" and ["session"] load alike.
  if (ref.is_string()) return std::vector<std::string>{ref.get<std::string>()};
  if (ref.is_array()) {
    std::vector<std::string> out;
    for (const auto& e : ref) {
      // One element of the wrong type refuses the whole array; no partial list is returned.
      if (!e.is_string()) return Fail("Expected string or json array but found " + KindOf(e));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  return Fail("Expected string or json array but found " + KindOf(ref));
}

}  // namespace

// Adds one file's metadata to the tables. Entries are written as they are read, so after an error
// the tables may hold part of the file; NewAuthenticationFilter then drops the whole filter.
zelc::Status AuthenticationFilter::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  // An empty file gets past this check, because inserting nothing marks ss and not in; the parser
  // then refuses it.
  if (!in || in.bad()) {
    log::Errorf("Error reading authentication metadata file {}", path);
    return Fail(zelc::Error::FromErrno("open", path, errno ? errno : ENOENT));
  }
  json doc;
  try {
    doc = json::parse(ss.str());
  } catch (const json::exception& e) {
    return Fail("invalid authentication metadata " + path + ": " + e.what());
  }
  // Absent and malformed are told apart: a file without "Authentication" or "Component" loads as
  // empty, while either one present with a non-object value is an error.
  const json* comp = Member(doc, "Authentication") ? Member(*Member(doc, "Authentication"), "Component") : nullptr;
  if (!doc.is_object() || (Member(doc, "Authentication") && !Member(doc, "Authentication")->is_object()) ||
      (comp && !comp->is_object())) {
    return Fail("invalid authentication metadata " + path + ": unexpected structure");
  }
  if (!comp) return zelc::Ok();
  const json* nameJ = Member(*comp, "Name");
  if (nameJ && !nameJ->is_string()) return Fail("invalid authentication metadata " + path + ": Name is not a text");
  const std::string name = nameJ ? nameJ->get<std::string>() : "";
  // Three outcomes: an error for a section of the wrong type, a null pointer for one that is
  // absent or null, otherwise the object. Callers must therefore test the result first and the
  // pointer second.
  auto section = [&](const char* n) -> zelc::Result<const json*> {
    const json* s = Member(*comp, n);
    if (s && !s->is_object() && !s->is_null()) return Fail("invalid authentication metadata " + path + ": " + n);
    return s && s->is_object() ? s : nullptr;
  };
  // Schemes load before packages and services because the anonymous check below looks their
  // references up in schemes_.
  auto schemes = section("Schemes");
  if (!schemes) return Fail(schemes.error());
  if (*schemes) {
    for (auto it = (*schemes)->begin(); it != (*schemes)->end(); ++it) {
      if (!it.value().is_object()) return Fail("invalid authentication metadata " + path + ": scheme " + it.key());
      Scheme s;
      const json* t = Member(it.value(), "Type");
      const json* a = Member(it.value(), "AuthenticationScheme");
      if ((t && !t->is_string()) || (a && !a->is_string())) {
        return Fail("invalid authentication metadata " + path + ": scheme " + it.key());
      }
      s.Type = t ? t->get<std::string>() : "";
      s.AuthenticationScheme = a ? a->get<std::string>() : "";
      // The component name keeps equal scheme names of different components apart: "session" in
      // component "lcm" is stored as "lcm:session".
      schemes_[name + ":" + it.key()] = s;
    }
  }
  // Qualifies references the same way as the scheme keys, so a reference can only reach a scheme
  // filed under the same component name.
  auto keys = [&](const std::vector<std::string>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(name + ":" + r);
    return out;
  };
  auto ops = section("Operations");
  if (!ops) return Fail(ops.error());
  if (*ops) {
    for (auto it = (*ops)->begin(); it != (*ops)->end(); ++it) {
      auto refs = References(it.value());
      if (!refs) {
        // A bad operation entry is logged and skipped rather than failing the load; that operation
        // is left with what its service and package allow. The same mistake under packages or
        // services ends the load.
        log::Error(refs.error().Text());
        continue;
      }
      operations_[it.key()] = keys(*refs);
    }
  }
  for (auto [sectionName, target] : {std::pair{"Packages", &packages_}, std::pair{"Services", &services_}}) {
    auto sec = section(sectionName);
    if (!sec) return Fail(sec.error());
    if (!*sec) continue;
    for (auto it = (*sec)->begin(); it != (*sec)->end(); ++it) {
      auto refs = References(it.value());
      if (!refs) return Fail(refs.error());
      for (const auto& k : keys(*refs)) {
        // A reference to an unknown scheme is no error here; Level later leaves it out.
        auto s = schemes_.find(k);
        // Levels add up in Allowed, so an anonymous scheme on a package or service would admit
        // calls without credentials to the operations beneath it.
        if (s != schemes_.end() && s->second.AuthenticationScheme == core::kNoAuthenticationSchemeID) {
          return Fail("Invalid authentication metadata for " + it.key() +
                      ". Anonymous scheme should be assigned to individual operations.");
        }
      }
      (*target)[it.key()] = keys(*refs);
    }
  }
  return zelc::Ok();
}

zelc::Result<std::shared_ptr<AuthenticationFilter>> NewAuthenticationFilter(
    std::vector<std::shared_ptr<AuthenticationHandler>> handlers, core::APIProviderPtr next,
    const std::vector<std::string>& metadataFiles) {
  auto f = std::shared_ptr<AuthenticationFilter>(new AuthenticationFilter());
  f->authHandlers_ = std::move(handlers);
  f->provider_ = std::move(next);
  for (const auto& p : metadataFiles) {
    if (auto s = f->Load(p); !s) {
      log::Errorf("Failed to load authentication metadata: {}", s.error().Text());
      return Fail(s.error());
    }
  }
  return f;
}

// Pointers appended here point into schemes_, whose map nodes stay put. References that name no
// known scheme are dropped.
void AuthenticationFilter::Level(const std::vector<std::string>* refs, std::vector<const std::string*>& into) const {
  if (!refs) return;
  const std::size_t from = into.size();
  for (const auto& k : *refs) {
    if (auto s = schemes_.find(k); s != schemes_.end()) into.push_back(&s->second.AuthenticationScheme);
  }
  // A level that resolves to one scheme with an empty identifier counts as having none. The size
  // is compared with from because into already holds the earlier levels' entries.
  if (into.size() == from + 1 && into.back()->empty()) into.pop_back();
}

// The operation, service and package levels are joined; a narrower level does not replace a wider
// one. For "com.tarvik.lcm.svc" and "get", an operation entry of session and a service entry of
// session and user accept both schemes.
void AuthenticationFilter::Allowed(const std::string& s, const std::string& o,
                                   std::vector<const std::string*>& out) const {
  // The thread's key text, reused: the lookup makes no string.
  static thread_local std::string opKey;
  opKey.assign(s).append(".").append(o);
  auto refsOf = [](const Table& t, std::string_view key) -> const std::vector<std::string>* {
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
  };
  std::vector<const std::string*>& all = out;
  all.clear();
  const auto* op = refsOf(operations_, opKey);
  if (!op) log::Debugf("Operation specific authentication scheme for {} not found.", log::Bounded{opKey});
  Level(op, all);
  const auto* svc = refsOf(services_, s);
  if (!svc) log::Debugf("Service specific authentication scheme for {} not found.", log::Bounded{s});
  Level(svc, all);
  // Longest package that is the service's part before its last "." or a
  // leading run of its whole dotted name parts ("com.a" covers "com.a.b",
  // not "com.ab"): the part itself, then each shorter run.
  std::string_view part = std::string_view(s).substr(0, s.rfind('.') == std::string::npos ? s.size() : s.rfind('.'));
  const std::vector<std::string>* pkg = nullptr;
  // For service "com.a.b.svc" the runs tried are "com.a.b", "com.a" and "com". The first hit ends
  // the search, so a shorter package adds nothing to a longer one.
  for (std::string_view run = part;;) {
    if ((pkg = refsOf(packages_, run))) break;
    std::size_t dot = run.rfind('.');
    if (dot == std::string_view::npos) break;
    run = run.substr(0, dot);
  }
  if (pkg) {
    Level(pkg, all);
  } else {
    log::Debugf("Could not find package specific auth scheme for {}", log::Bounded{s});
  }
  // Static, because out keeps a pointer to it after this method returns.
  static const std::string kNoAuth(core::kNoAuthenticationSchemeID);
  if (all.empty() && BuiltInOperations().count(opKey)) all.push_back(&kNoAuth);
  // Each scheme once, where it came first.
  std::size_t kept = 0;
  // Compacts in place: the first kept entries are the distinct ones, and kept never passes i, so
  // no unread entry is overwritten. Texts are compared, not pointers, since two components may
  // declare the same identifier: a, b, a becomes a, b.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string* a = all[i];
    if (std::find_if(all.begin(), all.begin() + kept, [&](const std::string* b) { return *b == *a; }) ==
        all.begin() + kept) {
      all[kept++] = a;
    }
  }
  all.resize(kept);
}

std::vector<std::string> AuthenticationFilter::AllowedSchemes(const std::string& s, const std::string& o) const {
  std::vector<const std::string*> allowed;
  Allowed(s, o, allowed);
  std::vector<std::string> out;
  out.reserve(allowed.size());
  for (const std::string* a : allowed) out.push_back(*a);
  return out;
}

// Decides in order: no accepted scheme, no security context, no scheme identifier, identifier of
// the wrong type, anonymous call, scheme not accepted, and only then the handlers.
core::MethodResultPtr AuthenticationFilter::Invoke(const std::string& s, const std::string& o,
                                                   const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) {
  std::vector<const std::string*> allowed;
  allowed.reserve(4);
  Allowed(s, o, allowed);
  // An operation without any accepted scheme is refused before the context is looked at, so
  // leaving out metadata closes an operation rather than opening it.
  if (allowed.empty()) return Answer(kOperationNotFound, "quarn.authentication.metadata.required");
  auto allows = [&](std::string_view scheme) {
    return std::find_if(allowed.begin(), allowed.end(), [&](const std::string* a) { return *a == scheme; }) !=
           allowed.end();
  };
  const bool noAuth = allows(core::kNoAuthenticationSchemeID);
  auto pass = [&] { return provider_->Invoke(s, o, input, ec); };
  auto sc = ec->GetSecurityContext();
  if (!sc) {
    if (noAuth) return pass();
    return Answer(kUnauthenticated, "quarn.security.authentication.invalid");
  }
  const std::any* scheme = sc->Property(core::kSchemeID);
  if (!scheme) {
    if (noAuth) {
      log::Debug("Authn scheme Id is not provided but NO AUTH is allowed hence invoking the operation");
      return pass();
    }
    return Answer(kUnauthenticated, "quarn.security.authentication.invalid");
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and only an
  // exact std::string matches.
  const std::string* schemeID = std::any_cast<std::string>(scheme);
  if (!schemeID) {
    std::string kind = scheme->type() == typeid(int64_t) || scheme->type() == typeid(double) ? "float64"
                       : scheme->type() == typeid(bool)                                    ? "bool"
                                                                                           : "unknown";
    log::Debugf("Invalid Authentication Scheme present in request, invalid type : {}", kind);
    return Answer(kUnauthenticated, "quarn.security.authentication.scheme.invalid", {{"type", kind}});
  }
  if (*schemeID == core::kNoAuthenticationSchemeID && noAuth) {
    log::Debug("Provided requestScheme is NO_AUTH hence invoking api provider");
    return pass();
  }
  // A scheme that is not accepted still goes on to the handlers when anonymous calls are allowed;
  // without that it is refused here with the accepted list joined by commas.
  if (allows(*schemeID)) {
    log::Debug("Required Authentication scheme is provided");
  } else if (!noAuth) {
    log::Debugf("Provided Authentication Scheme is not valid to invoke this operation {}", log::Bounded{o});
    std::string joined;
    for (size_t i = 0; i < allowed.size(); ++i) joined += (i ? "," : "") + *allowed[i];
    return Answer(kUnauthenticated, "quarn.security.authentication.scheme",
                  {{"allowedSchemes", joined}, {"providedScheme", *schemeID}});
  }
  // Handlers run in order until one returns an identity or an error. A null identity means the
  // handler passes, and the next one is asked.
  for (const auto& h : authHandlers_) {
    auto id = h->Authenticate(ec->GetContext(), *sc);
    // An error refuses the call even where anonymous access is allowed: credentials that were
    // presented and failed do not fall back to an anonymous call.
    if (!id) {
      // Counted per scheme, and a full check apart: a flood of one kind of
      // failure leaves the others their own lines. The scheme is one the
      // operation allows, never a caller's free text.
      const bool busy = id.error().Is(ErrAuthenticationBusy);
      log::ErrorfOfKind(busy ? "busy " + *schemeID : *schemeID, "Authentication failed: {}",
                        log::TruncatedError(id.error().Text()));
      if (busy) {
        return Answer(kUnauthenticated, "quarn.security.authentication.busy", {{"reason", id.error().Text()}});
      }
      return Answer(kUnauthenticated, "quarn.security.authentication.invalid");
    }
    if (*id) {
      // Must come before pass, since the next provider receives the same execution context and
      // finds the identity there.
      sc->SetProperty(core::kAuthnIdentityKey, *id);
      return pass();
    }
  }
  // No handler took the call; an operation open to anonymous callers goes ahead without an
  // identity being recorded.
  if (noAuth) return pass();
  log::Info("Could not find supporting authentication handler");
  return Answer(kUnauthenticated, "quarn.security.authentication.invalid");
}

}  // namespace quarn::security
