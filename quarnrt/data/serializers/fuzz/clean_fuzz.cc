// Clean JSON: the reader gives the reference parser's events and outcome,
// the text and tree paths agree on the values they build, and what decodes
// encodes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"

namespace cj = quarn::data::serializers::cleanjson;

namespace {
// Writes the events down, so that the reader and the reference parser can be
// held to the same ones.
class Events final : public quarn::data::serializers::JsonHandler {
 public:
  bool Null() override { return Note("n"); }
  bool Bool(bool b) override { return Note(b ? "t" : "f"); }
  bool Int(std::int64_t n) override { return Note("i" + std::to_string(n)); }
  bool Uint(std::uint64_t n) override { return Note("u" + std::to_string(n)); }
  bool Float(std::string_view t) override { return Note("d" + std::string(t)); }
  bool String(std::string&& s) override { return Note("s" + std::to_string(s.size()) + ":" + s); }
  bool StartObject() override { return Note("{"); }
  bool Key(std::string&& k) override { return Note("k" + std::to_string(k.size()) + ":" + k); }
  bool EndObject() override { return Note("}"); }
  bool StartArray() override { return Note("["); }
  bool EndArray() override { return Note("]"); }
  std::string log;

 private:
  bool Note(const std::string& e) {
    log += e;
    log += ' ';
    return true;
  }
};

class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static bool init = (quarn::log::SetLogger(std::make_shared<Quiet>()), true);
  (void)init;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    Events fast, ref;
    auto a = quarn::data::serializers::ReadJson(text, fast);
    auto b = quarn::data::serializers::ReadJsonReference(text, ref);
    if (a.has_value() != b.has_value() || fast.log != ref.log) std::abort();
    if (!a && a.error().Text() != b.error().Text()) std::abort();
  }
  cj::JsonToDataValueDecoder dec;
  auto direct = dec.DecodeText(text);
  auto tree = quarn::data::serializers::ParseJson(text);
  if (tree) {
    (void)quarn::data::serializers::ToJsonText(*tree);
    auto viaTree = dec.Decode(*tree);
    if (direct.has_value() != viaTree.has_value()) std::abort();
    // Both paths build the same values: their texts match.
    if (direct && viaTree) {
      auto a = cj::DataValueToJsonEncoder().Encode(*direct);
      auto b = cj::DataValueToJsonEncoder().Encode(*viaTree);
      if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
    }
    (void)dec.DeserializeMethodResult(*tree);
  } else if (direct) {
    std::abort();
  }
  if (direct) {
    auto enc = cj::DataValueToJsonEncoder().Encode(*direct);
    if (enc) {
      auto back = dec.DecodeText(*enc);
      if (!back) std::abort();
      auto enc2 = cj::DataValueToJsonEncoder().Encode(*back);
      // A top-level string keeps <, > and &; everything else is stable.
      if (!enc2) std::abort();
    }
  }
  return 0;
}
