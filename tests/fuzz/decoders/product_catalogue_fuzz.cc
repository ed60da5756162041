// Any bytes as the product catalogue file: the read fails or gives the two
// name maps, every entry under its own names.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "server/discovery/products/whitelist.h"

namespace {

std::string Path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/product-catalogue-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    return std::string(dir) + "/catalogue.json";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto maps = zelc::discovery::products::ConfigureProductWhitelist(zelc::Context::Background(), Path());
  if (!maps) return 0;
  for (const auto& [name, p] : maps->first) {
    if (!p) std::abort();
  }
  for (const auto& [name, p] : maps->second) {
    if (!p) std::abort();
  }
  return 0;
}
