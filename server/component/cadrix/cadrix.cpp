#include "server/component/cadrix/cadrix.h"

#include "server/component/cadrix/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::component::cadrix {
namespace {

using util::message::Definition;

constexpr Definition kUnsupported{"unsupported.cadrix.version.text", "unsupported.cadrix.version.resolution"};
constexpr Definition kGeneral{"unsupported.cadrix.general_error",
                              "korvane.deployment.migration_upgrade.general_resolution"};

}  // namespace

Result<util::appliance::SemVer> GetMinimumSupportedVersion(const serviceconfig::BuildConfig& build) {
  const std::string& v = build.Version;
  size_t first = v.find('.');
  if (first == std::string::npos) return Fail(fmt::format("build version \"{}\" has no minor part", v));
  size_t second = v.find('.', first + 1);
  std::string majorMinor = v.substr(0, second);
  auto parsed = util::appliance::ParseVersion(majorMinor);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), fmt::format("build version \"{}\"", v)));
  return parsed;
}

util::notifications::Wrapper ValidateUnsupported(const Context& ctx, const util::appliance::SemVer& minimum,
                                                 const util::kaltoclient::Connection& conn) {
  auto w = util::notifications::NewWrapper();
  auto old = internal::FindUnsupportedByVersion(ctx, minimum, conn);
  if (!old) {
    logger::WithCtxOpID(ctx).Errorf("Failed while checking CADRIX: {}", old.error().Text());
    w.WithError(kGeneral.Notification());
    return w;
  }
  for (const auto& c : *old)
    w.WithWarning(kUnsupported.MsgArgs(config::VersionText(c.Version), c.ExtensionKey).Notification());
  return w;
}

}  // namespace zelc::component::cadrix
