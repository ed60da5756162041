// systemd's systemctl for the services the appliance's own tools do not
// know, and for masking and unmasking units.
//
//   systemd::systemctl(ctx, "mask", {svc});
//   auto s = systemd::Get(ctx, "sshd");   // type os, start type from is-enabled
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/service/config/service.h"

namespace zelc::component::service::internal::systemd {

inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// "systemctl <verb> <names...>", killed when ctx ends.
Status systemctl(const Context& ctx, std::string_view verb, const std::vector<config::Service>& services);
// Within the time-outs "services-startup" and "services-stop" (20 minutes).
Status Start(const Context& ctx, const std::vector<config::Service>& services);
Status Stop(const Context& ctx, const std::vector<config::Service>& services);
// One unit: AUTOMATIC when is-enabled exits 0, else MANUAL for "disabled"
// and DISABLED for "masked"; running when is-active exits 0.
Result<config::Service> Get(const Context& ctx, const std::string& name);

}  // namespace zelc::component::service::internal::systemd
