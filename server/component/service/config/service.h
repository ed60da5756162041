// The record of one appliance service and its state, as the service steps
// keep lists of them in the upgrade's configuration values (JSON).
//
//   config::Service s{.Name = "alpha", .Type = config::Type::kKMon, .Running = true,
//                     .StartType = config::kAutomatic, .DefaultStartType = config::kAutomatic};
//   String(s);                        // "alpha(kmon,running,auto,default:auto)"
//   auto list = config::ListFromJSON(text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::service::config {

// Which mechanism manages a service; other values may arrive from a peer.
enum class Type : int8_t {
  kUnset = 0,
  kKMon = 1,     // a service of the lifecycle monitor
  kSystemd = 2,  // a systemd unit that the service-control tool lists
  kOS = 3,       // a plain operating-system unit, reached only through systemctl
};

using StartType = std::string;
inline constexpr std::string_view kAutomatic = "AUTOMATIC";
inline constexpr std::string_view kManual = "MANUAL";
inline constexpr std::string_view kDisabled = "DISABLED";

struct Service {
  std::string Name{};
  config::Type Type = config::Type::kUnset;
  bool Running = false;
  config::StartType StartType{};
  // The start type of the monitor's configuration file; empty for others.
  config::StartType DefaultStartType{};
  // The monitor's main process; 0 when none. Never in the JSON form.
  int MainProcessId = 0;

  friend bool operator==(const Service&, const Service&) = default;
};

// "name(type,running|stopped,start,default:start)" with the words kmon,
// systemd, os or ?, and auto, manual, disabled or ?.
std::string String(const Service& s);
// The String forms joined by one blank.
std::string Format(const std::vector<Service>& list);
// The names joined by sep.
std::string Names(const std::vector<Service>& list, std::string_view sep);

// A name that the tools would read as an option, or an empty one, is
// refused before any command runs.
Status CheckName(std::string_view name);
Status CheckNames(const std::vector<Service>& list);

// Bounds of a list read from a peer.
inline constexpr size_t kMaxJSONBytes = 1 << 20;
inline constexpr size_t kMaxServices = 4096;

// Keys "Name", "Type" (a number), "Running", "StartType", "DefaultStartType".
std::string ToJSON(const Service& s);
std::string ToJSON(const std::vector<Service>& list);
Result<Service> FromJSON(std::string_view text);
// null reads as the empty list.
Result<std::vector<Service>> ListFromJSON(std::string_view text);

}  // namespace zelc::component::service::config
