#include "quarnrt/protocol/http/internal/frame_reader.h"

#include <gtest/gtest.h>

namespace quarn::protocol::http::internal {
namespace {

// Reads frames until a failure; gives the frames and the failure's text
// ("EOF" for the clean end).
struct Outcome {
  std::vector<std::string> frames;
  std::string end;
  bool clean = false;
};

Outcome ReadAll(std::string body, std::size_t chunk = 1 << 16) {
  StringSource src(std::move(body), chunk);
  QuarnFrameReader r(src);
  Outcome o;
  for (;;) {
    auto f = r.ReadFrame();
    if (!f) {
      o.end = f.error().Text();
      o.clean = f.error().Is(zelc::ErrEOF);
      return o;
    }
    o.frames.push_back(*f);
  }
}

TEST(Frames, WriterForm) {
  EXPECT_EQ(WriteFrame(""), "0\r\n\r\n");
  EXPECT_EQ(WriteFrame("{}"), "2\r\n{}\r\n");
  EXPECT_EQ(WriteFrame(std::string(255, 'x')).substr(0, 4), "ff\r\n");
}

TEST(Frames, ReadCases) {
  struct Case {
    std::string body;
    std::vector<std::string> frames;
    const char* end;
    bool clean;
  } cases[] = {
      {"0\r\n\r\n", {""}, "EOF", true},
      {WriteFrame("{\"a\":1}") + WriteFrame("{}"), {"{\"a\":1}", "{}"}, "EOF", true},
      {"2\r\n{}\r\n", {"{}"}, "EOF", true},
      {"A\r\n0123456789\r\n", {"0123456789"}, "EOF", true},
      {"", {}, "unexpected EOF", false},
      {"2\r\n{}\r\n2", {"{}"}, "unexpected EOF", false},
      {"2\r\n{}", {}, "unexpected EOF", false},
      {"2\r\n", {}, "EOF", true},  // end before any data byte: taken as the end
      {"1234567\r\n", {}, "provided length is above the max supported frame size", false},
      {"123456789abc\r\n", {}, "provided length is above the max supported frame size", false},
      {"2\n{}\r\n", {}, "missing \\r at the end of frame's length segment", false},
      {"\n", {}, "missing \\r at the end of frame's length segment", false},
      {"2\r\n{}\n", {}, "unexpected EOF", false},
      {"2\r\n{}\nX", {}, "valid delimiter is not provided at the end of frame data", false},
      {"zz\r\n", {}, "strconv.ParseInt: parsing \"zz\": invalid syntax", false},
      {"\r\n", {}, "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {"-1\r\n", {}, "negative frame length -1", false},
      {"+2\r\nab\r\n", {"ab"}, "EOF", true},
      {"FfFfFf\r\n", {}, "EOF", true},  // a maximal length, then nothing
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 16}}) {
      Outcome o = ReadAll(c.body, chunk);
      EXPECT_EQ(o.frames, c.frames) << c.body << " chunk " << chunk;
      EXPECT_EQ(o.end, c.end) << c.body << " chunk " << chunk;
      EXPECT_EQ(o.clean, c.clean) << c.body;
    }
  }
}

TEST(Frames, LargestFrame) {
  std::string data(kMaxFrameSize, 'a');
  Outcome o = ReadAll(WriteFrame(data) + WriteFrame("{}"));
  ASSERT_EQ(o.frames.size(), 2u);
  EXPECT_EQ(o.frames[0].size(), kMaxFrameSize);
  EXPECT_TRUE(o.clean);
}

class FailingSource final : public ByteSource {
 public:
  zelc::Result<std::size_t> Read(char*, std::size_t) override { return zelc::Fail("connection reset"); }
};

TEST(Frames, ReadFailurePassesThrough) {
  FailingSource src;
  QuarnFrameReader r(src);
  auto f = r.ReadFrame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "connection reset");
}

}  // namespace
}  // namespace quarn::protocol::http::internal
