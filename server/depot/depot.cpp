/*
 * Registers external depot services and reads the stored registration back. A set is validated
 * before the lock is taken. Under the exclusive lock it then adds certificates, configures the
 * listener, reads what was stored earlier, and persists the new list. A failure at the listener or
 * at persisting withdraws the certificate chain when its identifier is known. Clearing the custom
 * URL runs in a thread of its own after the set is stored, and the destructor joins such threads.
 */
#include "server/depot/depot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>

#include <cctype>
#include <set>

#include "server/depot/preld/preld.h"
#include "server/depot/util/util.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/util/message/message.h"

namespace zelc::depot {

namespace {

const std::vector<std::string>& SupportedTypes() {
  static const std::vector<std::string> t{std::string(kDepotServiceType)};
  return t;
}

constexpr const char* kP = "com.tarvik.korvane.zelc.depot.";
struct Pair {
  std::string msg, res;
  util::message::Definition Def() const { return {msg, res}; }
};
// Adds ".error" to the name but takes the resolution as given, so callers write its suffix
// themselves. This lets several errors share one resolution: "persistence" with
// "general.resolution" gives IDs ending in "persistence.error" and "general.resolution".
Pair Msg(std::string_view name, std::string_view res) {
  return {kP + std::string(name) + ".error", kP + std::string(res)};
}

Error Invalid(std::string_view name, std::vector<std::string> msgArgs, std::vector<std::string> resArgs = {}) {
  Pair p = Msg(name, std::string(name) + ".resolution");
  return p.Def().create().MsgArgs(std::move(msgArgs)).ResArgs(std::move(resArgs)).InvalidArgumentErr();
}

// A signed decimal integer: an optional sign, then digits only.
std::optional<long long> ParseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Refuses an empty text and a lone sign, neither of which has a digit.
  if (i >= s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Capping before the multiplication keeps v at 10000009 or less however long the text is, so
    // it cannot overflow. The loop still visits the remaining characters, so a letter after many
    // digits is refused.
    if (v > 1000000) v = 1000000;  // far beyond the range; stays out of it
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string Trim(std::string s) {
  // The parameter is unsigned because std::isspace is undefined for negative char values.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() points just past the last character that is not a space. A text of nothing but white
  // space is already empty here, and the erase does nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

}  // namespace

ServicesManager::ServicesManager(UpdateCertificateFunc updateCertificate, ConfigureEnvoyFunc configureEnvoy,
                                 PolicyClientFunc policyClient)
    : configureEnvoyFunc_(std::move(configureEnvoy)), policyClientFunc_(std::move(policyClient)) {
  // Adapts a step that reports only success or failure. It answers an empty chain identifier, so a
  // later failure finds nothing to remove. A null function leaves the step unset, which is enough
  // for validation because that calls none of the steps.
  if (updateCertificate) {
    addCertificatesFunc_ = [f = std::move(updateCertificate)](const Context& ctx,
                                                              const std::vector<ServicesService>& s) -> Result<std::string> {
      if (auto st = f(ctx, s); !st) return Fail(st.error());
      return std::string();
    };
  }
}

ServicesManager::ServicesManager(AddCertificatesFunc addCertificates, RemoveCertificatesFunc removeCertificates,
                                 ConfigureEnvoyFunc configureEnvoy, PolicyClientFunc policyClient)
    : addCertificatesFunc_(std::move(addCertificates)), removeCertificatesFunc_(std::move(removeCertificates)),
      configureEnvoyFunc_(std::move(configureEnvoy)), policyClientFunc_(std::move(policyClient)) {}

// Joining is required: destroying a std::thread that is still joinable ends the process.
ServicesManager::~ServicesManager() { WaitForClearingForTest(); }

void ServicesManager::WaitForClearingForTest() {
  // The threads are moved out under the lock and joined outside it, so a Set that starts another
  // task meanwhile is not held up by the wait.
  std::vector<std::thread> running;
  {
    std::lock_guard l(tasksMu_);
    running.swap(tasks_);
  }
  for (auto& t : running) t.join();
}

// Stops at the first broken rule and reports that one alone. It reads just the spec, so it needs
// no lock.
Status ServicesManager::validateSetSpec(const Context& ctx, const ServicesSetSpec& spec) const {
  auto log = logger::WithCtxOpID(ctx);
  std::set<std::string> seen;
  for (const auto& s : spec.Services) {
    if (!seen.insert(s.Type_).second) {
      log.Warnf("Duplicate service type found: {}. Each service type can only appear once in the configuration",
                logger::Truncated(s.Type_));
      return Fail(Invalid("duplicate_service_type", {s.Type_}));
    }
    const auto& supported = SupportedTypes();
    if (std::find(supported.begin(), supported.end(), s.Type_) == supported.end()) {
      log.Warnf("Invalid service type: {}. Supported types are: [{}]",
                logger::Truncated(s.Type_), fmt::join(supported, " "));
      return Fail(Invalid("unsupported_service_type", {s.Type_}, {fmt::format("{}", fmt::join(supported, ", "))}));
    }
    // The listener needs the service's first node: a service without one
    // is refused here, before anything is changed.
    if (s.Nodes.empty()) {
      log.Warnf("Service {} must have at least one node", logger::Truncated(s.Name));
      return Fail(Invalid("missing_node", {s.Name}));
    }
    for (const auto& n : s.Nodes) {
      if (n.Addresses.empty()) {
        log.Warnf("Node {} must have at least one address", logger::Truncated(n.Name));
        return Fail(Invalid("missing_address", {n.Name, s.Name}));
      }
      for (const auto& a : n.Addresses) {
        if (!IsAddressOfType(a.Type_.Text(), a.Value)) {
          log.Warnf("Invalid {} address for node {}: {}",
                    logger::TruncatedError(a.Type_.Text()), logger::Truncated(n.Name), logger::Truncated(a.Value));
          return Fail(Invalid("invalid_address", {a.Value, n.Name, s.Name, a.Type_.Text()}));
        }
      }
      // A missing port and an empty one both count as not given.
      if (n.Port && !n.Port->empty()) {
        auto v = ParseInt(*n.Port);
        if (!v) {
          log.Warnf("Invalid port value for node {}: {}. Port must be an integer string",
                    logger::Truncated(n.Name), logger::Truncated(*n.Port));
          return Fail(Invalid("invalid_port", {*n.Port, s.Name, n.Name}));
        }
        // The number serves the range check alone; the text is stored as it came, so "0443" stays
        // "0443". For an overlong port the log shows the capped number, while the error carries
        // the original text.
        if (*v < 1 || *v > 65535) {
          log.Warnf("Port value out of valid range for node {}: {}. Port must be between 1 and 65535",
                    logger::Truncated(n.Name), *v);
          return Fail(Invalid("invalid_port", {*n.Port, s.Name, n.Name}));
        }
      }
    }
  }
  return {};
}

Status ServicesManager::Set(const Context& ctx, const ServicesSetSpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = validateSetSpec(ctx, spec); !s) {
    log.Errorf("Error while validating the services configuration: {}.", logger::TruncatedError(s.error().Text()));
    return s;
  }
  // Held through all the steps below, so two sets cannot interleave and a reader sees the stored
  // list from before or after a set.
  std::unique_lock lock(mutex_);
  auto added = addCertificatesFunc_(ctx, spec.Services);
  if (!added) {
    log.Errorf("Error while updating the certificates in LUMBO: {}.", logger::TruncatedError(added.error().Text()));
    return Fail(added.error());
  }
  // A set refused after this step leaves no trust behind it.
  auto undo = [&, &chain = *added](Error e) -> Status {
    // An empty identifier means there is nothing to withdraw. A failed removal is logged, and the
    // caller still gets the error that stopped the set.
    if (!chain.empty() && removeCertificatesFunc_) {
      if (auto st = removeCertificatesFunc_(ctx, chain); !st) {
        log.Errorf("Error while removing the certificates the rejected configuration added: {}.",
                   logger::TruncatedError(st.error().Text()));
      }
    }
    return Fail(std::move(e));
  };
  // Ends up true only when this set configured a depot and the earlier list was readable and held
  // none.
  bool depotConfigured = false;
  for (const auto& s : spec.Services) {
    if (s.Type_ != kDepotServiceType) {
      log.Infof("Skipping service {} as no additional configuration is needed", logger::Truncated(s.Type_));
      continue;
    }
    if (auto st = configureEnvoyFunc_(ctx, s); !st) {
      log.Errorf("Error while configuring envoy redirection: {}.", logger::TruncatedError(st.error().Text()));
      return undo(Msg("envoy_config", "envoy_config.resolution").Def().Err());
    }
    depotConfigured = true;
  }
  // Must come before the new list is persisted. Read afterwards, it would find the depot just
  // stored and the clearing would never start.
  auto previous = depotutil::RetrievePersistedData(ctx);
  if (!previous) {
    log.Warnf("Error while retrieving persisted data: {}. Cannot clear custom depot",
              logger::TruncatedError(previous.error().Text()));
    // Without the earlier list it is unknown whether a depot was already registered, so the custom
    // URL is left alone. The set itself goes on and replaces the stored data.
    depotConfigured = false;
  } else {
    for (const auto& s : *previous) {
      if (s.Type_ == kDepotServiceType) {
        log.Info("Skip clearing custom depot as it was configured after PRELD registration");
        depotConfigured = false;
        break;
      }
    }
  }
  if (auto s = depotutil::PersistConfiguration(ctx, spec.Services); !s) {
    log.Errorf("Error while persisting services configuration: {}.", logger::TruncatedError(s.error().Text()));
    return undo(Msg("persistence", "general.resolution").Def().Err());
  }
  if (depotConfigured) {
    log.Info("Starting async task to clear custom URL");
    std::lock_guard l(tasksMu_);
    // The task captures its own copies of the context and the client function, so it uses neither
    // the caller's context object nor the manager's members. It starts after persisting, so a
    // refused set clears nothing.
    tasks_.emplace_back([ctx, f = policyClientFunc_] { clearCustomDepot(ctx, f); });
  }
  return {};
}

Result<std::vector<ServicesService>> ServicesManager::Get(const Context& ctx) {
  std::shared_lock lock(mutex_);
  auto got = depotutil::RetrievePersistedData(ctx);
  if (!got) {
    logger::WithCtxOpID(ctx).Errorf("Error while retrieving the services configuration: {}.",
                                    logger::TruncatedError(got.error().Text()));
    return Fail(got.error());
  }
  return got;
}

// Takes no lock itself because Get does, and std::shared_mutex must not be locked twice by one
// thread. The detailed read error goes to the log; the caller gets a general retrieval error.
Result<ServicesService> ServicesManager::GetServiceSpec(const Context& ctx, const std::string& serviceType) {
  auto log = logger::WithCtxOpID(ctx);
  auto all = Get(ctx);
  if (!all) {
    log.Errorf("Error while loading services configuration: {}", logger::TruncatedError(all.error().Text()));
    return Fail(Msg("config_retrieval", "general.resolution").Def().Err());
  }
  log.Infof("Searching for service configuration for service type {}", logger::Truncated(serviceType));
  for (const auto& s : *all) {
    if (s.Type_ == serviceType) {
      log.Infof("Found service configuration for service type {}", logger::Truncated(serviceType));
      return s;
    }
  }
  log.Errorf("Couldn't get service configuration for service type {}", logger::Truncated(serviceType));
  return Fail(Msg("service_not_found", "service_not_found.resolution").Def().MsgArgs(serviceType).NotFoundErr());
}

void clearCustomDepot(const Context& ctx, const PolicyClientFunc& policyClient) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Attempting to clear depot custom URL");
  // An unset function becomes a failed result, so it takes the same logged exit as a client that
  // could not be made.
  auto client = policyClient ? policyClient(ctx) : Result<update::PolicyClientPtr>(Fail(Error("no policy client")));
  if (!client) {
    log.Warnf("Error while getting policy client: {}. Skipping cleanup of custom depot",
              logger::TruncatedError(client.error().Text()));
    return;
  }
  auto current = (*client)->GetWithContext(ctx);
  if (!current) {
    log.Warnf("Error while getting current custom depot configuration: {}. Skipping cleanup of custom depot",
              current.error().Text());
    return;
  }
  if (!current->CustomURL || Trim(*current->CustomURL).empty()) {
    log.Info("Custom depot is not configured. No Cleanup is required.");
    return;
  }
  // The clearing works by omission: the new policy copies three settings and leaves the custom URL
  // unset, along with its user name and password.
  update::PolicyConfig cfg;
  cfg.CheckSchedule = current->CheckSchedule;
  cfg.AutoStage = current->AutoStage;
  cfg.CertificateCheck = current->CertificateCheck;
  if (auto s = (*client)->SetWithContext(ctx, cfg); !s) {
    log.Warnf("Could not clear custom depot configuration due to error: {}. Skipping cleanup of custom depot.",
              s.error().Text());
    return;
  }
  log.Info("Successfully cleared custom depot configuration");
}

bool IsAddressOfType(std::string_view type, std::string_view value) {
  // inet_pton needs a terminated string, which a string_view does not promise. The buffer has the
  // size of an IPv6 address, so the shorter IPv4 form fits too.
  const std::string v(value);
  unsigned char buf[sizeof(in6_addr)];
  if (type == "IPv4") return ::inet_pton(AF_INET, v.c_str(), buf) == 1;
  if (type == "IPv6") return ::inet_pton(AF_INET6, v.c_str(), buf) == 1;
  if (type != "Fqdn") return true;
  if (value.empty() || value.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = value.find('.', start);
    std::string_view label = value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // "depot.example." reaches an empty third label with no dot after it and passes. "a..example"
    // has a dot after its empty label, and "." has its empty label at the start, so both fail.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      // One trailing dot names the root.
      return label.empty() && dot == std::string_view::npos && start > 0;
    }
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Binds the adding step together with its removal, so a set that fails later can withdraw its
// chain.
ServicesManagerPtr NewServicesManager() {
  return std::make_shared<ServicesManager>(AddCertificates, RemoveCertificates, preld::ConfigureEnvoy,
                                           connector::GetPolicyClient);
}

}  // namespace zelc::depot
