// The HTTP texts the server, the parser and the request share: status
// reasons and percent-decoding. Internal to http/ (StatusReason is made in
// http.cpp, Unescape in request_parser.cpp).
#pragma once

#include <string>
#include <string_view>

namespace zelc::http::internal {

// StatusText without a copy.
std::string_view StatusReason(int status);

// Percent-decodes s; false on a malformed escape or, with noNul, on a
// decoded NUL.
bool Unescape(std::string_view s, bool plusIsSpace, bool noNul, std::string* out);

}  // namespace zelc::http::internal
