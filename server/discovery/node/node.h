// The linked node finder: the computer accounts of the directory container
// that holds the appliance's machine account (the appliance's own
// included), each with its name and platform-services controller version.
// The machine account's credentials come from the directory client's
// registry (its shell, run through sudo); the directory is the appliance's
// own LDAP service.
//
//   auto finder = node::NewFinder(node::NewLDAPClient());
//   auto nodes = finder->Find(ctx);   // two or more: linked mode
//
// A finder has no mutable state; each Find opens and closes its own
// connection. The account's password lives only in memory during one Find.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::discovery::node {

inline constexpr std::string_view kSudo = "/usr/bin/sudo";
inline constexpr std::string_view kRegShell = "/opt/dirclient/bin/regshell";
inline constexpr std::string_view kRegistryKey = "[HKEY_THIS_MACHINE\\Services\\mirvo]";
inline constexpr std::string_view kVersionAttribute = "tvkPlatformServicesControllerVersion";
inline constexpr std::string_view kComputerFilter = "(objectClass=computer)";
// What a search may bring back, and how long one LDAP exchange may wait
// (the request's own deadline, when earlier, bounds it too).
inline constexpr int kMaxEntries = 10000;
inline constexpr std::chrono::seconds kLDAPTimeout{30};

struct Node {
  std::string KR;       // first "cn"
  std::string Version;  // first "tvkPlatformServicesControllerVersion"
  friend bool operator==(const Node&, const Node&) = default;
};

class Finder {
 public:
  virtual ~Finder() = default;
  // The nodes in the directory's order, or the first failure.
  virtual Result<std::vector<Node>> Find(const Context& ctx) = 0;
};

// One directory entry: its attributes as the server named them, with
// their values in order.
struct Entry {
  std::string DN;
  std::vector<std::pair<std::string, std::vector<std::string>>> Attributes;
};
struct SearchResult {
  std::vector<Entry> Entries;
};

// An open, bound connection; closed by Close (or when the last reference
// goes).
class Connection {
 public:
  virtual ~Connection() = default;
};
using ConnectionPtr = std::shared_ptr<Connection>;

class LDAPClient {
 public:
  virtual ~LDAPClient() = default;
  virtual void Close(const Context& ctx, const ConnectionPtr& conn) = 0;
  // "ldap://<host>" (the standard port), simple bind.
  virtual Result<ConnectionPtr> Open(const Context& ctx, const std::string& host, const std::string& dn,
                                     const std::string& password) = 0;
  // Whole subtree, aliases never dereferenced, values wanted. A null
  // connection fails with "uninitialized LDAP connection".
  virtual Result<SearchResult> Search(const Context& ctx, const std::string& base, const std::string& filter,
                                      const std::vector<std::string>& attributes, const ConnectionPtr& conn) = 0;
};

// (request context, operation name, further arguments) -> combined output.
using RegistryCommandFunc =
    std::function<Result<std::string>(const Context&, std::string_view, const std::vector<std::string>&)>;

// Runs "sudo regshell <word> <args...>" for the operations "list-values"
// and "add-key"; any other name is refused. Not bound to the request
// context. The output is never logged: it may hold the account password.
Result<std::string> RegistryCommand(const Context& ctx, std::string_view operation,
                                    const std::vector<std::string>& args);

std::shared_ptr<LDAPClient> NewLDAPClient();
std::shared_ptr<Finder> NewFinder(std::shared_ptr<LDAPClient> client, RegistryCommandFunc registry = RegistryCommand);

namespace internal {
struct Credentials {
  std::string DN;
  std::string Password;
};
// The account DN and password of the registry's listing; empty where a
// line is missing.
Credentials ParseCredentials(std::string_view output);
// The DN without its first component ("" without a ",").
std::string SearchBase(std::string_view dn);
}  // namespace internal

}  // namespace zelc::discovery::node
