// The appliance's services: listed, read, reconfigured, started, stopped
// and signalled through their three back-ends (the service-control tool,
// systemctl and the lifecycle monitor), chosen by each service's type; the
// pre-start of a new appliance's services and the health check.
//
//   auto all = service::List(ctx);                       // with start types
//   service::Stop(ctx, *all);                            // monitor first, os units last
//   auto w = service::ValidateHealth(ctx, {"a", "b"});   // findings, never fails
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/service/config/service.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::service {

using config::Service;

// "prestart_services.conf" of the current operator directory.
inline constexpr const char* kPreStartFile = "/var/lib/tarvik-zelc/operator/current/prestart_services.conf";

// Every service the service-control tool lists: the monitor's own read
// through the monitor, the others through systemctl (type systemd). One
// unreadable service fails the whole listing.
Result<std::vector<Service>> List(const Context& ctx);
// Through the monitor, else through systemctl (type os).
Result<Service> Get(const Context& ctx, const std::string& name);
// DISABLED: stop, then disable; otherwise enable, and start when AUTOMATIC.
Status Set(const Context& ctx, const Service& s);
// Monitor group through the monitor, then one systemctl unmask (mask) of
// the systemd group followed by the os group.
Status Enable(const Context& ctx, const std::vector<Service>& services);
Status Disable(const Context& ctx, const std::vector<Service>& services);
// os units through systemctl first, then the rest in one service-control
// run; an empty list starts every service.
Status Start(const Context& ctx, const std::vector<Service>& services);
// The reverse of Start; an empty list stops every service.
Status Stop(const Context& ctx, const std::vector<Service>& services);
// The hang-up signal to a monitor service's main process; nothing to send
// when it has none.
Status SendSIGHUP(const Context& ctx, const std::string& name);
// The given services that the list file names (one name a line, in the
// file's order): running ones stopped, all set to MANUAL, enabled and
// started. A file that names none of them changes nothing.
Status PreStart(const Context& ctx, const std::string& listFile, const std::vector<Service>& services);
// Errors for services that cannot be read and for those that do not run.
util::notifications::Wrapper ValidateHealth(const Context& ctx, const std::vector<std::string>& names);

// The switchover tasks of single services.

inline constexpr const char* kSshDisabledFlag = "/var/log/firstboot/ssh_disabled";
inline constexpr const char* kUpgradeInProgressFlag = "/etc/tarvik-zelc/upgrade_in_progress";
inline constexpr const char* kKtafdData = "/var/lib/tarvik/ktafd_data";
inline constexpr const char* kSslCerts = "/etc/ssl/certs";
inline constexpr const char* kDxqSyncRegistry = "/usr/lib/tarvik/site-packages/jhw/db_tool/dxq_sync_registry.py";

// The appliance's SSH server around the switchover.
struct sshd {
  std::chrono::nanoseconds interval = std::chrono::minutes(1);  // between looks for the first-boot flag

  // Waits, at most 5 looks, for the first boot to have disabled the server.
  Status WaitDisabledPostFirstBoot(const Context& ctx) const;
  // Creates (allow) or removes the flag that keeps the server running
  // during the upgrade.
  Status AllowRunning(const Context& ctx, bool allow) const;
};
// The instance of the service steps (1 minute).
const sshd& Sshd();

// The service's own version from its build record; a bad build number
// counts as 0.
util::appliance::Version GetZELCVersion(const Context& ctx);

// The authentication framework daemon's files handed to its user.
struct ktafd {
  // The user's numeric user and group IDs as decimal texts.
  std::function<Result<std::pair<std::string, std::string>>(const std::string& name)> lookupUser;
  // Neither function follows a symbolic link: a link gets an owner of its
  // own and keeps its mode.
  std::function<Status(const std::string& path, uint32_t mode)> chmod;
  std::function<Status(const std::string& path, uid_t uid, gid_t gid)> chown;

  // The data folder (0700) and its machine certificate and key (0600) to
  // "ktafd-user"; every entry of /etc/ssl/certs to root and the user's
  // group, 0775. A missing entry is skipped with a warning.
  Status UpdateFilesOwnership(const Context& ctx) const;
  // The user's user and group IDs.
  Result<std::pair<int, int>> user(const Context& ctx, const std::string& name) const;
};
// The instance of the service steps: the system's user database and
// changes that never follow links.
const ktafd& Ktafd();

// Runs the database engine's registry sync script with "--operation"
// "clean_cache".
Status CleanDxqRegistryCache(const Context& ctx);

}  // namespace zelc::component::service
