// Whether the appliance allows a hash algorithm, from its supported hash
// list ("supported_hash" of supported_hash_list.json). The list is loaded
// by the first query that finds it unloaded and then kept for the life of
// the process.
//
//   auto a = hashmode::IsHashAlgorithmSupported("SHA-1");
//   if (!a.status) log(...);          // list unreadable: a.supported is true
#pragma once

#include <string_view>

#include "base/result.h"

namespace zelc::util::hashmode {

inline constexpr std::string_view kSupportedHashFile = "/etc/plomvar/appliance/supported_hash_list.json";

struct Answer {
  bool supported = false;
  Status status;
};

// Compared without regard to case. An empty name is no and an error; a
// list that cannot be loaded gives yes with the load error (and is tried
// again next time).
Answer IsHashAlgorithmSupported(std::string_view algorithm);

// For tests: forget the loaded list.
void ResetForTest();

}  // namespace zelc::util::hashmode
