#include "server/testability/testability.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::testability {

namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Status SimulateFailureAt(const Context& ctx, std::string_view activity) {
  auto content = util::file::ReadBytes(util::file::Name(kSimulateFailureFile));
  if (!content) return Ok();
  auto log = logger::WithCtxOpID(ctx);
  std::vector<std::string> words = Words(*content);
  log.Infof("The service is run in test environment. Lookup [{}] activity in simulate-failure-at file ([{}])",
            activity, fmt::join(words, " "));
  for (const auto& w : words) {
    if (Lower(w) == activity) {
      log.Errorf("Simulate failure in [{}] activity", activity);
      quarn::common::Error e;
      e.Messages = {localization::NewMessage(kSimulatedFailureMessageID, {std::string(activity)})};
      return Fail(e.ToError());
    }
  }
  return Ok();
}

}  // namespace zelc::testability
