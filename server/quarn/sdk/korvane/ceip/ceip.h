// Client of the server's usage-data programme interface
// "com.tarvik.korvane.system_config.ceip": whether the programme is on, and
// switching it.
//
//   auto c = ceip::NewCeipClient(connector);   // makes no call
//   auto on = c->Get(ctx);
//   auto st = c->Set(ctx, false);
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::ceip {

inline constexpr std::string_view kCeipInterface = "com.tarvik.korvane.system_config.ceip";

class CeipClient {
 public:
  virtual ~CeipClient() = default;
  virtual Result<bool> Get(const Context& ctx) = 0;
  virtual Status Set(const Context& ctx, bool enabled) = 0;
};
using CeipClientPtr = std::shared_ptr<CeipClient>;

CeipClientPtr NewCeipClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::ceip
