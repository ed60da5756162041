#include <algorithm>

#include "server/component/deployment/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::deployment::internal {
namespace {

// A layout file lists a few dozen options; anything beyond this is no
// layout file.
constexpr size_t kMaxLayoutBytes = 4 << 20;

Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  std::string out;
  auto st = util::file::ReadWithCallback(path, [&](util::file::File& f) -> Status {
    char buf[8192];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return {};
      if (out.size() + *n > limit) return Fail(fmt::format("{}: file larger than {} bytes", path, limit));
      out.append(buf, *n);
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

double Used(const VMResource& r, std::string_view disk) {
  auto it = r.Disks.find(std::string(disk));
  return it == r.Disks.end() ? 0 : it->second.UsedSize;
}
int64_t Layout(const VMResource& r, std::string_view disk) {
  auto it = r.Disks.find(std::string(disk));
  return it == r.Disks.end() ? 0 : it->second.LayoutSize;
}

}  // namespace

std::string UnifyDiskNames(std::string_view mp) {
  if (mp == "/") return std::string(config::kDiskRoot);
  if (mp == "[SWAP]") return std::string(config::kDiskSwap);
  constexpr std::string_view storage = "/storage/";
  if (mp.find(storage) == std::string_view::npos) return {};
  if (mp.starts_with(storage)) mp.remove_prefix(storage.size());
  return "disk-" + std::string(mp);
}

Result<std::vector<VMResource>> GetLayoutData(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  auto text = ReadBounded(path, kMaxLayoutBytes);
  Result<std::vector<VMResource>> all = text ? config::LayoutFromJSON(*text) : Fail(text.error());
  if (!all) {
    log.Errorf("Failed to read layout file {}; err: {}",
               logger::Truncated(path), logger::TruncatedError(all.error().Text()));
    return Fail(all.error());
  }
  std::vector<VMResource> out;
  for (auto& r : *all) {
    if (r.TypeName.ends_with("-light")) continue;
    if (auto st = r.PopulateDiskSize(ctx); !st) {
      log.Errorf("Failed to get total disk space; err: {}", logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<VMResource> DetermineDeploymentOptions(const Context& ctx, std::vector<VMResource>& options,
                                                   const VMResource& reference) {
  std::stable_sort(options.begin(), options.end(), [](const VMResource& a, const VMResource& b) {
    if (a.CPU != b.CPU) return a.CPU < b.CPU;
    if (a.Memory != b.Memory) return a.Memory < b.Memory;
    return a.TotalDiskSpace < b.TotalDiskSpace;
  });
  std::vector<VMResource> kept;
  for (const auto& o : options)
    if (o.CPU >= reference.CPU && o.Memory >= reference.Memory) kept.push_back(o);
  return filterDiskOptions(ctx, kept, reference);
}

std::vector<VMResource> filterDiskOptions(const Context& ctx, const std::vector<VMResource>& options,
                                          const VMResource& reference) {
  static constexpr std::string_view kBuffered[] = {config::kDiskSeat, config::kDiskAutoDeploy,
                                                   config::kDiskImageBuilder, config::kDiskDB,
                                                   config::kDiskNetDump, config::kDiskCore};
  auto log = logger::WithCtxOpID(ctx);
  std::vector<VMResource> out;
  for (const auto& o : options) {
    bool seat = Layout(o, config::kDiskSeat) >= Layout(reference, config::kDiskSeat);
    bool buffered = true;
    for (auto d : kBuffered) {
      double used = Used(reference, d);
      double required = used * 1.1;
      double layout = double(Layout(o, d));
      if (required > layout) {
        log.Infof(
            "Deployment option '{}' disk '{}' insufficient: layoutSize={:.2f}GB < required={:.2f}GB "
            "(usedSize={:.2f}GB + 10% buffer)",
            o.TypeName, d, layout, required, used);
        buffered = false;
        break;
      }
      log.Debugf(
          "Deployment option '{}' disk '{}' sufficient: layoutSize={:.2f}GB >= required={:.2f}GB "
          "(usedSize={:.2f}GB + 10% buffer)",
          o.TypeName, d, layout, required, used);
    }
    if (o.TotalDiskSpace == reference.TotalDiskSpace || (buffered && seat)) out.push_back(o);
  }
  return out;
}

Result<std::vector<VMResource>> GetTargetSizes(const Context& ctx, const upgrade::datamodels::UpgradeParameters& p) {
  return GetLayoutData(ctx, util::file::Name(p.ScriptsLocation.LocalPath, kPayloadLayout));
}

}  // namespace zelc::component::deployment::internal
