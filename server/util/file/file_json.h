// JSON reading and writing through the file helper. Include only where
// records are read or written as JSON (it pulls in nlohmann).
#pragma once

#include <nlohmann/json.hpp>

#include "server/util/file/file.h"

namespace zelc::util::file {

// Decodes the first JSON value of the file; content after it is not read.
// An empty file is an end-of-input error.
Status ReadJSONValue(const std::string& path, nlohmann::json* out);
// Compact JSON on one line (no escaping of "<", ">", "&"), then a line end.
Status WriteJSONValue(const std::string& path, const nlohmann::json& value, Mode mode);

template <class T>
Status ReadJSON(const std::string& path, T* out) {
  nlohmann::json j;
  if (auto s = ReadJSONValue(path, &j); !s) return s;
  try {
    *out = j.get<T>();
  } catch (const std::exception& e) {
    return Fail("json: cannot decode " + path + ": " + e.what());
  }
  return Ok();
}

template <class T>
Status WriteJSON(const std::string& path, const T& value, Mode mode) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return Fail(std::string("json: cannot encode: ") + e.what());
  }
  return WriteJSONValue(path, j, mode);
}

}  // namespace zelc::util::file
