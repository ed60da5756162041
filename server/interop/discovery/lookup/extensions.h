// The extensions registered with the Korvane server that the whitelist
// knows, as registered components of the discovered environment.
//
//   auto l = lookup::NewExtensionsLookup(ctx, conn);
//   auto [components, issues] = (*l)->GetRegisteredComponents(ctx);   // issues: a failure's warning
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/datamodel/sddc.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop::discovery::lookup {

using Connection = util::kaltoclient::Connection;
using util::notifications::Wrapper;

inline constexpr util::message::Definition kExtensionsWarning{
    "com.tarvik.korvane.zelc.interop.discovery.extensions.warning",
    "com.tarvik.korvane.zelc.interop.discovery.generic.resolution"};

using RegisteredComponents = std::vector<datamodel::RegisteredComponentPtr>;

class ExtensionsLookup {
 public:
  virtual ~ExtensionsLookup() = default;
  // The components, and a wrapper only when the extensions could not be
  // listed (then the list is empty).
  virtual std::pair<RegisteredComponents, std::optional<Wrapper>> GetRegisteredComponents(const Context& ctx) = 0;
};
using ExtensionsLookupPtr = std::shared_ptr<ExtensionsLookup>;

// Fails when the whitelist cannot be read.
Result<ExtensionsLookupPtr> NewExtensionsLookup(const Context& ctx, const Connection& conn);

// The host of url unless it is this appliance (or cannot be told): empty.
std::string extractRemoteAddress(const Context& ctx, const std::string& url);

}  // namespace zelc::interop::discovery::lookup
