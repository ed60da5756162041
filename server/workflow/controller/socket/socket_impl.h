// Internal to the control socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/workflow/engine/engine.h"

namespace zelc::workflow::controller::socket {

// The answer lines of one line of input; e may be absent.
std::vector<std::string> RunCommand(const std::shared_ptr<engine::Engine>& e, const std::string& raw);

}  // namespace zelc::workflow::controller::socket
