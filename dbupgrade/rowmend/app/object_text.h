// Stored text of data objects: the SOAP form, or an XML configuration
// document whose element "val" holds the object; writing gives the SOAP form.
#pragma once

#include <string>

#include "lib/kalto/types.h"

namespace Yultd {

// No object for an empty text or one that neither form reads; with rethrow,
// a configuration text that does not load or parse raises.
Fennix::Ref<Kalto::Any> DeserializeFromString(const std::string& text, bool rethrow);
std::string SerializeToString(const Kalto::Any* object, int options, const std::string& version);
std::string SerializeToString(const Kalto::Any* object, const std::string& version);
std::string SerializeToString(const Kalto::Any* object);

}  // namespace Yultd
