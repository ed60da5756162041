#include <nlohmann/json.hpp>

#include "server/component/appliance/config/accounts.h"
#include "server/component/appliance/config/filesystem.h"

namespace zelc::component::appliance::config {

using nlohmann::json;
// Written in the records' field order.
using ordered = nlohmann::ordered_json;

namespace {

// Bytes that are not UTF-8 cannot be carried by JSON: they become U+FFFD
// rather than failing the whole list.
std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

Status Text(const json& j, const char* what, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(std::string(what) + ": \"" + key + "\" is not a text");
  *out = it->get<std::string>();
  return Ok();
}

// The list of objects a decode starts from.
Result<json> Parse(std::string_view text, const char* what, size_t maxBytes, size_t maxItems) {
  if (text.size() > maxBytes) return Fail(std::string(what) + ": too large");
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(std::string(what) + ": invalid JSON");
  if (j.is_null()) return json::array();
  if (!j.is_array()) return Fail(std::string(what) + ": not a list");
  if (j.size() > maxItems) return Fail(std::string(what) + ": too many entries");
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(std::string(what) + ": an entry is not an object");
  }
  return j;
}

}  // namespace

std::string ToJSON(const std::vector<User>& users) {
  ordered a = ordered::array();
  for (const auto& u : users) {
    ordered j = ordered::object();
    j["id"] = u.ID;
    j["name"] = u.Name;
    j["password"] = u.Password;
    j["groups"] = u.Groups;
    j["comment"] = u.Comment;
    j["homedir"] = u.HomeDir;
    j["shell"] = u.Shell;
    a.push_back(std::move(j));
  }
  return Dump(a);
}

std::string ToJSON(const std::vector<Group>& groups) {
  ordered a = ordered::array();
  for (const auto& g : groups) a.push_back(ordered{{"id", g.ID}, {"name", g.Name}, {"password", g.Password}});
  return Dump(a);
}

Result<std::vector<User>> UsersFromJSON(std::string_view text) {
  constexpr const char* what = "users";
  auto j = Parse(text, what, kMaxJSONBytes, kMaxRecords);
  if (!j) return Fail(j.error());
  std::vector<User> out;
  for (const auto& e : *j) {
    User u;
    for (auto [key, field] : {std::pair{"id", &u.ID}, {"name", &u.Name}, {"password", &u.Password},
                              {"comment", &u.Comment}, {"homedir", &u.HomeDir}, {"shell", &u.Shell}}) {
      if (auto s = Text(e, what, key, field); !s) return Fail(s.error());
    }
    if (auto it = e.find("groups"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("users: \"groups\" is not a list");
      if (it->size() > kMaxGroupsOfUser) return Fail("users: too many groups");
      for (const auto& g : *it) {
        if (!g.is_string()) return Fail("users: a group is not a text");
        u.Groups.push_back(g.get<std::string>());
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<Group>> GroupsFromJSON(std::string_view text) {
  constexpr const char* what = "groups";
  auto j = Parse(text, what, kMaxJSONBytes, kMaxRecords);
  if (!j) return Fail(j.error());
  std::vector<Group> out;
  for (const auto& e : *j) {
    Group g;
    for (auto [key, field] : {std::pair{"id", &g.ID}, {"name", &g.Name}, {"password", &g.Password}}) {
      if (auto s = Text(e, what, key, field); !s) return Fail(s.error());
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string FileSystem::String() const { return "{" + Type + " " + Options + " " + Source + " " + Target + "}"; }

std::string ToJSON(const std::vector<FileSystem>& list) {
  ordered a = ordered::array();
  for (const auto& f : list) {
    a.push_back(ordered{{"type", f.Type}, {"options", f.Options}, {"source", f.Source}, {"target", f.Target}});
  }
  return Dump(a);
}

Result<std::vector<FileSystem>> FileSystemsFromJSON(std::string_view text) {
  constexpr const char* what = "file systems";
  auto j = Parse(text, what, kMaxFileSystemsJSONBytes, kMaxFileSystems);
  if (!j) return Fail(j.error());
  std::vector<FileSystem> out;
  for (const auto& e : *j) {
    FileSystem f;
    for (auto [key, field] : {std::pair{"type", &f.Type}, {"options", &f.Options}, {"source", &f.Source},
                              {"target", &f.Target}}) {
      if (auto s = Text(e, what, key, field); !s) return Fail(s.error());
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zelc::component::appliance::config
