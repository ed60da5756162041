#include <string>

#include "server/component/appliance/accounts.h"
#include "server/component/appliance/internal/accounts.h"
#include "server/logger/logger.h"

namespace zelc::component::appliance {

Result<std::string> GetShell(const Context& ctx, const std::string& user) {
  auto log = logger::WithCtxOpID(ctx);
  auto line = internal::GetPwdFileRecord(ctx, internal::Path(internal::kPasswdFile), 0, user);
  if (!line) {
    log.Errorf("Failed to read passwd file: {}", line.error().Text());
    return Fail(line.error());
  }
  if (line->empty()) {
    log.Warnf("Not found user '{}' in passwd file", user);
    return std::string();
  }
  auto f = internal::Fields(*line);
  if (f.size() <= 6) {
    log.Warnf("Not found shell configured for the user: '{}'", user);
    return std::string();
  }
  log.Infof("Found shell configured '{}' for the user '{}'", f[6], user);
  return f[6];
}

Status SetShell(const Context& ctx, const std::string& user, const std::string& shell) {
  auto log = logger::WithCtxOpID(ctx);
  if (shell.empty()) {
    log.Infof("Skipping update, no shell provided");
    return Ok();
  }
  if (shell.find_first_of(":\r\n") != std::string::npos) {
    Error e("shell value contains forbidden character");
    log.Errorf("Refusing to set shell for user '{}': {}", user, e.Text());
    return Fail(std::move(e));
  }
  const std::string passwd = internal::Path(internal::kPasswdFile);
  auto line = internal::GetPwdFileRecord(ctx, passwd, 0, user);
  if (!line) {
    log.Errorf("Failed to read passwd file: {}", line.error().Text());
    return Fail(line.error());
  }
  if (line->empty()) {
    log.Warnf("Not found user '{}' in passwd file", user);
    return Ok();
  }
  auto f = internal::Fields(*line);
  if (f.size() < 7) f.resize(7);
  f[6] = shell;
  std::string record;
  for (size_t i = 0; i < f.size(); ++i) record += (i ? ":" : "") + f[i];
  if (auto s = internal::SetPwdFileRecord(ctx, passwd, internal::kPasswdMode, record); !s) {
    log.Errorf("Failed to write passwd file: {}", s.error().Text());
    return s;
  }
  return Ok();
}

}  // namespace zelc::component::appliance
