#include "server/util/crypto/sensitive_json.h"

#include <nlohmann/json.hpp>

namespace zelc::util::crypto {

void to_json(nlohmann::json& j, const Sensitive& s) {
  auto text = s.Marshal();
  if (!text) throw nlohmann::json::other_error::create(501, "sensitive: " + text.error().Text(), &j);
  j = *text;
}

void from_json(const nlohmann::json& j, Sensitive& s) {
  if (j.is_null()) {
    s = Sensitive();
    return;
  }
  if (!j.is_string()) {
    throw nlohmann::json::type_error::create(302, std::string("sensitive: expected a string, got ") + j.type_name(), &j);
  }
  Sensitive out;
  if (auto st = out.Unmarshal(j.get_ref<const std::string&>()); !st) {
    s = Sensitive();
    throw nlohmann::json::other_error::create(501, "sensitive: " + st.error().Text(), &j);
  }
  s = std::move(out);
}

}  // namespace zelc::util::crypto
