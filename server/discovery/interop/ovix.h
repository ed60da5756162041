// The client of the analytics service's interoperability data app: whether
// the user takes part in CEIP, the send of the server and its products
// (every deployment address replaced by its SHA-256 hash), the polls for
// the answer, the hashes put back, and the answer's errors and warnings as
// notifications.
//
//   auto c = interop::NewDataAppClient(ctx, interop::kOvixCollectorID, interop::kAnalyticsBaseURL);
//   if (auto s = c->SendRequest(ctx, input); !s) ...   // discovery error 7
//   auto r = c->RetrieveResult(ctx);                  // 7, 8, or 9 after the last poll
//   interop::InteropResult res = interop::NewResultParser()->ParseOVIXResponse(ctx, *r);
//
// A send or a poll is tried again, after the wait interval, only while the
// data app has no answer yet (code 9) or the connection broke (EPIPE), at
// most ten times; any other failure, and a cancelled context, end it at
// once. The hashes carry no salt: an address can be found again by trying
// candidate addresses, so they only keep addresses out of the data app's
// plain view.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/interop/model.h"
#include "server/telemetry/telemetry.h"
#include "server/util/http/http.h"
#include "server/util/notifications/notifications.h"

namespace zelc::discovery::interop {

// The planning report's data app and the analytics service on this
// appliance.
inline constexpr std::string_view kOvixCollectorID = "interop_matrix.1_0";
inline constexpr std::string_view kAnalyticsBaseURL = "http://localhost:15080";

inline constexpr std::chrono::seconds kOvixWaitInterval{6};
inline constexpr int kOvixMaxWaits = 10;
// Bodies this long or longer are sent gzip-compressed.
inline constexpr std::size_t kOvixCompressFrom = 524288;
inline constexpr std::string_view kOvixSendPath = "/analytics/ph/api/dataapp/send";
inline constexpr std::string_view kOvixResultsPath = "/analytics/ph/api/v1/results";
// The longest one send or retrieve takes, its answer read: the data app
// is on this appliance, and a request that hangs would hold the report's
// task for good.
inline constexpr std::chrono::seconds kOvixRequestTimeout{60};
// The most of an answer that is read.
inline constexpr std::size_t kOvixMaxAnswerBytes = std::size_t{16} << 20;

struct OvixInteropInput {
  datamodels::TargetProduct TargetProduct;     // "target_product"
  std::vector<datamodels::Product> Products;  // "products"
};

struct OvixMessage {
  std::string Message;             // "message"
  std::int64_t Code = 0;           // "code"
  std::vector<std::string> Args;  // "args"
};

struct OvixInteropResult {
  std::string Status;  // "status"
  interop::Report Report;
  std::vector<OvixMessage> Errors;    // "errors"
  std::vector<OvixMessage> Warnings;  // "Warnings"
};

// The analytics answer's "content" document.
Result<OvixInteropResult> DecodeOvixInteropResult(std::string_view text);

class DataAppClient {
 public:
  virtual ~DataAppClient() = default;
  virtual Result<bool> IsCEIPEnabled(const Context& ctx) = 0;
  virtual Status SendRequest(const Context& ctx, const OvixInteropInput& input) = 0;
  virtual Result<OvixInteropResult> RetrieveResult(const Context& ctx) = 0;
};
using DataAppClientPtr = std::shared_ptr<DataAppClient>;

struct DataAppOptions {
  std::string baseURL;  // scheme, host and port
  std::string collectorID;
  std::chrono::milliseconds wait = kOvixWaitInterval;
  // The local server's instance UUID, the start of the deployment ID.
  std::function<Result<std::string>(const Context&)> instanceUUID;
  std::shared_ptr<telemetry::AnalyticsService> analytics;
  // Unset: a client of the process's proxy settings whose every request
  // ends at requestTimeout.
  util::http::ClientPtr http;
  std::chrono::milliseconds requestTimeout = kOvixRequestTimeout;
};

// The local server through a pooled token session, the analytics client
// with 3 attempts, an HTTP client with the process's proxy settings.
DataAppClientPtr NewDataAppClient(const Context& ctx, std::string collectorID, std::string baseURL);
DataAppClientPtr NewDataAppClientWith(const Context& ctx, DataAppOptions opts);

// Turns the data app's errors and warnings into notifications, gathered in
// the parser's one wrapper.
class ResultParser {
 public:
  InteropResult ParseOVIXResponse(const Context& ctx, const OvixInteropResult& r);
  std::function<std::chrono::system_clock::time_point()> now;  // unset: the system clock

 private:
  util::notifications::Wrapper notifications_ = util::notifications::NewWrapper();
};
using ResultParserPtr = std::shared_ptr<ResultParser>;

// 64 lower-case hexadecimal digits.
std::string ComputeSHA256Hash(std::string_view text);

}  // namespace zelc::discovery::interop
