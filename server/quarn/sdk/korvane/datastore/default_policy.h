// Client of the server's datastore default-policy interface
// "com.tarvik.korvane.datastore.default_policy": the storage policy a
// datastore gives new disks by default.
//
//   auto c = datastore::NewDefaultPolicyClient(connector);   // makes no call
//   auto p = c->GetWithContext(ctx, "datastore-12");        // nullopt: no default policy
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::datastore {

inline constexpr std::string_view kDefaultPolicyInterface = "com.tarvik.korvane.datastore.default_policy";
inline constexpr std::string_view kStoragePolicyResource = "com.tarvik.korvane.StoragePolicy";
inline constexpr std::string_view kDatastoreResource = "Datastore";

class DefaultPolicyClient {
 public:
  virtual ~DefaultPolicyClient() = default;
  // The datastore's default policy identifier, absent when it has none.
  virtual Result<std::optional<std::string>> GetWithContext(const Context& ctx, const std::string& datastore) = 0;
};
using DefaultPolicyClientPtr = std::shared_ptr<DefaultPolicyClient>;

// Makes no call and cannot fail.
DefaultPolicyClientPtr NewDefaultPolicyClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::datastore
