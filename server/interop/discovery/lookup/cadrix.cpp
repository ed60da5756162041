#include "server/interop/discovery/lookup/cadrix.h"

#include "server/interop/datamodel/json_read.h"
#include "server/logger/logger.h"
#include "server/util/appliance/version.h"

namespace zelc::interop::discovery::lookup {

namespace {

namespace jr = datamodel::jsonread;
using json = nlohmann::json;

// Runs a decoding step, turning its type errors into the request's error.
Status Decode(const std::function<void()>& f) {
  try {
    f();
    return Ok();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void ReadTime(const json& obj, std::string_view key) {
  std::string text;
  jr::ReadString(obj, key, &text);
  if (jr::Member(obj, key) && !util::appliance::ParseRFC3339(text)) {
    throw jr::DecodeError("json: cannot parse \"" + text + "\" as an RFC 3339 time for " + std::string(key));
  }
}

struct EnforcementPointInfo {
  std::string UniqueID, Certificate, Address, ResourceType;
};

Status ReadEnforcementPoint(const json& j, EnforcementPointInfo* out) {
  return Decode([&] {
    if (j.is_null()) return;
    jr::RequireObject(j, "enforcement point");
    jr::ReadString(j, "unique_id", &out->UniqueID);
    const json* ci = jr::Member(j, "connection_info");
    if (!ci) return;
    jr::RequireObject(*ci, "connection_info");
    std::string unused;
    bool flag = false;
    for (auto k : {"username", "tenant", "managed_by", "status"}) jr::ReadString(*ci, k, &unused);
    ReadTime(*ci, "timestamp");
    jr::ReadBool(*ci, "is_default_cert", &flag);
    jr::ReadString(*ci, "certificate", &out->Certificate);
    jr::ReadString(*ci, "enforcement_point_address", &out->Address);
    jr::ReadString(*ci, "resource_type", &out->ResourceType);
  });
}

Connection TokenConnection(std::string host, std::string token, std::string certificate) {
  Connection c;
  c.Auth = "token";
  c.Host = std::move(host);
  c.Password = util::crypto::Sensitive(std::move(token));
  c.Certificate = std::move(certificate);
  return c;
}

class cadrixLookup final : public CADRIXLookup {
 public:
  cadrixLookup(HTTPClientPtr c, ProductWhitelistPtr wl) : client_(std::move(c)), productWhitelist_(std::move(wl)) {}

  Result<ULMARPtr> GetULMARController(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Discovering ULMAR Controller...");
    EnforcementPointInfo ep;
    if (auto st = client_->Get(std::string(kEnforcementPointPath), [&](const json& j) { return ReadEnforcementPoint(j, &ep); });
        !st) {
      log.Errorf("Failed to GET CADRIX-M Enforcement Point Info: {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    if (ep.ResourceType.find("Ulmar") == std::string::npos) {
      log.Warn("Unable to find ULMAR Controller as Enforcement Point on CADRIX-M");
      return ULMARPtr();
    }
    log.Infof("Discovered CADRIX-M Enforcement Point Address: {}", logger::Truncated(ep.Address));
    std::string token;
    auto st = client_->Put(std::string(kALBTokenPath), std::string(kALBTokenRequest), [&](const json& j) {
      return Decode([&] {
        if (j.is_null()) return;
        jr::RequireObject(j, "token answer");
        jr::ReadString(j, "token", &token);
        ReadTime(j, "timestamp");
      });
    });
    if (!st) {
      log.Errorf("Failed to GET CADRIX-M auth token: {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    // The controller is held to the certificate the manager gave for it.
    auto ulmar = NewULMARLookup(ctx, TokenConnection(ep.Address, std::move(token), ep.Certificate));
    if (!ulmar) {
      log.Errorf("Unable to create ULMAR Lookup: {}", logger::TruncatedError(ulmar.error().Text()));
      return Fail(ulmar.error());
    }
    auto version = (*ulmar)->GetULMARControllerVersion(ctx);
    if (!version) {
      log.Errorf("Unable to fetch ULMAR controller version: {}", logger::TruncatedError(version.error().Text()));
      return Fail(version.error());
    }
    auto rec = newULMARController(*productWhitelist_, ep.UniqueID, ep.Address, *version);
    log.Infof("Discovered ULMAR Controller: {} ver:{}", logger::Truncated(ep.Address), logger::Truncated(*version));
    return rec;
  }

 private:
  HTTPClientPtr client_;
  ProductWhitelistPtr productWhitelist_;
};

class ulmarLookup final : public ULMARLookup {
 public:
  ulmarLookup(HTTPClientPtr c, ProductWhitelistPtr wl) : client_(std::move(c)), productWhitelist_(std::move(wl)) {}

  Result<std::string> GetULMARControllerVersion(const Context&) override {
    std::string version;
    auto st = client_->Get(std::string(kULMARVersionPath), [&](const json& j) {
      return Decode([&] {
        if (j.is_null()) return;
        jr::RequireObject(j, "version answer");
        std::string unused;
        int64_t build = 0;
        jr::ReadString(j, "Product", &unused);
        jr::ReadString(j, "Version", &version);
        jr::ReadInt(j, "build", &build);
        jr::ReadString(j, "ProductName", &unused);
      });
    });
    if (!st) return Fail(st.error());
    return version;
  }

 private:
  HTTPClientPtr client_;
  ProductWhitelistPtr productWhitelist_;
};

Result<ProductWhitelistPtr> LoadWhitelist(const Context& ctx) {
  auto [wl, err] = GetProductWhitelist(ctx);
  if (!err) {
    logger::WithCtxOpID(ctx).Errorf("Failed extracting whitelist: {}", logger::TruncatedError(err.error().Text()));
    return Fail(err.error());
  }
  return wl;
}

}  // namespace

ULMARPtr newULMARController(const ProductWhitelist& wl, std::string identifier, std::string address,
                            std::string version) {
  auto u = std::make_shared<datamodel::ULMAR>();
  u->Identifier = std::move(identifier);
  u->Version = std::move(version);
  u->Address = std::move(address);
  const Product* p = wl.GetProductByInternalName(kUlmarProduct);
  u->Product = datamodel::ProductInfo{std::string(kUlmarProduct), p ? p->PublicName : "",
                                      std::string(datamodel::kInfrastructure)};
  return u;
}

Result<CADRIXLookupPtr> NewCADRIXLookup(const Context& ctx, const Connection& conn) {
  auto wl = LoadWhitelist(ctx);
  if (!wl) return Fail(wl.error());
  auto c = NewHTTPClient(ctx, AuthzSchema::Bearer, conn);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed creating http client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return CADRIXLookupPtr(std::make_shared<cadrixLookup>(std::move(*c), std::move(*wl)));
}

Result<ULMARLookupPtr> NewULMARLookup(const Context& ctx, const Connection& conn) {
  auto wl = LoadWhitelist(ctx);
  if (!wl) return Fail(wl.error());
  auto c = NewHTTPClient(ctx, AuthzSchema::Token, conn);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed to create ULMAR client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return ULMARLookupPtr(std::make_shared<ulmarLookup>(std::move(*c), std::move(*wl)));
}

}  // namespace zelc::interop::discovery::lookup
