// The records of the depot services interface: the depot services a
// registration names, each with its nodes, their addresses, ports, base
// URLs and certificate chains.
//
//   depot::ServicesSetSpec spec;
//   spec.Services.push_back({"depot", "HVFOLD_DEPOT", "key", std::nullopt, {node}});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"

namespace zelc::quarnapi::korvane::lcm::depot {

using quarn::bindings::BindingTypePtr;

// "com.tarvik.korvane.lcm.depot.services.address_type": "Fqdn", "IPv4",
// "IPv6" as the listener knows them; any text is carried.
struct ServicesAddressTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

// "com.tarvik.korvane.lcm.depot.services.address"
struct ServicesAddress {
  ServicesAddressTypeEnum Type_;  // "type"
  std::string Value;              // "value"
  friend bool operator==(const ServicesAddress&, const ServicesAddress&) = default;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.depot.services.node"
struct ServicesNode {
  std::string Name;                       // "name"
  std::vector<ServicesAddress> Addresses;  // "addresses"
  std::optional<std::string> Port;        // "port"
  std::optional<std::string> BaseUrl;     // "base_url"
  std::vector<std::string> Certificates;  // "certificates": PEM, leaf (optional) first, root last
  friend bool operator==(const ServicesNode&, const ServicesNode&) = default;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.depot.services.service"
struct ServicesService {
  std::string Name;                    // "name"
  std::string Type_;                   // "type", an identifier of resource type "SERVICEID"
  std::string Key;                     // "key"
  std::optional<std::string> Version;  // "version"
  std::vector<ServicesNode> Nodes;     // "nodes"
  friend bool operator==(const ServicesService&, const ServicesService&) = default;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.depot.services.set_spec"
struct ServicesSetSpec {
  std::vector<ServicesService> Services;  // "services"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.depot.services.info"
struct ServicesInfo {
  std::vector<ServicesService> Services;  // "services"
  static BindingTypePtr Type__();
};

}  // namespace zelc::quarnapi::korvane::lcm::depot
