// YAML form of RepositorySettings for yaml-cpp: one mapping with the keys
// "url", "username", "password" (the encrypted stored text), "sslverify"
// and "certificate", in this order, each always written.
//
//   YAML::Node n = YAML::convert<datamodels::RepositorySettings>::encode(s);   // throws when encryption fails
//   auto back = n.as<datamodels::RepositorySettings>();
//
// Reading takes the keys by these names and ignores others; a missing key
// leaves its field empty or false. Failures are thrown as YAML::Exception,
// as yaml-cpp's conversion hooks must; the file helper's ReadYAML/WriteYAML
// turn them into errors.
#pragma once

#include "server/upgrade/datamodels/upgrade_context.h"

namespace YAML {
class Node;
template <typename T>
struct convert;

template <>
struct convert<zelc::upgrade::datamodels::RepositorySettings> {
  static Node encode(const zelc::upgrade::datamodels::RepositorySettings& s);
  static bool decode(const Node& node, zelc::upgrade::datamodels::RepositorySettings& s);
};
}  // namespace YAML
