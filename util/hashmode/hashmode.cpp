/*
 * Answers whether a hash name is on the appliance's list, which it keeps in one process-wide
 * vector behind a lock. The first query sends the file through ReadList and ParseHashModeOptions,
 * which checks its shape and upper-cases the names. Later queries only upper-case their own name
 * and scan the vector. A failed load stores nothing, so the next query reads the file again.
 */
#include "util/hashmode/hashmode.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/root.h"

namespace zelc::util::hashmode {
namespace {

// Guards `loaded`. It stays held during the file read, so threads racing on the first query do not
// load the list twice.
std::mutex mu;
// nullopt means not loaded yet; a list with no names is a loaded, empty vector and is not read
// again.
std::optional<std::vector<std::string>> loaded;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The list is a few names; anything much larger is not the appliance's file.
constexpr std::streamoff kMaxListBytes = 1 << 20;

Result<std::string> ReadList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open", path, errno));
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, so the sign is checked before the cast to size_t below.
  std::streamoff size = in.tellg();
  if (size < 0) return Fail("read " + path + ": not a regular file");
  if (size > kMaxListBytes) return Fail("read " + path + ": larger than 1 MiB");
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), size)) return Fail("read " + path + ": " + std::strerror(errno));
  return text;
}

Result<std::vector<std::string>> ParseHashModeOptions() {
  std::string path = RootPrefix() + std::string(kSupportedHashFile);
  auto text = ReadList(path);
  if (!text) return Fail(Error::WithCause("Error while reading the file " + path + ": " + text.error().Text(), text.error()));
  // The `false` turns exceptions off: bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail("Error while parsing the JSON content from the file " + path + ": invalid JSON");
  auto it = j.is_object() ? j.find("supported_hash") : j.end();
  if (!j.is_object() || it == j.end() || it->is_null()) {
    return Fail("The expected JSON node `supported_hash` is missing in the file " + path);
  }
  if (!it->is_array()) {
    return Fail("Error while parsing the JSON content from the file " + path + ": supported_hash is not a list");
  }
  std::vector<std::string> names;
  // One non-text entry fails the whole load; no partial list is returned.
  for (const auto& e : *it) {
    if (!e.is_string()) {
      return Fail("Error while parsing the JSON content from the file " + path + ": supported_hash holds a non-text value");
    }
    names.push_back(Upper(e.get<std::string>()));
  }
  return names;
}

}  // namespace

Answer IsHashAlgorithmSupported(std::string_view algorithm) {
  if (algorithm.empty()) return {false, Fail("Provided hashAlgorithm is empty!")};
  std::lock_guard l(mu);
  if (!loaded) {
    auto list = ParseHashModeOptions();
    if (!list) return {true, Fail("Error initializing supported hash set: " + list.error().Text())};
    loaded = std::move(*list);
  }
  std::string want = Upper(algorithm);
  for (const auto& n : *loaded) {
    if (n == want) return {true, Ok()};
  }
  return {false, Ok()};
}

void ResetForTest() {
  std::lock_guard l(mu);
  loaded.reset();
}

}  // namespace zelc::util::hashmode
