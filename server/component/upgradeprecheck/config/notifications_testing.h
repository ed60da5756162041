// Test support: a notification list as the user reads it, one text each,
// "ID(arg;arg|resarg)" with a common ID prefix dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/util/notifications/notifications.h"

namespace zelc::component::upgradeprecheck::config::testing {

inline std::vector<std::string> Show(const std::optional<std::vector<util::notifications::Notification>>& list,
                                     const std::string& prefix) {
  auto args = [](const auto& params) {
    std::string out;
    for (size_t i = 0; params && params->contains(std::to_string(i)); ++i) {
      if (i) out += ";";
      out += *params->at(std::to_string(i)).S;
    }
    return out;
  };
  std::vector<std::string> out;
  for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) {
    std::string s = n.Id.starts_with(prefix) ? n.Id.substr(prefix.size()) : n.Id;
    std::string a = args(n.Message.Params), r = n.Resolution ? args(n.Resolution->Params) : "";
    if (!a.empty() || !r.empty()) s += "(" + a + (r.empty() ? "" : "|" + r) + ")";
    out.push_back(s);
  }
  return out;
}

}  // namespace zelc::component::upgradeprecheck::config::testing
