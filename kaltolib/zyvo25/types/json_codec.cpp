/*
 * Sets up JSON encoders and decoders that mark values with type names, and supplies the mapping
 * between names and types in both directions. Encoding turns a type into a name through the
 * primitive table or its short name; decoding asks the registry first and that table second.
 */
#include "kaltolib/zyvo25/types/json_codec.h"

#include <unordered_map>

namespace kalto::types {

namespace {

using xml::TypeOf;

struct Primitive {
  std::string_view name;
  const xml::Type* type;
};

const std::vector<Primitive>& Primitives() {
  static const std::vector<Primitive> p = {
      {"boolean", TypeOf<bool>()},     {"byte", TypeOf<uint8_t>()},          {"short", TypeOf<int16_t>()},
      {"int", TypeOf<int32_t>()},      {"long", TypeOf<int64_t>()},          {"float", TypeOf<float>()},
      {"double", TypeOf<double>()},    {"string", TypeOf<std::string>()},    {"binary", TypeOf<std::vector<uint8_t>>()},
      {"dateTime", TypeOf<xml::Time>()},
  };
  return p;
}

void Configure(json::Decoder& d) { d.SetDiscriminator("_typeName", "_value", &KaltoTypeByName); }

}  // namespace

// Types are matched by descriptor address, so each needs a single descriptor. int32_t gives "int",
// which KaltoTypeByName turns back into int32_t; xml::Bool gives "boolean" and comes back as plain
// bool.
std::string KaltoTypeName(const xml::Type* t) {
  for (const Primitive& p : Primitives()) {
    if (p.type == t) return std::string(p.name);
  }
  // xml::Bool stands for bool in lists of booleans.
  if (t == TypeOf<xml::Bool>()) return "boolean";
  return json::ShortName(t);
}

std::pair<const xml::Type*, bool> KaltoTypeByName(std::string_view name) {
  auto r = Lookup(name);  // the registry, also without a leading "zyvo25:"
  if (r.second) return r;
  // Compares the whole name: "int" matches here, but "zyvo25:int" does not, as only the registry
  // lookup drops the prefix.
  for (const Primitive& p : Primitives()) {
    if (p.name == name) return {p.type, true};
  }
  return {nullptr, false};
}

json::Encoder NewJSONEncoder(std::string* buf) {
  json::Encoder e(buf);
  e.SetEscapeHTML(true);
  e.SetDiscriminator("_typeName", "_value", json::kEncodeRoot | json::kEncodeAll);
  e.SetTypeToDiscriminatorFunc(&KaltoTypeName);
  return e;
}

json::Decoder NewJSONDecoder(json::Decoder::ReadFunc r) {
  json::Decoder d(std::move(r));
  Configure(d);
  return d;
}

json::Decoder NewJSONDecoder(std::string_view data) {
  json::Decoder d(data);
  Configure(d);
  return d;
}

}  // namespace kalto::types
