// JSON form of Sensitive for nlohmann's readers and writers: a JSON string
// holding the stored text; null reads as the empty secret.
//
//   nlohmann::json j = crypto::Sensitive("pw");    // "q2V...=="
//   auto s = j.get<crypto::Sensitive>();            // decrypted again
//
// Failures (missing key file, bad Base64, a non-string value) are thrown as
// nlohmann::json::other_error, as the library's conversion hooks must; the
// file helper's ReadJSON/WriteJSON turn them into errors.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "server/util/crypto/sensitive.h"

namespace zelc::util::crypto {

void to_json(nlohmann::json& j, const Sensitive& s);
void from_json(const nlohmann::json& j, Sensitive& s);

}  // namespace zelc::util::crypto
