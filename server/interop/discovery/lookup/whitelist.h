// The product whitelist: the products the interoperability features know,
// from "productWhitelist.json" of the current operator directory, looked up
// by internal name or by the versioning service's product identifier.
//
//   auto [wl, err] = lookup::GetProductWhitelist(ctx);   // wl is never null
//   if (const lookup::Product* p = wl->GetProductByInternalName("com.tarvik.Nodri")) ...
//
// The file is an object whose members are objects of entries (or null);
// only "products" is used, each member name being the product's public
// name. Where two entries share an internal name or an identifier, the
// first in the file's order is the one found.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::interop::discovery::lookup {

inline constexpr std::string_view kWhitelistFile = "/var/lib/tarvik-zelc/operator/current/productWhitelist.json";

inline constexpr std::string_view kKorvaneProduct = "com.tarvik.Korvane";
inline constexpr std::string_view kNodriProduct = "com.tarvik.Nodri";
inline constexpr std::string_view kSupervisorProduct = "com.tarvik.korvane.supervisor";
inline constexpr std::string_view kCadrixProduct = "com.tarvik.cadrix.management.cadrixt";
inline constexpr std::string_view kUlmarProduct = "com.tarvik.cadrix.ulmar";
// The supervisor service that provides the Kubernetes runtime, as the
// whitelist lists it.
inline constexpr std::string_view kKubernetesRuntimeServiceProduct = "runtime.pakra.tarvik.com";

struct Product {
  std::string PublicName;
  std::string InternalName;
  std::vector<std::string> Versions;
  int64_t BEXIMProductID = 0;
};

class ProductWhitelist {
 public:
  ProductWhitelist() = default;
  // Entries in the file's order.
  explicit ProductWhitelist(std::vector<Product> entries);

  const Product* GetProductByID(int64_t id) const;
  const Product* GetProductByInternalName(std::string_view name) const;
  size_t Size() const { return internalNames_.size(); }

 private:
  std::vector<Product> entries_;
  std::map<std::string, size_t, std::less<>> internalNames_;
  std::map<int64_t, size_t> identifiers_;
};
using ProductWhitelistPtr = std::shared_ptr<const ProductWhitelist>;

// Reads the file at path (a real path); on failure an empty whitelist and
// the error. Never a null whitelist.
std::pair<ProductWhitelistPtr, Status> configureProductWhitelist(const Context& ctx, const std::string& path);
// The file of the current operator directory.
std::pair<ProductWhitelistPtr, Status> GetProductWhitelist(const Context& ctx);

// The entries of a whitelist text in the file's order (public names set).
Result<std::vector<Product>> ParseProductWhitelist(std::string_view text);

}  // namespace zelc::interop::discovery::lookup
