/*
 * Sends the product list to the analytics data app, waits for the interoperability report and
 * turns the answer into the manager's result. The client hashes the deployments before a send and
 * puts the plain values back into the report it retrieves, so RetrieveResult has to follow
 * SendRequest on the same client. The deployment ID and the secret are made once per client, and
 * both requests carry them. Retrieval repeats while no content has arrived, then decodes what
 * came. ResultParser takes the decoded result and turns its error and warning codes into
 * notifications.
 */
#include "server/discovery/interop/ovix.h"

#include <errno.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarnrt/bindings/uri.h"
#include "server/datamodels/datamodels_json.h"
#include "server/discovery/error.h"
#include "server/interop/datamodel/json_read.h"
#include "server/logger/logger.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"

namespace zelc::discovery::interop {

using json = nlohmann::json;
namespace jr = ::zelc::interop::datamodel::jsonread;

namespace {

using Clock = std::chrono::system_clock;

constexpr util::message::Definition kTargetVersionError{"com.tarvik.korvane.zelc.interop.target_version.error",
                                                        "com.tarvik.korvane.zelc.interop.target_version.resolution"};
constexpr util::message::Definition kDataUnavailableError{
    "com.tarvik.korvane.zelc.interop.interop_data_unavailable.error",
    "com.tarvik.korvane.zelc.interop.interop_data_unavailable.resolution"};
// Unlike the two errors above, this one takes an argument, the code that ParseOVIXResponse could
// not match to a message.
constexpr util::message::Definition kGeneralError{"com.tarvik.korvane.zelc.interop.general.error",
                                                  "com.tarvik.korvane.zelc.general_resolution"};
constexpr util::message::Definition kInvalidProductName{
    "com.tarvik.korvane.zelc.interop.invalid_product_name.warning",
    "com.tarvik.korvane.zelc.interop.invalid_product_name.resolution"};
constexpr util::message::Definition kInvalidProductVersion{
    "com.tarvik.korvane.zelc.interop.invalid_product_version.warning",
    "com.tarvik.korvane.zelc.interop.invalid_product_version.resolution"};

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // The text form of a UUID has 36 characters; the last place holds the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// Keys are matched exactly or else without regard to case, null counts as
// missing, and a value of the wrong kind fails the document.
const json* OvixField(const json& j, std::string_view key) { return j.is_object() ? jr::Member(j, key) : nullptr; }

// A missing list gives an empty result, while a list or an entry of the wrong kind throws
// DecodeError. Callers must therefore catch it, as DecodeOvixInteropResult does.
std::vector<OvixMessage> Messages(const json& j, std::string_view key) {
  std::vector<OvixMessage> out;
  const json* l = OvixField(j, key);
  if (!l) return out;
  jr::RequireArray(*l, key);
  for (const auto& m : *l) {
    jr::RequireObject(m, key);
    OvixMessage msg;
    jr::ReadString(m, "message", &msg.Message);
    jr::ReadInt(m, "code", &msg.Code);
    jr::ReadStrings(m, "args", &msg.Args);
    out.push_back(std::move(msg));
  }
  return out;
}

// The hashes of the last send and the addresses they replaced.
class dataObfuscatorCache {
 public:
  // Takes the input by value, so the caller's copy keeps its plain addresses and a repeated send
  // can hash them afresh. Clearing the map first means an answer can only be mapped back against
  // the latest send.
  OvixInteropInput obfuscate(OvixInteropInput in) {
    hashValueMap_.clear();
    auto hash = [&](std::vector<std::string>& list) {
      for (auto& d : list) {
        std::string h = ComputeSHA256Hash(d);
        // The plain value has to be stored before the next line overwrites it. Duplicate addresses
        // give the same hash and share one entry.
        hashValueMap_[h] = d;
        d = std::move(h);
      }
    };
    hash(in.TargetProduct.product.Deployments);
    for (auto& p : in.Products) hash(p.Deployments);
    return in;
  }
  // A hash that is not in the map is dropped from the list, not passed through, so a deployment in
  // the report is always one that was sent. Without an earlier send the map is empty and every
  // deployment list comes back empty.
  OvixInteropResult normalize(OvixInteropResult r) const {
    auto back = [&](std::vector<std::string>& list) {
      std::vector<std::string> out;
      for (const auto& h : list) {
        if (auto it = hashValueMap_.find(h); it != hashValueMap_.end()) out.push_back(it->second);
      }
      list = std::move(out);
    };
    back(r.Report.TargetProduct.product.Deployments);
    for (auto& row : r.Report.Interops) back(row.Product.Deployments);
    return r;
  }

 private:
  std::map<std::string, std::string> hashValueMap_;
};

// Compresses the whole text in one call and gives a complete gzip stream or a failure, never a
// partial one.
Result<std::string> Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer; 15 alone would
  // give the zlib format, which does not match the "gzip" content encoding announced with the
  // body.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start the writer");
  }
  // deflateBound gives the worst case for this size, so a single deflate call with Z_FINISH has
  // room to end the stream; the string is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: the stream did not end");
  return out;
}

// Joins the escaped pairs with "&". A key with an empty value stays in the query, so the
// retrieval's empty type is sent as "type=".
std::string Query(const std::map<std::string, std::string>& values) {
  std::string q;
  for (const auto& [k, v] : values) {  // keys in byte order
    if (!q.empty()) q += "&";
    q += util::http::QueryEscape(k) + "=" + util::http::QueryEscape(v);
  }
  return q;
}

// Decides whether retry waits for another attempt. An error without a discovery code and with an
// errno other than EPIPE ends the attempts at once.
bool Retryable(const Error& err) {
  if (err.Errno() == EPIPE) return true;
  auto c = CodeOf(err);
  return c && *c == AnalyticsResultPendingError;
}

class dataAppClient final : public DataAppClient {
 public:
  dataAppClient(const Context& ctx, DataAppOptions o) : o_(std::move(o)) {
    auto log = logger::WithCtxOpID(ctx);
    // A failure here is logged and does not stop construction; the deployment ID then stays empty.
    if (auto id = createDeploymentID(ctx); id) {
      deploymentID_ = *id;
    } else {
      log.Errorf("Could not create the deployment ID : {}", logger::TruncatedError(id.error().Text()));
    }
    // Kept for the client's whole life, because the retrieval has to present the same secret as
    // the send.
    sharedSecret_ = NewUUID();
    // Services the caller passed in the options are kept; only missing ones get the default.
    if (!o_.analytics) o_.analytics = telemetry::NewAnalyticsService();
    if (!o_.http) o_.http = util::http::NewClient(ctx, util::http::ClientOptions{.Timeout = o_.requestTimeout});
  }

  Result<bool> IsCEIPEnabled(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Retrieving CEIP flag from Analytics Service");
    auto on = o_.analytics->IsCEIPEnabled(ctx);
    if (!on) {
      log.Error("Unable to fetch CEIP flag from analytics service");
      return Fail(on.error());
    }
    log.Info(*on ? "CEIP is enabled" : "CEIP is disabled");
    return *on;
  }

  Status SendRequest(const Context& ctx, const OvixInteropInput& input) override {
    // retry works on a Result, so the Status is wrapped in a Result<bool> whose value is never
    // looked at.
    auto r = retry<bool>(ctx, [&]() -> Result<bool> {
      if (auto s = sendRequestOVIX(ctx, input); !s) return Fail(s.error());
      return true;
    });
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<OvixInteropResult> RetrieveResult(const Context& ctx) override {
    return retry<OvixInteropResult>(ctx, [&] { return retrieveResult(ctx); });
  }

 private:
  // Only an answer not there yet, or a broken connection, is worth another
  // attempt; the waits end with the context.
  template <class T>
  Result<T> retry(const Context& ctx, const std::function<Result<T>()>& attempt) {
    // The first attempt comes before any wait, so there are at most kOvixMaxWaits + 1 attempts. An
    // answer that is there on the third attempt costs two waits. When the waits run out, the
    // caller gets the error of the last attempt.
    Result<T> last = attempt();
    for (int waits = 0; !last && waits < kOvixMaxWaits; ++waits) {
      if (!Retryable(last.error())) return last;
      // An ended context returns its own error in place of the attempt's, so the caller can tell a
      // cancelled wait from an answer that never came.
      if (auto e = ctx.Sleep(o_.wait)) return Fail(*e);
      last = attempt();
    }
    return last;
  }

  // The random UUIDs after the server's own make the ID differ between clients of the same server,
  // so their exchanges do not share an ID.
  Result<std::string> createDeploymentID(const Context& ctx) {
    auto uuid = o_.instanceUUID ? o_.instanceUUID(ctx) : Result<std::string>(Fail(Error("no local server")));
    if (!uuid) {
      logger::WithCtxOpID(ctx).Errorf("Failed to create connection to source container with err: {}.",
                                      uuid.error().Text());
      return Fail(uuid.error());
    }
    return *uuid + NewUUID() + "-" + NewUUID();
  }

  // Trailing slashes of the base are cut before the path is joined, so a base with or without them
  // gives the same URL.
  std::string url(std::string_view path, const std::map<std::string, std::string>& query) const {
    std::string base = o_.baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string u = base + std::string(path);
    if (!query.empty()) u += "?" + Query(query);
    return u;
  }

  void logRequest(const Context& ctx, const util::http::Header& h, std::string_view body, const std::string& u) {
    auto log = logger::WithCtxOpID(ctx);
    // The host and port of the URL.
    std::string hostPort = u.substr(std::min(u.size(), u.find("://") == std::string::npos ? 0 : u.find("://") + 3));
    hostPort = hostPort.substr(0, hostPort.find('/'));
    const auto colon = hostPort.rfind(':');
    log.Infof("URL: {}, Port: {}", hostPort.substr(0, colon),
              colon == std::string::npos ? std::string() : hostPort.substr(colon + 1));
    for (const auto& [name, value] : h.All()) {
      // The name is compared exactly, so the masking depends on the header being listed with the
      // spelling used when it was set.
      log.Infof("-H {}: {}",
                logger::Truncated(name), logger::Truncated(name == "X-Deployment-Secret" ? std::string("***") : value));
    }
    log.Infof("{}", logger::Truncated(body));
  }

  Status sendRequestOVIX(const Context& ctx, const OvixInteropInput& input) {
    auto log = logger::WithCtxOpID(ctx);
    // Everything below works on the hashed copy, so the body that is logged holds hashes too. Each
    // attempt runs this again and rebuilds the map from the same input.
    OvixInteropInput hashed = dataObfuscator_.obfuscate(input);
    std::string body;
    // dump throws on text that is not valid UTF-8, which a product name could hold; the catch
    // turns that into a failed send.
    try {
      json products = json::array();
      for (const auto& p : hashed.Products) products.push_back(json(p));
      body = json{{"target_product", json(hashed.TargetProduct)}, {"products", products}}.dump();
    } catch (const json::exception& e) {
      log.Errorf("Failed to marshal the OVIX input data: {}", logger::TruncatedError(e.what()));
      return Fail(e.what());
    }
    bool compressed = false;
    // The limit is inclusive: a body of exactly kOvixCompressFrom bytes is compressed. The flag is
    // needed later, for the header and for the log.
    if (body.size() >= kOvixCompressFrom) {
      auto z = Gzip(body);
      if (!z) {
        log.Errorf("Failed to write to gzip writer: {}", logger::TruncatedError(z.error().Text()));
        log.Errorf("Failed to compress data: {}", logger::TruncatedError(z.error().Text()));
        return Fail(z.error());
      }
      body = std::move(*z);
      compressed = true;
    }
    log.Infof("Sending request to OVIX from endpoint: {}", logger::Truncated(kOvixSendPath));
    util::http::Request req{.Method = "POST",
                            .URL = url(kOvixSendPath, {{"_c", o_.collectorID}, {"_i", deploymentID_}, {"_v", "1.0"}}),
                            .Headers = {},
                            .Body = std::move(body)};
    // The parsed URL is only a check: a malformed base address fails with the parser's error and
    // does not look like an unreachable service.
    if (auto u = quarn::bindings::Uri::Parse(req.URL); !u) {
      log.Errorf("Failed to create HTTP request to OVIX: {}", logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    req.Headers.Set("content-type", "application/json");
    req.Headers.Set("X-Deployment-Secret", sharedSecret_);
    if (compressed) req.Headers.Set("content-encoding", "gzip");
    // Compressed bytes are not readable in a log, so a marker stands in for them. This has to run
    // before the request is moved into Do.
    logRequest(ctx, req.Headers, compressed ? std::string_view("<gzip>") : std::string_view(req.Body), req.URL);
    auto resp = o_.http->Do(ctx, std::move(req));
    if (!resp) {
      log.Errorf("Error sending request to OVIX: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(NewError(AnalyticsServiceError, ""));
    }
    log.Infof("Received response: {}", logger::Truncated(resp->Status));
    // The status is all this method needs, so it is copied and the answer closed with its body
    // unread.
    const int status = resp->StatusCode;
    resp->Close();
    // Only 201 counts as accepted; any other status, 200 included, is an error naming that status.
    if (status == 201) {
      log.Info("Resource successfully created on OVIX");
      return Ok();
    }
    return Fail(NewError(AnalyticsServiceError,
                         fmt::format("received unexpected response {} from Analytics service", status)));
  }

  Result<OvixInteropResult> retrieveResult(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Retrieving compatibility report from OVIX from endpoint: {}", logger::Truncated(kOvixResultsPath));
    util::http::Request req{
        .Method = "GET",
        .URL = url(kOvixResultsPath, {{"collectorId", o_.collectorID}, {"deploymentId", deploymentID_}, {"type", ""}}),
        .Headers = {},
        .Body = {}};
    if (auto u = quarn::bindings::Uri::Parse(req.URL); !u) {
      log.Errorf("Failed to create http request for retrieving OVIX result: {}",
                 logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    req.Headers.Set("accept", "application/json");
    req.Headers.Set("accept-encoding", "gzip");
    req.Headers.Set("X-Deployment-Secret", sharedSecret_);
    logRequest(ctx, req.Headers, "", req.URL);
    auto resp = o_.http->Do(ctx, std::move(req));
    if (!resp) {
      log.Errorf("Error sending request to OVIX: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(NewError(AnalyticsServiceError, "received unexpected response from Analytics service"));
    }
    // Tested before the general case below, because 503 has an error code of its own, for the
    // cloud behind the data app being out of reach.
    if (resp->StatusCode == 503) {
      return Fail(NewError(AnalyticsConnectionError, "Unable to connect to Tarvik Clound Environment"));
    }
    if (resp->StatusCode != 200) {
      log.Infof("Received status from analytics service: {}", logger::Truncated(resp->Status));
      return Fail(NewError(AnalyticsServiceError, "received unexpected response from Analytics service"));
    }
    auto text = resp->ReadAll(kOvixMaxAnswerBytes);
    if (!text) {
      log.Errorf("Error reading response body: {}", logger::TruncatedError(text.error().Text()));
      return Fail(text.error());
    }
    // Parsing without exceptions gives a discarded value for bad JSON; it is not an object, so the
    // check below catches it.
    json doc = json::parse(*text, nullptr, false);
    const json* results = doc.is_object() ? OvixField(doc, "results") : nullptr;
    if (!doc.is_object() || (results && !results->is_null() && !results->is_array())) {
      log.Errorf("Failed to unmarshal OVIX response: {}", "not an analytics answer");
      return Fail("the analytics answer is not an object with a list of results");
    }
    std::string content;
    if (results && results->is_array() && !results->empty()) {
      // Only the first result is read. If it is not an object or has no content, the content stays
      // empty and counts as not ready yet.
      if (const json* c = OvixField((*results)[0], "content"); c && !c->is_null()) {
        if (!c->is_string()) {
          log.Errorf("Failed to unmarshal OVIX response: {}", "content is not a string");
          return Fail("the analytics result's content is not a string");
        }
        content = c->get<std::string>();
      }
    }
    // This is the error Retryable looks for, so it is what keeps RetrieveResult polling. An answer
    // that did arrive but cannot be decoded fails below with another error and is not asked for
    // again.
    if (content.empty()) return Fail(NewError(AnalyticsResultPendingError, "waiting for OVIX to respond..."));
    log.Infof("Result was retrieved from OVIX successfully: {}", logger::Truncated(content.substr(0, 4096)));
    // The content is a JSON document held inside a JSON string, so it needs a second parse.
    auto r = DecodeOvixInteropResult(content);
    if (!r) {
      log.Errorf("Failed to unmarshal interop content from OVIX response: {}",
                 logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    return dataObfuscator_.normalize(std::move(*r));
  }

  DataAppOptions o_;
  std::string deploymentID_;
  std::string sharedSecret_;
  dataObfuscatorCache dataObfuscator_;
};

}  // namespace

std::string ComputeSHA256Hash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, so byte 10 gives "0a" and the hash always has the same
  // length of 64 digits.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Decodes the report, errors and warnings strictly: one value of the wrong kind fails the whole
// result. A missing part just stays empty.
Result<OvixInteropResult> DecodeOvixInteropResult(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("the interoperability content is not a JSON object");
  OvixInteropResult r;
  // A status that is not a string is ignored here and does not fail the document.
  if (const json* s = OvixField(j, "status"); s && s->is_string()) r.Status = s->get<std::string>();
  if (const json* rep = OvixField(j, "report")) {
    auto report = ReportFromJSON(*rep);
    if (!report) return Fail(report.error());
    r.Report = std::move(*report);
  }
  try {
    r.Errors = Messages(j, "errors");
    r.Warnings = Messages(j, "Warnings");
  } catch (const jr::DecodeError& e) {
    return Fail(e.what());
  }
  return r;
}

InteropResult ResultParser::ParseOVIXResponse(const Context& ctx, const OvixInteropResult& r) {
  auto log = logger::WithCtxOpID(ctx);
  // Holds the first code without a message of its own; being optional, it can also hold code 0.
  // For errors 300, 102 and 301 the loop adds the target version message, and afterwards one
  // general message naming 300; 301 appears only in the log.
  std::optional<std::int64_t> other;
  for (const auto& e : r.Errors) {
    log.Errorf("Tarvik Analytics Cloud returned an error: {}", logger::Truncated(e.Message));
    if (e.Code == 102) {
      notifications_.WithError(kTargetVersionError.create().Notification());
    } else if (e.Code == 200 || e.Code == 201) {
      notifications_.WithError(kDataUnavailableError.create().Notification());
    } else if (!other) {
      other = e.Code;
    }
  }
  // Its message names a code: the first one without a message of its own.
  if (other) notifications_.WithError(kGeneralError.MsgArgs(std::to_string(*other)).Notification());
  for (const auto& w : r.Warnings) {
    if (w.Code == 106) {
      notifications_.WithWarning(kInvalidProductName.create().MsgArgs(w.Args).Notification());
    } else if (w.Code == 105) {
      notifications_.WithWarning(kInvalidProductVersion.create().MsgArgs(w.Args).Notification());
    } else {
      // Unlike errors, warnings with other codes are only logged and never reach the user's
      // notifications.
      log.Warnf("Tarvik Analytics Cloud returned a warning: {}", logger::Truncated(w.Message));
    }
  }
  InteropResult out;
  out.Report = r.Report;
  // Set even when nothing was reported, so a present Issues does not by itself mean there was a
  // problem.
  out.Issues = static_cast<const quarnapi::notifications::Notifications&>(notifications_);
  out.DateCreated = now ? now() : Clock::now();
  return out;
}

DataAppClientPtr NewDataAppClientWith(const Context& ctx, DataAppOptions opts) {
  return std::make_shared<dataAppClient>(ctx, std::move(opts));
}

DataAppClientPtr NewDataAppClient(const Context& ctx, std::string collectorID, std::string baseURL) {
  DataAppOptions o;
  o.baseURL = std::move(baseURL);
  o.collectorID = std::move(collectorID);
  // Runs when the client is constructed, through createDeploymentID, so building a client this way
  // connects to the local server.
  o.instanceUUID = [](const Context& c) -> Result<std::string> {
    util::kaltoclient::Connection conn;
    conn.Auth = "token";
    auto client = util::kaltoclient::Get(c, conn);
    if (!client) return Fail(client.error());
    // The ID is copied into a string of its own before the connection is released.
    std::string id = (*client)->API()->ServiceContent.About.InstanceUuid;
    util::kaltoclient::Release(c, *client);
    return id;
  };
  return NewDataAppClientWith(ctx, std::move(o));
}

}  // namespace zelc::discovery::interop
