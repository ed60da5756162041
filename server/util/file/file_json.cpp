#include "server/util/file/file_json.h"

#include <sstream>

namespace zelc::util::file {

Status ReadJSONValue(const std::string& path, nlohmann::json* out) {
  auto text = ReadBytes(path);
  if (!text) return Fail(text.error());
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Fail(Error(ErrEOF));
  std::istringstream in(*text);
  try {
    in >> *out;  // reads the first value only
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: " + path + ": " + e.what());
  }
  return Ok();
}

Status WriteJSONValue(const std::string& path, const nlohmann::json& value, Mode mode) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  text += '\n';
  return WriteBytes(path, text, mode);
}

}  // namespace zelc::util::file
