// What the adapters' step bodies share: outcomes, failure forms and the
// peer's variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/workflow/process/process.h"
#include "server/zor/internal/adapter/adapter.h"

namespace zelc::zor::internal::adapter::steps {

using process::ExecResult;

inline constexpr std::string_view kZR = "com.tarvik.korvane.zelc.general_resolution";
inline constexpr std::string_view kUR = "korvane.deployment.migration_upgrade.general_resolution";

inline ExecResult Done(std::string outcome = "") { return {std::move(outcome), std::nullopt}; }
inline ExecResult Failed(Error e, std::string outcome = "") { return {std::move(outcome), std::move(e)}; }

// A localized error: the message (with its arguments) and its resolution.
Error Localized(std::string_view msg, std::string_view res, std::vector<std::string> msgArgs = {},
                std::vector<std::string> resArgs = {});

// A step marked test-supporting.
Step Supporting(Step s);

inline std::string Flag(bool b) { return b ? "true" : "false"; }
inline std::string YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace zelc::zor::internal::adapter::steps
