// A write whose syncs the caller makes later, for a file that nothing relies
// on before then. Apart from file.h, which most of the service includes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace zelc::util::file {

// As file.h has them (not included: file.cpp, which makes the write,
// includes this header).
class File;
using Mode = uint32_t;
using WriteCallback = std::function<Status(File&)>;

// As WriteWithCallback, but neither the file nor its folder is synced: until
// the caller has synced both, a crash may leave the file missing, empty or
// torn instead of the old or the new content.
Status WriteWithCallbackUnsynced(const std::string& path, Mode mode, const WriteCallback& cb);

}  // namespace zelc::util::file
