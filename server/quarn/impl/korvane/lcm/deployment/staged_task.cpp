#include "server/quarn/impl/korvane/lcm/deployment/staged_task.h"

#include <filesystem>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {

void removeStageDir(const Context& ctx, const std::string& dir, const std::string& partition) {
  if (dir.empty() || partition.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // The stage folder is kept as the appliance names it.
  fs::path d = fs::path(util::file::Name(dir)).lexically_normal();
  fs::path parent = fs::path(partition).lexically_normal();
  // Only a stage folder directly inside the partition is ever removed.
  if (d.parent_path() != parent || !d.filename().string().starts_with(kStageDirPrefix)) return;
  fs::remove_all(d, ec);
  if (ec) logger::WithCtxOpID(ctx).Warnf("Failed to remove stage directory {}: {}",
                                         logger::Truncated(d.string()), logger::TruncatedError(ec.message()));
}

}  // namespace zelc::quarnimpl::korvane::lcm::deployment
