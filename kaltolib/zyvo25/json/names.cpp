#include <fmt/format.h>

#include <charconv>
#include <map>
#include <unordered_map>

#include "kaltolib/zyvo25/json/internal.h"

namespace kalto::xml {
const Type* TypeTraits<json::Number>::Get() {
  static const Type t = NamedStringType<json::Number>("Number", "json.Number");
  return &t;
}
}  // namespace kalto::xml

namespace kalto::json {

namespace {

using xml::TypeOf;

// The element types whose lists and text-keyed maps the reader can make
// from a name: types cannot be made at run time, so these are prepared.
template <class... T>
struct Composites {
  static void Fill(std::unordered_map<const xml::Type*, const xml::Type*>& lists,
                   std::unordered_map<const xml::Type*, const xml::Type*>& maps) {
    ((lists[TypeOf<T>()] = TypeOf<std::vector<T>>(), maps[TypeOf<T>()] = TypeOf<std::map<std::string, T>>()), ...);
    // Boolean lists hold xml::Bool items.
    lists[TypeOf<bool>()] = TypeOf<std::vector<xml::Bool>>();
    maps[TypeOf<bool>()] = TypeOf<std::map<std::string, bool>>();
  }
};
using Prepared = Composites<int8_t, int16_t, int32_t, int64_t, xml::Int, uint8_t, uint16_t, uint32_t, uint64_t,
                            xml::Uint, xml::Uintptr, float, double, std::string, xml::Time, xml::Any,
                            std::vector<uint8_t>, Number>;

struct Tables {
  std::unordered_map<const xml::Type*, const xml::Type*> lists, maps;
  std::unordered_map<std::string_view, const xml::Type*> basic;
  Tables() {
    Prepared::Fill(lists, maps);
    basic = {{"bool", TypeOf<bool>()},          {"string", TypeOf<std::string>()}, {"int8", TypeOf<int8_t>()},
             {"int16", TypeOf<int16_t>()},      {"int32", TypeOf<int32_t>()},      {"int64", TypeOf<int64_t>()},
             {"int", TypeOf<xml::Int>()},       {"uint8", TypeOf<uint8_t>()},      {"uint16", TypeOf<uint16_t>()},
             {"uint32", TypeOf<uint32_t>()},    {"uint64", TypeOf<uint64_t>()},    {"uint", TypeOf<xml::Uint>()},
             {"uintptr", TypeOf<xml::Uintptr>()}, {"float32", TypeOf<float>()},    {"float64", TypeOf<double>()},
             {"interface {}", TypeOf<xml::Any>()}, {"AnyType", TypeOf<xml::Any>()},
             {"types.AnyType", TypeOf<xml::Any>()}, {"json.Number", TypeOf<Number>()},
             {"Number", TypeOf<Number>()}};
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

zelc::Result<ResolvedType> ParseName(std::string_view name, const DiscriminatorToTypeFunc& f, int depth);

zelc::Result<ResolvedType> ResolvePart(std::string_view part, const DiscriminatorToTypeFunc& f, int depth) {
  // An element that is itself a list or map, as the writer names a list
  // of byte sequences ("[][]uint8"); a few levels only.
  if (part.starts_with("[]") || part.starts_with("map[")) {
    if (depth >= 4) return zelc::Fail("");
    auto r = ParseName(part, f, depth + 1);
    if (!r) return zelc::Fail("");
    return r;
  }
  bool ref = false;
  if (part.size() >= 2 && part[0] == '*') {
    ref = true;
    part.remove_prefix(1);
  }
  if (f) {
    auto [t, ok] = f(part);
    if (ok && t != nullptr) return ResolvedType{t, ref};
  }
  if (part == "complex64" || part == "complex128") {
    return zelc::Fail(fmt::format("json: unsupported discriminator type: {}", part));
  }
  if (auto it = T().basic.find(part); it != T().basic.end()) return ResolvedType{it->second, ref};
  return zelc::Fail("");
}

}  // namespace

std::string ShortName(const xml::Type* t) {
  if (t == nullptr) return "";
  if (!t->name.empty()) return std::string(t->name);
  return std::string(t->printed);
}

zelc::Result<ResolvedType> ParseTypeName(std::string_view name, const DiscriminatorToTypeFunc& f) {
  return ParseName(name, f, 0);
}

namespace {

zelc::Result<ResolvedType> ParseName(std::string_view name, const DiscriminatorToTypeFunc& f, int depth) {
  std::string_view n = name;
  if (!n.empty() && n[0] == '*' && n.size() > 1 && (n[1] == '[' || n.substr(1).starts_with("map["))) n.remove_prefix(1);
  auto elemErr = [](std::string_view e) { return zelc::Fail(fmt::format("json: invalid array/slice element type: {}", e)); };
  if (n.starts_with("[]")) {
    std::string_view e = n.substr(2);
    auto et = ResolvePart(e, f, depth);
    if (!et || et->ref) return elemErr(e);
    auto it = T().lists.find(et->type);
    if (it == T().lists.end()) return elemErr(e);
    return ResolvedType{it->second, false};
  }
  if (n.starts_with("[")) {
    size_t close = n.find(']');
    if (close != std::string_view::npos) {
      std::string_view count = n.substr(1, close - 1);
      int64_t c = 0;
      auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), c);
      if (ec != std::errc() || p != count.data() + count.size()) {
        return zelc::Fail(fmt::format("strconv.Atoi: parsing {}: {}", detail::Quote(count),
                                      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      }
      std::string_view e = n.substr(close + 1);
      if (!ResolvePart(e, f, depth)) return elemErr(e);
      // Fixed arrays cannot be made from a name at run time.
      return zelc::Fail(fmt::format("json: invalid discriminator type: {}", name));
    }
  }
  if (n.starts_with("map[")) {
    size_t close = n.find(']', 4);
    if (close != std::string_view::npos && close > 4) {
      std::string_view k = n.substr(4, close - 4);
      std::string_view e = n.substr(close + 1);
      auto kt = ResolvePart(k, f, depth);
      if (!kt || kt->ref || kt->type->kind != xml::Kind::String) {
        return zelc::Fail(fmt::format("json: invalid map key type: {}", k));
      }
      auto et = ResolvePart(e, f, depth);
      auto it = et && !et->ref ? T().maps.find(et->type) : T().maps.end();
      if (it == T().maps.end()) return zelc::Fail(fmt::format("json: invalid map element type: {}", e));
      return ResolvedType{it->second, false};
    }
  }
  auto r = ResolvePart(name, f, depth);
  if (!r) {
    if (!r.error().Text().empty()) return r;
    return zelc::Fail(fmt::format("json: invalid discriminator type: {}", name));
  }
  return r;
}

}  // namespace

namespace detail {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

}  // namespace kalto::json
