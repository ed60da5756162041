// XML text already read from a file, decoded as ReadXML decodes the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

struct _xmlNode;

namespace zelc::util::file {

// Calls decode with the root element of the text's first XML element; path
// names the file in the errors.
Status DecodeXML(std::string_view text, const std::string& path,
                 const std::function<Status(const _xmlNode* root)>& decode);

}  // namespace zelc::util::file
