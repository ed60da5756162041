#include "server/component/operator/operator.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"

namespace zelc::component::operatorversion {

Result<bool> IsOperatorAtBaseline(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking if operator is at baseline.");
  const std::string link = util::file::Name(kOperatorDir, "current");
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) {
    Error e = n < 0 ? Error::FromErrno("readlink", link, errno) : Error("readlink " + link + ": target too long");
    log.Errorf("Could not read operator symlink {}", e.Text());
    return Fail(e);
  }
  if (std::string_view(buf, static_cast<size_t>(n)) == util::file::Name(kOperatorDir, "baseline")) {
    log.Info("Operator on baseline version");
    return true;
  }
  log.Info("Operator is not at baseline.");
  return false;
}

Result<util::appliance::Version> getOperatorVersion(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Getting current operator version");
  auto b = serviceconfig::GetOperatorBuildConfig(ctx);
  if (!b) {
    log.Errorf("Could not get current operator version: {}", b.error().Text());
    return Fail(b.error());
  }
  auto v = util::appliance::ParseUnifiedVersion(b->Version + "." + b->BuildNumber);
  if (!v) {
    log.Errorf("Could not parse current operator version: {}", v.error().Text());
    return Fail(v.error());
  }
  log.Infof("Got operator version {}", v->String());
  return v;
}

Result<bool> IsOperatorAtVersion(const Context& ctx, std::string_view version) {
  if (version.empty()) return IsOperatorAtBaseline(ctx);
  auto v = getOperatorVersion(ctx);
  if (!v) return Fail(v.error());
  return v->EqualUnifiedVersion(version);
}

}  // namespace zelc::component::operatorversion
