// YAML form of Sensitive for yaml-cpp: a string scalar holding the stored
// text.
//
//   YAML::Node n; n["password"] = crypto::Sensitive("pw");
//   auto s = n["password"].as<crypto::Sensitive>();
//
// Failures are thrown as YAML::Exception, as yaml-cpp's conversion hooks
// must; the file helper's ReadYAML/WriteYAML turn them into errors.
#pragma once

#include "server/util/crypto/sensitive.h"

namespace YAML {
class Node;
template <typename T>
struct convert;

template <>
struct convert<zelc::util::crypto::Sensitive> {
  static Node encode(const zelc::util::crypto::Sensitive& s);
  static bool decode(const Node& node, zelc::util::crypto::Sensitive& s);
};
}  // namespace YAML
