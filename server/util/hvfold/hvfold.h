// Whether the managed server is deployed as part of the cloud platform
// bundle ("HVFOLD"), from its advanced setting "config.SDDC.Deployed.Type".
//
//   auto yes = hvfold::IsHVFOLD(ctx, optionManager);
//
// OptionManager is what the managed-object client offers for the server's
// advanced settings; the client library implements it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::hvfold {

struct OptionValue {
  std::string Key;
  // Set when the value is text.
  std::optional<std::string> Text;
};

class OptionManager {
 public:
  virtual ~OptionManager() = default;
  // QueryOptions of the server's option manager for the name.
  virtual Result<std::vector<OptionValue>> Query(const Context& ctx, const std::string& name) = 0;
  // Whether a failure of Query is the fault InvalidName (no such option).
  virtual bool IsInvalidName(const Error& err) const = 0;
};

inline constexpr std::string_view kDeployedTypeKey = "config.SDDC.Deployed.Type";

// No such option on the server: no, without error.
Result<bool> IsHVFOLD(const Context& ctx, OptionManager& options);
// The first value of the option as text; empty when it has none.
Result<std::string> QueryStringOption(const Context& ctx, OptionManager& options, const std::string& key);

}  // namespace zelc::util::hvfold
