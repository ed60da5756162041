// Fetching a server's certificate by a TLS handshake, to show it to the
// user and ask whether to trust it: the certificate is not verified.
//
//   auto [pem, thumbprint] = *ssl::GetCertPEMAndThumbprint(ctx, "host:443");
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::ssl {

// address: host ":" port. The leaf certificate as one PEM block and its
// SHA-1 thumbprint (upper-case pairs joined by ":"). The context's end
// stops the connection attempt and the handshake.
Result<std::pair<std::string, std::string>> GetCertPEMAndThumbprint(const Context& ctx, const std::string& address);

}  // namespace zelc::util::ssl
