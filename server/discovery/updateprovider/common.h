// Helpers the provider's readers share.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/discovery/config/config.h"

namespace zelc::discovery::updateprovider::detail {

// A new folder "<prefix><random>" in the system's temporary folder.
struct TempDir {
  std::string fixed;  // as the downloads take it (below the root prefix)
  std::string real;
};
Result<TempDir> MakeTempDir(std::string_view prefix);
// Removal failures are only logged.
void RemoveTempDir(const Context& ctx, const TempDir& d);

// The repository record of a URL with the policy's credentials; the
// certificate is not verified only when checking is turned off.
component::upgraderepo::Repository RepositoryOf(const std::string& url, const config::KrConfig& kr);

}  // namespace zelc::discovery::updateprovider::detail
