// The JSON codec with the managed-object API's settings: "_typeName" and
// "_value" as discriminator members, every record and map object typed,
// the top-level value too, HTML escaping on.
//
//   std::string body;
//   auto st = types::NewJSONEncoder(&body).Encode(req);
//   st = types::NewJSONDecoder(reader).Decode(&result);
#pragma once

#include <string>

#include "kaltolib/zyvo25/json/json.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::types {

json::Encoder NewJSONEncoder(std::string* buf);
json::Decoder NewJSONDecoder(json::Decoder::ReadFunc r);
json::Decoder NewJSONDecoder(std::string_view data);

// The primitive name of the type ("int", "string", "dateTime", ...), else
// its short name.
std::string KaltoTypeName(const xml::Type* t);

// The reader's name-to-type function: the registry, then the primitive names.
std::pair<const xml::Type*, bool> KaltoTypeByName(std::string_view name);

}  // namespace kalto::types
