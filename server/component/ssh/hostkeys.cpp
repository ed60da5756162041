#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/component/ssh/internal.h"
#include "server/component/ssh/ssh.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;
namespace exec = util::exec;

namespace {

// More entries than any /etc/ssh holds; a bound on what is listed.
constexpr size_t kMaxDirEntries = 4096;

std::string hostKeyFileName(std::string_view name) { return file::Name(kSSHDir, name); }

Result<std::vector<std::string>> getHostKeys() {
  std::string dir = file::Name(kSSHDir);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> names;
  size_t seen = 0;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (++seen > kMaxDirEntries) return Fail("readdir " + dir + ": too many entries");
    std::string_view n = e->d_name;
    if (n.size() >= 4 && n.ends_with("_key")) names.emplace_back(n);
  }
  if (errno != 0) return Fail(Error::FromErrno("readdirent", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

Status CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail("invalid host key name \"" + name + "\"");
  }
  return Ok();
}

Status RemoveKeyFiles(const std::string& name, bool priv, bool pub) {
  if (priv) {
    if (auto r = file::Remove(hostKeyFileName(name)); !r) return Fail(r.error());
  }
  if (pub) {
    if (auto r = file::Remove(config::PublicKeyFileName(hostKeyFileName(name))); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

Result<std::vector<HostKey>> GetHostKeys(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto names = getHostKeys();
  if (!names) return Fail(names.error());
  std::vector<HostKey> out;
  for (const auto& name : *names) {
    std::string path = hostKeyFileName(name);
    auto priv = file::ReadWithFilter(path);
    if (!priv) {
      if (priv.error().Is(ErrNotExist)) continue;
      return Fail(priv.error());
    }
    // Warnings of the tool must not end up in the key text.
    auto r = exec::RunOptions(ctx, {.Setup = [](exec::Command& c) { c.separateStderr = true; }},
                              exec::Tool("/usr/bin/ssh-keygen"), {"-y", "-f", path});
    if (!r.ok()) {
      log.Warnf("Failed to retrieve the public key from {}: {}",
                logger::Truncated(path), logger::TruncatedError(r.status.error().Text()));
      continue;
    }
    // Newer tools append the key's own comment; the record holds type and
    // key, then the comment of the .pub file.
    auto f = internal::Fields(r.output);
    std::string pub = f.size() >= 2 ? f[0] + " " + f[1] : internal::TrimSpace(r.output);
    std::string comment = "root@localhost";
    if (auto p = file::ReadWithFilter(config::PublicKeyFileName(path)); p && !p->empty()) {
      auto pf = internal::Fields((*p)[0]);
      if (pf.size() > 2) {
        comment.clear();
        for (size_t i = 2; i < pf.size(); ++i) {
          if (i > 2) comment += ' ';
          comment += pf[i];
        }
      }
    }
    out.push_back(HostKey{.Name = name, .PrivateKey = std::move(*priv), .PublicKey = {pub + " " + comment}});
  }
  return out;
}

Status SetHostKeys(const Context& ctx, const std::vector<HostKey>& keys) {
  if (keys.size() > config::kMaxKeys) return Fail("too many host keys");
  for (const auto& k : keys) {
    if (auto s = CheckName(k.Name); !s) return s;
    if (auto s = internal::CheckLines(k.PrivateKey, "host key " + k.Name); !s) return s;
    if (auto s = internal::CheckLines(k.PublicKey, "host key " + k.Name); !s) return s;
  }
  auto old = getHostKeys();
  if (!old) return Fail(old.error());
  // The new keys are written before any old one goes: a failure part way
  // leaves the server with keys it can still start with.
  for (const auto& k : keys) {
    if (!k.PrivateKey.empty()) {
      if (auto s = file::Write(hostKeyFileName(k.Name), k.PrivateKey, 0600); !s) return s;
    }
    if (!k.PublicKey.empty()) {
      if (auto s = file::Write(config::PublicKeyFileName(hostKeyFileName(k.Name)), k.PublicKey, 0644); !s) return s;
    }
  }
  // Then the server holds exactly the given files.
  std::set<std::string> given;
  for (const auto& k : keys) given.insert(k.Name);
  for (const auto& name : *old) {
    if (!given.contains(name)) {
      if (auto s = RemoveKeyFiles(name, true, true); !s) return s;
    }
  }
  for (const auto& k : keys) {
    if (auto s = RemoveKeyFiles(k.Name, k.PrivateKey.empty(), k.PublicKey.empty()); !s) return s;
  }
  ReloadConfiguration(ctx);
  return Ok();
}

}  // namespace zelc::component::ssh
