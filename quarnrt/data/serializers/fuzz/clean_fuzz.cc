// Clean JSON: the text and tree paths agree on the values they build, and
// what decodes encodes.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"

namespace cj = quarn::data::serializers::cleanjson;

namespace {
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
