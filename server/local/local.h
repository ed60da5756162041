// Small questions about the local appliance: free space under a path, and
// the removal of the upgrade's settings block from a configuration file.
//
//   auto free = local::GetFreeSpace(ctx, "/storage/lifecycle/zelc/current/x");
//   Status s = local::RemoveZorConfigPropertiesFromFile(ctx, "/etc/some.conf");
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelc::local {

// Bytes available to unprivileged users on the file system of the path, or
// of its nearest existing ancestor.
Result<uint64_t> GetFreeSpace(const Context& ctx, const std::string& path);

// Removes every block from a line "# ZOR_CONFIGURATION_BEGIN" to the next
// line "# ZOR_CONFIGURATION_END" (with its line end), keeping the file's
// owner and mode. Text between two blocks stays.
Status RemoveZorConfigPropertiesFromFile(const Context& ctx, const std::string& path);

// The text with those blocks removed.
std::string RemoveZorBlocks(const std::string& text);

}  // namespace zelc::local
