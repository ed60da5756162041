#include "server/component/cadrix/internal/internal.h"

#include "server/component/kr/kr.h"
#include "server/logger/logger.h"

namespace zelc::component::cadrix::internal {

Result<std::vector<config::CADRIX>> getRegisteredCADRIXExtensions(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting CADRIX version registered with the given Korvane: {}", conn.String());
  auto list = kr::GetRegisteredExtensions(ctx, conn);
  if (!list) {
    log.Errorf("Failed listing Extensions: {}", list.error().Text());
    return Fail(list.error());
  }
  std::vector<config::CADRIX> out;
  for (const auto& e : *list) {
    if (e.Key != config::kExtensionKey) continue;
    auto v = util::appliance::ParseVersion(e.Version);
    if (!v) {
      log.Errorf("Failed parsing version for extension[{} {}]: {}", e.Key, e.Version, v.error().Text());
      return Fail(v.error());
    }
    out.push_back({e.Key, std::move(*v)});
  }
  return out;
}

LookupFunc& ExtensionLookup() {
  static LookupFunc f = getRegisteredCADRIXExtensions;
  return f;
}

Result<std::vector<config::CADRIX>> FindUnsupportedByVersion(const Context& ctx,
                                                             const util::appliance::SemVer& minimum,
                                                             const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find all CADRIX that are not supported with the given Korvane: CADRIX < {}",
            config::VersionText(minimum));
  auto all = ExtensionLookup()(ctx, conn);
  if (!all) return Fail(all.error());
  std::vector<config::CADRIX> out;
  for (auto& c : *all) {
    if (util::appliance::CompareVersions(c.Version, minimum) >= 0) continue;
    log.Warnf("Found CADRIX ({}) on unsupported version ({})", c.ExtensionKey, config::VersionText(c.Version));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zelc::component::cadrix::internal
