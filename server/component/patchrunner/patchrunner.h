// The patch runner: runs the patch scripts of a staged upgrade payload, one
// phase at a time, and reads what they report.
//
//   auto out = patchrunner::Run(ctx, "expand", stageDir, answers, {});
//   if (!out.status) ... out.outputPath still names what the script wrote
//   auto found = patchrunner::Discovery(ctx, stageDir, known, "major", "en", {}, {});
//   notifications::Wrapper w = patchrunner::Validate(ctx, stageDir, answers);
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/patchrunner/config/config.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::patchrunner {

using Answers = std::map<std::string, std::string>;

inline constexpr std::string_view kScriptPath = "scripts/patches/PatchRunner.py";
inline constexpr std::string_view kComponentsDir = "scripts/patches/payload/components-script";
inline constexpr std::string_view kOutputFile = "patch_output.json";
inline constexpr std::string_view kDiscoveryMarker = "patch_stage_directory/patch_phase_context.json";

struct timeoutHook {
  std::string key;  // the time-out setting
  std::chrono::nanoseconds timeout;  // when the setting is absent
};

// Phase name to its time-out; read-only.
const std::map<std::string, timeoutHook, std::less<>>& phaseTimeouts();

struct RunOutcome {
  std::string outputPath;  // empty when the user data file could not be written
  Status status;
};

// Runs one phase of the stage directory's script. User data (an empty map
// counts) goes to a private temporary file passed as "--userData" and
// removed when the run ends. A phase without a time-out entry fails at once.
RunOutcome Run(const Context& ctx, std::string_view phase, const std::string& stageDir,
               const std::optional<Answers>& userData, const std::vector<std::string>& extraArgs);

struct Found {
  std::vector<config::Question> Questions;
  std::vector<config::MisMatch> MisMatches;
  std::map<std::string, std::string> ReplicationConfig;
};

// Reads the output of a run. A failed run whose output holds an error
// mismatch counts as a result: the mismatches carry the failure.
Result<Found> ParseDiscovery(const Context& ctx, std::string_view phase, const std::string& outputPath,
                             const Status& runStatus);

// Removes the named payload components, runs "discovery" and returns the
// questions not answered by known, all mismatches and the replication
// settings.
Result<Found> Discovery(const Context& ctx, const std::string& stageDir, const Answers& known,
                        const std::string& upgradeType, const std::string& locale,
                        const std::vector<std::string>& componentsToRemove,
                        const std::vector<std::string>& skipPrecheckIds);

// Runs "validate" with the answers; failures become one error notification.
util::notifications::Wrapper Validate(const Context& ctx, const std::string& stageDir, const Answers& answers);

}  // namespace zelc::component::patchrunner
