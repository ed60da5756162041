/*
 * Turns a repository file description into curl processes and reads their printed output back. Run
 * and RunHead differ only in the trailing options they hand to Follow, which builds the options
 * once with BuildArgs and then starts one RunCurl per hop until an answer is no redirect. RunCurl
 * decides from curl's exit code and the write-out lines whether to retry, stop or report a
 * redirect target. The argument list is shared state between hops: once a resume has been refused,
 * the option stays out for the rest of the download. Secrets travel in a separate config text fed
 * to standard input.
 */
#include "server/component/upgraderepo/internal/curl/curl.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <charconv>
#include <chrono>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/retry/retry.h"
#include "server/util/tls/tls.h"

namespace zelc::component::upgraderepo::internal::curl {

namespace {

using util::exec::Arg;
using util::exec::LogMask;
using Level = pkg::logger::Level;

constexpr auto kPause = std::chrono::seconds(3);
constexpr int kAttempts = 1;
// Longest line the header parsers accept, in bytes; a line of 65536 still passes and one byte more
// is an error.
constexpr size_t kMaxLine = 64 * 1024;

// Errors are told apart by the address of their kind, so one that already carries ErrCurl passes
// through unchanged and the "curl: " prefix is not added twice.
Error AsCurl(const Error& e) {
  if (e.Kind() == &ErrCurl) return e;
  return Error::WithCause(fmt::format("curl: {}", e.Text()), e, &ErrCurl);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char before a byte
  // above 127 reaches it. The string keeps its length, which CurlOutput relies on to reuse
  // offsets.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string Base64(const unsigned char* p, size_t n) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 32-byte digest needs 4 * 11 + 1 = 45 bytes, and the resize then cuts the result to
  // 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

// A proxy URL for the log: its password replaced.
std::string Redacted(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The last '@' before the path ends the user info, since a password may itself contain one.
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// Scheme and host are compared without regard to case, and the port takes part: a redirect to
// another port on the same host counts as another origin for Follow.
std::string Origin(const quarn::bindings::Uri& u) {
  return Lower(u.Scheme()) + "://" + Lower(u.Host()) + ":" + u.Port();
}

// Delivers its result in two ways: the proxy URL, which may hold a password, is appended to
// *config, while the no-proxy list is returned as ordinary arguments. A configuration that cannot
// be read is logged and treated as no proxy, so it does not fail the download by itself.
std::vector<Arg> ProxyArgs(const Context& ctx, const quarn::bindings::Uri& url, std::string* config) {
  auto log = logger::WithCtxOpID(ctx);
  auto cfg = serviceconfig::GetProxyConfig(ctx, "");
  if (!cfg) {
    log.Warnf("Unable to get proxy config, assuming no proxy: {}", logger::TruncatedError(cfg.error().Text()));
    return {};
  }
  if (!cfg->Enabled) return {};
  std::vector<Arg> out;
  // Mappings are looked up by the lower-case scheme of the target URL, so an https download uses
  // the "https" entry and ignores an "http" one.
  if (auto it = cfg->Mappings.find(Lower(url.Scheme())); it != cfg->Mappings.end()) {
    log.Debugf("Setting {}-proxy to {}",
               logger::Truncated(Lower(url.Scheme())), logger::Truncated(Redacted(it->second)));
    *config += "proxy = " + detail::Quote(it->second) + "\n";
  }
  if (auto it = cfg->Mappings.find("no_proxy"); it != cfg->Mappings.end()) {
    log.Debugf("Setting noproxy to {}", logger::Truncated(it->second));
    out.emplace_back("--noproxy");
    out.emplace_back(it->second);
  }
  return out;
}

bool SidecarRoute(const Context& ctx, const quarn::bindings::Uri& url) {
  // The host test comes first, so a localhost URL never asks whether the sidecar is available.
  return url.Host() != "localhost" && util::quarnurl::EnvoyServicesAvailable(ctx);
}

// The URL argument for the current URL.
std::string URLArg(const Context& ctx, const Params& p, const quarn::bindings::Uri& url) {
  if (!SidecarRoute(ctx, url)) return url.String();
  auto log = logger::WithCtxOpID(ctx);
  std::string cert;
  if (p.Repository.Certificate)
    cert = Base64(reinterpret_cast<const unsigned char*>(p.Repository.Certificate->data()), p.Repository.Certificate->size());
  auto r = util::quarnurl::ExternalProxyAutoSelect(ctx, url, p.Repository.InsecureSkipVerify, cert, "");
  // Both a failed lookup and a successful one that holds no URL end here.
  if (!r || !*r) {
    log.Errorf("Empty envoy proxy url returned for [{}]", logger::Truncated(config::RedactURL(url.String())));
    return "";
  }
  return (*r)->String();
}

// Finds the files through the "-o" options in the argument list itself. A HEAD run has no such
// option, so nothing is deleted for it. A failed removal is only logged, at a lower level when the
// file merely held the body of a redirect answer.
void RemoveOutputs(const Context& ctx, const std::vector<Arg>& args, bool intermediary) {
  auto log = logger::WithCtxOpID(ctx);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].Text() != "-o") continue;
    const std::string& path = args[i + 1].Text();
    auto r = util::file::Remove(path);
    if (!r) {
      if (intermediary) log.Warnf("Unable to remove intermediary curl out file [{}]: {}",
                                  logger::Truncated(path), logger::TruncatedError(r.error().Text()));
      else log.Errorf("Unable to remove curl out file [{}]: {}",
                      logger::Truncated(path), logger::TruncatedError(r.error().Text()));
    }
  }
}

// Works line by line, which is sound because Quote writes a line break inside a value as the two
// characters \n: one setting is exactly one line. Proxy lines are kept.
std::string WithoutUser(const std::string& config) {
  std::string kept;
  size_t pos = 0;
  while (pos < config.size()) {
    auto nl = config.find('\n', pos);
    std::string line = config.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    if (!line.starts_with("user = ")) kept += line;
    pos = nl == std::string::npos ? config.size() : nl + 1;
  }
  return kept;
}

struct RunOut {
  std::string output;
  std::string redirect;
  Status status;
};

// args is taken by reference because a refused resume rewrites it, and Follow carries the
// shortened list into later hops. The output and redirect returned are those of the last process
// started.
RunOut RunCurl(const Context& ctx, std::vector<Arg>& args, const std::string& config, std::chrono::nanoseconds limit) {
  auto log = logger::WithCtxOpID(ctx);
  RunOut out;
  out.status = util::retry::Until(ctx, kPause, kAttempts, limit, [&]() -> util::retry::Attempt {
    // A refused resume drops the partial file; the run then starts over once.
    for (int pass = 0;; ++pass) {
      util::exec::CmdOptions opts{.UseContext = true};
      // The config text is given to each new process again, as every run reads its own standard
      // input.
      if (!config.empty()) opts.Setup = [&](util::exec::Command& c) { c.stdinText = config; };
      auto r = util::exec::RunOptions(ctx, opts, util::exec::Tool(kProgram), args);
      out.output = r.output;
      // Cleared on each pass so that a failed run cannot report a redirect found by an earlier
      // one.
      out.redirect.clear();
      if (!r.ok()) {
        Error err = r.status.error();
        logger::LogOutputAndError(log, Level::Error, detail::CurlOutput(r.output, true), &err, "curl failed");
        switch (r.ExitCode()) {
          // With --fail, curl exits with 22 for HTTP answers of 400 and above, so the status code
          // decides whether another attempt makes sense.
          case 22:
            return detail::ShouldStopRetryOnHttpCode(ctx, r.output) ? util::retry::Done(err) : util::retry::Again(err);
          // Exit code 33 means the server does not support the requested range. The first time,
          // the loop runs again at once without "-C", outside the retry count; a second 33 in the
          // same attempt goes through the normal retry.
          case 33:
            args = detail::RemoveResumeArgs(ctx, args);
            if (pass == 0) continue;
            return util::retry::Again(err);
          // 60 is a certificate that could not be verified and 90 a public key that does not match
          // the pin. Neither changes by trying again, so both end the retries.
          case 60:
          case 90:
            return util::retry::Done(err);
          default:
            return util::retry::Again(err);
        }
      }
      out.redirect = detail::ShouldFollowRedirect(ctx, r.output);
      // The body of a redirect answer was written to the output file. It must go before the next
      // hop, where "-C -" would take its size as the offset to resume from.
      if (!out.redirect.empty()) RemoveOutputs(ctx, args, true);
      logger::LogOutputAndError(log, Level::Info, detail::CurlOutput(r.output, false), nullptr, "curl done");
      return util::retry::Done();
    }
  });
  return out;
}

// Both Run and RunHead: follows at most kMaxRedirects redirects.
Result<std::string> Follow(const Context& ctx, Params p, std::vector<Arg> tail, std::chrono::nanoseconds limit,
                           std::string_view what) {
  auto log = logger::WithCtxOpID(ctx);
  if (!p.File.RemotePath) return Fail(AsCurl(Error("no remote URL")));
  auto built = detail::BuildArgs(ctx, p);
  // The tail must be added here, ahead of the "--" put in for each run, or curl would read "-o" or
  // "--head" as a URL.
  for (auto& a : tail) built.argv.push_back(std::move(a));
  const std::string firstOrigin = Origin(*p.File.RemotePath);
  std::string config = built.config;
  quarn::bindings::Uri url = *p.File.RemotePath;
  // The bound is inclusive: run 0 is the original request and runs 1 to 10 follow redirects, so up
  // to 11 requests are made. If the eleventh also redirects, the loop ends in the error below.
  // Each run gets the full limit, not what the earlier ones left.
  for (int run = 0; run <= kMaxRedirects; ++run) {
    std::vector<Arg> args = built.argv;
    // After "--": a URL that begins with "-" is never taken for an option.
    args.emplace_back("--");
    args.emplace_back(URLArg(ctx, p, url));
    auto r = RunCurl(ctx, args, config, limit);
    // Keep a dropped resume option for the later runs.
    args.pop_back();
    // These two removals take off the URL and the "--". They rely on both still being the last
    // elements, which holds because RemoveResumeArgs drops only "-C" and its value and keeps the
    // order of the rest.
    args.pop_back();
    built.argv = std::move(args);
    if (!r.status) return Fail(AsCurl(r.status.error()));
    if (r.redirect.empty()) {
      if (run > 0) log.Infof("curl {}redirect done after {} redirect(s)",
                             logger::Truncated(what), run);
      return r.output;
    }
    log.Infof("curl {}was requested to redirect to [{}]",
              logger::Truncated(what), logger::Truncated(config::RedactURL(r.redirect)));
    auto next = quarn::bindings::Uri::Parse(r.redirect);
    if (!next) return Fail(AsCurl(next.error()));
    std::string scheme = Lower(next->Scheme());
    if (scheme != "http" && scheme != "https")
      return Fail(AsCurl(Error(fmt::format("redirect to unsupported scheme [{}]", next->Scheme()))));
    // Credentials go to the repository's own origin only.
    if (Origin(*next) != firstOrigin) config = WithoutUser(built.config);
    url = std::move(*next);
    p.File.RemotePath = url;
  }
  return Fail(Error(ErrCurl, fmt::format("exhausted redirects {}", kMaxRedirects)));
}

}  // namespace

namespace detail {

// Wraps the value in double quotes and escapes what would end the string or the line. The value
// a"b\c becomes "a\"b\\c", and a line break in a password cannot start a new setting.
std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> PinnedPubKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail("x509: malformed certificate");
  // With a null pointer passed in, i2d_X509_PUBKEY allocates the buffer itself. It does not depend
  // on the certificate, which can therefore be freed before hashing, but it needs its own
  // OPENSSL_free.
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return Fail("x509: cannot encode the public key");
  unsigned char md[SHA256_DIGEST_LENGTH];
  const bool hashed = SHA256(spki, static_cast<size_t>(n), md) != nullptr;
  OPENSSL_free(spki);
  if (!hashed) return Fail("x509: cannot hash the public key");
  return Base64(md, sizeof md);
}

// Translates the TLS profile into curl options. A version outside the four known values and an
// empty name list add no option, which leaves that setting to curl's default. A minimum of 0x0303
// becomes "--tlsv1.2".
std::vector<Arg> TLSArgs(const Context& ctx) {
  auto prof = util::tls::LoadProfile(ctx);
  std::vector<Arg> out;
  auto name = [](uint16_t v) -> std::string_view {
    switch (v) {
      case 0x0301: return "1.0";
      case 0x0302: return "1.1";
      case 0x0303: return "1.2";
      case 0x0304: return "1.3";
      default: return "";
    }
  };
  if (auto n = name(prof.MinVersion); !n.empty()) out.emplace_back(fmt::format("--tlsv{}", n));
  if (auto n = name(prof.MaxVersion); !n.empty()) {
    out.emplace_back("--tls-max");
    out.emplace_back(n);
  }
  auto joined = [&](const char* opt, const std::vector<std::string>& names) {
    if (names.empty()) return;
    out.emplace_back(opt);
    out.emplace_back(fmt::format("{}", fmt::join(names, ":")));
  };
  joined("--tls13-ciphers", prof.TLS13CipherNames);
  joined("--ciphers", prof.CipherNames);
  joined("--curves", prof.CurveNames);
  return out;
}

Args BuildArgs(const Context& ctx, const Params& p) {
  Args a;
  auto& v = a.argv;
  // "-C -" lets curl take the resume offset from the existing file, and "--retry 0" leaves
  // retrying to RunCurl. Without -L in this list curl does not follow redirects itself, which lets
  // Follow check each target first.
  for (const char* s : {"-C", "-", "--retry", "0", "--verbose", "--fail", "--proto", "=http,https", "-w"}) v.emplace_back(s);
  v.emplace_back(std::string(kWriteOut));
  // The cast drops fractions: 1500 ms becomes 1, while 500 ms becomes 0 and adds no option.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.File.DownloadTimeout).count();
  if (secs >= 1) {
    v.emplace_back("--max-time");
    v.emplace_back(secs);
  }
  auto connect = std::chrono::duration_cast<std::chrono::seconds>(
                     serviceconfig::GetTimeout(ctx, "download-repository-connect-timeout", std::chrono::seconds(15)))
                     .count();
  if (connect >= 1) {
    v.emplace_back("--connect-timeout");
    v.emplace_back(connect);
  }
  const auto& r = p.Repository;
  if (!r.Username.empty() && !r.Password.Empty())
    a.config += "user = " + Quote(r.Username + ":" + r.Password.Value()) + "\n";
  // A localhost URL gets none of the routing, proxy, trust or TLS options below.
  if (p.File.RemotePath && p.File.RemotePath->Host() != "localhost") {
    const auto& url = *p.File.RemotePath;
    if (util::quarnurl::EnvoyServicesAvailable(ctx) && Lower(url.Scheme()) == "https") {
      v.emplace_back("--unix-socket");
      v.emplace_back(util::file::Name(std::string(util::quarnurl::kSidecarSocket)));
      if (!r.InsecureSkipVerify && r.Certificate) {
        v.emplace_back("--header");
        v.emplace_back(fmt::format("{}: {}", "x-tarvik-server-tls-cert",
                                   Base64(reinterpret_cast<const unsigned char*>(r.Certificate->data()), r.Certificate->size())));
      }
    } else {
      v.emplace_back("--capath");
      v.emplace_back("/etc/ssl/certs");
      if (r.InsecureSkipVerify) {
        v.emplace_back("--insecure");
      } else if (r.Certificate) {
        // The pin takes the place of the chain check: --insecure turns off verification against
        // the CA directory, while curl still compares the server's public key with the pinned hash
        // and exits with 90 if they differ.
        auto pin = PinnedPubKey(*r.Certificate);
        v.emplace_back("--pinnedpubkey");
        // An unreadable certificate pins nothing that could match.
        v.emplace_back("sha256//" + (pin ? *pin : std::string("invalid")));
        v.emplace_back("--insecure");
      }
      for (auto& x : ProxyArgs(ctx, url, &a.config)) v.push_back(std::move(x));
      for (auto& x : TLSArgs(ctx)) v.push_back(std::move(x));
    }
  }
  // This has to come after ProxyArgs, which may be the only one to have put a line into the
  // config. User and proxy share the one text, so a single "--config -" serves both.
  if (!a.config.empty()) {
    v.emplace_back("--config");
    v.emplace_back("-");
  }
  return a;
}

// Also deletes the partial output file, not just the option: without "-C" the next run starts at
// byte zero. The "-o" option itself stays in the list.
std::vector<Arg> RemoveResumeArgs(const Context& ctx, const std::vector<Arg>& args) {
  std::vector<Arg> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].Text() == "-C") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  RemoveOutputs(ctx, args, false);
  return out;
}

// Returns the first line that starts with name, or -1 with success when there is none. Lines are
// lower-cased before the comparison but name is not, so name must be in lower case.
// "Content-Length: 1024\r" with "content-length:" gives 1024.
std::pair<int64_t, Status> HTTPIntHeader(std::string_view out, std::string_view name) {
  size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kMaxLine) return {-1, Fail("bufio.Scanner: token too long")};
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    std::string l = Lower(std::string(Trim(line)));
    if (!l.starts_with(name)) continue;
    std::string_view rest = Trim(std::string_view(l).substr(name.size()));
    int64_t v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole rest must be a number. "12ab" fails although the value returned beside the error
    // is 12, so callers have to look at the status first.
    if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size())
      return {v, Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", rest))};
    return {v, Ok()};
  }
  return {-1, Ok()};
}

// Unlike HTTPIntHeader this keeps the case of the line, since a redirect URL may depend on it;
// name must therefore match exactly as printed.
std::pair<std::string, Status> HTTPStringHeader(std::string_view out, std::string_view name) {
  size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > kMaxLine) return {"", Fail("bufio.Scanner: token too long")};
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    std::string_view l = Trim(line);
    if (l.starts_with(name)) return {std::string(Trim(l.substr(name.size()))), Ok()};
  }
  return {"", Ok()};
}

bool ShouldStopRetryOnHttpCode(const Context& ctx, std::string_view out) {
  auto log = logger::WithCtxOpID(ctx);
  auto [code, s] = HTTPIntHeader(out, "zelc_http_code:");
  // Covers a missing line (-1) as well as the 000 that curl prints when no HTTP answer arrived.
  if (!s || code < 100) {
    log.Warnf("Unexpected status code [{}] and err [{}], retries should not stop",
              code, logger::TruncatedError(s ? "<nil>" : s.error().Text()));
    return false;
  }
  // Client errors are final except 429, which asks the client to come back later. So 404 stops the
  // retries, while 429 and 503 do not.
  if (code < 400 || code > 499 || code == 429) {
    log.Infof("Got status code [{}], retries should not stop", code);
    return false;
  }
  log.Infof("Got status code [{}], retries should stop", code);
  return true;
}

std::string ShouldFollowRedirect(const Context& ctx, std::string_view out) {
  auto log = logger::WithCtxOpID(ctx);
  auto [code, s] = HTTPIntHeader(out, "zelc_http_code:");
  if (!s) {
    log.Warnf("Unexpected status code [{}]: {}", code, logger::TruncatedError(s.error().Text()));
    return "";
  }
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return "";
  log.Infof("Got status code [{}]", code);
  auto [target, e] = HTTPStringHeader(out, "zelc_redirect_url:");
  if (!e) {
    log.Warnf("Unable to fetch the location header: {}", logger::TruncatedError(e.error().Text()));
    return "";
  }
  if (target.empty()) log.Warn("Empty location header found");
  return target;
}

// Prepares curl's output for the log only; the header parsers work on the raw text. A failed run
// keeps the verbose lines that a successful one drops.
std::string CurlOutput(std::string_view out, bool failed) {
  std::string text;
  text.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    text += out[i];
  }
  std::vector<std::string> kept;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    // curl redraws its progress meter with carriage returns, so one line can hold many states.
    // More than nine are cut to the first three, "..." and the last three: 40 states become 7
    // lines.
    if (line.find('\r') != std::string::npos) {
      std::string_view t = line;
      while (!t.empty() && t.front() == '\r') t.remove_prefix(1);
      while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      std::vector<std::string_view> pieces;
      size_t p = 0;
      for (;;) {
        auto cr = t.find('\r', p);
        pieces.push_back(t.substr(p, cr == std::string_view::npos ? std::string_view::npos : cr - p));
        if (cr == std::string_view::npos) break;
        p = cr + 1;
      }
      if (pieces.size() > 9) {
        std::vector<std::string_view> few(pieces.begin(), pieces.begin() + 3);
        few.push_back("...");
        few.insert(few.end(), pieces.end() - 3, pieces.end());
        line = fmt::format("{}", fmt::join(few, "\n"));
      } else {
        line = std::string(t);
      }
    } else {
      if (line.starts_with("{ ") || line.starts_with("} ")) continue;
      if (!failed && (line.starts_with("* ") || line.starts_with("< ") || line.starts_with("> "))) continue;
    }
    std::string low = Lower(line);
    // 14 is the length of "authorization:", so the header name stays and the value goes: ">
    // Authorization: Basic abc" becomes "> Authorization: ***". The search is not tied to the line
    // start, so Proxy-Authorization is covered too.
    if (auto at = low.find("authorization:"); at != std::string::npos) line = line.substr(0, at + 14) + " ***";
    kept.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(kept, "\n"));
}

}  // namespace detail

Status Run(const Context& ctx, Params p) {
  // With "-o" the body goes to the local file, which keeps it out of the captured output where
  // RunCurl looks for the write-out lines.
  std::vector<Arg> tail{Arg("-o"), Arg(p.File.LocalPath)};
  auto r = Follow(ctx, p, std::move(tail), p.File.DownloadTimeout, "");
  if (!r) return Fail(r.error());
  return Ok();
}

std::pair<int64_t, Status> RunHead(const Context& ctx, std::string_view header, Params p) {
  auto r = Follow(ctx, p, {Arg("--head")}, std::chrono::nanoseconds(0), "head ");
  if (!r) return {-1, Fail(r.error())};
  // Only the output of the last hop is searched, so headers of redirect answers do not count. A
  // value that is no integer is reported as an ErrCurl error with -1, whatever digits were read.
  auto [v, s] = detail::HTTPIntHeader(*r, header);
  if (!s) return {-1, Fail(AsCurl(s.error()))};
  return {v, Ok()};
}

}  // namespace zelc::component::upgraderepo::internal::curl
