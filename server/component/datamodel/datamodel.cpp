/*
 * Prints a peer connection as one line and turns password-file entries into JSON and back, where a
 * missing key leaves the field at its default.
 */
#include "server/component/datamodel/datamodel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/util/crypto/sensitive_json.h"

namespace zelc::component::datamodel {

std::string DbConnection::String() const {
  return fmt::format("host={};port={};user={};cert_path={}", Hostname, Port, User, CertPath);
}

void to_json(nlohmann::json& j, const PgPassEntry& e) {
  j = nlohmann::json::object();
  j["hostname"] = e.Hostname;
  j["port"] = e.Port;
  j["database"] = e.Database;
  j["user"] = e.User;
  j["password"] = e.Password;
}

void from_json(const nlohmann::json& j, PgPassEntry& e) {
  // Starting from a blank entry keeps a reused object from holding on to values whose keys are
  // absent.
  e = PgPassEntry{};
  if (auto it = j.find("hostname"); it != j.end() && !it->is_null()) e.Hostname = it->get<std::string>();
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) e.Port = it->get<int>();
  if (auto it = j.find("database"); it != j.end() && !it->is_null()) e.Database = it->get<std::string>();
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) e.User = it->get<std::string>();
  // Unlike the other fields, a null is not skipped here but goes to Sensitive's own conversion.
  if (auto it = j.find("password"); it != j.end()) e.Password = it->get<util::crypto::Sensitive>();
}

}  // namespace zelc::component::datamodel
