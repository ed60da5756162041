// What a patch script reports in its output file, and its findings turned
// into notifications.
//
//   auto d = config::ReadDiscovery(stageDir + "/patch_output.json");
//   if (d && !d->GetErrorMismatches().empty()) ...
//   notifications::Notifications n = config::ConvertMismatches(d->MisMatches);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnlib/quarn/std/std_types.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::component::patchrunner::config {

// A message as the script writes it ("id", "translatable", "args",
// "localized").
struct LocalizableMessage {
  std::string ID;
  std::string DefaultMessage;
  std::vector<std::string> Args;
  std::optional<std::string> Localized;
  friend bool operator==(const LocalizableMessage&, const LocalizableMessage&) = default;
};

struct Question {
  std::string DataItem;  // "userDataId"
  LocalizableMessage Text;
  LocalizableMessage Description;
  std::string Type;  // "kind"
  std::vector<std::string> AllowedValues;
  std::optional<std::string> DefaultAnswer;
  friend bool operator==(const Question&, const Question&) = default;
};

struct MisMatch {
  std::string ID;             // "problemId"
  std::string RelatedUserID;  // "relatedUserDataId"
  LocalizableMessage Message;  // "text"
  std::optional<LocalizableMessage> Resolution;
  std::string Severity;
  friend bool operator==(const MisMatch&, const MisMatch&) = default;
};

struct PatchRequirements {
  std::vector<Question> Questions;
};

struct Discovery {
  PatchRequirements Requirements;
  std::vector<MisMatch> MisMatches;
  std::map<std::string, std::string> ReplicationConfig;

  // The mismatches of severity "error" (any letter case), in order.
  std::vector<MisMatch> GetErrorMismatches() const;
};

// The largest output file read; the script is outside this system.
inline constexpr size_t kMaxOutputBytes = 16u << 20;
// Nesting deeper than this is refused.
inline constexpr int kMaxOutputDepth = 32;

// Decodes an output file's text. Keys not listed are ignored; a key of the
// wrong type is an error.
Result<Discovery> ParseDiscovery(const std::string& text);
// Reads and decodes the output file (at most kMaxOutputBytes).
Result<Discovery> ReadDiscovery(const std::string& path);

// Placeholders "%(N)" in the default text take the argument at position N;
// one without such an argument stays as it is.
quarn::standard::LocalizableMessage ConvertLocalizableMessage(const LocalizableMessage& m);
// Errors, warnings and the rest (information) by severity, any letter case.
quarnapi::notifications::Notifications ConvertMismatches(const std::vector<MisMatch>& mismatches);

}  // namespace zelc::component::patchrunner::config
