// The download client: every remote fetch of the repository code runs
// /usr/bin/curl through this client, which adds resumption, the appliance's
// trust, proxy and TLS settings, its own redirect handling and a retry loop.
//
//   curl::Params p{repo, file};                 // file completed by SetPaths
//   Status s = curl::Run(ctx, p);               // into file.LocalPath
//   auto [size, err] = curl::RunHead(ctx, "content-length:", p);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/util/exec/exec.h"

namespace zelc::component::upgraderepo::internal::curl {

inline constexpr ErrorKind ErrCurl{"curl"};
inline constexpr std::string_view kProgram = "/usr/bin/curl";
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kWriteOut = "zelc_http_code: %{http_code}\\nzelc_redirect_url: %{redirect_url}\\n";

struct Params {
  config::Repository Repository;
  config::File File;
};

Status Run(const Context& ctx, Params p);
// The integer header (name in lower case ending in ":") of the final
// response; -1 when absent or on error.
std::pair<int64_t, Status> RunHead(const Context& ctx, std::string_view header, Params p);

// Building blocks, exposed for tests.
namespace detail {
// The argument list, and the curl configuration handed over on standard
// input (credentials and proxy stay out of the process's argv).
struct Args {
  std::vector<util::exec::Arg> argv;
  std::string config;  // "--config -" lines; empty: none
};
Args BuildArgs(const Context& ctx, const Params& p);
std::vector<util::exec::Arg> TLSArgs(const Context& ctx);
std::vector<util::exec::Arg> RemoveResumeArgs(const Context& ctx, const std::vector<util::exec::Arg>& args);
// A value for curl's configuration syntax.
std::string Quote(std::string_view v);
bool ShouldStopRetryOnHttpCode(const Context& ctx, std::string_view out);
// The redirect target, or empty.
std::string ShouldFollowRedirect(const Context& ctx, std::string_view out);
std::pair<int64_t, Status> HTTPIntHeader(std::string_view out, std::string_view name);
std::pair<std::string, Status> HTTPStringHeader(std::string_view out, std::string_view name);
std::string CurlOutput(std::string_view out, bool failed);
// Standard Base64 of the SHA-256 of the certificate's public key info.
Result<std::string> PinnedPubKey(const std::string& der);
}  // namespace detail

}  // namespace zelc::component::upgraderepo::internal::curl
