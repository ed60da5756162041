// The served reports interface: for a report's file name, the URI to fetch
// it from and a short-lived download token. One table of the generic
// skeleton.
//
//   auto api = NewReportsApiInterface(std::make_shared<MyReports>());
//
// REST, below the router's prefix: "/korvane/lcm/reports/{report}" GET 200.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::reports {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
namespace common = deployment::common;

inline constexpr std::string_view kReportsInterface = "com.tarvik.korvane.lcm.reports";

// "com.tarvik.korvane.lcm.reports.token"
struct ReportsToken : common::Record<ReportsToken> {
  std::string Token;
  common::TimePoint Expiry{};
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.reports.location"
struct ReportsLocation : common::Record<ReportsLocation> {
  common::Uri Uri;
  ReportsToken DownloadFileToken;
  static BindingTypePtr Type__();
};

BindingTypePtr ReportsTokenBindingType();
BindingTypePtr ReportsLocationBindingType();

class ReportsProvider {
 public:
  virtual ~ReportsProvider() = default;
  virtual Result<ReportsLocation> Get(const std::string& report, ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewReportsApiInterface(std::shared_ptr<ReportsProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::reports
