#include "server/component/cadrix/config/config.h"

namespace zelc::component::cadrix::config {

std::string VersionText(const util::appliance::SemVer& v) {
  std::string out;
  for (size_t i = 0; i < v.numbers.size(); ++i) out += (i ? "." : "") + std::to_string(v.numbers[i]);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.meta.empty()) out += "+" + v.meta;
  return out;
}

}  // namespace zelc::component::cadrix::config
