#include "server/zor/operatorctl/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::zor::operatorctl {

std::string UpgradeFlagPath() { return util::file::Name("/var/lib/tarvik-zelc/operator/operator_upgrade.flag"); }

Status CreateUpgradeFlag() {
  std::string p = UpgradeFlagPath();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", p, errno));
  ::close(fd);
  return Ok();
}

bool UpgradeFlagExists() {
  struct stat st{};
  return ::stat(UpgradeFlagPath().c_str(), &st) == 0;
}

void Controller::WatchController(const Context& ctx, std::shared_ptr<Channel<int>> signals, int fd) {
  logger::WithCtxOpID(ctx).Info("Starting watch controller routine");
  // Reading standard input cannot be interrupted; the thread ends with the
  // input or with the process.
  std::thread([ctx, signals, fd] {
    constexpr size_t kMaxLine = 64 * 1024;
    size_t lineLen = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bool tooLong = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lineLen = 0;
        } else if (++lineLen >= kMaxLine) {
          tooLong = true;
          break;
        }
      }
      if (tooLong) break;
    }
    IgnoreError(signals->Send(ctx, SIGTERM));
  }).detach();
}

}  // namespace zelc::zor::operatorctl
