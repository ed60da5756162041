#include <fmt/format.h>

#include "server/component/kr/kr.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"

namespace zelc::component::kr {

Result<std::string> GetWelviServingCertViaGuestOps(const Context& ctx, const Connection& conn, const Reference& ref,
                                                   int port) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Fetching WELVI serving certificate via guestops loopback on port {}", port);
  if (port <= 0) port = 5480;
  auto r = vm::StartProgram(
      ctx, "/bin/bash",
      {"-c", fmt::format("/usr/bin/openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                         "/usr/bin/openssl x509 -outform PEM",
                         port)},
      conn, ref);
  if (!r) {
    log.Errorf("Failed to fetch WELVI serving certificate via guestops: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  std::string out = r->first;
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  out.erase(out.begin(), std::find_if(out.begin(), out.end(), notSpace));
  out.erase(std::find_if(out.rbegin(), out.rend(), notSpace).base(), out.end());
  if (!out.starts_with("-----BEGIN CERTIFICATE-----"))
    return Fail(fmt::format("unexpected output from loopback certificate fetch on port {}", port));
  return out;
}

}  // namespace zelc::component::kr
