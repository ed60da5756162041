// JSON of the network settings records: the persisted form the upgrade
// keeps and the form exchanged with the other appliance. Keys in the
// records' field order, map members sorted; a missing key leaves the field
// empty, an unknown key is ignored, a text that is no IP fails the decode.
// Input is bounded in size and nesting.
//
//   std::string text = config::ToJSON(list);
//   auto back = config::InterfacesFromJSON(text);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/component/network/config/interface.h"

namespace zelc::component::network::config {

inline constexpr size_t kMaxJSONBytes = 4 << 20;

std::string ToJSON(const std::vector<Interface>& list);
std::string ToJSON(const Interface& i);
std::string ToJSON(const DNS& d);
std::string ToJSON(const HostName& h);

Result<std::vector<Interface>> InterfacesFromJSON(std::string_view text);
Result<Interface> InterfaceFromJSON(std::string_view text);
Result<DNS> DNSFromJSON(std::string_view text);
Result<HostName> HostNameFromJSON(std::string_view text);

}  // namespace zelc::component::network::config
