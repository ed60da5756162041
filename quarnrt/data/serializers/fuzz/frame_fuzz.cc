// Stream frames: any body, read in chunks of a size the input chooses,
// ends in a frame, a clean end or a failure; frames never exceed the bound.
#include <cstdlib>
#include <string>

#include "quarnrt/protocol/http/internal/frame_reader.h"

namespace fr = quarn::protocol::http::internal;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 16;
  fr::StringSource src(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  fr::QuarnFrameReader r(src);
  std::size_t total = 0;
  for (;;) {
    auto f = r.ReadFrame();
    if (!f) break;
    if (f->size() > fr::kMaxFrameSize) std::abort();
    total += f->size() + 4;
    if (total > size + 16) std::abort();  // a frame cannot hold more than the body
  }
  return 0;
}
