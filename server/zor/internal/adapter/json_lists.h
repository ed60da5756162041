// Records that the catalogue keeps as raw JSON: a list as its elements and
// back.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/zor/internal/cfg/cfg.h"

namespace zelc::zor::internal::adapter::steps {

// The elements of a JSON array text.
Result<std::vector<cfg::RawJSON>> Elements(const std::string& array);
// The array text of the elements (an empty element reads as null).
std::string Array(const std::vector<cfg::RawJSON>& list);

}  // namespace zelc::zor::internal::adapter::steps
