// Value types of the configuration catalogue that belong to components not
// built yet: each is the least record the catalogue's loaders read (the
// fields they touch, under their JSON names), or an opaque JSON value where
// nothing here looks inside. The components replace them with their own
// records.
//
// The notifications record is stored in the JSON form of the upgrade
// context file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/quarn/notifications/notifications.h"
#include "server/util/crypto/sensitive.h"
#include "server/workflow/env/env.h"

namespace zelc::zor::internal::cfg {

using workflow::env::RawJSON;
using Notifications = quarnapi::notifications::Notifications;

// A byte count: a JSON number, never negative.
struct Bytes {
  std::uint64_t Value = 0;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Network configuration records, in their own JSON form.
using Address = component::network::config::Address;
using Interface = component::network::config::Interface;
using DNS = component::network::config::DNS;
using HostName = component::network::config::HostName;

// Appliance settings: a mount.
struct FileSystem {
  std::string Type, Options, Source, Target;  // "type", "options", "source", "target"
  friend bool operator==(const FileSystem&, const FileSystem&) = default;
};

// A virtual machine: its instance UUID, managed-object id, name and the
// guest credentials the upgrade uses on it.
struct Reference {
  std::string UUID;  // "uuid"
  std::string Value;  // "value"
  std::string Name;  // "name"
  std::string Username;  // "username"
  util::crypto::Sensitive Password;  // "password", stored encrypted
  friend bool operator==(const Reference&, const Reference&) = default;
};

// Database replication: a password-file entry and a connection.
struct PgPassEntry {
  std::string Hostname;            // "hostname"
  std::int64_t Port = 0;           // "port"
  std::string Database;            // "database"
  std::string User;                // "user"
  util::crypto::Sensitive Password;  // "password", stored encrypted
  friend bool operator==(const PgPassEntry&, const PgPassEntry&) = default;
};

struct DbConnection {
  std::string Hostname;
  std::int64_t Port = 0;
  std::string User;
  util::crypto::Sensitive Password;
  std::string CertPath;
  friend bool operator==(const DbConnection&, const DbConnection&) = default;
};

// Upgrade repository: a file and a repository.
struct File {
  std::string Path;                      // "path"
  std::string LocalPath;                 // "localPath"
  std::optional<std::string> RemotePath;  // "remotePath": a URL
  std::string Checksum;                  // "checksum"
  std::string ValidationType;            // "validationType"
  std::string PackageName;               // "packageName"
  std::string ChecksumAlgorithm;         // "checksumAlgorithm"
  std::uint64_t Size = 0;                // "size"
  std::int64_t DownloadTimeout = 0;      // "downloadTimeout", nanoseconds
  bool SkipLocalCopy = false;            // "skipLocalCopy"
  friend bool operator==(const File&, const File&) = default;
};

struct Repository {
  std::string URL;                   // "url"
  std::string Username;              // "username"
  util::crypto::Sensitive Password;  // "password", stored encrypted
  bool InsecureSkipVerify = false;   // "insecureSkipVerify"
  std::string Certificate;           // "certificate"
  friend bool operator==(const Repository&, const Repository&) = default;
};

// Opaque records: kept as the JSON their owners write.
using User = RawJSON;
using Group = RawJSON;
using Service = RawJSON;
using HostKey = RawJSON;
using NTP = RawJSON;
using Deploy = RawJSON;
using ResourceAllocation = RawJSON;
using DbVersion = RawJSON;
using Discovery = RawJSON;
using Session = RawJSON;
using Connection = RawJSON;

void to_json(nlohmann::json& j, const Bytes& v);
void from_json(const nlohmann::json& j, Bytes& v);
void to_json(nlohmann::json& j, const FileSystem& v);
void from_json(const nlohmann::json& j, FileSystem& v);
void to_json(nlohmann::json& j, const Reference& v);
void from_json(const nlohmann::json& j, Reference& v);
void to_json(nlohmann::json& j, const PgPassEntry& v);
void from_json(const nlohmann::json& j, PgPassEntry& v);
void to_json(nlohmann::json& j, const DbConnection& v);
void from_json(const nlohmann::json& j, DbConnection& v);
void to_json(nlohmann::json& j, const File& v);
void from_json(const nlohmann::json& j, File& v);
void to_json(nlohmann::json& j, const Repository& v);
void from_json(const nlohmann::json& j, Repository& v);

}  // namespace zelc::zor::internal::cfg

namespace zelc::workflow::env {

// The notifications record in the form of the upgrade context file.
template <>
struct Codec<quarnapi::notifications::Notifications> {
  static Result<std::optional<std::string>> Encode(const quarnapi::notifications::Notifications& value);
  static Result<std::optional<quarnapi::notifications::Notifications>> Decode(std::string_view text);
};

// The network records in the network component's JSON form.
#define ZELC_CFG_NETWORK_CODEC(T)                                  \
  template <>                                                      \
  struct Codec<T> {                                                \
    static Result<std::optional<std::string>> Encode(const T& v);  \
    static Result<std::optional<T>> Decode(std::string_view text); \
  };
ZELC_CFG_NETWORK_CODEC(component::network::config::Address)
ZELC_CFG_NETWORK_CODEC(std::vector<component::network::config::Address>)
ZELC_CFG_NETWORK_CODEC(std::vector<component::network::config::Interface>)
ZELC_CFG_NETWORK_CODEC(component::network::config::DNS)
ZELC_CFG_NETWORK_CODEC(component::network::config::HostName)
#undef ZELC_CFG_NETWORK_CODEC

}  // namespace zelc::workflow::env
