// The stored upgrade repository: at most one record in the YAML settings
// file "/etc/tarvik-zelc/conf.yaml" (password encrypted), and the rule that
// tells an upgrade which repository to take when its spec names none.
//
//   auto m = repository::NewManager(util::file::Name(repository::kPolicyFile));
//   auto r = repository::GetDefaultRepo(ctx, *m);   // stored, none (depot), or not_set_error
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::upgrade::repository {

inline constexpr std::string_view kPolicyFile = "/etc/tarvik-zelc/conf.yaml";
// A "file" or plain-path repository lies below this folder: the downloads
// copy from it as root, resolved beneath it.
inline constexpr std::string_view kLocalRepositoryRoot = component::upgraderepo::config::kLocalRepositoryRoot;

// The trial download of Set: the repository's manifest, fetched and
// verified. The service sets it to the repository component's
// ValidateRepository; unset, Set refuses every repository.
using RepositoryCheck = std::function<Status(const Context&, const component::upgraderepo::config::Repository&)>;
extern RepositoryCheck ValidateRepository;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status Delete(const Context& ctx) = 0;
  // None (and no error) when nothing is stored.
  virtual Result<std::optional<datamodels::RepositorySettings>> Get(const Context& ctx) = 0;
  // The address check, the certificate, the trial download, then the
  // write; the record replaces the stored one whole.
  virtual Status Set(const Context& ctx, datamodels::RepositorySettings settings) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// Over the settings file at policyFile (a full path).
ManagerPtr NewManager(std::string policyFile);

// The stored settings; none when nothing is stored and the switch
// "KORVANE_PRELD_INTEGRATION" is on; else "...repository.not_set_error".
Result<std::optional<datamodels::RepositorySettings>> GetDefaultRepo(const Context& ctx, Manager& m);

}  // namespace zelc::upgrade::repository
