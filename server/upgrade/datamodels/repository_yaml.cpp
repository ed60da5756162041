#include "server/upgrade/datamodels/repository_yaml.h"

#include <yaml-cpp/yaml.h>

#include "server/util/crypto/sensitive_yaml.h"

namespace YAML {

using zelc::upgrade::datamodels::RepositorySettings;

Node convert<RepositorySettings>::encode(const RepositorySettings& s) {
  Node n(NodeType::Map);
  n["url"] = s.URL;
  n["username"] = s.Username;
  n["password"] = s.Password;
  n["sslverify"] = s.SSLVerify;
  n["certificate"] = s.Certificate;
  return n;
}

bool convert<RepositorySettings>::decode(const Node& node, RepositorySettings& s) {
  if (!node.IsMap()) return false;
  auto text = [&](const char* key) {
    Node v = node[key];
    return v && !v.IsNull() ? v.as<std::string>() : std::string();
  };
  RepositorySettings out;
  out.URL = text("url");
  out.Username = text("username");
  if (Node p = node["password"]; p && !p.IsNull()) out.Password = p.as<zelc::util::crypto::Sensitive>();
  if (Node v = node["sslverify"]; v && !v.IsNull()) out.SSLVerify = v.as<bool>();
  out.Certificate = text("certificate");
  s = std::move(out);
  return true;
}

}  // namespace YAML
