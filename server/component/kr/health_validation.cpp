#include <map>
#include <mutex>

#include "server/component/kr/validation.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/quarn/sdk/appliance/health/health.h"
#include "server/util/message/message.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::component::kr {

namespace {

using quarn::protocol::client::ConnectorPtr;
using util::message::Definition;

constexpr Definition kConnection{"korvane.deployment.migration_upgrade.appliance_health.connection",
                                 "korvane.deployment.migration_upgrade.appliance_health.connection.resolution"};

struct healthValidator {
  std::string_view id;
  Definition errMsg;
  Definition warnMsg;
  std::function<health::LevelClientPtr(ConnectorPtr)> client;

  // The reported level's colour; "unknown" for a level outside the table
  // (an empty one included), which gives no notification.
  static std::string_view colour(const std::string& level) {
    static const std::map<std::string, std::string_view, std::less<>> mapping{
        {"green", "green"}, {"orange", "orange"}, {"gray", "grey"}, {"red", "red"}};
    auto it = mapping.find(level);
    return it == mapping.end() ? std::string_view("unknown") : it->second;
  }

  Result<std::string> get(const Context& ctx, const ConnectorPtr& c) const { return client(c)->GetWithContext(ctx); }
  util::notifications::Wrapper validate(const Context& ctx) const;
};

std::mutex gConnectorMu;
std::function<Result<ConnectorPtr>(const Context&)> gConnector;

Result<ConnectorPtr> connect(const Context& ctx) {
  {
    std::lock_guard l(gConnectorMu);
    if (gConnector) return gConnector(ctx);
  }
  auto url = util::quarnurl::LocalPlomvar(ctx, "/api");
  if (!url) return Fail(url.error());
  return connector::LocalSAMLConnector(ctx, *url);
}

util::notifications::Wrapper healthValidator::validate(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  auto c = connect(ctx);
  if (!c) {
    log.Errorf("Unable to connect to the appliance management service: {}", logger::TruncatedError(c.error().Text()));
    w.WithError(kConnection.create().Notification());
    return w;
  }
  auto level = get(ctx, *c);
  if (!level) {
    log.Errorf("Failed to get {} status, err: {}", logger::Truncated(id), logger::TruncatedError(level.error().Text()));
    w.WithError(kConnection.create().Notification());
    return w;
  }
  log.Infof("The appliance {} status is {}", logger::Truncated(id), logger::Truncated(*level));
  auto col = colour(*level);
  if (col == "red" || col == "grey") {
    w.WithError(errMsg.create().Notification());
  } else if (col == "orange") {
    w.WithWarning(warnMsg.create().Notification());
  }
  return w;
}

const healthValidator kSystem{"system",
                              {"korvane.deployment.migration_upgrade.appliance_health.system", "korvane.deployment.migration_upgrade.appliance_health.system.resolution"},
                              {"korvane.deployment.migration_upgrade.appliance_health.system.warning", "korvane.deployment.migration_upgrade.appliance_health.system.resolution"},
                              health::NewSystemClient};
const healthValidator kStorage{"storage",
                               {"korvane.deployment.migration_upgrade.appliance_health.storage", "korvane.deployment.migration_upgrade.appliance_health.storage.resolution"},
                               {"korvane.deployment.migration_upgrade.appliance_health.storage.warning", "korvane.deployment.migration_upgrade.appliance_health.storage.resolution"},
                               health::NewStorageClient};
const healthValidator kMemory{"memory",
                              {"korvane.deployment.migration_upgrade.appliance_health.memory", "korvane.deployment.migration_upgrade.appliance_health.memory.resolution"},
                              {"korvane.deployment.migration_upgrade.appliance_health.memory.warning", "korvane.deployment.migration_upgrade.appliance_health.memory.resolution"},
                              health::NewMemClient};

}  // namespace

util::notifications::Wrapper ValidateSystemHealth(const Context& ctx) { return kSystem.validate(ctx); }
util::notifications::Wrapper ValidateStorageHealth(const Context& ctx) { return kStorage.validate(ctx); }
util::notifications::Wrapper ValidateMemoryHealth(const Context& ctx) { return kMemory.validate(ctx); }

void SetHealthConnectorForTest(std::function<Result<ConnectorPtr>(const Context&)> f) {
  std::lock_guard l(gConnectorMu);
  gConnector = std::move(f);
}

}  // namespace zelc::component::kr
