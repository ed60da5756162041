// The upgrade draft's messages that the draft service and the browsing
// share.
#pragma once

#include "server/util/message/message.h"

namespace zelc::upgrade::draft {

inline constexpr util::message::Definition kNotFound{"korvane.deployment.upgrade_draft.not_found.error",
                                                     "korvane.deployment.migration_upgrade.general_resolution"};
inline constexpr util::message::Definition kFetchFailed{"korvane.deployment.upgrade_draft.failed_to_fetch",
                                                        "korvane.deployment.upgrade_draft.failed_to_fetch_resolution"};
inline constexpr util::message::Definition kPersistFailed{"korvane.deployment.upgrade_draft.persist_failed.error",
                                                          "korvane.deployment.upgrade_draft.persist_failed.resolution"};
inline constexpr util::message::Definition kNotLatest{"korvane.deployment.upgrade_draft.not_latest.error",
                                                      "korvane.deployment.upgrade_draft.not_latest.resolution"};
inline constexpr util::message::Definition kInvalidInput{
    "korvane.deployment.upgrade_draft.invalid_input_selection",
    "korvane.deployment.upgrade_draft.invalid_input_selection_resolution"};
inline constexpr util::message::Definition kGeneral{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                    "korvane.deployment.migration_upgrade.general_resolution"};
inline constexpr util::message::Definition kDeleteFailed{"korvane.deployment.upgrade_draft.failed_to_delete.error",
                                                         "korvane.deployment.upgrade_draft.failed_to_delete.resolution"};
inline constexpr util::message::Definition kEulaRead{"korvane.deployment.upgrade_draft.eula_read.error",
                                                     "korvane.deployment.upgrade_draft.stage_payload.resolution"};
inline constexpr util::message::Definition kCeipRead{"korvane.deployment.upgrade_draft.ceip_read.error",
                                                     "korvane.deployment.upgrade_draft.stage_payload.resolution"};
}  // namespace zelc::upgrade::draft
