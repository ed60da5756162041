#include "server/zor/internal/adapter/steps.h"

#include <nlohmann/json.hpp>

#include "server/util/message/message.h"
#include "server/workflow/process/options.h"
#include "server/zor/internal/adapter/json_lists.h"

namespace zelc::zor::internal::adapter::steps {

Error Localized(std::string_view msg, std::string_view res, std::vector<std::string> msgArgs,
                std::vector<std::string> resArgs) {
  util::message::Builder b(util::message::Definition{msg, res});
  b.MsgArgs(std::move(msgArgs));
  b.ResArgs(std::move(resArgs));
  return b.Err();
}

Result<std::vector<cfg::RawJSON>> Elements(const std::string& array) {
  auto j = nlohmann::json::parse(array, nullptr, false);
  // The records' writers give null for an empty list.
  if (j.is_null()) return std::vector<cfg::RawJSON>{};
  if (!j.is_array()) return Fail("not a JSON array");
  std::vector<cfg::RawJSON> out;
  for (const auto& el : j) out.push_back({el.dump()});
  return out;
}
std::string Array(const std::vector<cfg::RawJSON>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += list[i].Text.empty() ? "null" : list[i].Text;
  }
  return out + "]";
}

Step Supporting(Step s) {
  s->With(process::TestSupport());
  return s;
}

}  // namespace zelc::zor::internal::adapter::steps
