#include "server/interop/datamodel/bundle.h"

#include <nlohmann/json.hpp>

#include "server/interop/datamodel/json_read.h"

namespace zelc::interop::datamodel {

namespace {

using nlohmann::json;
using namespace jsonread;

ProductInteropRelease ReadRelease(const json& v);

std::vector<ProductInteropRelease> ReadReleases(const json& obj, std::string_view key) {
  std::vector<ProductInteropRelease> out;
  const json* list = Member(obj, key);
  if (!list) return out;
  RequireArray(*list, key);
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(item.is_null() ? ProductInteropRelease{} : ReadRelease(item));
  return out;
}

ProductInteropRelease ReadRelease(const json& v) {
  RequireObject(v, "release");
  ProductInteropRelease r;
  ReadInt(v, "releaseId", &r.ReleaseId);
  ReadString(v, "version", &r.Version);
  ReadInt(v, "major", &r.Major);
  ReadInt(v, "medium", &r.Medium);
  ReadInt(v, "minor", &r.Minor);
  ReadInt(v, "update", &r.Update);
  ReadInt(v, "productId", &r.ProductId);
  ReadString(v, "productName", &r.ProductName);
  ReadBool(v, "compatible", &r.Compatible);
  r.Interops = ReadReleases(v, "interops");
  r.Upgrades = ReadReleases(v, "upgrades");
  return r;
}

InteropInfo ReadInfo(const json& v) {
  RequireObject(v, "product");
  InteropInfo p;
  ReadInt(v, "productId", &p.ProductId);
  ReadString(v, "productName", &p.ProductName);
  p.Releases = ReadReleases(v, "releases");
  return p;
}

std::string Quote(const std::string& s) {
  // Replaces bytes that are not UTF-8 rather than failing the whole write.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void WriteRelease(std::string& o, const ProductInteropRelease& r);

void WriteReleases(std::string& o, const char* key, const std::vector<ProductInteropRelease>& list) {
  if (list.empty()) return;
  o += ",\"";
  o += key;
  o += "\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) o += ',';
    WriteRelease(o, list[i]);
  }
  o += ']';
}

void WriteRelease(std::string& o, const ProductInteropRelease& r) {
  o += "{\"releaseId\":" + std::to_string(r.ReleaseId);
  o += ",\"version\":" + Quote(r.Version);
  o += ",\"major\":" + std::to_string(r.Major);
  o += ",\"medium\":" + std::to_string(r.Medium);
  o += ",\"minor\":" + std::to_string(r.Minor);
  o += ",\"update\":" + std::to_string(r.Update);
  if (r.ProductId != 0) o += ",\"productId\":" + std::to_string(r.ProductId);
  if (!r.ProductName.empty()) o += ",\"productName\":" + Quote(r.ProductName);
  if (r.Compatible) o += ",\"compatible\":true";
  WriteReleases(o, "interops", r.Interops);
  WriteReleases(o, "upgrades", r.Upgrades);
  o += '}';
}

}  // namespace

Result<ProductInterop> DecodeProductInterop(std::string_view text) {
  auto root = ParseFirst<json>(text, kMaxNesting);
  if (!root) return Fail(root.error());
  ProductInterop doc;
  if (root->is_null()) return doc;
  try {
    RequireObject(*root, "bundle");
    if (const json* products = Member(*root, "products")) {
      RequireArray(*products, "products");
      doc.ProductInteropInfos.reserve(products->size());
      for (const auto& p : *products) doc.ProductInteropInfos.push_back(p.is_null() ? InteropInfo{} : ReadInfo(p));
    }
    if (const json* m = Member(*root, "metadata")) {
      RequireObject(*m, "metadata");
      InteropBundleMetadata md;
      ReadInt(*m, "size", &md.Size);
      ReadString(*m, "checksum", &md.Checksum);
      ReadInt(*m, "timestamp", &md.Timestamp);
      doc.Metadata = md;
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return doc;
}

std::string EncodeProductInterop(const ProductInterop& doc) {
  std::string o = "{\"products\":";
  if (doc.ProductInteropInfos.empty()) {
    o += "null";
  } else {
    o += '[';
    for (size_t i = 0; i < doc.ProductInteropInfos.size(); ++i) {
      const auto& p = doc.ProductInteropInfos[i];
      if (i) o += ',';
      o += "{\"productId\":" + std::to_string(p.ProductId) + ",\"productName\":" + Quote(p.ProductName);
      if (!p.Releases.empty()) {
        o += ",\"releases\":[";
        for (size_t j = 0; j < p.Releases.size(); ++j) {
          if (j) o += ',';
          WriteRelease(o, p.Releases[j]);
        }
        o += ']';
      }
      o += '}';
    }
    o += ']';
  }
  o += ",\"metadata\":";
  if (!doc.Metadata) {
    o += "null";
  } else {
    o += "{\"size\":" + std::to_string(doc.Metadata->Size) + ",\"checksum\":" + Quote(doc.Metadata->Checksum) +
         ",\"timestamp\":" + std::to_string(doc.Metadata->Timestamp) + "}";
  }
  o += '}';
  return o;
}

}  // namespace zelc::interop::datamodel
