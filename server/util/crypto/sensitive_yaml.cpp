#include "server/util/crypto/sensitive_yaml.h"

#include <yaml-cpp/yaml.h>

namespace YAML {

Node convert<zelc::util::crypto::Sensitive>::encode(const zelc::util::crypto::Sensitive& s) {
  auto text = s.Marshal();
  if (!text) throw Exception(Mark::null_mark(), "sensitive: " + text.error().Text());
  return Node(*text);
}

bool convert<zelc::util::crypto::Sensitive>::decode(const Node& node, zelc::util::crypto::Sensitive& s) {
  s = zelc::util::crypto::Sensitive();
  if (node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  zelc::util::crypto::Sensitive out;
  if (auto st = out.Unmarshal(node.Scalar()); !st) {
    throw Exception(node.Mark(), "sensitive: " + st.error().Text());
  }
  s = std::move(out);
  return true;
}

}  // namespace YAML
