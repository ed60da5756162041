/*
 * Context and file-system state become plain results here. The functions taking a context log
 * before returning an error; the error test looks at codes alone. The path functions ask the
 * kernel and remember nothing, so an answer can be outdated once it returns.
 */
#include "server/helper/helper.h"

#include <sys/stat.h>

#include <cerrno>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::helper {

Status CheckContextCanceled(const Context& ctx) {
  if (auto e = ctx.Err()) {
    logger::WithCtxOpID(ctx).Warn("Given context is canceled. Should start aborting operations it refers to.");
    return Fail(*e);
  }
  return Ok();
}

bool IsContextError(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

Error ContextCancelledError(const Context& ctx) {
  logger::WithCtxOpID(ctx).Info("Context cancelled");
  return Error(ErrCanceled);
}

Status CreateDirIfNotExists(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Fail(Error::FromErrno("stat", path, errno));
  std::string clean = util::file::Clean(path);
  // Each missing element in turn, like mkdir -p.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    // Starting at 1 avoids an empty prefix for the root slash: "/a/b" gives "/a", then "/a/b".
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string part = clean.substr(0, pos);
    // EEXIST passes because most parents usually exist already or may appear meanwhile; the
    // closing stat checks that the result is a directory.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", part, errno));
  }
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", clean, ENOTDIR));
  return Ok();
}

bool CheckPathExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace zelc::helper
