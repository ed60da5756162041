#include "server/quarn/impl/korvane/lcm/discovery/associated_products.h"

#include <string_view>

#include "server/database/database.h"
#include "server/discovery/products/whitelist.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::discovery {

namespace {

namespace products = ::zelc::discovery::products;
using util::message::Definition;

constexpr std::string_view kGeneralResolution = "com.tarvik.korvane.zelc.general_resolution";
constexpr Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kListFailed{"com.tarvik.korvane.lcm.discovery.list_products", kGeneralResolution};
constexpr Definition kGetFailed{"com.tarvik.korvane.lcm.discovery.get_product", kGeneralResolution};
constexpr Definition kNotFound{"com.tarvik.korvane.lcm.discovery.product_not_found",
                               "com.tarvik.korvane.lcm.discovery.product_not_found.resolution"};
constexpr Definition kNoCatalog{"com.tarvik.korvane.lcm.discovery.load_product_catalog", kGeneralResolution};
constexpr Definition kNotInCatalog{"com.tarvik.korvane.lcm.discovery.product_not_in_catalog",
                                   "com.tarvik.korvane.lcm.discovery.product_not_in_catalog.resolution"};
constexpr Definition kExistsCheck{"com.tarvik.korvane.lcm.discovery.create_product_exists_check", kGeneralResolution};
constexpr Definition kAlreadyExists{"com.tarvik.korvane.lcm.discovery.product_already_exists",
                                    "com.tarvik.korvane.lcm.discovery.product_already_exists.resolution"};
constexpr Definition kUpdateFailed{"com.tarvik.korvane.lcm.discovery.update_product", kGeneralResolution};
constexpr Definition kRemoveFailed{"com.tarvik.korvane.lcm.discovery.remove_product", kGeneralResolution};
constexpr Definition kBadDeployments{"com.tarvik.korvane.lcm.discovery.invalid_deployments",
                                     "com.tarvik.korvane.lcm.discovery.invalid_deployments.resolution"};

// The caller's execution context, not owned: errors in the caller's language.
quarn::core::ExecutionContextPtr Borrowed(ExecutionContext& ec) {
  return quarn::core::ExecutionContextPtr(&ec, [](ExecutionContext*) {});
}
util::message::Builder In(util::message::Builder b, ExecutionContext& ec) {
  b.WithExecutionContext(Borrowed(ec));
  return b;
}

// Why a deployment list is refused; empty when it is fine.
std::string DeploymentsFault(const std::vector<std::string>& deployments) {
  if (deployments.size() > kMaxDeployments) return "more than " + std::to_string(kMaxDeployments) + " deployments";
  for (size_t i = 0; i < deployments.size(); ++i) {
    const std::string& d = deployments[i];
    const std::string which = "deployment " + std::to_string(i + 1);
    if (d.size() > kMaxDeploymentLength) return which + " is longer than " + std::to_string(kMaxDeploymentLength);
    for (size_t j = 0; j < d.size(); ++j) {
      const auto c = static_cast<unsigned char>(d[j]);
      // C0, DEL, and C1 in its UTF-8 form.
      const bool c1 = c == 0xC2 && j + 1 < d.size() && static_cast<unsigned char>(d[j + 1]) >= 0x80 &&
                      static_cast<unsigned char>(d[j + 1]) <= 0x9F;
      if (c < 0x20 || c == 0x7F || c1) return which + " holds a control character";
    }
  }
  return "";
}

Error BadDeployments(ExecutionContext& ec) {
  return In(kBadDeployments.ResArgs(std::to_string(kMaxDeployments), std::to_string(kMaxDeploymentLength)), ec)
      .InvalidArgumentErr();
}

Result<bool> Exists(const std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf>& store, const Context& ctx,
                    const std::string& id) {
  if (!store) return Fail("the manual products table is not available");
  return store->Exists(ctx, id);
}

}  // namespace

api::Product ToWire(const datamodels::Product& p) {
  api::Product w;
  w.InstalledProduct = p.Identifier;
  w.Name = p.Name;
  w.Version = p.Version;
  w.Deployments = p.Deployments;
  w.Auto = p.Auto;
  return w;
}

AssociatedProductsImpl::AssociatedProductsImpl(AssociatedProductsDeps deps) : d_(std::move(deps)) {
  if (d_.connection.Auth.empty()) d_.connection.Auth = "token";
  if (!d_.newCollector) {
    d_.newCollector = [](const Context& ctx, products::CollectorSources s) {
      return products::NewCollector(ctx, std::move(s));
    };
  }
}

Result<std::vector<datamodels::Product>> AssociatedProductsImpl::collect(const Context& ctx, const logger::Logger& log,
                                                                         Op op, const std::string& id,
                                                                         ExecutionContext& ec) {
  auto client = util::kaltoclient::Get(ctx, d_.connection);
  if (!client) {
    log.Errorf("Failed to get KR client: {}", logger::TruncatedError(client.error().Text()));
    return Fail(In(kGeneral.create(), ec).Err());
  }
  struct Release {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Release() { util::kaltoclient::Release(ctx, c); }
  } release{ctx, *client};
  products::CollectorSources sources;
  sources.manualProducts = d_.store;
  sources.supervisorConnection.Auth = "token";
  sources.supervisorConnection.Host = "localhost";
  auto collector = d_.newCollector(ctx, std::move(sources));
  if (!collector) {
    log.Errorf("ProductCollector initialization failed: {}", logger::TruncatedError(collector.error().Text()));
    return Fail(In(kGeneral.create(), ec).Err());
  }
  products::ProductFilter only;
  only.Korvane = only.NODR = only.Supervisor = false;
  only.Products = true;
  auto found = (*collector)->Collect(ctx, (*client)->API(), only, nullptr);
  if (!found) {
    if (op == Op::kList) {
      log.Errorf("List associated products failed with: {}", logger::TruncatedError(found.error().Text()));
      return Fail(In(kListFailed.create(), ec).Err());
    }
    log.Errorf("Fetching products failed with: {}", logger::TruncatedError(found.error().Text()));
    return Fail(In(kGetFailed.MsgArgs(id), ec).Err());
  }
  return found;
}

Result<std::vector<api::Product>> AssociatedProductsImpl::List(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto found = collect(ctx, log, Op::kList, "", ec);
  if (!found) return Fail(found.error());
  std::vector<api::Product> out;
  out.reserve(found->size());
  for (const auto& p : *found) out.push_back(ToWire(p));
  return out;
}

Result<api::Product> AssociatedProductsImpl::Get(const std::string& product, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto found = collect(ctx, log, Op::kGet, product, ec);
  if (!found) return Fail(found.error());
  // The first match: a hand-added product shadows a discovered one.
  for (const auto& p : *found) {
    if (p.Identifier == product) return ToWire(p);
  }
  log.Infof("Unable to find product with id ({})", logger::Truncated(product));
  return Fail(In(kNotFound.MsgArgs(product), ec).NotFoundErr());
}

void AssociatedProductsImpl::ensureUniqueID(const Context& ctx) {
  std::lock_guard l(keyMu_);
  if (keyed_ || !d_.store) return;
  // Without the key the existence check still answers; only a concurrent
  // create could then pass it twice.
  if (auto s = d_.store->EnsureUniqueID(ctx); !s) {
    logger::WithCtxOpID(ctx).Warnf("Creates of one product are not kept unique by the table: {}",
                                   logger::TruncatedError(s.error().Text()));
    return;
  }
  keyed_ = true;
}

Result<std::string> AssociatedProductsImpl::Create(const api::AssociatedProductsCreateSpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto wl = products::GetProductWhitelistInstance(ctx);
  if (!wl) {
    log.Errorf("Unable to retrieve whitelist: {}", logger::TruncatedError(wl.error().Text()));
    return Fail(In(kNoCatalog.create(), ec).Err());
  }
  const products::ProductReference* entry = (*wl)->ByPublicName(spec.ProductName);
  if (entry == nullptr) {
    log.Infof("No such product ({}) in internal whitelist", logger::Truncated(spec.ProductName));
    return Fail(In(kNotInCatalog.MsgArgs(spec.ProductName), ec).InvalidArgumentErr());
  }
  const std::string id = entry->InternalName + "_" + spec.Version;
  if (auto why = DeploymentsFault(spec.Deployments); !why.empty()) {
    log.Infof("Refusing the deployments of ({}): {}", logger::Truncated(id), logger::Truncated(why));
    return Fail(BadDeployments(ec));
  }
  ensureUniqueID(ctx);
  auto exists = Exists(d_.store, ctx, id);
  if (!exists) {
    log.Errorf("Failed to check if ({}) exists: {}",
               logger::Truncated(id), logger::TruncatedError(exists.error().Text()));
    return Fail(In(kExistsCheck.MsgArgs(id), ec).Err());
  }
  if (*exists) {
    log.Infof("Cannot create product {}, already exists", logger::Truncated(id));
    return Fail(In(kAlreadyExists.MsgArgs(id), ec).AlreadyExistsErr());
  }
  datamodels::Product row;
  row.Identifier = id;
  row.Name = spec.ProductName;
  row.InternalName = entry->InternalName;
  row.Version = spec.Version;
  row.Deployments = spec.Deployments;
  auto saved = d_.store->Save(ctx, row);
  if (!saved) {
    // A create beside this one stored the row after the check.
    if (database::IsUniqueViolation(saved.error())) {
      log.Infof("Cannot create product {}, already exists", logger::Truncated(id));
      return Fail(In(kAlreadyExists.MsgArgs(id), ec).AlreadyExistsErr());
    }
    log.Errorf("Persisting ({}) failed: {}", logger::Truncated(id), logger::TruncatedError(saved.error().Text()));
    return Fail(In(kGeneral.create(), ec).Err());
  }
  return id;
}

Status AssociatedProductsImpl::Update(const std::string& product, const api::AssociatedProductsUpdateSpec& spec,
                                      ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  if (auto why = DeploymentsFault(spec.Deployments); !why.empty()) {
    log.Infof("Refusing the deployments of ({}): {}", logger::Truncated(product), logger::Truncated(why));
    return Fail(BadDeployments(ec));
  }
  auto exists = Exists(d_.store, ctx, product);
  if (!exists) {
    log.Errorf("Failed to check if ({}) exists: {}",
               logger::Truncated(product), logger::TruncatedError(exists.error().Text()));
    return Fail(In(kUpdateFailed.MsgArgs(product), ec).Err());
  }
  if (!*exists) {
    log.Infof("Product ({}) not found", logger::Truncated(product));
    return Fail(In(kNotFound.MsgArgs(product), ec).NotFoundErr());
  }
  datamodels::Product delta;
  delta.Identifier = product;
  delta.Deployments = spec.Deployments;
  if (auto s = d_.store->Update(ctx, delta); !s) {
    log.Errorf("Failed to update ({}): {}", logger::Truncated(product), logger::TruncatedError(s.error().Text()));
    return Fail(In(kUpdateFailed.MsgArgs(product), ec).Err());
  }
  return Ok();
}

Status AssociatedProductsImpl::Delete(const std::string& product, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto exists = Exists(d_.store, ctx, product);
  if (!exists) {
    log.Errorf("Failed to check if ({}) exists: {}",
               logger::Truncated(product), logger::TruncatedError(exists.error().Text()));
    return Fail(In(kRemoveFailed.MsgArgs(product), ec).Err());
  }
  if (!*exists) {
    log.Infof("Product {} doesn't exist", logger::Truncated(product));
    return Fail(In(kNotFound.MsgArgs(product), ec).NotFoundErr());
  }
  datamodels::Product row;
  row.Identifier = product;
  if (auto s = d_.store->Delete(ctx, row); !s) {
    log.Errorf("Failed to delete ({}): {}", logger::Truncated(product), logger::TruncatedError(s.error().Text()));
    return Fail(In(kRemoveFailed.MsgArgs(product), ec).Err());
  }
  return Ok();
}

}  // namespace zelc::quarnimpl::korvane::lcm::discovery
