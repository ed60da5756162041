// Clients of the appliance management's health interfaces: the overall
// (system), storage and memory health level of the appliance.
//
//   auto c = health::NewSystemClient(connector);   // makes no call
//   auto level = c->GetWithContext(ctx);          // "green", "orange", "gray", ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::health {

inline constexpr std::string_view kSystemInterface = "com.tarvik.appliance.health.system";
inline constexpr std::string_view kStorageInterface = "com.tarvik.appliance.health.storage";
inline constexpr std::string_view kMemInterface = "com.tarvik.appliance.health.mem";

class LevelClient {
 public:
  virtual ~LevelClient() = default;
  // The level the interface's "get" reports.
  virtual Result<std::string> GetWithContext(const Context& ctx) = 0;
};
using LevelClientPtr = std::shared_ptr<LevelClient>;

LevelClientPtr NewSystemClient(quarn::protocol::client::ConnectorPtr connector);
LevelClientPtr NewStorageClient(quarn::protocol::client::ConnectorPtr connector);
LevelClientPtr NewMemClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::health
