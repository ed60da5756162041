#include <fmt/format.h>

#include "kaltolib/client.h"
#include "kaltolib/nuvk/lease.h"
#include "kaltolib/object/common.h"
#include "kaltolib/ovf/ovf.h"
#include "kaltolib/property/property.h"
#include "server/component/vm/internal.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/ova/ova.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/retry/retry.h"

namespace zelc::component::vm {

namespace types = kalto::types;

namespace {

bool Zero(const types::ManagedObjectReference& r) { return r.Type.empty() && r.Value.empty(); }

// The last ".ovf" entry, bounded: descriptors come from downloaded files.
Result<std::string> ReadDescriptor(const Context& ctx, const std::string& path) {
  std::string last;
  auto r = util::ova::Read(
      ctx, path,
      [&](const util::ova::Stream& data, const std::string& name, int64_t size) -> Result<std::string> {
        if (size < 0 || static_cast<uint64_t>(size) > kMaxDescriptorBytes)
          return Fail(fmt::format("OVF descriptor {} is larger than {} bytes", name, kMaxDescriptorBytes));
        std::string text;
        text.reserve(static_cast<size_t>(size));
        char buf[1 << 14];
        for (;;) {
          auto n = data(buf, sizeof buf);
          if (!n) return Fail(n.error());
          if (*n == 0) break;
          if (text.size() + *n > kMaxDescriptorBytes)
            return Fail(fmt::format("OVF descriptor {} is larger than {} bytes", name, kMaxDescriptorBytes));
          text.append(buf, *n);
        }
        last = std::move(text);
        return std::string();
      },
      util::ova::FilterExt({".ovf"}));
  if (!r) return Fail(r.error());
  static constexpr std::string_view from = "ovf:userConfigurable=\"false\"";
  static constexpr std::string_view to = "ovf:userConfigurable=\"true\"";
  for (size_t pos = last.find(from); pos != std::string::npos; pos = last.find(from, pos + to.size()))
    last.replace(pos, from.size(), to);
  return last;
}

void AbortLease(const Context& ctx, kalto::nuvk::Lease& lease) {
  // A fresh context: the request's may be what ended the upload.
  if (auto st = lease.Abort(Context::Background(), std::nullopt); !st)
    logger::WithCtxOpID(ctx).Warnf("{}",
                                   logger::TruncatedError(ErrLease().Wrap(st.error()).Msg("abort() failed").Text()));
}

Status UploadItem(const Context& ctx, const std::string& ova, kalto::nuvk::Lease& lease,
                  const kalto::nuvk::FileItem& item) {
  auto log = logger::WithCtxOpID(ctx);
  return util::retry::Until(ctx, std::chrono::nanoseconds(0), 2, std::chrono::nanoseconds(0),
                            [&]() -> util::retry::Attempt {
    try {
      log.Infof("NUVK lease: upload({})", logger::Truncated(item.Path));
      auto r = util::ova::Read(
          ctx, ova,
          [&](const util::ova::Stream& data, const std::string&, int64_t size) -> Result<std::string> {
            kalto::soap::UploadParams p;
            p.ContentLength = size;
            if (auto st = lease.Upload(ctx, item, data, p); !st) return Fail(st.error());
            return std::string();
          },
          [&](const std::string& name) { return name == item.Path; });
      if (!r) {
        // The retry's own line names only the attempts spent.
        log.Warnf("NUVK lease: upload({}) failed: {}", logger::Truncated(item.Path),
                  logger::TruncatedError(r.error().Text()));
        return util::retry::Again(r.error());
      }
      log.Infof("NUVK lease: upload({}) completed", logger::Truncated(item.Path));
      return util::retry::Done();
    } catch (const std::exception& e) {
      log.Warnf("Recovering from panic while uploading {}: {}",
                logger::Truncated(item.Path), logger::TruncatedError(e.what()));
      return util::retry::Again();
    }
  });
}

Status AdaptURLs(const Context& ctx, const kalto::zyvo25::ClientPtr& api, kalto::nuvk::LeaseInfo& info) {
  auto log = logger::WithCtxOpID(ctx);
  auto ref = util::quarnurl::Uri::Parse(api->SoapClient->URL().String());
  for (size_t i = 0; i < info.Items.size(); ++i) {
    auto& item = info.Items[i];
    if (item.URL.Host.empty()) continue;
    auto old = util::quarnurl::Uri::Parse(item.URL.String());
    Result<util::quarnurl::Uri> u = Fail("unparsable URL");
    if (old && ref) u = util::quarnurl::ExternalProxyTPNodrAware(ctx, *old, *ref, item.Thumbprint);
    std::string oldText = old ? util::quarnurl::Redact(*old) : item.URL.String();
    if (!u) return Fail(ErrLease().Wrapf(u.error(), "transform URL: path[{}] {}, url {} failed", i, item.Path, oldText));
    auto parts = kalto::soap::ParseURLParts(u->String());
    if (!parts) return Fail(ErrLease().Wrapf(parts.error(), "transform URL: path[{}] {}, url {} failed", i, item.Path, oldText));
    if (u->String() == old->String())
      log.Infof("NUVK lease: transform URL: path[{}:{}], url {} no change",
                i, logger::Truncated(item.Path), logger::Truncated(oldText));
    else
      log.Infof("NUVK lease: transform URL: path[{}:{}], url {} -> {}", i, item.Path, oldText,
                util::quarnurl::Redact(*u));
    item.URL = std::move(*parts);
  }
  return Ok();
}

Result<kalto::nuvk::LeaseInfo> UploadOVA(const Context& ctx, const kalto::zyvo25::ClientPtr& api,
                                         const std::string& ova, kalto::nuvk::Lease& lease,
                                         const std::vector<types::OvfFileItem>& items) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("deploy: upload OVA");
  auto info = lease.Wait(ctx, items);
  if (!info) {
    AbortLease(ctx, lease);
    return Fail(ErrLease().Wrap(info.error()).Msg("wait() failed"));
  }
  log.Infof("NUVK lease: wait() completed");
  // A disk of the OVA that no device of the lease takes would not be
  // uploaded at all: the import would complete without its disks.
  if (!items.empty() && info->Items.empty()) {
    AbortLease(ctx, lease);
    return Fail(ErrLease().Wrap().Msg("wait() failed: no device of the lease takes a file of the OVA"));
  }
  if (auto st = AdaptURLs(ctx, api, *info); !st) return Fail(st.error());
  auto updater = lease.StartUpdater(*info);
  struct Stop {
    kalto::nuvk::LeaseUpdater& u;
    ~Stop() { u.Done(); }
  } stop{*updater};
  for (const auto& item : info->Items) {
    if (auto st = UploadItem(ctx, ova, lease, item); !st) {
      AbortLease(ctx, lease);
      return Fail(ErrLease().Wrapf(st.error(), "upload({}) failed", item.Path));
    }
  }
  log.Infof("NUVK lease: upload() completed");
  if (auto st = lease.Complete(ctx); !st) return Fail(ErrLease().Wrap(st.error()).Msg("complete() failed"));
  log.Infof("deploy: upload OVA completed");
  return std::move(*info);
}

Result<std::string> RunDeployment(const Context& ctx, const kalto::zyvo25::ClientPtr& api, const config::Deploy& d) {
  auto log = logger::WithCtxOpID(ctx);
  auto desc = ReadDescriptor(ctx, d.OvaPath);
  if (!desc) return Fail(ErrDeploy().Wrap(desc.error()).Msg("failed to read OVF descriptor"));
  kalto::object::ResourcePool pool(api, d.ResourcePool);
  kalto::object::Datastore ds(api, d.Datastore);
  auto spec = kalto::ovf::NewManager(api).CreateImportSpec(ctx, *desc, pool, ds, d.ImportSpecParams);
  if (!spec) return Fail(ErrDeploy().Wrap(spec.error()).Msg("failed to create import spec"));
  std::optional<kalto::object::Folder> folder;
  std::optional<kalto::object::HostSystem> host;
  if (!Zero(d.Folder)) folder.emplace(api, d.Folder);
  if (!Zero(d.Host)) host.emplace(api, d.Host);
  auto lease = pool.ImportVApp(ctx, spec->ImportSpec, folder ? &*folder : nullptr, host ? &*host : nullptr);
  if (!lease) return Fail(ErrDeploy().Wrap(lease.error()).Msg("failed to create NUVK lease"));
  auto info = UploadOVA(ctx, api, d.OvaPath, *lease, spec->FileItem);
  if (!info) return Fail(ErrDeploy().Wrap(info.error()));
  if (!info->Entity) return Fail(ErrDeploy().Wrap().Msg("missing config.instanceUuid"));
  kalto::object::VirtualMachine vm(api, *info->Entity);
  if (api->ServiceContent.About.ApiType != "KorvaneHub") {
    log.Infof("deploy: reconfigure for standalone host");
    types::VirtualMachineConfigSpec cs;
    for (const auto& kv : d.ImportSpecParams.PropertyMapping) {
      types::OptionValue o;
      o.Key = kv.Key;
      o.Value = kalto::xml::Any::Of(kv.Value);
      cs.ExtraConfig.emplace_back(std::move(o));
    }
    if (auto st = util::kaltovm::Reconfigure(ctx, vm, std::move(cs)); !st)
      return Fail(ErrDeploy().Wrap(st.error()).Msg("failed to reconfigure the VM"));
  }
  auto props = internal::Props(ctx, api, *info->Entity, {"config.instanceUuid"});
  if (!props) return Fail(ErrDeploy().Wrap(props.error()).Msg("failed to get config.instanceUuid"));
  auto it = props->find("config.instanceUuid");
  const std::string* uuid = it == props->end() ? nullptr : it->second.As<std::string>();
  if (!uuid || uuid->empty()) return Fail(ErrDeploy().Wrap().Msg("missing config.instanceUuid"));
  return *uuid;
}

}  // namespace

Result<bool> Exists(const Context& ctx, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Check VM exists {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  if (ref.UUID.empty()) {
    log.Infof("Check VM exists {} @ {} completed: UUID not set",
              logger::Truncated(ref.String()), logger::Truncated(conn.String()));
    return false;
  }
  std::string found;
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context&, const kalto::object::VirtualMachine& vm) -> Status {
    found = vm.String();
    return Ok();
  }, conn);
  if (st) {
    log.Infof("Check VM exists {} @ {} completed: found {}",
              logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::Truncated(found));
    return true;
  }
  if (st.error().Is(config::ErrNotFound().Kind())) {
    log.Infof("Check VM exists {} @ {} completed: not found",
              logger::Truncated(ref.String()), logger::Truncated(conn.String()));
    return false;
  }
  log.Errorf("Check VM exists {} @ {} failed: {}",
             logger::Truncated(ref.String()), logger::Truncated(conn.String()),
             logger::TruncatedError(st.error().Text()));
  return Fail(st.error());
}

Result<Reference> Deploy(const Context& ctx, const Connection& conn, Reference ref, config::Deploy d) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Deploy {} @ {}: [{}]",
            logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::Truncated(d.OvaPath));
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    Error e = ErrDeploy().Wrap(c.error());
    log.Errorf("Deploy {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  struct Releaser {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } releaser{ctx, *c};
  d.ImportSpecParams.EntityName = ref.Name;
  auto uuid = RunDeployment(ctx, (*c)->API(), d);
  if (!uuid) {
    Error e = ErrDeploy().Wrap(uuid.error());
    log.Errorf("Deploy {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  ref.UUID = *uuid;
  log.Infof("Deploy {} @ {} completed", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return ref;
}

}  // namespace zelc::component::vm
