// Usage records to the appliance's local analytics service, which forwards
// them to the maker's analytics cloud. Publishing is best effort: it never
// fails the operation that made the record, it only answers whether the
// record got through.
//
//   MyRecord r{...};                     // implements telemetry::Data
//   bool sent = telemetry::Publish(ctx, r);
//   auto ceip = telemetry::NewAnalyticsService()->IsCEIPEnabled(ctx);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::telemetry {

// A record that can be sent: its JSON form and its printed form.
class Record {
 public:
  virtual ~Record() = default;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string String() const = 0;
};

// A telemetry record: stamped with the server's identifier before sending.
class Data : public Record {
 public:
  virtual void SetKrID(const std::string& id) = 0;
};

// A request that failed (-1) or answered outside 200-299.
struct AnalyticsConnectionError {
  int StatusCode = -1;
  // "got none OK status code (N) from analytics service."
  std::string Message() const;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};
using PostFunc = std::function<Result<HTTPResponse>(const Context& ctx, const std::string& url,
                                                    const std::string& contentType, const std::string& body)>;
using GetFunc = std::function<Result<HTTPResponse>(const Context& ctx, const std::string& url)>;

class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;
  // Whether the customer agreed to share usage data.
  virtual Result<bool> IsCEIPEnabled(const Context& ctx) = 0;
  // preserve: a record that could not be sent is handed to the keeper of
  // unsent records, which keeps nothing, so the send error is returned
  // either way.
  virtual Status PushTelemetry(const Context& ctx, const Record& record, bool preserve) = 0;
};

// 3 attempts per request, the default HTTP operations.
std::unique_ptr<AnalyticsService> NewAnalyticsService();
// For tests and special clients: other attempts or HTTP operations.
std::unique_ptr<AnalyticsService> NewAnalyticsServiceWith(int sendAttempts, PostFunc post, GetFunc get);

// Stamps the record with the directory domain's identifier and pushes it
// with the process-wide client; whether it was handed over.
bool Publish(const Context& ctx, Data& record);

// The URL of a path on the local sidecar proxy, or nothing when the
// appliance has none (then plain HTTP to localhost:15080 is used). The
// connectivity layer registers the real answer at start-up.
using LocalURLResolver = std::function<std::optional<std::string>(const Context& ctx, std::string_view path)>;
void SetLocalURLResolver(LocalURLResolver r);

// The default HTTP operations (libcurl), each limited by the service
// configuration's "analytics-service-request-timeout" (default 30s) and by
// the request context.
Result<HTTPResponse> HTTPPost(const Context& ctx, const std::string& url, const std::string& contentType,
                              const std::string& body);
Result<HTTPResponse> HTTPGet(const Context& ctx, const std::string& url);

}  // namespace zelc::telemetry
