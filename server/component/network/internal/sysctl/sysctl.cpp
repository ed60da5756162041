#include "server/component/network/internal/sysctl/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/logger/logger.h"
#include "server/util/cfgfile/cfgfile.h"
#include "server/util/file/file.h"

namespace zelc::component::network::internal::sysctl {

namespace {

struct Param {
  std::string key;
  std::string perInterface;
};

const std::vector<Param>& Table() {
  static const std::vector<Param> t = {
      {"net.ipv4.conf.rp_filter", "net.ipv4.conf.%s.rp_filter"},
      {"net.ipv6.conf.disable_ipv6", "net.ipv6.conf.%s.disable_ipv6"},
      {"net.ipv6.conf.accept_dad", "net.ipv6.conf.%s.accept_dad"},
      {"net.ipv6.conf.dad_transmits", "net.ipv6.conf.%s.dad_transmits"},
  };
  return t;
}

const Param* Find(std::string_view key) {
  for (const auto& p : Table()) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::string Fill(std::string pattern, std::string_view ifName) {
  if (size_t at = pattern.find("%s"); at != std::string::npos) pattern.replace(at, 2, ifName);
  return pattern;
}

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> readSysCtl(const std::string& path) {
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  return std::string(Trim(*text));
}

}  // namespace

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& p : Table()) k.push_back(p.key);
    return k;
  }();
  return keys;
}

std::string paramPath(std::string_view key, std::string_view ifName) {
  const Param* p = Find(key);
  if (p == nullptr) return "";
  std::string rel = p->perInterface;
  std::replace(rel.begin(), rel.end(), '.', '/');
  return util::file::Name("/proc/sys", Fill(rel, ifName));
}

Status AmendConfig(const Context& ctx, std::vector<Interface>* list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Amend network configuration with kernel parameters");
  for (size_t i = 0; i < list->size(); ++i) {
    Interface& iface = (*list)[i];
    if (!config::DevValidName(iface.Name)) {
      log.Warnf("Amend network configuration: invalid ifName (ifIndex: {}): [{}]", i, logger::Truncated(iface.Name));
      continue;
    }
    iface.SysCtl.clear();
    for (const auto& p : Table()) {
      auto v = readSysCtl(paramPath(p.key, iface.Name));
      if (!v) {
        log.Errorf("Amend network configuration: read failed (ifIndex: {}, ifName: {}, key: {}): {}", i, iface.Name,
                   p.key, v.error().Text());
        return Fail(v.error());
      }
      iface.SysCtl[p.key] = *v;
    }
  }
  log.Info("Network configuration amended with kernel parameters");
  return {};
}

Status WriteSysCtl(const Context& ctx, const std::vector<Interface>& list, const Filter& filter) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Write kernel parameters to /etc/sysctl.d/");
  auto f = util::cfgfile::NewFromName(util::file::Name(kSysctlConf));
  f.PrettySection = false;
  if (auto l = f.Load(); !l) {
    log.Errorf("Failed to read kernel parameters from /etc/sysctl.d/: {}", logger::TruncatedError(l.error().Text()));
    return Fail(l.error());
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < list.size(); ++i) {
    const Interface& iface = list[i];
    if (!config::DevValidName(iface.Name)) {
      log.Warnf("Write kernel parameters: invalid ifName (ifIndex: {}): [{}]", i, logger::Truncated(iface.Name));
      continue;
    }
    for (const auto& [key, value] : iface.SysCtl) {
      const Param* p = Find(key);
      if (p == nullptr) {
        log.Warnf("Write kernel parameters: invalid param (ifIndex: {}, ifName: {}): [{}]",
                  i, logger::Truncated(iface.Name), logger::Truncated(key));
        continue;
      }
      std::string v = value;
      if (filter) {
        v = filter(key, iface);
        if (v.empty()) continue;
      }
      // A value from the other appliance must stay one line of the file.
      if (v.find_first_of("\r\n") != std::string::npos) {
        log.Warnf("Write kernel parameters: invalid value (ifIndex: {}, ifName: {}): [{}]",
                  i, logger::Truncated(iface.Name), logger::Truncated(key));
        continue;
      }
      params.emplace_back(Fill(p->perInterface, iface.Name), v);
    }
  }
  std::sort(params.begin(), params.end());
  for (auto& [name, value] : params) f.Set("", name, value);
  std::string text;
  if (auto s = f.WriteWriter(&text); !s) return s;
  if (auto s = util::file::WriteBytes(f.Name, text, 0644); !s) {
    log.Errorf("Failed to write kernel parameters to /etc/sysctl.d/: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  log.Info("Kernel parameters were successfully written to /etc/sysctl.d/");
  return {};
}

Status ApplySysCtl(const Context& ctx, const std::vector<Interface>& list, const Filter& filter) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Apply kernel parameters to /proc/sys");
  for (size_t i = 0; i < list.size(); ++i) {
    const Interface& iface = list[i];
    if (!config::DevValidName(iface.Name)) {
      log.Warnf("Apply kernel parameters: invalid ifName (ifIndex: {}): [{}]", i, logger::Truncated(iface.Name));
      continue;
    }
    for (const auto& [key, value] : iface.SysCtl) {
      if (Find(key) == nullptr) {
        log.Warnf("Apply kernel parameters: invalid param (ifIndex: {}, ifName: {}): [{}]",
                  i, logger::Truncated(iface.Name), logger::Truncated(key));
        continue;
      }
      std::string v = filter ? filter(key, iface) : value;
      if (filter && v.empty()) continue;
      std::string path = paramPath(key, iface.Name);
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
      int err = 0;
      if (fd < 0) {
        err = errno;
      } else {
        if (::write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size())) err = errno ? errno : EIO;
        if (::close(fd) != 0 && err == 0) err = errno;
      }
      if (err == 0) continue;
      Error e = Error::FromErrno("open", path, err);
      if (err == ENOENT) {
        log.Warnf("Apply kernel parameters: write failed (ifIndex: {}, ifName: {}, key: {}): {}", i, iface.Name, key,
                  e.Text());
        continue;
      }
      log.Errorf("Apply kernel parameters: write failed (ifIndex: {}, ifName: {}, key: {}): {}", i, iface.Name, key,
                 e.Text());
      return Fail(e);
    }
  }
  log.Info("Kernel parameters were successfully applied to /proc/sys");
  return {};
}

}  // namespace zelc::component::network::internal::sysctl
