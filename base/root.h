// The process-wide root prefix under which the service finds the appliance's
// files (empty on an appliance; a sandbox folder in the demo and the tests).
// It lives here so that libraries below the service read the same root as
// the service's file helpers (`file::Name`).
#pragma once

#include <string>

namespace zelc {

void SetRootPrefix(std::string root);
const std::string& RootPrefix();

}  // namespace zelc
