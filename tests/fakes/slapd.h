// A directory server of the test's own: Debian's slapd on port 389 of the
// loopback addresses of the calling thread's network namespace (one the
// test made, fakes::EnterNetNamespace), with its database in a temporary
// folder and the suffix "dc=tarvik,dc=local". Its schema knows computer
// accounts: "cn", "tvkPlatformServicesControllerVersion", "userPassword".
//
//   if (!fakes::EnterNetNamespace()) GTEST_SKIP();
//   auto dir = fakes::Slapd::Start(fakes::Slapd::Computer("kr1", "9.0.1", "pw") +
//                                  fakes::Slapd::Computer("kr2", "9.0.1"));
//   // ldap://localhost now answers; kr1 binds with "pw"
//
// The server stops when the object is destroyed, and with the test process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace zelc::fakes {

class Slapd {
 public:
  static constexpr const char* kSuffix = "dc=tarvik,dc=local";
  // The container of the appliance's machine account and its peers.
  static constexpr const char* kControllers = "ou=Domain Controllers,dc=tarvik,dc=local";

  // LDIF of one computer entry below container (its DN "cn=<cn>,<container>").
  static std::string Computer(const std::string& cn, const std::optional<std::string>& version,
                              const std::optional<std::string>& password = std::nullopt,
                              const std::string& container = kControllers);
  static std::string DN(const std::string& cn, const std::string& container = kControllers) {
    return "cn=" + cn + "," + container;
  }

  // The suffix, kControllers and "ou=Others,<suffix>" exist; ldif adds entries.
  // Fails when slapd is not installed or does not come up.
  static Result<std::unique_ptr<Slapd>> Start(const std::string& ldif);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

 private:
  Slapd() = default;
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace zelc::fakes
