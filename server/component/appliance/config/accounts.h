// The operating-system accounts that travel between the appliances of an
// upgrade, in the upgrade's configuration values as JSON. The password
// fields are the hashes of the shadow files as stored there: they travel as
// the peers write them and are never logged.
//
//   auto users = config::UsersFromJSON(text);   // [{"id": "1001", "name": "svc", ...}]
//   std::string back = config::ToJSON(*users);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::appliance::config {

struct User {
  std::string ID;                   // numeric user ID as decimal text; empty: the system chooses
  std::string Name;                 // login name
  std::string Password;             // the shadow file's password field as stored
  std::vector<std::string> Groups;  // group names, the primary group first
  std::string Comment;
  std::string HomeDir;
  std::string Shell;

  friend bool operator==(const User&, const User&) = default;
};

struct Group {
  std::string ID;        // numeric group ID as decimal text
  std::string Name;
  std::string Password;  // the gshadow file's password field as stored

  friend bool operator==(const Group&, const Group&) = default;
};

// Bounds of records read from a peer.
inline constexpr size_t kMaxJSONBytes = 16 << 20;
inline constexpr size_t kMaxRecords = 10000;
inline constexpr size_t kMaxGroupsOfUser = 1024;

// Every key is written, empty values included.
std::string ToJSON(const std::vector<User>& users);
std::string ToJSON(const std::vector<Group>& groups);
// A missing or null key leaves the field empty; a value of another kind
// fails.
Result<std::vector<User>> UsersFromJSON(std::string_view text);
Result<std::vector<Group>> GroupsFromJSON(std::string_view text);

}  // namespace zelc::component::appliance::config
