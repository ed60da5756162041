// The operator adapter: whether a new release of the service is staged,
// and its package manifest copied into a stage folder.
#include <unistd.h>

#include <climits>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

Error General() { return steps::Localized("com.tarvik.korvane.zelc.undetected.product.general.error", steps::kUR); }

// Whether the "current" link of the operator folder points at "baseline".
Result<bool> AtBaseline(const std::string& operatorDir) {
  const std::string link = util::file::Name(operatorDir, "current");
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink", link, errno));
  std::string target(buf, static_cast<std::size_t>(n));
  if (target.empty() || target.front() != '/') target = operatorDir + "/" + target;
  target = util::file::Clean(target);
  const std::string baseline = util::file::Clean(operatorDir + "/baseline");
  return target == baseline || target == util::file::Name(operatorDir, "baseline");
}

}  // namespace

Step operatorImpl::IsOperatorStaged() const {
  std::string dir = operatorDir;
  return steps::Supporting(NewStep(kPrefix, "IsOperatorStaged", {}, [dir](const Context& ctx) -> steps::ExecResult {
    if (std::string spec = workflow::engine::TestSpec(ctx); !spec.empty()) return steps::Done(spec);
    auto at = AtBaseline(dir);
    if (!at) {
      logger::WithCtxOpID(ctx).Errorf("Could not check if operator is staged.");
      return steps::Failed(General());
    }
    return steps::Done(steps::YesNo(!*at));
  }));
}

Step operatorImpl::CopyManifestToStageDir(Var<std::string> stageDir) const {
  std::string dir = operatorDir;
  return NewStep(
      kPrefix, "CopyManifestToStageDir(stageDir)", {}, [dir, stageDir](const Context& ctx) -> steps::ExecResult {
        auto stage = stageDir.Load(ctx);
        if (!stage) return steps::Failed(stage.error());
        // An unset folder would put the manifest at the root.
        Status s = stage->empty() ? Fail("the stage folder is not set")
                                  : util::file::Copy(util::file::Name(dir, "current", "operator-manifest.json"),
                                                     util::file::Name(*stage, "rpm-manifest.json"));
        if (s) return steps::Done();
        logger::WithCtxOpID(ctx).Errorf("Could not copy rpm-manifest.json from operator package: {}",
                                        logger::TruncatedError(s.error().Text()));
        return steps::Failed(General());
      });
}

}  // namespace zelc::zor::internal::adapter
