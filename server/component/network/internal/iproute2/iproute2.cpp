#include "server/component/network/internal/iproute2/iproute2.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::network::internal::iproute2 {

namespace exec = util::exec;
using config::Address;

namespace {

Status Run(const Context& ctx, std::vector<exec::Arg> args) {
  auto r = exec::RunOptions(ctx, {}, exec::Tool(kIP), std::move(args));
  return r.status;
}

Result<std::vector<Interface>> parseAddressShow(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = exec::RunOptions(ctx, {}, exec::Tool(kIP), {"-json", "address", "show"});
    if (!r.ok()) {
      log.Errorf("Failed to get IP address configuration [{}]: {}",
                 logger::Truncated(r.output), logger::TruncatedError(r.status.error().Text()));
      last = r.status.error();
      continue;
    }
    auto list = parseAddressShow0(ctx, r.output);
    if (list) return list;
    log.Warnf("Failed to parse IP address configuration [{}]: {}",
              logger::Truncated(r.output.substr(0, 4096)), logger::TruncatedError(list.error().Text()));
    last = list.error();
  }
  return Fail(*last);
}

std::string Mask(const std::vector<bool>& pending) {
  std::string bits;
  for (size_t i = pending.size(); i-- > 0;) bits += pending[i] ? '1' : '0';
  size_t first = bits.find('1');
  bits = first == std::string::npos ? "" : bits.substr(first);
  if (bits.size() < 8) bits = std::string(8 - bits.size(), '0') + bits;
  return "0b" + bits;
}

bool Any(const std::vector<bool>& v) { return std::find(v.begin(), v.end(), true) != v.end(); }

void restartInterfaces(const Context& ctx, const std::vector<Interface>& desired, const std::vector<bool>& pending) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Restart network interfaces");
  for (size_t i = 0; i < desired.size(); ++i) {
    if (!pending[i]) continue;
    const Interface& d = desired[i];
    if (d.SetMAC) {
      log.Infof(
          "Attempting to remediate potential DHCP issue by altering interface {} MAC address from source MAC {} to "
          "BIA {} and back",
          d.Name, d.MAC, d.BIA);
      for (const std::string* mac : {&d.BIA, &d.MAC}) {
        if (auto s = IPLinkSetAddress(ctx, d.Name, *mac); !s) {
          log.Errorf("Failed to set {} MAC address: {}, MAC: {}",
                     logger::Truncated(d.Name), logger::TruncatedError(s.error().Text()), logger::Truncated(*mac));
        }
      }
    }
    if (auto s = IPAddressFlush(ctx, d.Name); !s) log.Warnf("Failed to flush {} IP address: {}",
                                                            logger::Truncated(d.Name),
                                                            logger::TruncatedError(s.error().Text()));
    if (auto s = IPLinkDown(ctx, d.Name); !s) log.Warnf("Failed to shutdown {} interface: {}",
                                                        logger::Truncated(d.Name),
                                                        logger::TruncatedError(s.error().Text()));
    if (auto s = IPLinkUp(ctx, d.Name); !s) log.Warnf("Failed to start {} interface: {}",
                                                      logger::Truncated(d.Name),
                                                      logger::TruncatedError(s.error().Text()));
  }
}

}  // namespace

Status IPLinkUp(const Context& ctx, std::string_view name) { return Run(ctx, {"link", "set", name, "up"}); }
Status IPLinkDown(const Context& ctx, std::string_view name) { return Run(ctx, {"link", "set", name, "down"}); }
Status IPLinkSetAddress(const Context& ctx, std::string_view name, std::string_view mac) {
  return Run(ctx, {"link", "set", name, "address", mac});
}
Result<std::string> IPAddressShow(const Context& ctx) {
  auto r = exec::RunOptions(ctx, {}, exec::Tool(kIP), {"-json", "address", "show"});
  if (!r.ok()) return Fail(r.status.error());
  return std::move(r.output);
}
Status IPAddressFlush(const Context& ctx, std::string_view name) { return Run(ctx, {"address", "flush", "dev", name}); }
Status IPAddressAdd(const Context& ctx, std::string_view name, const Address& a) {
  std::vector<exec::Arg> args{"address", "add", a.AsStringWithPrefix(), "dev", name};
  if (!a.Label.empty()) args.insert(args.end(), {"label", a.Label});
  if (!a.Scope.empty()) args.insert(args.end(), {"scope", a.Scope});
  return Run(ctx, std::move(args));
}
Status IPAddressDelete(const Context& ctx, std::string_view name, const Address& a) {
  return Run(ctx, {"address", "delete", a.AsStringWithPrefix(), "dev", name});
}

void updateAddressType(Address* a) {
  const std::string& b = a->Address.Bytes();
  if (a->Address.IsLoopback()) {
    a->Type = std::string(config::kLoopback);
  } else if (a->Address.IsLinkLocalUnicast()) {
    a->Type = std::string(config::kLinkLocal);
  } else if (a->Family == config::kInet6 && b.size() == 16 && static_cast<unsigned char>(b[11]) == 0xff &&
             static_cast<unsigned char>(b[12]) == 0xfe) {
    a->Type = std::string(config::kSLAAC);
  } else {
    a->Type.clear();
  }
}

Result<std::vector<Interface>> parseAddressShow0(const Context& ctx, std::string_view output) {
  using json = nlohmann::json;
  if (output.size() > kMaxShowOutput) return Fail(Error("ip address output too large"));
  json j = json::parse(output.begin(), output.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail(Error("invalid ip address JSON output"));
  auto log = logger::WithCtxOpID(ctx);
  std::vector<Interface> list(1);
  list[0].Name = "all";
  try {
    for (const auto& e : j) {
      std::string name = e.value("ifname", std::string());
      if (name.size() < 3 || !config::IsEthInterface(name)) continue;
      Interface i;
      i.Name = name;
      i.State = e.value("operstate", std::string());
      i.MAC = e.value("address", std::string());
      if (auto ai = e.find("addr_info"); ai != e.end() && ai->is_array()) {
        for (const auto& a : *ai) {
          std::string local = a.value("local", std::string());
          if (a.value("tentative", false)) {
            log.Warnf("Skip tentative IP address [{}]", logger::Truncated(local));
            continue;
          }
          auto ip = config::IP::Parse(local);
          if (!ip) {
            log.Warnf("Failed to parse [{}] into IP address", logger::Truncated(local));
            continue;
          }
          Address addr;
          addr.Family = a.value("family", std::string());
          addr.Address = *ip;
          int64_t prefix = a.value("prefixlen", int64_t{0});
          if (prefix < 0 || prefix > 128) return Fail(Error(fmt::format("invalid prefix length {}", prefix)));
          addr.Prefix = static_cast<int>(prefix);
          uint64_t lft = a.value("valid_life_time", uint64_t{0});
          if (lft > config::kForever) return Fail(Error(fmt::format("invalid valid lifetime {}", lft)));
          addr.ValidLifeTime = static_cast<uint32_t>(lft);
          i.Address.push_back(std::move(addr));
        }
      }
      list.push_back(std::move(i));
    }
  } catch (const std::exception& ex) {
    return Fail(Error(std::string("invalid ip address JSON output: ") + ex.what()));
  }
  for (auto& i : list) {
    for (auto& a : i.Address) updateAddressType(&a);
  }
  return list;
}

Result<std::vector<Interface>> GetInterfaces(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieve runtime network configuration");
  auto list = parseAddressShow(ctx);
  if (!list) {
    log.Errorf("Failed to get IP address configuration: {}", logger::TruncatedError(list.error().Text()));
    return list;
  }
  log.Info("Runtime network configuration retrieved");
  return list;
}

bool verifyInterface(const Interface& d, const Interface& r) {
  if (d.Address.empty()) return true;
  if (d.State != "UP") return false;
  for (const auto& a : d.Address) {
    if (a.Type.empty()) continue;
    bool found = false;
    for (const auto& b : r.Address) {
      if (a.Type == config::kStatic || a.Type == config::kDHCP ? a.Address == b.Address : a.Type == b.Type) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Status VerifyInterfaces(const Context& ctx, const std::vector<Interface>& desired,
                        const std::vector<VerifyIteration>& iterations) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Verify network configuration");
  std::vector<bool> pending(desired.size());
  for (size_t i = 0; i < desired.size(); ++i) pending[i] = config::IsEthInterface(desired[i].Name) && desired[i].Managed;
  if (!Any(pending)) {
    log.Info("Verify network configuration: no interfaces to verify");
    return {};
  }
  int polls = 0, failures = 0;
  for (const auto& it : iterations) {
    if (polls > 0) restartInterfaces(ctx, desired, pending);
    std::vector<Interface> last;
    for (int k = 0; k < it.Repeat; ++k) {
      if (k > 0) {
        if (auto e = ctx.Sleep(it.Wait)) return Fail(*e);
      }
      auto list = GetInterfaces(ctx);
      ++polls;
      if (!list) {
        if (++failures >= 4) {
          log.Errorf("Network configuration verification failed after {} retries: {}",
                     polls, logger::TruncatedError(list.error().Text()));
          return Fail(list.error());
        }
        continue;
      }
      failures = 0;
      last = *list;
      for (size_t i = 0; i < desired.size(); ++i) {
        if (pending[i] && i < list->size() && verifyInterface(desired[i], (*list)[i])) pending[i] = false;
      }
      if (!Any(pending)) {
        log.Infof("Network configuration verified after {} retries: {}",
                  polls, logger::Truncated(config::Format(*list)));
        return {};
      }
    }
    log.Infof("Network configuration verification iteration: ifMask:{}, {}",
              logger::Truncated(Mask(pending)), logger::Truncated(config::Format(last)));
  }
  log.Errorf("Network configuration verification timed out after {} retries", polls);
  std::string names;
  for (size_t i = 0; i < desired.size(); ++i) {
    if (pending[i]) names += (names.empty() ? "" : ", ") + desired[i].Name;
  }
  return Fail(Error(ErrVerifyTimeout, fmt::format("VerifyInterfaces: timeout (pending: {})", names)));
}

}  // namespace zelc::component::network::internal::iproute2
