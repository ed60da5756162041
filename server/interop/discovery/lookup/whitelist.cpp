/*
 * Parses the whitelist's JSON into products and indexes them by internal name and by identifier.
 * Loading runs from reading the file through ParseProductWhitelist to the constructor, which maps
 * each key to a position in entries_. File order is kept all the way, since it decides which of
 * two entries with the same key is found. A failure at any step drops all entries and returns an
 * empty whitelist with the error.
 */
#include "server/interop/discovery/lookup/whitelist.h"

#include <nlohmann/json.hpp>

#include "server/interop/datamodel/json_read.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::interop::discovery::lookup {

namespace {

using Json = nlohmann::ordered_json;
namespace jr = datamodel::jsonread;

// Throws when a member has the wrong type; ParseProductWhitelist catches it. A null entry is
// accepted and gives a product with only its public name.
Product ReadEntry(const Json& v, const std::string& key) {
  Product p;
  if (v.is_null()) {
    p.PublicName = key;
    return p;
  }
  jr::RequireObject(v, key);
  jr::ReadString(v, "internal_name", &p.InternalName);
  if (const Json* vs = jr::Member(v, "Versions")) {
    jr::RequireArray(*vs, "Versions");
    for (const auto& x : *vs) {
      if (x.is_null()) {
        // A null version becomes an empty string, so the later versions keep their positions.
        p.Versions.emplace_back();
        continue;
      }
      if (!x.is_string()) throw jr::DecodeError("json: cannot decode " + std::string(x.type_name()) + " into string Versions");
      p.Versions.push_back(x.get<std::string>());
    }
  }
  jr::ReadInt(v, "bexim_product_id", &p.BEXIMProductID);
  // The member's name is the public name, whatever the entry says.
  p.PublicName = key;
  return p;
}

}  // namespace

ProductWhitelist::ProductWhitelist(std::vector<Product> entries) : entries_(std::move(entries)) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    internalNames_.emplace(entries_[i].InternalName, i);  // the first keeps the key
    // An entry without an identifier has 0 here, so all such entries share that key and a search
    // for 0 finds the first of them.
    identifiers_.emplace(entries_[i].BEXIMProductID, i);
  }
}

const Product* ProductWhitelist::GetProductByID(int64_t id) const {
  auto it = identifiers_.find(id);
  // The pointer leads into entries_ and is valid only while the whitelist lives.
  return it == identifiers_.end() ? nullptr : &entries_[it->second];
}

const Product* ProductWhitelist::GetProductByInternalName(std::string_view name) const {
  auto it = internalNames_.find(name);
  return it == internalNames_.end() ? nullptr : &entries_[it->second];
}

Result<std::vector<Product>> ParseProductWhitelist(std::string_view text) {
  auto root = jr::ParseFirst<Json>(text, 16);
  if (!root) return Fail(root.error());
  std::vector<Product> out;
  if (root->is_null()) return out;
  try {
    jr::RequireObject(*root, "whitelist");
    // Json is the ordered variant, so this walks the members as they stand in the text and not
    // sorted by name.
    for (auto it = root->begin(); it != root->end(); ++it) {
      if (it->is_null()) continue;
      jr::RequireObject(*it, it.key());
      // Every member must have the shape of "products"; only it is kept.
      const bool keep = it.key() == "products";
      for (auto e = it->begin(); e != it->end(); ++e) {
        Product p = ReadEntry(*e, e.key());
        if (keep) out.push_back(std::move(p));
      }
    }
  } catch (const std::exception& e) {
    // Products already collected are dropped with the error, so a partly read whitelist is never
    // returned.
    return Fail(e.what());
  }
  return out;
}

std::pair<ProductWhitelistPtr, Status> configureProductWhitelist(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  auto text = util::file::ReadBytes(util::file::Clean(path));
  Result<std::vector<Product>> entries = text ? ParseProductWhitelist(*text) : Result<std::vector<Product>>(Fail(text.error()));
  if (!entries) {
    log.Error("Could not load the product whitelist information.");
    return {std::make_shared<const ProductWhitelist>(), Fail(entries.error())};
  }
  auto wl = std::make_shared<const ProductWhitelist>(std::move(*entries));
  log.Infof("Found {} whitelisted products. See productWhitelist.json file.", wl->Size());
  return {wl, Ok()};
}

std::pair<ProductWhitelistPtr, Status> GetProductWhitelist(const Context& ctx) {
  return configureProductWhitelist(ctx, util::file::Name(kWhitelistFile));
}

}  // namespace zelc::interop::discovery::lookup
