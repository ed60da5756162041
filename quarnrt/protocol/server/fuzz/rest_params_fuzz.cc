// The REST readers on arbitrary query strings, path variables, headers and
// bodies (JSON and form): they must answer with a value or messages, never
// crash or hang.
#include <memory>
#include <string>

#include "quarnrt/protocol/server/fuzz/quiet.h"
#include "quarnrt/protocol/server/rest/params_reader.h"

namespace rest = quarn::protocol::rest;
namespace b = quarn::bindings;

namespace {
// Metadata uses this type both directly and through &Spec, so the readers meet the struct as such
// and behind a reference that they resolve while converting.
b::BindingTypePtr Spec() {
  static const b::BindingTypePtr t = b::NewStructType(
      "spec", {{"name", b::NewStringType()}, {"n", b::NewOptionalType(b::NewIntegerType())},
               {"tags", b::NewSetType(b::NewStringType())}, {"m", b::NewMapType(b::NewStringType(), b::NewDoubleType())}},
      nullptr, {});
  return t;
}

// "spec.name" is in the query map and is also read as a body parameter below, which drives the
// dotted-name path from both sides.
quarn::protocol::OperationRestMetadata Metadata() {
  quarn::protocol::OperationRestMetadata r;
  r.dispatchParam = "action=list";
  r.pathParamsNameMap = {{"id", "id"}};
  r.queryParamsNameMap = {{"n", "n"}, {"l", "l"}, {"spec.name", "spec.name"}, {"blob", "blob"}, {"o", "o"}};
  r.headerParamsNameMap = {{"h", "X-H"}, {"flag", "X-Flag"}};
  r.fields = {{"spec", Spec()}, {"body", b::NewOptionalType(b::NewReferenceType(&Spec))}};
  r.paramsTypeMap = {{"id", b::NewStringType()},
                     {"n", b::NewIntegerType()},
                     {"l", b::NewListType(b::NewDoubleType())},
                     {"spec.name", b::NewStringType()},
                     {"blob", b::NewBlobType()},
                     {"o", b::NewOptionalType(b::NewBooleanType())},
                     {"h", b::NewStringType()},
                     {"flag", b::NewBooleanType()},
                     {"body", b::NewOptionalType(b::NewReferenceType(&Spec))}};
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The comma expression yields true after installing the logger, so it is replaced once, on the
  // first input, before any reader runs.
  static bool init = (quarn::log::SetLogger(std::make_shared<Quiet>()), true);
  (void)init;
  static const auto meta = Metadata();
  std::string in(reinterpret_cast<const char*>(data), size);
  // Pieces separated by NUL: query, path variable, header, body; the first
  // byte picks the content type.
  std::string parts[4];
  size_t at = 0;
  // Pieces that are not there stay empty, and a fourth NUL ends the body. "n=1", NUL, "x" gives
  // the query "n=1", the path variable "x" and an empty header and body.
  for (int i = 0; i < 4; ++i) {
    size_t z = in.find('\0', at);
    parts[i] = in.substr(at, z == std::string::npos ? std::string::npos : z - at);
    if (z == std::string::npos) break;
    at = z + 1;
  }
  rest::Request r;
  // POST makes the form reader take pairs from the body as well as from the query.
  r.method = "POST";
  r.rawQuery = parts[0];
  r.header.Add("X-H", parts[2]);
  r.header.Add("X-Flag", parts[2]);
  // The byte that picks the type is also the first of the query: "a=1" starts with 0x61, which is
  // odd, so the body is read as a form, while "n=1" starts with 0x6e and gives JSON.
  r.header.Add("Content-Type", size && (data[0] & 1) ? "application/x-www-form-urlencoded" : "application/json");
  // An empty body is declared as "0", which lets the body reader take its shortcut for optional
  // parameters.
  r.header.Add("Content-Length", std::to_string(parts[3].size()));
  r.body = parts[3];
  auto input = quarn::data::NewStructValue("operation-input");
  (void)rest::ParsePathParams(r, {{"id", parts[1]}}, *input, meta);
  (void)rest::ParseHeaderParams(r, *input, meta);
  (void)rest::ParseQueryParams(r, *input, meta);
  (void)rest::ParseBodyParams(r, "body", *input, meta);
  (void)rest::ParseBodyParams(r, "spec.name", *input, meta);
  return 0;
}
