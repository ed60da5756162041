// The provider of the source-configuration interface: whether this
// appliance's own VM is in its own server's inventory, and, while the
// switch "RDU_KRHA_MANUAL" is on, whether its server high availability was
// set up by hand ("/etc/tarvik-krha/krha.aware" holding anything but "auto").
//
//   auto p = NewSourceConfigImpl({});              // the real collaborators
//   auto cfg = p->Get(ec);                          // {self_managed, krha_manual?}
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/source_config.h"
#include "server/upgrade/zor/client/client.h"

namespace zelc::quarnimpl::korvane::lcm::source_config {

using quarn::core::ExecutionContext;
using quarnapi::korvane::lcm::deployment::source_config::SourceConfigProvider;
using quarnapi::korvane::lcm::deployment::source_config::SourceConfigSourceKRConfig;

inline constexpr std::string_view kKrhaManualSwitch = "RDU_KRHA_MANUAL";
inline constexpr std::string_view kKrhaManualError = "failed to check if source is manual KRHA setup";

// Every empty one takes the real one.
struct Deps {
  std::function<upgrade::zor::client::ClientResult(const Context&, const std::optional<upgrade::datamodels::Connection>&)>
      createClient;
  std::function<void(const Context&, const util::kaltoclient::ClientPtr&)> release;
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const kalto::zyvo25::ClientPtr&)>
      findVM;
  std::function<Result<bool>(const Context&, const std::string&)> featureEnabled;
  std::string marker;  // empty: the KRHA marker under the file root
};

// Absent without the marker; false for "auto" (white space trimmed), true
// for anything else; the marker present but unreadable is the error.
Result<std::optional<bool>> isKrhaManual(const Context& ctx, const std::string& marker);

std::shared_ptr<SourceConfigProvider> NewSourceConfigImpl(Deps deps);

}  // namespace zelc::quarnimpl::korvane::lcm::source_config
