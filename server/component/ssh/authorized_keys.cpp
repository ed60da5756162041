#include <string>
#include <vector>

#include "server/component/ssh/internal.h"
#include "server/component/ssh/ssh.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;

namespace {
std::string authorizedKeysFile(const std::string& dir) { return file::Name(dir, "authorized_keys"); }
}  // namespace

Result<std::vector<std::string>> GetAuthorizedKeys(const Context& ctx, const std::string& dir) {
  auto log = logger::WithCtxOpID(ctx);
  std::string d = file::Name(dir);
  log.Infof("Get authorized_keys in {} directory", logger::Truncated(d));
  auto lines = file::ReadWithFilter(authorizedKeysFile(dir));
  if (!lines) {
    if (!lines.error().Is(ErrNotExist)) {
      log.Errorf("Get authorized_keys failed: {}", logger::TruncatedError(lines.error().Text()));
      return Fail(lines.error());
    }
    lines = std::vector<std::string>{};
  }
  log.Infof("Get authorized_keys completed (len: {})", lines->size());
  return lines;
}

Status SetAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<std::string>& lines) {
  auto log = logger::WithCtxOpID(ctx);
  std::string d = file::Name(dir);
  log.Infof("Set authorized_keys in {} directory", logger::Truncated(d));
  if (auto s = internal::CheckLines(lines, "authorized_keys"); !s) {
    log.Errorf("Set authorized_keys failed: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  if (auto s = internal::MkdirAll(d, 0700); !s) {
    log.Errorf("Set authorized_keys failed: failed to create directory: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  if (!lines.empty()) {
    if (auto s = file::Write(authorizedKeysFile(dir), lines, 0600); !s) {
      log.Errorf("Set authorized_keys failed: write failed: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
  } else if (auto r = file::Remove(authorizedKeysFile(dir)); !r) {
    log.Errorf("Set authorized_keys failed: remove failed: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  log.Infof("Set authorized_keys completed (len: {})", lines.size());
  return Ok();
}

Status AddAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<HostKey>& keys) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update (add) authorized_keys in {} directory", logger::Truncated(file::Name(dir)));
  auto lines = GetAuthorizedKeys(ctx, dir);
  if (!lines) {
    log.Error("Update (add) authorized_keys failed");
    return Fail(lines.error());
  }
  size_t added = 0;
  for (const auto& k : keys) {
    if (k.PublicKey.size() != 1) continue;
    lines->push_back(k.PublicKey[0]);
    ++added;
  }
  if (auto s = SetAuthorizedKeys(ctx, dir, *lines); !s) {
    log.Error("Update (add) authorized_keys failed");
    return s;
  }
  log.Infof("Update authorized_keys completed (add:{}/{})", added, keys.size());
  return Ok();
}

Status RemoveAuthorizedKeys(const Context& ctx, const std::string& dir, const std::vector<HostKey>& keys) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update (remove) authorized_keys in {} directory", logger::Truncated(file::Name(dir)));
  auto lines = GetAuthorizedKeys(ctx, dir);
  if (!lines) {
    log.Error("Update (remove) authorized_keys failed");
    return Fail(lines.error());
  }
  std::vector<std::string> kept;
  size_t dropped = 0;
  for (const auto& l : *lines) {
    bool match = false;
    for (const auto& k : keys) {
      if (k.PublicKey.size() == 1 && k.PublicKey[0] == l) {
        match = true;
        break;
      }
    }
    if (match) {
      ++dropped;
    } else {
      kept.push_back(l);
    }
  }
  if (auto s = SetAuthorizedKeys(ctx, dir, kept); !s) {
    log.Error("Update (remove) authorized_keys failed");
    return s;
  }
  log.Infof("Update authorized_keys completed (remove:{}/{})", dropped, keys.size());
  return Ok();
}

}  // namespace zelc::component::ssh
