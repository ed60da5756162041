#include "server/component/network/config/interface.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace zelc::component::network::config {

namespace {

const char kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

int Len(std::string_view family) {
  if (family == kInet) return 32;
  if (family == kInet6) return 128;
  return 0;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string t(text);
  IP ip;
  if (t.find(':') == std::string::npos) {
    unsigned char b[4];
    if (::inet_pton(AF_INET, t.c_str(), b) != 1) return std::nullopt;
    ip.bytes_.assign(kV4InV6Prefix, 12);
    ip.bytes_.append(reinterpret_cast<char*>(b), 4);
    return ip;
  }
  unsigned char b[16];
  if (::inet_pton(AF_INET6, t.c_str(), b) != 1) return std::nullopt;
  ip.bytes_.assign(reinterpret_cast<char*>(b), 16);
  return ip;
}

IP IP::FromBytes(std::string bytes) {
  IP ip;
  if (bytes.size() == 4 || bytes.size() == 16) ip.bytes_ = std::move(bytes);
  return ip;
}

std::optional<std::string> IP::To4() const {
  if (bytes_.size() == 4) return bytes_;
  if (bytes_.size() == 16 && std::memcmp(bytes_.data(), kV4InV6Prefix, 12) == 0) return bytes_.substr(12);
  return std::nullopt;
}

std::string IP::To16() const {
  if (bytes_.size() == 4) return std::string(kV4InV6Prefix, 12) + bytes_;
  return bytes_;
}

std::string IP::String() const {
  if (bytes_.empty()) return "";
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4()) {
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

bool operator==(const IP& a, const IP& b) { return a.To16() == b.To16(); }

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return static_cast<unsigned char>((*v4)[0]) == 127;
  return bytes_.size() == 16 && bytes_ == std::string(15, '\0') + '\1';
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return static_cast<unsigned char>((*v4)[0]) == 169 && static_cast<unsigned char>((*v4)[1]) == 254;
  return bytes_.size() == 16 && static_cast<unsigned char>(bytes_[0]) == 0xfe &&
         (static_cast<unsigned char>(bytes_[1]) & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const {
  if (auto v4 = To4()) {
    return static_cast<unsigned char>((*v4)[0]) == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
  }
  return bytes_.size() == 16 && static_cast<unsigned char>(bytes_[0]) == 0xff &&
         (static_cast<unsigned char>(bytes_[1]) & 0x0f) == 0x02;
}

bool IP::IsInterfaceLocalMulticast() const {
  return !To4() && bytes_.size() == 16 && static_cast<unsigned char>(bytes_[0]) == 0xff &&
         (static_cast<unsigned char>(bytes_[1]) & 0x0f) == 0x01;
}

std::string Address::AsStringWithPrefix() const { return fmt::format("{}/{}", Address.String(), Prefix); }

std::pair<IP, std::optional<std::string>> Address::GetNetwork() const {
  int bits = Len(Family);
  if (bits == 0 || Prefix < 0 || Prefix > bits) return {IP(), std::nullopt};
  std::string mask(bits / 8, '\0');
  for (int i = 0; i < Prefix; ++i) mask[i / 8] = static_cast<char>(mask[i / 8] | (0x80 >> (i % 8)));
  std::string ip = Address.Bytes();
  std::string m = mask;
  if (m.size() == 4 && ip.size() == 16 && std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0) ip = ip.substr(12);
  if (m.size() == 16 && ip.size() == 4 && m.compare(0, 12, std::string(12, '\xff')) == 0) m = m.substr(12);
  if (ip.size() != m.size()) return {IP(), mask};
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = static_cast<char>(ip[i] & m[i]);
  return {IP::FromBytes(ip), mask};
}

Result<Address> ParseCIDR(std::string_view text) {
  bool hadSlash = text.find('/') != std::string_view::npos;
  std::string t(text);
  if (!hadSlash) t += "/0";
  auto fail = [&]() -> Result<Address> { return Fail(Error("invalid CIDR address: " + t)); };
  size_t slash = t.find('/');
  std::string_view ipText = std::string_view(t).substr(0, slash);
  std::string_view bitsText = std::string_view(t).substr(slash + 1);
  auto ip = IP::Parse(ipText);
  if (!ip || bitsText.empty() || bitsText.size() > 3) return fail();
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  bool v6 = ipText.find(':') != std::string_view::npos;
  int full = v6 ? 128 : 32;
  if (bits > full) return fail();
  Address a;
  a.Family = std::string(v6 ? kInet6 : kInet);
  a.Address = *ip;
  a.Prefix = hadSlash ? bits : full;
  return a;
}

std::string Interface::GetSourceAddress(std::string_view address) const {
  std::string family;
  if (auto a = ParseCIDR(address)) family = a->Family;
  for (const auto& a : Address) {
    if (a.Family == family && !a.Type.empty() && a.Type != kLoopback) return a.AsString();
  }
  return "";
}

bool Interface::HasAddress(const IP& ip) const {
  for (const auto& a : Address) {
    if (a.Address == ip) return true;
  }
  return false;
}

bool Interface::HasAddressType(std::string_view type) const {
  for (const auto& a : Address) {
    if (a.Type == type) return true;
  }
  return false;
}

std::vector<config::Address> Interface::FilterAddresses(std::string_view family,
                                                        const std::vector<std::string_view>& types) const {
  std::vector<config::Address> out;
  for (const auto& a : Address) {
    if (a.Family != family) continue;
    for (auto t : types) {
      if (a.Type == t) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

bool Interface::DependsOnMACAddress() const {
  for (const auto& a : Address) {
    if ((a.Family == kInet && a.Type == kDHCP) || (a.Family == kInet6 && a.Type == kSLAAC)) return true;
  }
  return false;
}

int InterfaceIndex(const std::vector<Interface>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

bool IsEthInterface(std::string_view name) { return name.starts_with("eth"); }

std::vector<Interface> CopyInterfaces(const std::vector<Interface>& list) { return list; }

bool DevValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':') return false;
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xc0 && c < 0xe0 && i + 1 < name.size()) {
      cp = ((c & 0x1f) << 6) | (name[i + 1] & 0x3f);
      n = 2;
    } else if (c >= 0xe0 && c < 0xf0 && i + 2 < name.size()) {
      cp = ((c & 0x0f) << 12) | ((name[i + 1] & 0x3f) << 6) | (name[i + 2] & 0x3f);
      n = 3;
    } else if (c >= 0xf0 && i + 3 < name.size()) {
      n = 4;
      cp = 0x10000;
    }
    if (IsUnicodeSpace(cp)) return false;
    i += n;
  }
  return true;
}

std::string Format(const Address& a) {
  return fmt::format("{{Family:{} Address:{} Prefix:{} Type:{} Label:{} Scope:{} ValidLifeTime:{}}}", a.Family,
                     a.Address.String(), a.Prefix, a.Type, a.Label, a.Scope, a.ValidLifeTime);
}

std::string Format(const std::vector<Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + Format(list[i]);
  return out + "]";
}

std::string Format(const Interface& i) {
  std::string gws = "[";
  for (size_t k = 0; k < i.Gateway.size(); ++k) {
    gws += fmt::format("{}{{Family:{} Address:{}}}", k ? " " : "", i.Gateway[k].Family, i.Gateway[k].Address.String());
  }
  gws += "]";
  return fmt::format(
      "{{Managed:{} Name:{} State:{} MAC:{} BIA:{} DUIDType:{} DUIDRawData:{} IAID:{} Address:{} Gateway:{} "
      "SysCtl:{} Systemd:{} SetMAC:{} SetDisable:{} WelviSetNetWriter:{}}}",
      Bool(i.Managed), i.Name, i.State, i.MAC, i.BIA, i.DUIDType, i.DUIDRawData, i.IAID, Format(i.Address), gws,
      FormatMap(i.SysCtl), FormatMap(i.Systemd), Bool(i.SetMAC), Bool(i.SetDisable), Bool(i.WelviSetNetWriter));
}

std::string Format(const std::vector<Interface>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + Format(list[i]);
  return out + "]";
}

}  // namespace zelc::component::network::config
