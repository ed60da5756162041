// JSON form of the upgrade context, as the context file holds it: keys in
// field order, one tab a level, <, > and & escaped. The repository password
// is written encrypted by its own record; every other secret is written as
// held (the context store encrypts them in its copy first).
//
//   auto text = datamodels::MarshalUpgradeContext(ctx);      // Result<std::string>
//   auto back = datamodels::UnmarshalUpgradeContext(*text);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::upgrade::datamodels {

// Context documents larger than this are refused before parsing.
inline constexpr std::size_t kMaxContextDocument = 16u << 20;

// Fails when the repository password cannot be encrypted (no key file).
Result<std::string> MarshalUpgradeContext(const UpgradeContext& c);
// Fails on malformed JSON, a member of the wrong kind, a certificate that
// does not parse or a repository password that does not decrypt.
Result<UpgradeContext> UnmarshalUpgradeContext(std::string_view text);

// A notifications record as the context file and the workflow environment
// hold it: {"Info": [...], "Warnings": [...], "Errors": [...]}, compact.
std::string MarshalNotifications(const Notifications& n, bool escapeHTML);
Result<Notifications> UnmarshalNotifications(std::string_view text);

std::string MarshalZORState(const ZORState& s);
Result<ZORState> UnmarshalZORState(std::string_view text);

}  // namespace zelc::upgrade::datamodels
