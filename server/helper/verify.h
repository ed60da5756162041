// The service's own check of a TLS peer, run in every handshake of its
// clients (which switch the library's default check off): a certificate
// that the user supplied must be the peer's leaf exactly; without one the
// peer must verify against the system's root authorities and the asked
// server name. Managed-object clients first accept a peer whose SHA-1
// thumbprint they already trust, where the appliance allows SHA-1.
//
//   helper::ConnectionState st = helper::ConnectionStateFromSSL(ssl);
//   Status ok = helper::VerifyConnection(ctx, userPem, st);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

struct ssl_st;

namespace zelc::helper {

// A completed handshake as the checks see it.
struct ConnectionState {
  std::vector<std::string> PeerCertificates;  // DER, leaf first, as sent
  std::string ServerName;                     // the name the client asked for
};

// What a managed-object client offers: whether it trusts a host thumbprint.
class ThumbprintTrust {
 public:
  virtual ~ThumbprintTrust() = default;
  virtual bool KnownThumbprint(std::string_view thumbprint) const = 0;
};

// userCert: PEM, or empty for the system authorities. A supplied
// certificate that does not match fails, with or without a proxy.
Status VerifyConnection(const Context& ctx, std::string_view userCert, const ConnectionState& state);
// client may be null. The thumbprint shortcut is taken only when the
// supported hash list allows SHA-1; a list that cannot be read does not
// count as allowing it.
Status VerifyKaltolibConnection(const Context& ctx, const ThumbprintTrust* client, std::string_view userCert,
                                const ConnectionState& state);

// A certificate chain (DER, leaf first, then intermediates) that leads from
// its leaf to one of the system's root authorities, whatever the leaf is
// for; a self-signed leaf that is no such root fails.
Status VerifyChainToSystemRoots(const std::vector<std::string>& der);

// Upper-case hexadecimal pairs of the SHA-1 of a DER certificate, joined
// by ":".
std::string ThumbprintSHA1(std::string_view der);

// The peer chain and server name of an OpenSSL connection.
ConnectionState ConnectionStateFromSSL(const ssl_st* ssl);

}  // namespace zelc::helper
