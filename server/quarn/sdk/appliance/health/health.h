// Clients of the appliance management's health interfaces: the overall
// (system), storage and memory health level of the appliance. Each sends
// "get" under its own interface; the system interface's "lastcheck" is
// never called.
//
//   auto c = health::NewSystemClient(connector);   // makes no call
//   auto level = c->GetWithContext(ctx);          // "green", "orange", "gray", ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::health {

inline constexpr std::string_view kSystemInterface = "com.tarvik.appliance.health.system";
inline constexpr std::string_view kStorageInterface = "com.tarvik.appliance.health.storage";
inline constexpr std::string_view kMemInterface = "com.tarvik.appliance.health.mem";

// The levels pass any text the service sends.
struct SystemHealthLevelEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct StorageHealthLevelEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct MemHealthLevelEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

class LevelClient {
 public:
  virtual ~LevelClient() = default;
  // The text of the level the interface's "get" reports, under ctx.
  virtual Result<std::string> GetWithContext(const Context& ctx) = 0;
};
using LevelClientPtr = std::shared_ptr<LevelClient>;

// Each makes no call and cannot fail.
LevelClientPtr NewSystemClient(quarn::protocol::client::ConnectorPtr connector);
LevelClientPtr NewStorageClient(quarn::protocol::client::ConnectorPtr connector);
LevelClientPtr NewMemClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::health
