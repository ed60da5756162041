// The load balancer that the network product manages: the network
// product's manager names its load-balancer enforcement point and hands out
// a short-lived token for it; the load balancer's controller then tells its
// version.
//
//   auto l = lookup::NewCADRIXLookup(ctx, conn);        // token auth to the manager
//   auto [ulmar, err] = (*l)->GetULMARController(ctx);  // none, no error: no such enforcement point
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/datamodel/sddc.h"
#include "server/interop/discovery/lookup/httpclient.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::interop::discovery::lookup {

inline constexpr std::string_view kEnforcementPointPath = "/policy/api/v1/infra/sites/default/enforcement-points/alb-endpoint";
inline constexpr std::string_view kALBTokenPath = "/policy/api/v1/infra/alb-auth-token";
inline constexpr std::string_view kALBTokenRequest = R"({"username": "cadrixt-alb","hours": 1})";
inline constexpr std::string_view kULMARVersionPath = "/api/cluster/version";

using ULMARPtr = std::shared_ptr<datamodel::ULMAR>;

class CADRIXLookup {
 public:
  virtual ~CADRIXLookup() = default;
  // None and no error when the manager has no load-balancer enforcement
  // point.
  virtual Result<ULMARPtr> GetULMARController(const Context& ctx) = 0;
};
using CADRIXLookupPtr = std::shared_ptr<CADRIXLookup>;

class ULMARLookup {
 public:
  virtual ~ULMARLookup() = default;
  virtual Result<std::string> GetULMARControllerVersion(const Context& ctx) = 0;
};
using ULMARLookupPtr = std::shared_ptr<ULMARLookup>;

// "Bearer" to the network product's manager.
Result<CADRIXLookupPtr> NewCADRIXLookup(const Context& ctx, const util::kaltoclient::Connection& conn);
// "Token" to the load balancer's controller.
Result<ULMARLookupPtr> NewULMARLookup(const Context& ctx, const util::kaltoclient::Connection& conn);

ULMARPtr newULMARController(const ProductWhitelist& wl, std::string identifier, std::string address,
                            std::string version);

}  // namespace zelc::interop::discovery::lookup
