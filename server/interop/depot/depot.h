// The two sources of a fresh compatibility bundle: the appliance's local
// depot and the online versioning service. Both answer with a document, with
// nothing when the caller's copy (named by its checksum) is current, or with
// an error, after which the caller may try the other source.
//
//   auto depot = depot::NewDepotClient();
//   auto doc = depot->GetCompatibilityData(ctx, checksum);   // optional document
//   if (!doc) doc = depot::NewBEXIMClient(ctx)->GetCompatibilityData(ctx, checksum);
//
// Every request is bounded by kRequestTimeout (or the caller's earlier
// deadline) and ends when the caller's context is cancelled; answers are
// read up to kMaxBundleBytes. Errors that carry an HTTP status are
// discovery errors: the token service's status as the code, 500 for any
// unexpected status of the bundle service.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/interop/datamodel/bundle.h"
#include "server/util/tls/tls.h"

namespace zelc::interop::depot {

inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::size_t kMaxBundleBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;
// Redirects either source follows; one more fails the request.
inline constexpr int kMaxRedirects = 5;

class DepotClient {
 public:
  virtual ~DepotClient() = default;
  virtual Result<std::optional<datamodel::ProductInterop>> GetCompatibilityData(const Context& ctx,
                                                                                const std::string& checksum) = 0;
};
using DepotClientPtr = std::shared_ptr<DepotClient>;

using DepotURLFunc = std::function<component::upgraderepo::Repository()>;
using DepotSupportedFunc = std::function<Result<bool>(const Context&)>;

// The local depot (upgraderepo::GetDepot) while the depot integration is
// supported (preld::Supported).
DepotClientPtr NewDepotClient();
DepotClientPtr NewDepotClient(DepotURLFunc getDepotURL, DepotSupportedFunc depotSupported);

// The versioning service of the service configuration's interoperability
// section, read now, checked against the system's roots (or the settings'
// roots, where a test gives them).
DepotClientPtr NewBEXIMClient(const Context& ctx, const std::optional<util::tls::Settings>& tls = std::nullopt);

}  // namespace zelc::interop::depot
