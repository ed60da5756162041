#include "server/component/deployment/config/config.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "server/logger/logger.h"

namespace zelc::component::deployment::config {
namespace {

using json = nlohmann::json;

// Bounds of lsblk's output: a machine has far fewer devices, and the
// listing is flat.
constexpr size_t kMaxDevices = 4096;
constexpr size_t kMaxJSON = 16 << 20;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A base-10 signed 64-bit integer, the whole text.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || (t.front() == '-' && t.size() == 1)) return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s));
  if (ec != std::errc{} || p != t.data() + t.size())
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  return v;
}

Result<int64_t> Int(const json& j, const char* key) {
  if (!j.is_number_integer()) return Fail(fmt::format("json: cannot read \"{}\" as an integer", key));
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return Fail(fmt::format("json: \"{}\" out of range", key));
  return j.get<int64_t>();
}

Status FlexFromJSON(const json& j, FlexInt64& out) {
  if (j.is_null()) return {};
  if (j.is_string()) {
    auto v = ParseInt(j.get<std::string>());
    if (!v) return Fail(v.error());
    out.Value = *v;
    return {};
  }
  auto v = Int(j, "size");
  if (!v) return Fail(v.error());
  out.Value = *v;
  return {};
}

}  // namespace

std::vector<std::pair<std::string_view, const std::string*>> Disk::Fields() const {
  return {{kDiskRoot, &Root},
          {kDiskSwap, &Swap},
          {kDiskCore, &Core},
          {kDiskLog, &Log},
          {kDiskDB, &DB},
          {kDiskDBLog, &DBLog},
          {kDiskSeat, &Seat},
          {kDiskNetDump, &NetDump},
          {kDiskAutoDeploy, &AutoDeploy},
          {kDiskImageBuilder, &ImageBuilder},
          {kDiskUpdateManager, &UpdateManager},
          {kDiskArchive, &Archive},
          {kDiskLifecycle, &Lifecycle},
          {kDiskLvmSnapshot, &LvmSnapshot}};
}

Status Disk::PopulateDiskSize(const Context& ctx) {
  Disks.clear();
  for (const auto& [name, value] : Fields()) {
    std::string s = *value;
    for (size_t p; (p = s.find("GB")) != std::string::npos;) s.erase(p, 2);
    s = Trim(s);
    if (s.empty()) continue;
    auto n = ParseInt(s);
    if (!n) {
      logger::WithCtxOpID(ctx).Errorf("Failed to convert disk space; err: {}",
                                      logger::TruncatedError(n.error().Text()));
      return Fail(n.error());
    }
    // Checked: a sum beyond 64 bits is no size.
    if (__builtin_add_overflow(TotalDiskSpace, *n, &TotalDiskSpace)) {
      Error e(fmt::format("disk space of {} overflows the total", name));
      logger::WithCtxOpID(ctx).Errorf("Failed to convert disk space; err: {}", logger::TruncatedError(e.Text()));
      return Fail(std::move(e));
    }
    Disks[DiskName(name)] = DiskUtilization{0, *n};
  }
  return {};
}

namespace {

Result<VMResource> EntryFromJSON(const json& j) {
  if (!j.is_object()) return Fail("json: layout entry is not an object");
  VMResource r;
  struct {
    const char* key;
    int64_t* dst;
  } nums[] = {{"cpu", &r.CPU}, {"memory", &r.Memory}, {"host-count", &r.HostCount}, {"vm-count", &r.VMCount}};
  for (auto& n : nums) {
    auto it = j.find(n.key);
    if (it == j.end() || it->is_null()) continue;
    auto v = Int(*it, n.key);
    if (!v) return Fail(v.error());
    *n.dst = *v;
  }
  if (auto it = j.find("required-disk-space"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: \"required-disk-space\" is not a string");
    r.RequiredDiskSpace = it->get<std::string>();
  }
  std::string* disks[] = {&r.Root, &r.Swap,         &r.Core,          &r.Log,     &r.DB,        &r.DBLog,
                          &r.Seat, &r.NetDump,      &r.AutoDeploy,    &r.ImageBuilder, &r.UpdateManager,
                          &r.Archive, &r.Lifecycle, &r.LvmSnapshot};
  auto fields = r.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = j.find(std::string(fields[i].first));
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("json: \"{}\" is not a string", fields[i].first));
    *disks[i] = it->get<std::string>();
  }
  return r;
}

}  // namespace

Result<VMResource> VMResourceFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("json: malformed layout entry");
  return EntryFromJSON(j);
}

Result<std::vector<VMResource>> LayoutFromJSON(std::string_view text) {
  if (text.size() > kMaxJSON) return Fail("json: layout file too large");
  // Ordered: the entries keep the file's key order.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("json: malformed layout file");
  if (!j.is_object()) return Fail("json: layout file is not an object");
  if (j.size() > kMaxDevices) return Fail("json: too many layout entries");
  std::vector<VMResource> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto r = EntryFromJSON(json::parse(it.value().dump()));
    if (!r) return Fail(Error::Wrap(r.error(), it.key()));
    r->TypeName = it.key();
    out.push_back(std::move(*r));
  }
  return out;
}

Status FlexInt64::FromJSON(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Fail("json: malformed number");
  // A bare value is read as a JSON integer; a quoted one parsed as decimal.
  if (!raw.empty() && raw.front() != '"') {
    if (j.is_null()) return {};
    auto v = Int(j, "value");
    if (!v) return Fail(v.error());
    Value = *v;
    return {};
  }
  if (!j.is_string()) return Fail("json: not a string");
  auto v = ParseInt(j.get<std::string>());
  if (!v) return Fail(v.error());
  Value = *v;
  return {};
}

Result<BlockDevices> BlockDevicesFromJSON(std::string_view text) {
  if (text.size() > kMaxJSON) return Fail("json: block device listing too large");
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("json: malformed block device listing");
  if (!j.is_object()) return Fail("json: block device listing is not an object");
  BlockDevices out;
  auto it = j.find("blockdevices");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("json: \"blockdevices\" is not a list");
  if (it->size() > kMaxDevices) return Fail("json: too many block devices");
  for (const auto& d : *it) {
    if (!d.is_object()) return Fail("json: block device is not an object");
    BlockDevicePartition p;
    if (auto m = d.find("mountpoint"); m != d.end() && !m->is_null()) {
      if (!m->is_string()) return Fail("json: \"mountpoint\" is not a string");
      p.MountPoint = m->get<std::string>();
    }
    if (auto s = d.find("size"); s != d.end())
      if (auto st = FlexFromJSON(*s, p.TotalSpace); !st) return Fail(st.error());
    if (auto s = d.find("fsused"); s != d.end())
      if (auto st = FlexFromJSON(*s, p.UsedSpace); !st) return Fail(st.error());
    out.BlockDevice.push_back(std::move(p));
  }
  return out;
}

}  // namespace zelc::component::deployment::config
