/*
 * Converts between bytes and Base64 text by moving 8-bit and 6-bit groups through an integer.
 * Value maps a character to its 6-bit number, or -1, for both the character test and the decoder;
 * the encoder goes the other way through kAlphabet, so the two must agree. Base64DecodedLength
 * sets the room that Base64Decode may fill.
 */
#include "schemup/base64.h"

#include <cstdint>

namespace schemup {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

bool IsBase64Text(std::string_view text, std::size_t length) {
  std::size_t n = text.size() < length ? text.size() : length;
  for (std::size_t i = 0; i < n; ++i) {
    if (Value(text[i]) < 0 && text[i] != '=') return false;
  }
  return true;
}

bool IsPureBase64(std::string_view text) { return IsBase64Text(text, text.size()); }

std::size_t Base64EncodedLength(std::size_t n) { return (n + 2) / 3 * 4 + 1; }

std::size_t Base64DecodedLength(std::string_view text) {
  std::size_t n = text.size() / 4 * 3;
  if (text.size() >= 4) {
    if (text[text.size() - 1] == '=') --n;
    if (text[text.size() - 2] == '=') --n;
  }
  return n;
}

std::string Base64Decode(std::string_view text) {
  const std::size_t capacity = Base64DecodedLength(text);
  std::string out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (IsSpace(c)) continue;
    int v = Value(c);
    // The limit comes from the text's size: "a3Iyab" has room for 3 bytes, which four characters
    // fill, so the fifth fails.
    if (v < 0 || out.size() >= capacity) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      // Bits left over at the end are dropped: "a3I=" carries 18 bits, which give 2 bytes and 2
      // unused bits.
      out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve(Base64EncodedLength(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts a byte such as 0xFF could sign-extend and spoil its neighbours.
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest) {
    // The missing bytes count as zero bits: "k" gives 26 and 48, so "aw==".
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace schemup
