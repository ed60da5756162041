// Records of the database replication shared with the upgrade processes: a
// peer database and one entry of a PostgreSQL password file.
//
//   datamodel::DbConnection c{"192.0.2.1", 5432, "replicator", crypto::Sensitive(pw), "/etc/ca.pem"};
//   fmt::format("{}", c.String());   // "host=192.0.2.1;port=5432;user=replicator;cert_path=/etc/ca.pem"
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "server/util/crypto/sensitive.h"

namespace zelc::component::datamodel {

using DatabaseName = std::string;
inline constexpr std::string_view kKRDB = "KRDB";

struct DbConnection {
  std::string Hostname;
  int Port = 0;
  std::string User;
  util::crypto::Sensitive Password;
  std::string CertPath;
  // The password is never printed.
  std::string String() const;
};

struct PgPassEntry {
  std::string Hostname;
  int Port = 0;
  std::string Database;
  std::string User;
  util::crypto::Sensitive Password;
  friend bool operator==(const PgPassEntry&, const PgPassEntry&) = default;
};

// JSON keys "hostname", "port", "database", "user", "password" (stored
// encrypted).
void to_json(nlohmann::json& j, const PgPassEntry& e);
void from_json(const nlohmann::json& j, PgPassEntry& e);

// The target appliance of file replication: its address, the key that logs
// in as "root" there and the known-hosts file that pins its host key.
struct FileReplicationTarget {
  std::string Address;
  std::string PrivateKey;
  std::string KnownHosts;
};

}  // namespace zelc::component::datamodel
