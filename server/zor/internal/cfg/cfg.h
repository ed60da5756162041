// Upgrade configuration variables: the typed names of the values that the
// upgrade's steps hand to one another through the running execution's
// workflow environment. A variable builds its key from its non-empty parts
// (peer ":" component "." name "." ext) and may carry a loader that computes
// the value instead of reading it.
//
//   const Cfg<std::string> netSwap{"Param", "", "NetSwap", ""};   // "Param:NetSwap"
//   auto v = netSwap.Load(ctx);            // Result: "" when nothing is stored
//   netSwap.Store(ctx, std::string("yes"));
//   auto addr = NetAddress.For("target");  // a per-appliance template: "target:net.Address"
//   pool.push_back(Value(netSwap)->When("yes", {...}));
//
// Load and Store fail with the environment error ("wfenv: ...") when the
// context carries no execution or a value does not decode; the engine makes
// that the failure of the running activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/appliance/version.h"
#include "server/util/rpm/rpm.h"
#include "server/workflow/env/env.h"
#include "server/workflow/process/process.h"
#include "server/zor/internal/cfg/types.h"

namespace zelc::zor::internal::cfg {

using Time = workflow::env::Time;
using ByteString = workflow::env::ByteString;
using TextMap = std::map<std::string, std::string>;
using FlagMap = std::map<std::string, bool>;

// Peer, then component, name and extension, each skipped when empty.
std::string Key(std::string_view peer, std::string_view component, std::string_view name, std::string_view ext);

template <class T>
class Cfg {
 public:
  using Loader = std::function<Result<T>(const Context&, const Cfg<T>&)>;

  std::string Peer;
  std::string Component;
  std::string Name;
  std::string Ext;
  Loader load;

  // The key text, built afresh on every call.
  std::string String() const { return Key(Peer, Component, Name, Ext); }
  // The loader's value when there is a loader; else the stored value, or
  // T's zero value when the key is absent or empty.
  Result<T> Load(const Context& ctx) const;
  // null (an absent list, map or record) removes the key.
  zelc::Status Store(const Context& ctx, const T& value) const;
  Cfg WithExt(std::string ext) const {
    Cfg c = *this;
    c.Ext = std::move(ext);
    return c;
  }
};

// A value that exists once per appliance; For completes it with the peer.
template <class T>
struct CfgPeer {
  std::string Component;
  std::string Name;
  std::string Ext;
  typename Cfg<T>::Loader load;

  Cfg<T> For(std::string peer) const { return Cfg<T>{std::move(peer), Component, Name, Ext, load}; }
};

// The loader of a text with a default: the stored text, or the default when
// it is missing or empty.
Cfg<std::string>::Loader loadDefaultValue(std::string def);

// Activities over variables; each supports test specs.
// "Value(<key>)": the loaded text is the outcome.
workflow::process::ObjectPtr Value(const Cfg<std::string>& v);
// "SetValue(<key>,<value>)": stores the text; empty outcome.
workflow::process::ObjectPtr SetValue(const Cfg<std::string>& v, std::string value);
// "ContainsValue(<key>,<value>)": "yes" when an element equals the value
// exactly, else "no" (also for a missing list).
workflow::process::ObjectPtr ContainsValue(const Cfg<std::vector<std::string>>& v, std::string value);
// "HasValue(<key>)": "yes" for a non-empty text, else "no".
workflow::process::ObjectPtr HasValue(const Cfg<std::string>& v);
// "HasValues(<key>)": "yes" for a non-empty list, else "no".
template <class L>
workflow::process::ObjectPtr HasValues(const Cfg<L>& v);

// The execution identifier of the context's workflow execution ("" without one).
std::string ExecutionID(const Context& ctx);

// The value types of the catalogue, compiled once in this library.
#define ZELC_CFG_VALUE_TYPES(X) \
  X(std::string) \
  X(std::vector<std::string>) \
  X(std::vector<std::vector<std::string>>) \
  X(ByteString) \
  X(std::vector<ByteString>) \
  X(std::vector<RawJSON>) \
  X(std::optional<std::vector<RawJSON>>) \
  X(std::int64_t) \
  X(Time) \
  X(TextMap) \
  X(FlagMap) \
  X(Bytes) \
  X(util::appliance::Version) \
  X(util::rpm::RPM) \
  X(RawJSON) \
  X(DNS) \
  X(HostName) \
  X(Address) \
  X(std::vector<Address>) \
  X(std::vector<Interface>) \
  X(std::vector<FileSystem>) \
  X(Reference) \
  X(DbConnection) \
  X(PgPassEntry) \
  X(File) \
  X(Repository) \
  X(Notifications)

#define ZELC_CFG_EXTERN(T) extern template class Cfg<T>;
ZELC_CFG_VALUE_TYPES(ZELC_CFG_EXTERN)
#undef ZELC_CFG_EXTERN
extern template workflow::process::ObjectPtr HasValues(const Cfg<std::vector<std::string>>&);
extern template workflow::process::ObjectPtr HasValues(const Cfg<std::optional<std::vector<RawJSON>>>&);

}  // namespace zelc::zor::internal::cfg
