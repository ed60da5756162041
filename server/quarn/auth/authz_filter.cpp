/*
 * Decides whether the caller of an operation may make the call, then hands it to the wrapped
 * provider. Invoke joins service and operation id, finds the row for the result in the table and,
 * as the row says, passes the call on, asks for an identity, or has checkPrivilege put the
 * question to the server through AskServer. A refusal and a server that could not be asked stay
 * two different errors on the way up, because the switch and the memory of upgrade confirmations
 * treat them differently. HasPrivileges makes the same check but ignores the switch. The
 * connection hook and the published filter are process-wide state.
 */
#include "server/quarn/auth/authz_filter.h"

#include <algorithm>
#include <optional>
#include <mutex>

#include "base/shared_slot.h"
#include "kaltolib/object/common.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/security/identity.h"
#include "server/logger/logger.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/privilege_memory.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"

namespace zelc::quarnapi::auth {

namespace {

namespace core = quarn::core;

// checkPrivilege compares with this constant to decide what enters the upgrade memory, and Invoke
// tests for the prefix "KrLifecycle." as a literal of its own, so a new name has to be carried to
// both.
constexpr const char* kUpgrade = "KrLifecycle.Upgrade";
constexpr const char* kView = "KrLifecycle.View";

// Full operation names, compared whole in Invoke: no patterns, and a "$task" form of the same
// operation does not match.
const std::vector<std::string>& SwitchoverAllowList() {
  static const std::vector<std::string> l = {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get"};
  return l;
}

// Guards connHook, which can be replaced while checks run on other threads.
std::mutex connMu;
std::function<util::kaltoclient::Connection(const Context&)> connHook;

SharedSlot<AuthorizationFilter> published;

core::MethodResultPtr Unauthorized() {
  return core::NewErrorResult(quarn::bindings::CreateErrorValueFromMessageId(
      quarn::bindings::StdErrorDefinition("com.tarvik.quarn.std.errors.unauthorized"), "quarn.security.authorization.invalid",
      {}));
}

// Kept apart from Unauthorized so that a client can tell a missing login from a missing privilege.
core::MethodResultPtr Unauthenticated() {
  return core::NewErrorResult(quarn::bindings::CreateErrorValueFromMessageId(
      quarn::bindings::StdErrorDefinition("com.tarvik.quarn.std.errors.unauthenticated"),
      "quarn.security.authentication.failed", {}));
}

util::kaltoclient::Connection Connection(const Context& ctx) {
  // The hook is copied under the lock and run after the lock is released, so a slow lookup does
  // not hold up other checks, and a hook may call the setter without a deadlock.
  std::function<util::kaltoclient::Connection(const Context&)> f;
  {
    std::lock_guard l(connMu);
    f = connHook;
  }
  return f ? f(ctx) : kaltoClientConnectionImpl(ctx);
}

// A version that cannot be read or parsed counts as too old, so kaltoClientConnectionImpl falls
// back to the pnid connection instead of failing the check.
bool krSupportsNDC(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto v = util::appliance::GetVersion(ctx);
  if (!v) {
    log.Errorf("Unable to fetch appliance version, assuming no ndc: {}", v.error().Text());
    return false;
  }
  auto c = v->Compare("8.0.2");
  if (!c) {
    log.Errorf("Unable to parse the version: {}", c.error().Text());
    return false;
  }
  // Zero means an equal version, so 8.0.2 itself already counts as supporting.
  return *c >= 0;
}

// Whether the answer grants the privilege on the entity.
bool hasPrivilegeOnAllEntities(const Context& ctx, const std::vector<kalto::types::EntityPrivilege>& answer,
                               const kalto::types::ManagedObjectReference& entity, const std::string& privilege) {
  // Entries for the same entity are joined in the order they came, and the first one that names
  // the privilege decides; a later one with another IsGranted is not looked at.
  std::vector<kalto::types::PrivilegeAvailability> merged;
  bool found = false;
  for (const auto& e : answer) {
    if (!(e.Entity == entity)) continue;
    found = true;
    merged.insert(merged.end(), e.PrivAvailability.begin(), e.PrivAvailability.end());
  }
  // An answer without the entity gives false just as a denied privilege does, so AskServer reports
  // it as ErrNotAuthorized and not as ErrSsoDown.
  if (!found) {
    std::string all;
    for (const auto& e : answer) all += (all.empty() ? "" : " ") + e.Entity.String();
    logger::WithCtxOpID(ctx).Errorf("HasPrivilegeOnEntities did not return result for {}, returned: [{}]",
                                     entity.String(), all);
    return false;
  }
  for (const auto& p : merged) {
    if (p.PrivId == privilege) return p.IsGranted;
  }
  // The entity was answered for but the privilege was not listed: an answer that holds just
  // KrLifecycle.View, checked for KrLifecycle.Upgrade, ends here.
  return false;
}

// The server's answer to whether the user holds the privilege on the root
// folder: ErrNotAuthorized when it does not, ErrSsoDown when it could not be
// asked.
Status AskServer(const Context& ctx, const std::string& user, const std::string& privilege) {
  auto log = logger::WithCtxOpID(ctx);
  auto c = util::kaltoclient::Get(ctx, Connection(ctx));
  if (!c) {
    log.Errorf("Failed to get KR client for authorization: {}", c.error().Text());
    return Fail(Error(ErrSsoDown));
  }
  // Gives the client back on whichever return is taken below. It is declared after the client was
  // obtained, so a failed Get releases nothing.
  struct Releaser {
    const Context& ctx;
    util::kaltoclient::ClientPtr c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } releaser{ctx, *c};
  const auto& api = (*c)->API();
  const kalto::types::ManagedObjectReference root = api->ServiceContent.RootFolder;
  kalto::object::AuthorizationManager m(api);
  auto answer = m.HasUserPrivilegeOnEntities(ctx, {root}, user, {privilege});
  // A failed call says nothing about the user, so it gets the same error as having no client.
  // ErrNotAuthorized here would drop a standing upgrade confirmation and refuse the call even with
  // the switch off.
  if (!answer) return Fail(Error(ErrSsoDown));
  if (!hasPrivilegeOnAllEntities(ctx, *answer, root, privilege)) {
    log.Errorf("Failed to verify user privilege [{}] on entities ([{}]): {}", privilege, root.String(), "<nil>");
    return Fail(Error(ErrNotAuthorized));
  }
  return Ok();
}

}  // namespace

const std::map<std::string, std::string>& AuthorizationTable() {
  // A value is a privilege id, kAuthenticatedOnly for a caller who merely has an identity, or ""
  // for no identity at all. The order of the rows has no effect, since the longest matching
  // pattern wins: interop_bundle.set meets interop_bundle.* (upgrade) before interop.* (view).
  // There is no pattern for all of depot.services, patcher or deployment, so a new operation of
  // the first two, or a new interface under deployment, is refused until it gets a row.
  static const std::map<std::string, std::string> t = {
      {"com.tarvik.pqy.session.*", kAuthenticatedOnly},
      {"com.tarvik.pqy.tasks.*", kAuthenticatedOnly},
      // The operations of the discovery and interoperability interfaces
      // that change stored data: the bundle every report reads, and the
      // hand-added products.
      {"com.tarvik.korvane.lcm.interop.interop_bundle.*", kUpgrade},
      {"com.tarvik.korvane.lcm.discovery.associated_products.create", kUpgrade},
      {"com.tarvik.korvane.lcm.discovery.associated_products.update", kUpgrade},
      {"com.tarvik.korvane.lcm.discovery.associated_products.delete", kUpgrade},
      {"com.tarvik.korvane.lcm.interop.*", kView},
      {"com.tarvik.korvane.lcm.depot.services.get_service_spec", kView},
      {"com.tarvik.korvane.lcm.depot.services.get", kView},
      {"com.tarvik.korvane.lcm.depot.services.set", kUpgrade},
      {"com.tarvik.korvane.lcm.discovery.*", kView},
      {"com.tarvik.korvane.lcm.update.*", kView},
      {"com.tarvik.korvane.lcm.topology.*", kView},
      {"com.tarvik.korvane.lcm.reports.get", kView},
      {"com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.capabilities.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.desired_state.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.precheck_list.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.repository.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade_internal.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.*", ""},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status.*", kView},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.*", kUpgrade},
      {"com.tarvik.korvane.lcm.patcher.upgrade", kUpgrade},
      {"com.tarvik.korvane.lcm.patcher.check", kUpgrade},
      {"com.tarvik.korvane.lcm.patcher.get", kUpgrade},
      {"com.tarvik.korvane.lcm.patcher.get_status", kUpgrade},
      {"com.tarvik.korvane.lcm.patcher.get_version", kView},
      {"com.tarvik.korvane.lcm.deployment.upgrade_draft.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.target.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.source_config.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.container.*", kUpgrade},
      {"com.tarvik.korvane.lcm.deployment.prechecks.*", kUpgrade},
      {"com.tarvik.korvane.lcm.upgrade_payload.*", kUpgrade},
      {"com.tarvik.pqy.data.provider.metadata.schema.get", ""},
      {"com.tarvik.quarn.std.introspection.*", ""},
      {"com.tarvik.quarn.metadata.metamodel.component.list", ""},
      {"com.tarvik.korvane.lcm.notifications.ndc.certificate.notify", "CertificateManagement.Administer"},
      {"com.tarvik.common_appliance.commands.*", "Commands.Scan"},
  };
  return t;
}

// The copy is ordered by std::less<>, which lets PrivilegeFor look up a string_view without
// building a string. Nothing changes the map afterwards, so the pointers PrivilegeFor returns hold
// for the life of the filter.
AuthorizationFilter::AuthorizationFilter(core::APIProviderPtr provider, std::map<std::string, std::string> table,
                                         std::function<bool()> enabled)
    : provider_(std::move(provider)), authzMap_(table.begin(), table.end()), enabled_(std::move(enabled)) {}

std::shared_ptr<AuthorizationFilter> NewAuthorizationFilter(core::APIProviderPtr provider,
                                                            std::map<std::string, std::string> table,
                                                            std::function<bool()> enabled) {
  return std::make_shared<AuthorizationFilter>(std::move(provider), std::move(table), std::move(enabled));
}

// nullopt and "" are near opposites: without a row Invoke refuses the call, while an empty
// privilege opens it to callers without an identity.
std::optional<std::string> AuthorizationFilter::privilegeForOperation(const std::string& operation) const {
  const std::string* p = PrivilegeFor(operation);
  if (!p) return std::nullopt;
  return *p;
}

const std::string* AuthorizationFilter::PrivilegeFor(std::string_view operation) const {
  if (auto it = authzMap_.find(operation); it != authzMap_.end()) return &it->second;
  std::string pattern;
  // Enough for the longest pattern: cutting at a dot removes at least one character and ".*" adds
  // two.
  pattern.reserve(operation.size() + 1);
  // Drops the last part on each round: a.b.c tries a.b.* and then a.*, and the next round finds no
  // dot and returns null. A bare "*" is never tried, so there is no catch-all row.
  for (std::string_view id = operation;;) {
    auto dot = id.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    id = id.substr(0, dot);
    pattern.assign(id).append(".*");
    if (auto it = authzMap_.find(pattern); it != authzMap_.end()) return &it->second;
  }
}

// The user string is both the name the server is asked about and the key of the memory, so other
// callers must pass the form Invoke builds: name@domain, or the bare name without a domain.
Status AuthorizationFilter::checkPrivilege(const Context& ctx, const std::string& user, const std::string& privilege) {
  Status s = AskServer(ctx, user, privilege);
  // What the server said of the upgrade privilege stands for a while for
  // those that cannot ask it; a check that could not be made says nothing.
  if (privilege == kUpgrade) {
    if (s) {
      UpgradeConfirmations().Confirm(user);
    } else if (s.error().Is(ErrNotAuthorized)) {
      UpgradeConfirmations().Drop(user);
    }
  }
  return s;
}

bool AuthorizationFilter::HasPrivileges(const Context& ctx, const std::string& user,
                                        const std::vector<std::string>& privileges) {
  // Stops at the first privilege that is not confirmed and leaves the later ones unasked. An empty
  // list is true without a question to the server.
  for (const auto& p : privileges) {
    if (!checkPrivilege(ctx, user, p)) return false;
  }
  return true;
}

core::MethodResultPtr AuthorizationFilter::Invoke(const std::string& serviceId, const std::string& operationId,
                                                  const quarn::data::DataValuePtr& input,
                                                  const core::ExecutionContextPtr& ec) {
  const Context& ctx = ec->GetContext();
  // Made only when there is something to log: most calls log nothing.
  std::optional<logger::Logger> logged;
  auto log = [&]() -> logger::Logger& {
    if (!logged) logged = logger::WithCtxOpID(ctx);
    return *logged;
  };
  std::string op;
  op.reserve(serviceId.size() + 1 + operationId.size());
  op.append(serviceId).append(".").append(operationId);
  if (logger::Enabled(ctx, pkg::logger::Level::Debug)) log().Debugf("Got authz request for {}", op);
  // The lookup comes before any look at the caller, so an operation without a row is refused even
  // for root.
  const std::string* privilege = PrivilegeFor(op);
  if (!privilege) {
    log().Errorf("Privilege not found for {}", op);
    return Unauthorized();
  }
  if (!privilege->empty()) {
    auto id = GetIdentity(ctx, *ec);
    if (!id) {
      log().Errorf("Identity missing from ExecutionContext for {}", op);
      return Unauthenticated();
    }
    if (*privilege != kAuthenticatedOnly && *privilege != kDeferred) {
      // The root test gets name and domain separately, but the switchover user is compared in the
      // joined form, so switchoverUser with a domain is asked about like other users.
      std::string user = id->UserName();
      if (id->Domain()) user += "@" + *id->Domain();
      const bool allowed =
          IsRootUser(id->UserName(), id->Domain()) ||
          (user == kSwitchoverUser &&
           std::find(SwitchoverAllowList().begin(), SwitchoverAllowList().end(), op) != SwitchoverAllowList().end());
      if (allowed) {
        if (logger::Enabled(ctx, pkg::logger::Level::Debug)) log().Debugf("User {} authorized for {}", user, op);
      } else if (auto s = checkPrivilege(ctx, user, *privilege); !s) {
        // While the server is being moved the switch is off: a check that
        // could not be made lets the lifecycle operations through, never
        // a definite refusal and never another product's privilege.
        const bool lifecycle = privilege->rfind("KrLifecycle.", 0) == 0;
        // Read at the moment of the failure, so a flipped switch takes effect with the next call.
        // Without a reader the switch counts as on, the strict side.
        const bool on = enabled_ ? enabled_() : true;
        if (!s.error().Is(ErrSsoDown) || on || !lifecycle) return Unauthorized();
        // The value must be a std::string, since the check after the call reads it with
        // any_cast<std::string>, which gives null for a const char*.
        if (auto sc = ec->GetSecurityContext()) sc->SetProperty(kRequestAuthorized, std::string(kRequestAuthorized));
      }
    }
  }
  auto result = provider_->Invoke(serviceId, operationId, input, ec);
  // For a deferred row the provider decides and leaves the mark in the security context, so the
  // mark can be looked at only after the call. Errors and streams go back as they are; a plain
  // success without the mark is replaced.
  if (*privilege == kDeferred && result && !result->IsResponseStream() && result->IsSuccess()) {
    auto sc = ec->GetSecurityContext();
    const std::any* v = sc ? sc->Property(kRequestAuthorized) : nullptr;
    const std::string* t = v ? std::any_cast<std::string>(v) : nullptr;
    if (!t || *t != kRequestAuthorized) {
      log().Errorf("Function {}.{} did not mark result as authorized", serviceId, operationId);
      return Unauthorized();
    }
  }
  return result;
}

// Storing null withdraws the filter. Whoever fetched it earlier holds a shared_ptr and keeps it
// alive.
void PublishAuthorizationFilter(std::shared_ptr<AuthorizationFilter> f) { published.Store(std::move(f)); }
std::shared_ptr<AuthorizationFilter> GetAuthorizationFilter() { return published.Load(); }

// Runs for each check while no hook is set, before a client is fetched, so the version lookup is
// part of the cost of a check.
util::kaltoclient::Connection kaltoClientConnectionImpl(const Context& ctx) {
  util::kaltoclient::Connection c;
  c.Auth = "token";
  if (krSupportsNDC(ctx)) {
    logger::WithCtxOpID(ctx).Info("Using localhost-based connection for authz filter");
    c.Host = "localhost";
    c.Port = 1080;
  } else {
    logger::WithCtxOpID(ctx).Info("Using pnid-based connection for authz filter");
    c.Host = util::appliance::PNID();
    c.Port = serviceconfig::Get().KrPort;
  }
  return c;
}

void SetKaltoClientConnectionForTest(std::function<util::kaltoclient::Connection(const Context&)> f) {
  // A null function brings kaltoClientConnectionImpl back. A check that has already copied the old
  // hook finishes with it.
  std::lock_guard l(connMu);
  connHook = std::move(f);
}

}  // namespace zelc::quarnapi::auth
