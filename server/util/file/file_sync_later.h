// A write whose syncs the caller makes later, for a file that nothing relies
// on before then. Apart from file.h, which most of the service includes.
#pragma once

#include <string>

#include "server/util/file/file.h"

namespace zelc::util::file {

// As WriteWithCallback, but neither the file nor its folder is synced: until
// the caller has synced both, a crash may leave the file missing, empty or
// torn instead of the old or the new content.
Status WriteWithCallbackUnsynced(const std::string& path, Mode mode, const WriteCallback& cb);

}  // namespace zelc::util::file
