#include "server/interop/datamodel/bundle.h"

#include <nlohmann/json.hpp>

#include "server/interop/datamodel/json_read.h"

namespace zelc::interop::datamodel {

namespace {

using nlohmann::json;
using namespace jsonread;

// Reads the records out of the parsed document, asking ctx (when set)
// every few thousand records whether to go on.
class RecordReader {
 public:
  explicit RecordReader(const Context* ctx) : ctx_(ctx) {}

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
    Tick();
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
    Tick();
    RequireObject(v, "product");
    InteropInfo p;
    ReadInt(v, "productId", &p.ProductId);
    ReadString(v, "productName", &p.ProductName);
    p.Releases = ReadReleases(v, "releases");
    return p;
  }

 private:
  void Tick() {
    if (ctx_ && ++records_ % 4096 == 0 && ctx_->Done()) throw Canceled{};
  }

  const Context* const ctx_;
  std::size_t records_ = 0;
};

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

namespace {

Result<ProductInterop> Decode(std::string_view text, const Context* ctx) {
  auto root = ParseFirst<json>(text, kMaxNesting, ctx);
  if (!root) return Fail(root.error());
  ProductInterop doc;
  if (root->is_null()) return doc;
  try {
    RequireObject(*root, "bundle");
    RecordReader reader(ctx);
    if (const json* products = Member(*root, "products")) {
      RequireArray(*products, "products");
      doc.ProductInteropInfos.reserve(products->size());
      for (const auto& p : *products) doc.ProductInteropInfos.push_back(p.is_null() ? InteropInfo{} : reader.ReadInfo(p));
    }
    if (const json* m = Member(*root, "metadata")) {
      RequireObject(*m, "metadata");
      InteropBundleMetadata md;
      ReadInt(*m, "size", &md.Size);
      ReadString(*m, "checksum", &md.Checksum);
      ReadInt(*m, "timestamp", &md.Timestamp);
      doc.Metadata = md;
    }
  } catch (const Canceled&) {
    return Fail(ctx->Err().value_or(Error(ErrCanceled)));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return doc;
}

}  // namespace

Result<ProductInterop> DecodeProductInterop(std::string_view text) { return Decode(text, nullptr); }

Result<ProductInterop> DecodeProductInterop(const Context& ctx, std::string_view text) { return Decode(text, &ctx); }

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
