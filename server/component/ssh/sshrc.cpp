#include <errno.h>
#include <stdio.h>

#include <string>

#include "server/component/ssh/ssh.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;

Status EnableSSHRC(const Context& ctx, bool enable) {
  auto log = logger::WithCtxOpID(ctx);
  std::string src = file::Name(enable ? kSSHRCParked : kSSHRC);
  std::string dst = file::Name(enable ? kSSHRC : kSSHRCParked);
  log.Infof("EnableSSHRC({}): rename {} to {}",
            enable, logger::Truncated(src), logger::Truncated(dst));
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) {
      log.Infof("EnableSSHRC({}): {} not found", enable, logger::Truncated(src));
      return Ok();
    }
    Error e = Error::FromErrno("rename", src + " " + dst, err);
    log.Errorf("EnableSSHRC({}): rename {} to {} failed: {}",
               enable, logger::Truncated(src), logger::Truncated(dst),
               logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  log.Infof("EnableSSHRC({}): completed", enable);
  return Ok();
}

}  // namespace zelc::component::ssh
