// Client of the server's usage-data programme interface
// "com.tarvik.korvane.system_config.ceip": whether the programme is on, and
// switching it.
//
//   auto c = ceip::NewCeipClient(connector);   // makes no call
//   auto on = c->Get();
//   auto st = c->Set(false);
//
// Both are plain forms: no caller's context ends them, a background one
// bounded by quarnsdk::kPlainCallTimeout does.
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
  // Whether the programme is on; false with the error on failure.
  virtual Result<bool> Get() = 0;
  virtual Status Set(bool value) = 0;
};
using CeipClientPtr = std::shared_ptr<CeipClient>;

// Makes no call and cannot fail.
CeipClientPtr NewCeipClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::ceip
