#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "server/component/network/network.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

namespace zelc::component::network {

namespace {

Result<std::vector<std::string>> SystemResolve(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Error("lookup " + host + ": " + ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out.push_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

struct Parts {
  std::mutex mu;
  Resolver resolver = SystemResolve;
  InterfaceReader reader = [](const Context& ctx) { return GetInterfaces(ctx); };
  RandomSource rng = defaultRNG;
  int linkLocalProbes = 3;
};

Parts& P() {
  static Parts p;
  return p;
}

template <class T>
T Get(T Parts::*m) {
  std::lock_guard l(P().mu);
  return P().*m;
}

template <class T>
T Swap(T Parts::*m, T v) {
  std::lock_guard l(P().mu);
  std::swap(P().*m, v);
  return v;
}

bool AlwaysLocal(const IP& ip) {
  return ip.IsLoopback() || ip.IsInterfaceLocalMulticast() || ip.IsLinkLocalMulticast() || ip.IsLinkLocalUnicast();
}

bool arpingDAD(const Context& ctx, const std::string& ip, const std::string& ifName, int count) {
  auto r = util::exec::RunOptions(ctx, {}, ArpingPath(), {"-D", "-c", count, "-I", ifName, ip});
  if (r.ok()) return true;
  logger::WithCtxOpID(ctx).Infof("IP address '{}' is already in use, arping output:\n{}",
                                 logger::Truncated(ip), logger::Truncated(r.output));
  return false;
}

}  // namespace

Resolver SetResolver(Resolver r) { return Swap(&Parts::resolver, std::move(r)); }
InterfaceReader SetInterfaceReader(InterfaceReader r) { return Swap(&Parts::reader, std::move(r)); }
RandomSource SetRandomSource(RandomSource r) { return Swap(&Parts::rng, std::move(r)); }
int SetLinkLocalProbes(int count) { return Swap(&Parts::linkLocalProbes, count < 1 ? 1 : count); }

Result<int64_t> defaultRNG(int64_t low, int64_t high) {
  if (high < low) return Fail(Error("invalid random range"));
  uint64_t span = static_cast<uint64_t>(high - low) + 1;
  // Rejection sampling keeps every value equally likely.
  uint64_t limit = span == 0 ? 0 : UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    uint64_t v;
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) return Fail(Error::FromErrno("getrandom", "", errno ? errno : EIO));
    if (span == 0) return low + static_cast<int64_t>(v);
    if (v < limit) return low + static_cast<int64_t>(v % span);
  }
}

const std::string& ArpingPath() {
  static const std::string path = [] {
    std::string p = "/usr/sbin/arping";
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) p = "/usr/bin/arping";
    return util::exec::Tool(p);
  }();
  return path;
}

Result<bool> IsLocalAddress(const Context& ctx, std::string_view address) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<IP> tested;
  if (auto ip = IP::Parse(address)) {
    log.Debugf("Passed address is IP: {}", logger::Truncated(address));
    tested.push_back(*ip);
  } else {
    log.Debugf("Passed address is hostname: {}", logger::Truncated(address));
    auto addrs = Get(&Parts::resolver)(ctx, std::string(address));
    if (!addrs) return Fail(addrs.error());
    for (const auto& a : *addrs) {
      log.Debugf("Hostname {} resolves to {}", logger::Truncated(address), logger::Truncated(a));
      if (auto ip = IP::Parse(a)) tested.push_back(*ip);
    }
  }
  for (const auto& ip : tested) {
    if (AlwaysLocal(ip)) return true;
  }
  if (!tested.empty()) {
    auto list = Get(&Parts::reader)(ctx);
    if (!list) return Fail(list.error());
    for (const auto& i : *list) {
      for (const auto& ip : tested) {
        if (i.HasAddress(ip)) return true;
      }
    }
  }
  log.Infof("Passed address is not local: {}", logger::Truncated(address));
  return false;
}

Result<std::vector<config::Address>> SelectLinkLocalAddresses(const Context& ctx, int count) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Selecting {} link-local addresses", count);
  std::vector<config::Address> result;
  std::set<std::string> tried;
  RandomSource rng = Get(&Parts::rng);
  const int probes = Get(&Parts::linkLocalProbes);
  std::optional<Error> failure;
  Status s = util::retry::Until(ctx, std::chrono::nanoseconds(0), 0, std::chrono::nanoseconds(0), [&]() -> util::retry::Attempt {
    if (count <= 0 || static_cast<int>(result.size()) >= count) return util::retry::Done();
    auto v = rng(256, 65279);
    if (!v) return util::retry::Done(v.error());
    if (*v < 256 || *v > 65279) return util::retry::Done(Error("random source out of range"));
    std::string ip = fmt::format("169.254.{}.{}", *v / 256, *v % 256);
    if (tried.contains(ip)) return util::retry::Again();
    tried.insert(ip);
    if (arpingDAD(ctx, ip, "eth0", probes)) {
      config::Address a;
      a.Family = std::string(config::kInet);
      a.Address = *IP::Parse(ip);
      a.Prefix = 16;
      a.Type = std::string(config::kStatic);
      a.Scope = "link";
      result.push_back(std::move(a));
      if (static_cast<int>(result.size()) == count) return util::retry::Done();
    }
    if (tried.size() >= 100) return util::retry::Done(Error(ErrNoLinkLocal));
    return util::retry::Again();
  });
  if (!s) {
    log.Error("Failed to find available link-local addresses");
    return Fail(s.error());
  }
  return result;
}

Status LockConfiguration(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Creating network lock flag file");
  std::string path = util::file::Name(kLockFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error e = Error::FromErrno("open", path, errno);
    log.Errorf("Failed to create network lock flag file: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  ::close(fd);
  return {};
}

Status UnlockConfiguration(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Removing network lock flag file");
  if (auto r = util::file::Remove(util::file::Name(kLockFile)); !r) {
    log.Errorf("Failed to remove network lock flag file: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  return {};
}

}  // namespace zelc::component::network
