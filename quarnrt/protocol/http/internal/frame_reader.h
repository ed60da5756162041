// Stream frames of streamed JSON-RPC answers.
//
// A frame is the data length in hexadecimal ASCII, CR LF, the data (one
// JSON-RPC response object) and CR LF. The reader accepts lengths of 1 to 6
// hexadecimal characters, so a frame carries at most 16,777,215 bytes.
//
//   quarn::protocol::http::internal::StringSource body(WriteFrame("{}"));
//   quarn::protocol::http::internal::QuarnFrameReader r(body);
//   auto f = r.ReadFrame();                    // "{}"
//   f = r.ReadFrame();                         // fails; f.error().Is(zelc::ErrEOF)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::protocol::http::internal {

inline constexpr std::size_t kMaxFrameSize = 0xFFFFFF;

// A response body being read. Read gives the number of bytes placed in buf,
// 0 at the end of the input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual zelc::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory, handed out at most chunk bytes per read.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t chunk = 1 << 16) : data_(std::move(data)), chunk_(chunk) {}
  zelc::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

class QuarnFrameReader {
 public:
  // body must outlive the reader.
  explicit QuarnFrameReader(ByteSource& body) : body_(body), buf_(1 << 16) {}

  // The next frame's data. The clean end of the stream (end of input at a
  // frame boundary after at least one frame) is an error of kind
  // zelc::ErrEOF; an end anywhere else is zelc::ErrUnexpectedEOF
  // ("unexpected EOF"); read failures of the body come back unchanged.
  zelc::Result<std::string> ReadFrame();

 private:
  zelc::Result<std::size_t> readLength();
  zelc::Result<std::string> readData(std::size_t length);
  // Makes at least one byte available; false at the end of input.
  zelc::Result<bool> Fill();

  ByteSource& body_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool noFrameYet_ = true;
};

// The frame of data: lower-case hexadecimal length without leading zeros.
// REQUIRES: data.size() <= kMaxFrameSize.
std::string WriteFrame(std::string_view data);
void AppendFrame(std::string& out, std::string_view data);

}  // namespace quarn::protocol::http::internal
