// ReadJson of json_reader.h: the fast reader over a JsonHandler.
#include "quarnrt/data/serializers/json_fast_reader.h"

namespace quarn::data::serializers {

zelc::Status ReadJson(std::string_view text, JsonHandler& handler) {
  std::size_t used = 0;
  return ReadJson(text, handler, used);
}

zelc::Status ReadJson(std::string_view text, JsonHandler& handler, std::size_t& used) {
  return fast_reader::Read(text, handler, used);
}

}  // namespace quarn::data::serializers
