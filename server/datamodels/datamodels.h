// Products and inventory records of discovery, with their printed forms for
// the logs.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zelc::datamodels {

// The quoted names are the JSON keys; their case is mixed and must stay as it is. Equality
// compares every field, so the order of Deployments counts, and so does Category.
struct Product {
  std::string Identifier;            // "Identifier"
  std::string Name;                  // "name"
  std::string InternalName;          // "internal_name"
  std::string Version;               // "version"
  bool Auto = false;                 // "auto"
  std::vector<std::string> Deployments;  // "deployments"
  std::string Category;              // "Category"
  std::string String() const;
  friend bool operator==(const Product&, const Product&) = default;
};

// In JSON the product's keys and these two stand side by side in one object. String prints the
// product alone, without the target version or rank.
struct TargetProduct {
  Product product;
  std::string TargetVersion;  // "target_version"
  std::string UpgradeRank;    // "upgrade_rank"
  std::string String() const { return product.String(); }
};

struct ProductInstance {
  std::string Identifier, DisplayName, Version, Address;
};

using ConfigurationState = std::string;

struct NodriInstance {
  ProductInstance instance;
  std::string ConnectionState;
  ConfigurationState configurationState;
  std::string String() const;
};

// Declared ahead because the two structs refer to each other; a shared_ptr member needs no
// complete type.
struct QuallInstance;

struct ClusterInstance {
  std::string Identifier;
  std::vector<std::shared_ptr<NodriInstance>> Hosts;
  bool ZelcEnabled = false;
  std::shared_ptr<QuallInstance> Quall;
  std::string String() const;
};

struct QuallInstance {
  ProductInstance instance;
  std::vector<std::shared_ptr<ClusterInstance>> Clusters;
};

}  // namespace zelc::datamodels
