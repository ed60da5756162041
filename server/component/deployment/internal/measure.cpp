#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <cmath>
#include <thread>

#include "server/component/deployment/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::deployment::internal {
namespace {

namespace exec = util::exec;

constexpr std::string_view kLsblk = "/usr/bin/lsblk";
constexpr std::string_view kDf = "/usr/bin/df";
constexpr std::string_view kIsoMounts = "/storage/lifecycle/zelc/krsa-iso";
constexpr double kGB = 1073741824.0;
// The lines of /proc/meminfo are few; a file far longer is not it.
constexpr int kMaxMeminfoLines = 4096;

int64_t CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Counted once, when the process starts.
const int64_t gStartCPUs = CountCPUs();

Result<int64_t> ParseInt(std::string_view s) {
  std::string t(s);
  if (t.empty()) return Fail("strconv.ParseInt: parsing \"\": invalid syntax");
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || std::isspace(static_cast<unsigned char>(t[0])))
    return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  if (errno == ERANGE) return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
  return int64_t(v);
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

bool Measured(std::string_view mp) {
  if (mp == "/" || mp == "[SWAP]") return true;
  return mp.starts_with("/storage/") && !mp.starts_with(kIsoMounts);
}

}  // namespace

int64_t ProcessCPUCount() { return gStartCPUs; }

Result<VMResource> GetVMResources(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  VMResource r;
  if (auto st = populateDiskSpace(ctx, r); !st) {
    log.Errorf("Failed to get VM total disk space; err: {}", logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  auto mem = getMemory(ctx);
  if (!mem) {
    log.Errorf("Failed to get machine memory; err: {}", logger::TruncatedError(mem.error().Text()));
    return Fail(mem.error());
  }
  r.Memory = *mem;
  r.CPU = ProcessCPUCount();
  return r;
}

Status populateDiskSpace(const Context& ctx, VMResource& r) {
  auto devs = getBlockDevices(ctx);
  if (!devs) return Fail(devs.error());
  std::map<config::DiskName, config::DiskUtilization> disks;
  int64_t total = r.TotalDiskSpace;
  for (const auto& d : *devs) {
    if (!Measured(d.MountPoint)) continue;
    // The sizes are byte counts: a negative one is a broken listing, not a
    // disk of 16 EiB.
    if (d.TotalSpace.Value < 0 || d.UsedSpace.Value < 0)
      return Fail(fmt::format("negative size of the partition at {}", d.MountPoint));
    double size = double(uint64_t(d.TotalSpace.Value)) / kGB;
    double used = double(uint64_t(d.UsedSpace.Value)) / kGB;
    disks[UnifyDiskNames(d.MountPoint)] = config::DiskUtilization{used, int64_t(size)};
    if (__builtin_add_overflow(total, int64_t(std::llround(size)), &total))
      return Fail("total disk space overflows");
  }
  r.Disks = std::move(disks);
  r.TotalDiskSpace = total;
  return {};
}

bool isFsusedSupported(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Checking if lsblk supports fsused");
  auto res = exec::RunOptions(ctx, {}, exec::Tool(kLsblk), {"-o", "fsused"});
  if (res.ok()) return true;
  log.Info("lsblk does not support fsused, will have to get the used space from another place");
  return false;
}

Result<std::vector<config::BlockDevicePartition>> getBlockDevices(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  bool fsused = isFsusedSupported(ctx);
  auto res = exec::RunOptions(ctx, {}, exec::Tool(kLsblk),
                              {"-o", fsused ? "size,mountpoint,fsused" : "size,mountpoint", "-n", "-l", "-b", "--json"});
  if (!res.ok()) {
    log.Errorf("Failed to get information about storage partitions; err: {}",
               logger::TruncatedError(res.status.error().Text()));
    return Fail(res.status.error());
  }
  auto devs = config::BlockDevicesFromJSON(res.output);
  if (!devs) {
    log.Errorf("Failed to parse storage partitions; err: {}", logger::TruncatedError(devs.error().Text()));
    return Fail(devs.error());
  }
  if (fsused) return std::move(devs->BlockDevice);
  auto df = getUsedSpaceWithDf(ctx);
  if (!df) return Fail(df.error());
  std::vector<config::BlockDevicePartition> out;
  out.reserve(devs->BlockDevice.size());
  for (const auto& d : devs->BlockDevice) {
    config::BlockDevicePartition p{d.MountPoint, d.TotalSpace, {}};
    if (auto it = df->find(d.MountPoint); it != df->end()) {
      if (__builtin_mul_overflow(it->second, int64_t(1024), &p.UsedSpace.Value))
        return Fail(fmt::format("used space of {} overflows", d.MountPoint));
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::map<std::string, int64_t>> getUsedSpaceWithDf(const Context& ctx) {
  auto res = exec::RunOptions(ctx, {}, exec::Tool(kDf), {"-l", "--output=target,used"});
  if (!res.ok()) {
    logger::WithCtxOpID(ctx).Errorf("Failed to get information about storage partitions; err: {}",
                                    res.status.error().Text());
    return Fail(res.status.error());
  }
  return parseDf(ctx, std::move(res.output));
}

Result<std::map<std::string, int64_t>> parseDf(const Context& ctx, std::string out) {
  if (auto p = out.find("Mounted on"); p != std::string::npos) out.erase(p, 10);
  if (auto p = out.find("Used\n"); p != std::string::npos) out.erase(p, 5);
  std::map<std::string, int64_t> used;
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line(out.data() + start, (nl == std::string::npos ? out.size() : nl) - start);
    start = nl == std::string::npos ? out.size() + 1 : nl + 1;
    auto f = Fields(line);
    if (f.empty()) continue;  // the header's padding, or an empty line
    if (f.size() != 2) {
      logger::WithCtxOpID(ctx).Errorf("Df format is not expected: {}", logger::Truncated(line));
      return Fail("format of df is not expected");
    }
    auto n = ParseInt(f[1]);
    if (!n) return Fail(n.error());
    used[f[0]] = *n;
  }
  return used;
}

Result<int64_t> getMemory(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::map<std::string, std::string> table;
  int lines = 0;
  auto rd = util::file::ReadWithFilter(util::file::Name("/proc/meminfo"), [&](std::string_view line, bool* keep,
                                                                             bool* stop) {
    *keep = false;
    if (++lines > kMaxMeminfoLines) {
      *stop = true;
      return;
    }
    size_t c = line.find(':');
    if (c == std::string_view::npos || c == 0) return;
    std::string v(line.substr(c + 1));
    size_t b = v.find_first_not_of(" \t\r");
    size_t e = v.find_last_not_of(" \t\r");
    table[std::string(line.substr(0, c))] = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  });
  if (!rd) {
    log.Errorf("Failed to read file /proc/meminfo err: {}", logger::TruncatedError(rd.error().Text()));
    return Fail(rd.error());
  }
  std::string v = table["MemTotal"];
  while (!v.empty() && (v.back() == 'k' || v.back() == 'B' || std::isspace(static_cast<unsigned char>(v.back()))))
    v.pop_back();
  auto kib = ParseInt(v);
  if (!kib) {
    log.Errorf("Failed to parse total memory; err: {}", logger::TruncatedError(kib.error().Text()));
    return Fail(kib.error());
  }
  // KiB * 1024 / 2^20 without the product's overflow.
  return *kib / 1024;
}

}  // namespace zelc::component::deployment::internal
