#include "server/component/network/internal/systemd/systemd.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::network::internal::systemd {

namespace {

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t from = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > from) out.emplace_back(text.substr(from, i - from));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

std::string JoinIPs(const std::vector<IP>& v) {
  std::vector<std::string> t;
  for (const auto& ip : v) t.push_back(ip.String());
  return Join(t);
}

cfg::File ResolvedFile() { return cfg::New(util::file::Name(kResolvedConf)); }

}  // namespace

std::vector<IP> parseDNS(const Context& ctx, std::string_view text) {
  std::vector<IP> out;
  for (const auto& f : Fields(text)) {
    if (auto ip = IP::Parse(f)) {
      out.push_back(*ip);
    } else {
      logger::WithCtxOpID(ctx).Warnf("Failed to parse {} as DNS address", logger::Truncated(f));
    }
  }
  return out;
}

std::vector<IP> preserveLoopbackDNS(const std::vector<IP>& current, const std::vector<IP>& requested) {
  std::vector<IP> out;
  for (const auto& ip : current) {
    if (!ip.IsLoopback()) continue;
    if (std::find(requested.begin(), requested.end(), ip) == requested.end()) out.push_back(ip);
  }
  out.insert(out.end(), requested.begin(), requested.end());
  return out;
}

Result<Resolved> GetResolvedConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get {} configuration", "systemd-resolved");
  cfg::File f = ResolvedFile();
  if (auto l = f.Load(); !l) {
    log.Errorf("Failed to read resolved.conf file: {}", logger::TruncatedError(l.error().Text()));
    return Fail(l.error());
  }
  Resolved r;
  const cfg::Section* s = f.FindSection("Resolve");
  if (auto [v, ok] = cfg::ValueOf(s, "Domains"); ok) r.domains = Fields(v);
  if (auto [v, ok] = cfg::ValueOf(s, "DNS"); ok) r.dns = parseDNS(ctx, v);
  return r;
}

Status SetResolvedConfig(const Context& ctx, const std::vector<IP>& dns, const std::vector<std::string>& domains,
                         bool keepLoopback) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update {} configuration", "systemd-resolved");
  for (const auto& d : domains) {
    if (!cfg::ValidValue(d) || d.find_first_of(" \t") != std::string::npos) {
      return Fail(Error(ErrUnsafeValue, "unsafe value for a systemd file: search domain \"" + d + "\""));
    }
  }
  cfg::File f = ResolvedFile();
  if (auto l = f.Load(); !l) {
    log.Errorf("Failed to read resolved.conf file: {}", logger::TruncatedError(l.error().Text()));
    return Fail(l.error());
  }
  std::vector<IP> list = dns;
  if (keepLoopback) {
    std::vector<IP> current;
    if (auto [v, ok] = cfg::ValueOf(f.FindSection("Resolve"), "DNS"); ok) current = parseDNS(ctx, v);
    list = preserveLoopbackDNS(current, dns);
  }
  // The section is made only for something to write: empty lists on a
  // missing file give an empty file.
  cfg::Section* s = f.FindSection("Resolve");
  if (s == nullptr && (!list.empty() || !domains.empty())) s = f.AppendSection("Resolve");
  if (s != nullptr) {
    if (!list.empty()) {
      s->SetValue("DNS", JoinIPs(list));
    } else {
      s->RemoveValue("DNS");
    }
    if (!domains.empty()) {
      s->SetValue("Domains", Join(domains));
    } else {
      s->RemoveValue("Domains");
    }
  }
  if (auto w = f.Write(); !w) {
    log.Errorf("Failed to update resolved.conf file: {}", logger::TruncatedError(w.error().Text()));
    return w;
  }
  return {};
}

void AmendDNSConfig(const Context& ctx, config::DNS* dns, const std::vector<Interface>& list) {
  logger::WithCtxOpID(ctx).Info("Updating DNS configuration with information from NICs");
  for (const auto& i : list) {
    if (auto it = i.Systemd.find("Network.DNS"); it != i.Systemd.end()) {
      auto ips = parseDNS(ctx, it->second);
      if (!dns->DNS) dns->DNS.emplace();
      dns->DNS->insert(dns->DNS->end(), ips.begin(), ips.end());
    }
    if (auto it = i.Systemd.find("Network.Domains"); it != i.Systemd.end()) {
      auto words = Fields(it->second);
      if (!dns->Domains) dns->Domains.emplace();
      dns->Domains->insert(dns->Domains->end(), words.begin(), words.end());
    }
  }
}

// The network file is written before the resolver file is emptied, so a
// failure leaves the servers in at least one of them.
Status MigrateVardel5DNSConfiguration(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Moving DNS servers from resolved to networkd config file");
  auto resolved = GetResolvedConfig(ctx);
  if (!resolved) {
    log.Errorf("Failed to get DNS configuration: {}", logger::TruncatedError(resolved.error().Text()));
    return Fail(resolved.error());
  }
  bool loopback = false;
  std::vector<std::string> servers;
  for (const auto& ip : resolved->dns) {
    if (ip.IsLoopback()) {
      loopback = true;
    } else {
      servers.push_back(ip.String());
    }
  }
  auto net = loadConfig(getLoadConfigNetFile("eth0"), "eth0");
  if (!net) {
    log.Errorf("Failed to read eht0 .network file: {}", logger::TruncatedError(net.error().Text()));
    return Fail(net.error());
  }
  cfg::File& f = net->file;
  cfg::Section* s = f.FindSection("Network");
  if (s == nullptr && (!servers.empty() || !resolved->domains.empty())) s = f.AppendSection("Network");
  if (s != nullptr) {
    if (!servers.empty()) {
      s->SetValue("DNS", Join(servers));
    } else {
      s->RemoveValue("DNS");
    }
    if (!resolved->domains.empty()) {
      s->SetValue("Domains", Join(resolved->domains));
    } else {
      s->RemoveValue("Domains");
    }
  }
  if (auto w = f.Write(); !w) {
    log.Errorf("Failed to update eth0 .network file: {}", logger::TruncatedError(w.error().Text()));
    return w;
  }
  if (auto s2 = SetResolvedConfig(ctx, {}, {}, loopback); !s2) {
    log.Errorf("Failed to set resolved DNS configuration: {}", logger::TruncatedError(s2.error().Text()));
    return s2;
  }
  return {};
}

}  // namespace zelc::component::network::internal::systemd
