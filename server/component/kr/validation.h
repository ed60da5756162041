// The managed server's public machine certificate (read here or inside
// another appliance's VM) and the source-side checks of that certificate
// and of this appliance's health; the checks report notifications.
//
//   auto w = kr::ValidatePublicCertificate(ctx);    // expired, near expiry, other name
//   auto pem = kr::GetPublicCertificateViaGuestOps(ctx, conn, target);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/component/vm/config/config.h"
#include "server/util/certificates/certificates.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::kr {

inline constexpr std::string_view kLumboCLI = "/usr/lib/tarvik-ktaf/bin/lumbo-cli";
inline constexpr std::string_view kMachineStore = "MACHINE_SSL_CERT";
inline constexpr std::string_view kMachineAlias = "__MACHINE_CERT";

// This appliance's machine certificate from the certificate store.
Result<util::certificates::Certificate> GetPublicCertificate(const Context& ctx);
// The machine certificate of the VM's appliance as PEM text, read with the
// store's tool inside the VM (five attempts, "download-certificates" apart).
Result<std::string> GetPublicCertificateViaGuestOps(const Context& ctx, const vm::config::Connection& conn,
                                                    const vm::config::Reference& ref);
// Validity now, the configured minimum remaining validity, and whether the
// certificate names the appliance's system name.
util::notifications::Wrapper ValidatePublicCertificate(const Context& ctx);

// The appliance's health levels from the appliance management service:
// "red" and "gray" give the area's error, "orange" its warning, an unreadable
// level the connection error.
util::notifications::Wrapper ValidateSystemHealth(const Context& ctx);
util::notifications::Wrapper ValidateStorageHealth(const Context& ctx);
util::notifications::Wrapper ValidateMemoryHealth(const Context& ctx);

// For tests: the connector the health checks use (nullptr: the appliance
// management's local API).
void SetHealthConnectorForTest(std::function<Result<quarn::protocol::client::ConnectorPtr>(const Context&)> f);

}  // namespace zelc::component::kr
