// The provider of the container-connection interface over the management
// container: its certificate fetch, a failure answered with the
// unable-to-connect error naming host and port in the caller's language
// (the cause only in the log).
//
//   auto p = NewManagementContainerImpl(upgrade::container::NewManagementContainer());
#pragma once

#include <memory>
#include <string_view>

#include "server/quarn/korvane/lcm/deployment/draft_checks/container.h"
#include "server/upgrade/container/container.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::container {

inline constexpr util::message::Definition kUnableToConnect{
    "korvane.deployment.upgrade.container.unable_to_connect",
    "korvane.deployment.upgrade.container.unable_to_connect.resolution"};

std::shared_ptr<quarnapi::korvane::lcm::deployment::container::ContainerProvider> NewManagementContainerImpl(
    std::shared_ptr<upgrade::container::ManagementContainer> sc);

}  // namespace zelc::quarnimpl::korvane::lcm::container
