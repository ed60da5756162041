/*
 * Walks a JSON text once, byte by byte, to find where its first value ends; a second loop then
 * looks for anything but white space after it. The only state is the number of open containers and
 * whether the scan is inside a string. Brackets are not matched by kind, so "[}" counts as a
 * closed container.
 */
#include "quarnrt/protocol/json_shape.h"

namespace quarn::protocol {

namespace {
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

JsonShape ScanJson(std::string_view text, std::size_t limit) {
  JsonShape out;
  std::size_t i = 0;
  while (i < text.size() && Space(text[i])) ++i;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped byte, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) {
          ++i;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > out.depth) out.depth = depth;
      if (depth > limit) return out;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // malformed; the parser says so
      if (--depth == 0) {
        ++i;
        break;
      }
    } else if (depth == 0 && (Space(c) || c == ',' || c == ':')) {
      break;  // the end of a top-level scalar
    }
  }
  for (; i < text.size(); ++i) {
    if (!Space(text[i])) {
      out.trailing = true;
      break;
    }
  }
  return out;
}

}  // namespace quarn::protocol
