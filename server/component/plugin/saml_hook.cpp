#include "server/component/plugin/saml_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "kaltolib/sts/sts.h"
#include "server/component/plugin/session_store.h"
#include "server/logger/logger.h"
#include "server/pkg/krrestlib/verify.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/svcaccount/svcaccount.h"

namespace zelc::component::plugin {

namespace {

using json = nlohmann::json;

constexpr const char* kSolutionUser = "yultd-extension";

std::mutex gExchangeMu;
std::function<Result<std::string>(const Context&, const std::string&)> gExchange;
std::function<Result<std::string>(const Context&, const kalto::sts::TokenRequest&)> gSolutionUserIssue;
std::chrono::milliseconds gScriptTimeLimit = kScriptTimeLimit;

struct Payload {
  std::string token;
  std::string sessionID;
};

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// One JSON object and nothing after it; a key given twice (letter case
// ignored) is refused, since the body is verified as its re-encoding.
Result<Payload> decodeBody(std::string_view body) {
  std::set<std::string> seen;
  bool duplicate = false;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1 && !seen.insert(Lower(parsed.get<std::string>())).second) {
      duplicate = true;
    }
    return true;
  };
  json j = json::parse(body, cb, false);
  if (j.is_discarded() || !j.is_object()) return Fail("error in decoding");
  if (duplicate) return Fail("error in decoding: duplicate key");
  Payload p;
  for (const auto& [k, v] : j.items()) {
    std::string key = Lower(k);
    std::string* field = key == "token" ? &p.token : key == "tarvik_api_session_id" ? &p.sessionID : nullptr;
    if (!field || v.is_null()) continue;
    if (!v.is_string()) return Fail("error in decoding");
    *field = v.get<std::string>();
  }
  return p;
}

// A JSON string as the signing web client encodes it: "<", ">", "&",
// U+2028 and U+2029 escaped.
std::string encodeString(const std::string& s) {
  std::string plain = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    char ch = plain[i];
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else if (ch == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' && (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string encodeBody(const Payload& p) {
  return "{\"token\":" + encodeString(p.token) + ",\"tarvik_api_session_id\":" + encodeString(p.sessionID) + "}";
}

enum class Inflate { ok, badHeader, readError, tooLarge };

// At most kMaxDecompressedToken + 1 bytes come out of one gzip member.
Inflate gunzip(const std::string& in, std::string* out, std::string* why) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    *why = "gzip: cannot start";
    return Inflate::badHeader;
  }
  gz_header head{};
  inflateGetHeader(&z, &head);
  out->assign(kMaxDecompressedToken + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out == 0) break;
  }
  const bool headerDone = head.done == 1;
  size_t produced = z.total_out;
  bool ended = rc == Z_STREAM_END;
  bool trailing = ended && z.avail_in != 0;
  inflateEnd(&z);
  out->resize(produced);
  if (produced > kMaxDecompressedToken) return Inflate::tooLarge;
  if (!headerDone) {
    *why = "gzip: invalid header";
    return Inflate::badHeader;
  }
  if (!ended) {
    *why = rc == Z_DATA_ERROR ? "flate: corrupt input" : "unexpected EOF";
    return Inflate::readError;
  }
  if (trailing) {
    *why = "gzip: trailing data";
    return Inflate::readError;
  }
  return Inflate::ok;
}

void handleError(zelc::http::ResponseWriter& w) { w.WriteHeader(500); }

// The token-service client's exchange.
Result<std::string> getTokenSolutionUser(const Context& ctx, const kalto::sts::TokenRequest& req) {
  std::function<Result<std::string>(const Context&, const kalto::sts::TokenRequest&)> replaced;
  {
    std::lock_guard l(gExchangeMu);
    replaced = gSolutionUserIssue;
  }
  if (replaced) return replaced(ctx, req);
  auto client = ssolib::GetSTSClient(ctx);
  if (!client) {
    logger::WithCtxOpID(ctx).Errorf("Error while getting STS Client: {}", client.error().Text());
    return Fail(client.error());
  }
  auto signer = (*client)->Issue(ctx, req);
  if (!signer) return Fail(signer.error());
  return (*signer)->Token;
}

Status WritePrivate(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

// The script gets the solution user's key and the user's token in files of
// a folder only the service's user can enter, removed on every way out;
// the run is bounded.
Result<std::string> exchangeWithScript(const Context& ctx, const std::string& cert, const std::string& key,
                                       const std::string& assertion) {
  auto log = logger::WithCtxOpID(ctx);
  log.Error("kaltolib failed to exchanged the HOK token, trying to exchange it with pykalto");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelc-pykalto-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    auto err = Error::FromErrno("mkdtemp", pattern, errno);
    log.Errorf("Unable to dump the yultd-extension certificate in temporary file: {}", err.Text());
    return Fail(err);
  }
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{pattern};
  const std::string certFile = pattern + "/certFile", keyFile = pattern + "/keyFile",
                    tokenFile = pattern + "/tokenFile", outputFile = pattern + "/outputFile";
  struct Item {
    const std::string& path;
    const std::string& text;
    const char* failure;
  };
  const std::string empty;
  for (const Item& it : {Item{certFile, cert, "Unable to dump the yultd-extension certificate in temporary file"},
                         Item{keyFile, key, "Unable to dump the yultd-extension private key in temporary file"},
                         Item{tokenFile, assertion, "Unable to dump the H5 HOK token in temporary file"},
                         Item{outputFile, empty, "Unable to create temporary output file"}}) {
    if (auto s = WritePrivate(it.path, it.text); !s) {
      log.Errorf("{}: {}", it.failure, s.error().Text());
      return Fail(s.error());
    }
  }
  std::chrono::milliseconds limit;
  {
    std::lock_guard l(gExchangeMu);
    limit = gScriptTimeLimit;
  }
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  util::exec::CmdOptions opts;
  opts.UseContext = true;
  auto r = util::exec::RunOptions(bounded, opts, util::exec::Program(kPythonProgram),
                                  {util::file::Name(kFallbackScript), certFile, keyFile, tokenFile, outputFile});
  cancel();
  if (!r.ok()) {
    log.Errorf("pykalto failed to exchange the token: output: {}, err: {}", r.output, r.status.error().Text());
    return Fail(r.status.error());
  }
  log.Info("pykalto successfully exchanged the token");
  struct stat st{};
  if (::stat(outputFile.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) > kMaxScriptToken) {
    auto err = Error("the token file is missing or larger than " + std::to_string(kMaxScriptToken) + " bytes");
    log.Errorf("Failed to read the pykalto token file: {}", err.Text());
    return Fail(err);
  }
  auto text = util::file::ReadBytes(outputFile);
  if (!text) {
    log.Errorf("Failed to read the pykalto token file: {}", text.error().Text());
    return Fail(text.error());
  }
  return std::move(*text);
}

Result<std::string> exchangeTokenServiceAccount(const Context& ctx, const std::string& assertion) {
  auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
      serviceconfig::GetTimeout(ctx, "token-lifetime", std::chrono::seconds(600)));
  auto signer = ssolib::GetHOKSignerServiceAccount(ctx, [&](kalto::sts::TokenRequest& req) {
    req.Lifetime = lifetime;
    req.Renewable = false;
    req.Delegatable = false;
    req.ActAs = true;
    req.Token = assertion;
  });
  if (!signer) {
    logger::WithCtxOpID(ctx).Errorf("Failed to exchange token using service account authentication: {}",
                                    signer.error().Text());
    return Fail(signer.error());
  }
  return (*signer)->Token;
}

Result<std::string> exchangeTokenSolutionUser(const Context& ctx, const std::string& assertion) {
  auto log = logger::WithCtxOpID(ctx);
  auto pair = ssolib::LUMBOGetKeyPair(ctx, kSolutionUser, kSolutionUser);
  if (!pair) {
    log.Errorf("Error while retrieving certificate and key from LUMBO: {}", pair.error().Text());
    return Fail(pair.error());
  }
  auto cert = kalto::sts::Certificate::FromPEM(pair->first, pair->second);
  if (!cert) {
    log.Errorf("Error in X509KeyPair while parsing public/private key: {}", cert.error().Text());
    return Fail(cert.error());
  }
  kalto::sts::TokenRequest req;
  req.Certificate = std::move(*cert);
  req.Lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
      serviceconfig::GetTimeout(ctx, "token-lifetime", std::chrono::seconds(600)));
  req.ActAs = true;
  req.Token = assertion;
  auto issued = getTokenSolutionUser(ctx, req);
  if (issued) return issued;
  log.Errorf("Error while requesting a new security token: {}", issued.error().Text());
  return exchangeWithScript(ctx, pair->first, pair->second, assertion);
}

}  // namespace

void SetSolutionUserIssueForTest(std::function<Result<std::string>(const Context&, const kalto::sts::TokenRequest&)> f,
                                 std::chrono::milliseconds scriptTimeLimit) {
  std::lock_guard l(gExchangeMu);
  gSolutionUserIssue = std::move(f);
  gScriptTimeLimit = scriptTimeLimit;
}

void SetExchangeForTest(std::function<Result<std::string>(const Context&, const std::string&)> f) {
  std::lock_guard l(gExchangeMu);
  gExchange = std::move(f);
}

Result<std::string> exchangeToken(const Context& ctx, const std::string& assertion) {
  std::function<Result<std::string>(const Context&, const std::string&)> replaced;
  {
    std::lock_guard l(gExchangeMu);
    replaced = gExchange;
  }
  if (replaced) return replaced(ctx, assertion);
  auto log = logger::WithCtxOpID(ctx);
  auto supported = util::svcaccount::Supported(ctx);
  if (!supported) {
    log.Errorf("Failed to check if service accounts are supported, err: {}", supported.error().Text());
    return Fail(supported.error());
  }
  if (*supported) {
    log.Info("Service accounts supported, exchanging token using service account");
    return exchangeTokenServiceAccount(ctx, assertion);
  }
  log.Info("Service accounts not supported, exchanging token using solution user");
  return exchangeTokenSolutionUser(ctx, assertion);
}

void SAMLSessionHandler(zelc::http::ResponseWriter& w, const zelc::http::Request& in) {
  // A client that goes away cancels nothing.
  Context ctx = logger::PutLoggerInContext(Context::Background());
  auto log = logger::Process();
  log.Debug("Inside SAML Session handler");
  if (in.method != "POST") {
    log.Error("Plugin Session handler expects a post request");
    return handleError(w);
  }
  // The hook is not authenticated: nothing beyond what the largest token
  // needs is read into the decoder.
  if (in.body.size() > kMaxHookBody) {
    log.Errorf("Unable to decode the saml-hook api request: body of {} bytes exceeds {} bytes", in.body.size(),
               kMaxHookBody);
    w.WriteHeader(413);
    return;
  }
  zelc::http::Request r = in;
  // The signature covers the path the client sent, before the prefix was
  // stripped.
  if (r.path == "rest/saml-hook") r.path = kHookPath;
  auto payload = decodeBody(r.body);
  if (!payload) {
    log.Errorf("Unable to decode the saml-hook api request: {}", payload.error().Text());
    return handleError(w);
  }
  const std::string signedBody = encodeBody(*payload);
  auto gz = util::crypto::Base64Decode(payload->token);
  if (!gz) {
    log.Errorf("Base64 decoding of Token failed with err: {}", gz.error().Text());
    return handleError(w);
  }
  std::string assertion, why;
  switch (gunzip(*gz, &assertion, &why)) {
    case Inflate::badHeader:
      log.Errorf("Decompression of gzip failed: {}", why);
      return handleError(w);
    case Inflate::readError:
      log.Errorf("Read hok failed: {}", why);
      return handleError(w);
    case Inflate::tooLarge:
      log.Errorf("Token exceeds maximum allowed decompressed size of {} bytes", kMaxDecompressedToken);
      return handleError(w);
    case Inflate::ok:
      break;
  }
  auto hok = krrestlib::IsHOKToken(assertion);
  if (!hok) {
    log.Errorf("Failed to parse token pushed from UI; err: {}", hok.error().Text());
    return handleError(w);
  }
  if (!*hok) {
    log.Error("Token pushed from UI is not a HOK Token");
    w.WriteHeader(401);
    return;
  }
  log.Debug("Successfully verified that token pushed from UI is HOK Token");
  if (auto s = krrestlib::VerifySignedRequest(ctx, r, signedBody); !s) {
    // The verifier's detail stays in the log.
    log.Errorf("Error while verifying signature of HOK Token, err: {}", s.error().Text());
    if (!r.header.Get("Authorization").empty()) {
      w.WriteHeader(403);
      w.Write("Failed to verify request signature: the request signature is not valid");
    } else {
      w.WriteHeader(401);
    }
    return;
  }
  log.Info("Successfully verified the signature of HOK token pushed from UI");
  auto exchanged = exchangeToken(ctx, assertion);
  if (!exchanged) {
    log.Errorf("Exchange failed with: {}", exchanged.error().Text());
    return handleError(w);
  }
  Sessions()->Update(ctx, payload->sessionID, {}, *exchanged, std::nullopt);
  w.WriteHeader(204);
}

}  // namespace zelc::component::plugin
