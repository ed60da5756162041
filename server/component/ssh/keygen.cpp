#include <string>

#include "server/component/ssh/internal.h"
#include "server/component/ssh/ssh.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;
namespace exec = util::exec;

Result<HostKey> GenerateKey(const Context& ctx, const std::string& keyPath, const std::string& comment) {
  auto log = logger::WithCtxOpID(ctx);
  std::string k = file::Name(keyPath);
  log.Infof("Generate SSH key: {}", logger::Truncated(k));
  size_t slash = k.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : k.substr(0, slash));
  if (auto s = internal::MkdirAll(dir, 0700); !s) {
    log.Errorf("Generate SSH key failed: create directory: {}", logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  if (auto r = file::Remove(k); !r) {
    log.Errorf("Generate SSH key failed: remove existing private key: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  std::string pub = config::PublicKeyFileName(k);
  if (auto r = file::Remove(pub); !r) {
    log.Errorf("Generate SSH key failed: remove existing public key: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/ssh-keygen"),
                            {"-t", "ecdsa", "-b", "384", "-q", "-C", comment, "-f", k, "-N", ""});
  if (!r.ok()) {
    log.Error("Generate SSH key failed: ssh-keygen failed");
    log.Errorf("ssh-keygen err: {}", logger::TruncatedError(r.status.error().Text()));
    log.Errorf("ssh-keygen out: {}", logger::Truncated(r.output));
    return Fail(r.status.error());
  }
  auto lines = file::ReadWithFilter(pub);
  if (!lines) {
    log.Errorf("Generate SSH key failed: read public key: {}", logger::TruncatedError(lines.error().Text()));
    return Fail(lines.error());
  }
  log.Info("Generate SSH key completed");
  return HostKey{.Name = "", .PrivateKey = {}, .PublicKey = std::move(*lines)};
}

}  // namespace zelc::component::ssh
