#include <string>

#include "server/component/appliance/accounts.h"
#include "server/component/appliance/internal/accounts.h"
#include "server/logger/logger.h"

namespace zelc::component::appliance {

Result<std::string> GetShadowFileRecord(const Context& ctx, const std::string& user) {
  auto log = logger::WithCtxOpID(ctx);
  auto line = internal::GetPwdFileRecord(ctx, internal::Path(internal::kShadowFile), 0, user);
  if (!line) {
    log.Errorf("Failed to read shadow file: {}", line.error().Text());
    return line;
  }
  if (line->empty()) {
    log.Warnf("Not found user '{}' in shadow file", user);
  } else {
    log.Infof("Found user '{}' in shadow file", user);
  }
  return line;
}

Status SetShadowFileRecord(const Context& ctx, const std::string& user, const std::string& record) {
  auto log = logger::WithCtxOpID(ctx);
  // The line comes from the peer: it may replace the named user's line
  // only, never another account's.
  if (user.empty() || user.find(':') != std::string::npos || !record.starts_with(user + ":")) {
    Error e("shadow record is not the record of user '" + user + "'");
    log.Errorf("Failed to write shadow file: {}", e.Text());
    return Fail(std::move(e));
  }
  if (auto s = internal::SetPwdFileRecord(ctx, internal::Path(internal::kShadowFile), internal::kShadowMode, record);
      !s) {
    log.Errorf("Failed to write shadow file: {}", s.error().Text());
    return s;
  }
  return Ok();
}

}  // namespace zelc::component::appliance
