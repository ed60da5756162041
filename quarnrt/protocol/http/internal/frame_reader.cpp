#include "quarnrt/protocol/http/internal/frame_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace quarn::protocol::http::internal {

namespace {
// The longest length line: six digits, CR and LF.
constexpr std::size_t kMaxLengthLine = 8;

zelc::Error Eof() { return zelc::Error(zelc::ErrEOF); }
zelc::Error UnexpectedEof() { return zelc::Error(zelc::ErrUnexpectedEOF); }

// Hexadecimal with an optional sign, as the sender's integer parser reads it.
zelc::Result<long long> ParseHex(std::string_view s) {
  auto invalid = [&] { return zelc::Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s)); };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return zelc::Fail(invalid());
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return zelc::Fail(invalid());
    }
    v = v * 16 + d;  // at most six digits: no overflow
  }
  return neg ? -v : v;
}
}  // namespace

zelc::Result<std::size_t> StringSource::Read(char* buf, std::size_t n) {
  std::size_t k = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

zelc::Result<bool> QuarnFrameReader::Fill() {
  if (pos_ < end_) return true;
  auto n = body_.Read(buf_.data(), buf_.size());
  if (!n) return zelc::Fail(n.error());
  pos_ = 0;
  end_ = *n;
  return *n > 0;
}

zelc::Result<std::size_t> QuarnFrameReader::readLength() {
  // The line is scanned to its LF even when it is too long, so that the
  // failures come in the same order as for a line read whole; only its
  // first bytes are kept.
  char line[kMaxLengthLine];
  std::size_t lineLen = 0;
  char prev = 0;
  for (;;) {
    auto more = Fill();
    if (!more) return zelc::Fail(more.error());
    if (!*more) {
      if (lineLen == 0 && !noFrameYet_) return zelc::Fail(Eof());
      return zelc::Fail(UnexpectedEof());
    }
    char c = buf_[pos_++];
    if (lineLen < kMaxLengthLine) line[lineLen] = c;
    ++lineLen;
    if (c == '\n') break;
    prev = c;
  }
  noFrameYet_ = false;
  if (prev != '\r' || lineLen < 2) return zelc::Fail("missing \\r at the end of frame's length segment");
  if (lineLen > kMaxLengthLine) return zelc::Fail("provided length is above the max supported frame size");
  auto v = ParseHex(std::string_view(line, lineLen - 2));
  if (!v) return zelc::Fail(v.error());
  if (*v < 0) return zelc::Fail(fmt::format("negative frame length {}", *v));
  return static_cast<std::size_t>(*v);
}

zelc::Result<std::string> QuarnFrameReader::readData(std::size_t length) {
  std::string data;
  std::size_t want = length + 2;
  data.reserve(want);
  while (data.size() < want) {
    auto more = Fill();
    if (!more) return zelc::Fail(more.error());
    if (!*more) return zelc::Fail(data.empty() ? Eof() : UnexpectedEof());
    std::size_t k = std::min(want - data.size(), end_ - pos_);
    data.append(buf_.data() + pos_, k);
    pos_ += k;
  }
  if (data[length] != '\r' || data[length + 1] != '\n') {
    return zelc::Fail("valid delimiter is not provided at the end of frame data");
  }
  data.resize(length);
  return data;
}

zelc::Result<std::string> QuarnFrameReader::ReadFrame() {
  auto n = readLength();
  if (!n) return zelc::Fail(n.error());
  return readData(*n);
}

void AppendFrame(std::string& out, std::string_view data) {
  out.append(fmt::format("{:x}\r\n", data.size()));
  out.append(data);
  out.append("\r\n");
}

std::string WriteFrame(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 10);
  AppendFrame(out, data);
  return out;
}

}  // namespace quarn::protocol::http::internal
