// The depot services configuration file "/var/tarvik-zelc/servicesConfig.json":
// the services of the last successful registration, written whole and read
// back whole.
//
//   auto st = depotutil::PersistConfiguration(ctx, services);   // compact JSON, "\n", 0644
//   auto got = depotutil::RetrievePersistedData(ctx);           // no file: empty, no error
//
// Both fail with a standard error of kind Error carrying the message and
// its resolution.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/korvane/lcm/depot/services.h"

namespace zelc::depotutil {

using quarnapi::korvane::lcm::depot::ServicesService;

inline constexpr std::string_view kServicesConfigFile = "/var/tarvik-zelc/servicesConfig.json";

Status PersistConfiguration(const Context& ctx, const std::vector<ServicesService>& services);
Result<std::vector<ServicesService>> RetrievePersistedData(const Context& ctx);

// The file's text for the services, and the services of a text.
std::string EncodeServices(const std::vector<ServicesService>& services);
Result<std::vector<ServicesService>> DecodeServices(std::string_view text);

}  // namespace zelc::depotutil
