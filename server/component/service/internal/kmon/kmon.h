// The service lifecycle monitor: its command-line tool and the per-service
// configuration files, whose start types are cached by modification time.
//
//   kmon::Enable(ctx, {svc});              // "-S" AUTOMATIC|MANUAL "-U" name
//   auto s = kmon::Get(ctx, "alpha");      // state, start type, main process
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/service/config/service.h"
#include "server/util/exec/exec.h"

namespace zelc::component::service::internal::kmon {

inline constexpr const char* kKmonCli = "/usr/sbin/kmon-cli";
inline constexpr const char* kCfgFolder = "/etc/tarvik/tarvik-kmon/svcCfgfiles";
// Larger configuration files are skipped as unreadable.
inline constexpr size_t kMaxCfgFileBytes = 1 << 20;

// Runs the tool (not bound to ctx); the output comes back on failure too.
util::exec::RunResult kmonCli(const Context& ctx, std::vector<util::exec::Arg> args);
// MANUAL for a MANUAL service, AUTOMATIC for any other; stops at the first
// failure.
Status Enable(const Context& ctx, const std::vector<config::Service>& services);
Status Disable(const Context& ctx, const std::vector<config::Service>& services);
Result<std::set<std::string>> List(const Context& ctx);
Result<config::Service> Get(const Context& ctx, const std::string& name);
// The start type of the service's configuration file (AUTOMATIC when the
// file names none); fails when no file names the service.
Result<config::StartType> getDefaultStartupType(const Context& ctx, const std::string& name);

// For tests: forget the cached configuration files.
void ResetCacheForTest();

}  // namespace zelc::component::service::internal::kmon
