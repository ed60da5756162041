/*
 * Sends telemetry records to the analytics service over libcurl and asks it for the CEIP state.
 * Publish puts the domain ID into a record and hands it to one process-wide Service, which
 * serializes it, builds the URL from the instance UUID and posts it through util::retry::Do. The
 * CEIP query takes the same way with a GET, and both pass each response through Verify, which
 * turns transport failures and bad statuses into one error type. The HTTP functions are passed
 * into Service, so it can run without curl. The URL resolver is shared state behind a mutex.
 */
#include "server/telemetry/telemetry.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "server/helper/instance_uuid.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/ktaf/ktaf.h"
#include "server/util/retry/retry.h"

namespace zelc::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPushPath = "/analytics/telemetry/ph/api/hyper/send";
constexpr std::string_view kCEIPPath = "/analytics/ceip/api/state";
constexpr std::string_view kCollector = "kr_zelc_zez_7.0";
constexpr std::string_view kDefaultBase = "http://localhost:15080";

// Guards resolver, which SetLocalURLResolver may replace while requests are being prepared.
std::mutex resolverMu;
LocalURLResolver resolver;

// The resolver is copied under the lock and called outside it, so a slow one blocks nobody and one
// that calls SetLocalURLResolver does not deadlock. Its answer is used as the complete URL; the
// path is appended only to the default base, when no resolver is set or it returns nothing.
std::string BaseURL(const Context& ctx, std::string_view path) {
  LocalURLResolver r;
  {
    std::lock_guard l(resolverMu);
    r = resolver;
  }
  if (r) {
    if (auto url = r(ctx, path)) return *url;
  }
  return std::string(kDefaultBase) + std::string(path);
}

// The payload keeps the status readable for GoSyntax, which could not recover it from the text.
Error ConnectionError(int status) {
  AnalyticsConnectionError e{status};
  return Error(e.Message()).WithPayload(e);
}

// The error value in a source-like form, for the "%#v" log line.
std::string GoSyntax(const Error& err) {
  // A 503 is printed with "{StatusCode:503}". Errors without this payload, such as a failed UUID
  // read, are printed by their text.
  if (const auto* c = err.Payload<AnalyticsConnectionError>()) {
    return "&telemetry.AnalyticsConnectionError{StatusCode:" + std::to_string(c->StatusCode) + "}";
  }
  return "&errors.errorString{s:\"" + err.Text() + "\"}";
}

// curl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make curl fail the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context ends a running request.
int AbortOnCancel(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// A null body means GET. With a body, contentType must be non-null too, because it is dereferenced
// for the header.
Result<HTTPResponse> Perform(const Context& ctx, const std::string& url, const std::string* contentType,
                             const std::string* body) {
  static std::once_flag once;
  // The global setup must precede the first handle and run once, even when several threads make
  // their first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The limit covers one whole transfer, connecting included, and not the series of retries. It is
  // looked up per request, so a refreshed configuration applies to the next one.
  auto limit = serviceconfig::GetTimeout(ctx, "analytics-service-request-timeout", 30s);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Fail("telemetry: cannot create an HTTP request");
  HTTPResponse resp;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which does not work well in a process with
  // many threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS,
                   long(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &resp.body);
  // Despite its name this turns progress reports on; without it AbortOnCancel would not be called.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, AbortOnCancel);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &ctx);
  if (body) {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy the data, so the body must live until the transfer
    // ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    // Replaces the form content type that curl sends with a POST by default.
    headers = curl_slist_append(headers, ("Content-Type: " + *contentType).c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c.get());
  // curl uses the list during the transfer, so it can be freed only afterwards. For a GET it is
  // null, which this call accepts.
  curl_slist_free_all(headers);
  // Reports the context's own error, so that cancellation is not mistaken for a network fault.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Fail(*ctx.Err());
  if (rc != CURLE_OK) {
    std::string verb = body ? "Post" : "Get";
    return Fail(verb + " \"" + url + "\": " + curl_easy_strerror(rc));
  }
  long status = 0;
  // Statuses such as 404 or 500 also get here as a successful transfer; judging them is left to
  // Verify.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  resp.status = int(status);
  return resp;
}

class Service : public AnalyticsService {
 public:
  Service(int attempts, PostFunc post, GetFunc get)
      : sendAttempts_(attempts), postFn_(std::move(post)), getFn_(std::move(get)) {}

  // The record is serialized once, before the retries, so each attempt sends the same bytes. With
  // preserve set, a failed send is still returned as a failure.
  Status PushTelemetry(const Context& ctx, const Record& record, bool preserve) override {
    auto log = logger::CtxLog(ctx);
    log.Info("Attempting Tarvik Analytics service telemetry push");
    auto body = record.MarshalJSON();
    if (!body) {
      log.Warnf("Failed to marshal telemetry data; err: {}", logger::TruncatedError(body.error().Text()));
      return Fail(body.error());
    }
    log.Debug("Sending data for telemetry");
    Status sent = SendTelemetryToOVIX(ctx, *body);
    if (!sent) {
      if (preserve) return PreserveUnsentTelemetryData(ctx, *body, sent.error());
      log.Warnf("Could not send telemetry to Analytics service so dropping it: {}.", logger::Truncated(*body));
      return sent;
    }
    return Ok();
  }

  Result<bool> IsCEIPEnabled(const Context& ctx) override {
    auto log = logger::CtxLog(ctx);
    log.Info("Checking CEIP status from Tarvik Analytics service");
    std::string url = BaseURL(ctx, kCEIPPath);
    // Set only when a valid boolean was found, and read only after the retries report success.
    bool answer = false;
    Status s = util::retry::Do(ctx, Delay(ctx), sendAttempts_, [&]() -> Status {
      auto resp = Verify(ctx, getFn_(ctx, url));
      if (!resp) {
        log.Errorf("Tarvik Analytics service CEIP failed {}", logger::TruncatedError(resp.error().Text()));
        return Fail(resp.error());
      }
      // With exceptions turned off, invalid JSON comes back as a discarded value, so a bad answer
      // becomes a failed attempt.
      nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        log.Errorf("Tarvik Analytics service CEIP  returned unknown format {}",
                   j.is_discarded() ? std::string("invalid JSON") : std::string("not a JSON object"));
        return Fail("Tarvik Analytics service CEIP returned unknown format");
      }
      auto v = j.find("value");
      // The expected shape is {"value":{"ceip_enabled":true}}. A missing key or the string "true"
      // is a failure, never a silent false.
      if (v != j.end() && v->is_object()) {
        auto c = v->find("ceip_enabled");
        if (c != v->end() && c->is_boolean()) {
          answer = c->get<bool>();
          log.Infof("Successfully retrieved CEIP = '{}' from Analytics Service", answer);
          return Ok();
        }
      }
      log.Debugf("CEIP call result in unknown structure format: {}", logger::Truncated(j.dump()));
      return Fail("CEIP call result in unknown structure format");
    });
    if (!s) return Fail(s.error());
    return answer;
  }

 private:
  // Read from the configuration at each operation, so a refresh takes effect without a new
  // Service.
  std::chrono::nanoseconds Delay(const Context& ctx) const {
    return serviceconfig::GetTimeout(ctx, "analytics-service-send-delay", 1s);
  }

  // One request's outcome: a response in 200-299, else an
  // AnalyticsConnectionError.
  Result<HTTPResponse> Verify(const Context& ctx, Result<HTTPResponse> resp) const {
    auto log = logger::CtxLog(ctx);
    // The cause goes to the log only; the caller sees -1, which is no HTTP status and so marks a
    // request without a response.
    if (!resp) {
      log.Warnf("Request to Tarvik Analytics service failed; err: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(ConnectionError(-1));
    }
    // 204 passes, while 302 fails, as curl is not told to follow redirects.
    if (resp->status < 200 || resp->status > 299) {
      log.Warnf("Tarvik Analytics service returned error code: {}", resp->status);
      return Fail(ConnectionError(resp->status));
    }
    return resp;
  }

  Status SendTelemetryToOVIX(const Context& ctx, const std::string& body) {
    auto log = logger::CtxLog(ctx);
    // The UUID is read before the first attempt; if that fails, nothing is sent or retried.
    auto uuid = helper::ReadInstanceUUID(ctx);
    if (!uuid) {
      log.Warnf("Cannot create telemetry services due to inability to read kr UUID: {}",
                logger::TruncatedError(uuid.error().Text()));
      return Fail(uuid.error());
    }
    // The query has the form "?_c=kr_zelc_zez_7.0&_i=<uuid>".
    std::string url = BaseURL(ctx, kPushPath) + "?_c=" + std::string(kCollector) + "&_i=" + *uuid;
    log.Infof("Pushing telemetry to: {}", logger::Truncated(url));
    return util::retry::Do(ctx, Delay(ctx), sendAttempts_, [&]() -> Status {
      auto resp = Verify(ctx, postFn_(ctx, url, "application/json", body));
      if (!resp) {
        log.Warn("Tarvik Analytics service Telemetry failed.");
        return Fail(resp.error());
      }
      log.Info("Tarvik Analytics service Telemetry request succeeded.");
      return Ok();
    });
  }

  // Nothing keeps unsent records, so the send failure stands: the caller
  // must not be told that the record got through.
  Status PreserveUnsentTelemetryData(const Context& ctx, const std::string&, const Error& sendErr) {
    logger::CtxLog(ctx).Warn("Unsent telemetry data cannot be preserved; it is dropped");
    return Fail(sendErr);
  }

  int sendAttempts_;
  PostFunc postFn_;
  GetFunc getFn_;
};

// Built on first use, which the language makes thread-safe, and shared by all Publish calls.
AnalyticsService& ProcessClient() {
  static Service s(3, HTTPPost, HTTPGet);
  return s;
}

}  // namespace

std::string AnalyticsConnectionError::Message() const {
  return "got none OK status code (" + std::to_string(StatusCode) + ") from analytics service.";
}

// Passing both pointers makes Perform send a POST; HTTPGet passes null for both.
Result<HTTPResponse> HTTPPost(const Context& ctx, const std::string& url, const std::string& contentType,
                              const std::string& body) {
  return Perform(ctx, url, &contentType, &body);
}

Result<HTTPResponse> HTTPGet(const Context& ctx, const std::string& url) {
  return Perform(ctx, url, nullptr, nullptr);
}

std::unique_ptr<AnalyticsService> NewAnalyticsService() { return NewAnalyticsServiceWith(3, HTTPPost, HTTPGet); }

std::unique_ptr<AnalyticsService> NewAnalyticsServiceWith(int sendAttempts, PostFunc post, GetFunc get) {
  return std::make_unique<Service>(sendAttempts, std::move(post), std::move(get));
}

// Applies from the next URL on; a call in progress keeps its copy. An empty function brings back
// the default base.
void SetLocalURLResolver(LocalURLResolver r) {
  std::lock_guard l(resolverMu);
  resolver = std::move(r);
}

bool Publish(const Context& ctx, Data& record) {
  auto log = logger::CtxLog(ctx);
  log.Infof("Sending Telemetry data {}", logger::Truncated(record.String()));
  auto id = util::ktaf::GetDomainID(ctx);
  if (!id) {
    log.Errorf("Error while getting kr domain ID : {}", logger::TruncatedError(id.error().Text()));
    return false;
  }
  log.Infof("Retrieved krID as : {}", logger::Truncated(*id));
  // Must come before PushTelemetry, which serializes the record. The caller's record is changed in
  // place and keeps the ID even if the send fails.
  record.SetKrID(*id);
  // Any failure, from serializing to the last attempt, ends in false; its details are only logged.
  if (Status s = ProcessClient().PushTelemetry(ctx, record, true); !s) {
    log.Warnf("Telemetry service returned error: {}", logger::Truncated(GoSyntax(s.error())));
    return false;
  }
  log.Infof("Finished publishing telemetry data: {}", logger::Truncated(record.String()));
  return true;
}

}  // namespace zelc::telemetry
