// Helpers shared by the files of the SSH component.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::ssh::internal {

// Creates dir and its missing parents with the mode.
Status MkdirAll(const std::string& dir, mode_t mode);
// Refuses a line that holds a line break: written as one line of a key
// file it would add lines of the sender's choosing.
Status CheckLines(const std::vector<std::string>& lines, std::string_view what);
// Fields separated by white space.
std::vector<std::string> Fields(std::string_view line);
std::string TrimSpace(std::string_view s);

}  // namespace zelc::component::ssh::internal
