/*
 * Drives RequestParser with literal request bytes and checks what it reports: a whole request, a
 * need for more, or an HTTP error status. One table runs through Parse, which builds a fresh
 * parser for each text and feeds it whole or byte by byte, so a result that depends on where reads
 * are split shows up. The later tests hold the parser themselves, to look at leftover bytes,
 * connection flags and the body's capacity while it grows. The last one fills the body through
 * ReadBody and a callback instead of Feed.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace zelc::http::internal {
namespace {

// Feeds text one byte at a time, then all at once; both must agree.
struct Outcome {
  // -1 while the parser still waits for bytes, otherwise the HTTP status of the refusal.
  int status = 0;  // 0: a whole request
  std::string body;
  std::size_t used = 0;
};
// Runs one parser over text and condenses its final state. The text may end early or go on past
// the request; the parser's state decides the status, not how much text was left.
Outcome Parse(const std::string& text, const Limits& limits, bool byteWise) {
  RequestParser p(limits);
  std::size_t used = 0;
  // Progress comes from Feed's own count, so each one-byte call must take its byte or finish the
  // parser; a call that did neither would repeat forever.
  if (byteWise) {
    while (used < text.size() && !p.Done() && !p.Failed()) used += p.Feed(std::string_view(text).substr(used, 1));
  } else {
    used = p.Feed(text);
  }
  Outcome o;
  // Failure is looked at first, so ErrorStatus is asked only of a parser that failed.
  o.status = p.Failed() ? p.ErrorStatus() : (p.Done() ? 0 : -1);
  o.body = p.request().body;
  o.used = used;
  return o;
}

TEST(RequestParser, AcceptsAndRefuses) {
  Limits limits;
  // Small bounds let the cases sit exactly on each one and one past it with short texts.
  limits.maxHeaderBytes = 1024;
  limits.maxHeaderFields = 8;
  limits.maxBodyBytes = 64;
  std::string nine;
  // Nine short fields come to 54 bytes, far below the 1024 allowed, so the field count alone can
  // bring the 431.
  for (int i = 0; i < 9; ++i) nine += "A: 1\r\n";
  const std::string longTrailer = "X-T: " + std::string(2000, 'a') + "\r\n";
  // Exactly at each bound, and one over: the head and the trailer count
  // every byte up to and including the empty line that ends them.
  std::string eight, eightTrailers, nineTrailers;
  // Host counts as a field too: with the seven below it makes the eight allowed.
  eight = "Host: x\r\n";  // an HTTP/1.1 request must name its host
  for (int i = 0; i < 7; ++i) eight += "A: 1\r\n";
  // The chunked head already has two fields, so accepting eight more here shows that trailer
  // fields are counted apart from the head's.
  for (int i = 0; i < 8; ++i) eightTrailers += "T: 1\r\n";
  nineTrailers = eightTrailers + "T: 1\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The fixed text is 23 bytes: 16 for the request line, 3 for "X: " and 4 for the two line ends.
  // headOf(1024) thus holds 1001 letters. A value below 23 would wrap the unsigned subtraction.
  auto headOf = [](std::size_t bytes) {  // "GET / HTTP/1.0\r\nX: aaa\r\n\r\n", that long (1.0 needs no host)
    return "GET / HTTP/1.0\r\nX: " + std::string(bytes - 23, 'a') + "\r\n\r\n";
  };
  // Here 9 bytes are fixed, so trailerOf(1024) holds 1015 letters. The "0" size line before it is
  // not part of the count.
  auto trailerOf = [](std::size_t bytes) { return "X-T: " + std::string(bytes - 9, 'a') + "\r\n\r\n"; };
  // Chunk sizes in the texts are hex: 20 and 20 make 32 + 32 = 64, just allowed, while 20 and 21
  // make 65 and are refused at the second size line, before its data comes.
  struct Case {
    const char* name;
    // A text with a NUL inside is built with an explicit length, since std::string would otherwise
    // stop at the NUL.
    std::string text;
    int status;  // -1: needs more
    std::string body;
  } cases[] = {
      {"simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, ""},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 0, ""},
      {"leading empty line", "\r\nGET / HTTP/1.0\r\n\r\n", 0, ""},
      {"fixed body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
      {"chunked with trailer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n", 0,
       "abcde"},
      {"head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", -1, ""},
      {"body not finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", -1, "hel"},
      {"header over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431, ""},
      {"too many fields", "GET / HTTP/1.1\r\n" + nine + "\r\n", 431, ""},
      {"fields at the limit", "GET / HTTP/1.1\r\n" + eight + "\r\n", 0, ""},
      {"header at the limit", headOf(1024), 0, ""},
      {"header one byte over", headOf(1025), 431, ""},
      {"declared body at the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b'), 0,
       std::string(64, 'b')},
      {"chunks at the limit", chunked + "20\r\n" + std::string(32, 'a') + "\r\n20\r\n" + std::string(32, 'a') + "\r\n0\r\n\r\n",
       0, std::string(64, 'a')},
      {"trailer at the limit", chunked + "0\r\n" + trailerOf(1024), 0, ""},
      {"trailer one byte over", chunked + "0\r\n" + trailerOf(1025), 431, ""},
      {"trailer fields at the limit", chunked + "0\r\n" + eightTrailers + "\r\n", 0, ""},
      {"too many trailer fields", chunked + "0\r\n" + nineTrailers + "\r\n", 431, ""},
      {"trailer over the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + longTrailer + "\r\n", 431, ""},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n", 413, ""},
      {"huge declared body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, ""},
      {"chunks over the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", 413, ""},
      {"chunk size overflow", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 400, ""},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"chunk without its line end", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400, ""},
      {"both framings", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, ""},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400, ""},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, ""},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"folded field", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", 400, ""},
      {"space before colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", 400, ""},
      {"control byte in a value", std::string("GET / HTTP/1.1\r\nA: 1\0 2\r\n\r\n", 28), 400, ""},
      {"no version", "GET /\r\n\r\n", 400, ""},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505, ""},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400, ""},
      {"NUL in the path", "GET /index.html%00.png HTTP/1.1\r\n\r\n", 400, ""},
      {"unknown expectation", "POST / HTTP/1.1\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417, ""},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nA: 1\r\n\r\n", 400, ""},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      // Field names match without regard to case.
      {"two Host fields of two cases", "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", 400, ""},
      {"two lengths of two cases", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n", 400, ""},
      {"a length of another case", "POST / HTTP/1.1\r\nhost: x\r\nCONTENT-LENGTH: 5\r\n\r\nhello", 0, "hello"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, ""},
      {"binary bytes, no line end yet", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400, ""},
      {"high bytes in the request line", "GET /\xe9 HTTP/1.1", 400, ""},
  };
  for (const auto& c : cases) {
    for (bool byteWise : {false, true}) {
      Outcome o = Parse(c.text, limits, byteWise);
      EXPECT_EQ(o.status, c.status) << c.name << (byteWise ? " (byte-wise)" : "");
      // A refused request promises nothing about its body, which may hold chunks taken before the
      // error. An unfinished one must show what has come so far, such as "hel" of "hello".
      if (c.status <= 0) {
        EXPECT_EQ(o.body, c.body) << c.name;
      }
    }
  }
}

TEST(RequestParser, StopsAtTheEndOfItsRequest) {
  Limits limits;
  // The query must be split before it is decoded: %26 becomes "&", which would otherwise cut the
  // value "1&2" short.
  const std::string two = "POST /a?x=1%262 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nokGET /b HTTP/1.1\r\n\r\n";
  RequestParser p(limits);
  // The count returned is where the next request starts, so a caller can hand the remainder on.
  std::size_t used = p.Feed(two);
  ASSERT_TRUE(p.Done());
  EXPECT_EQ(two.substr(used), "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(p.request().path, "/a");
  EXPECT_EQ(p.request().QueryValue("x"), "1&2");
  EXPECT_FALSE(p.KeepAlive());

  // The one body byte is held back: the expectation must be visible once the head is done, while
  // the client may still be waiting for leave to send.
  RequestParser q(limits);
  q.Feed("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
  EXPECT_TRUE(q.HeadDone());
  EXPECT_TRUE(q.ExpectContinue());
  RequestParser old(limits);
  // HTTP/1.0 closes by default, so keeping the connection has to come from the field.
  old.Feed("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(old.Done());
  EXPECT_TRUE(old.KeepAlive());
  EXPECT_TRUE(old.Http10());
}

// A body takes memory as its bytes arrive: a client declaring 16 MB and
// sending 10 bytes holds no 16 MB; the whole body still ends up in one
// piece no larger than it.
TEST(RequestParser, ABodyTakesRoomAsItArrivesNotAsDeclared) {
  Limits limits;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    RequestParser p(limits);
    // Hex f42400 is 16,000,000, the same length the other form declares.
    p.Feed(chunked ? "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nf42400\r\n"
                   : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n");
    p.Feed("0123456789");
    EXPECT_LT(p.BodyCapacity(), 64u * 1024);
    const std::string piece(1u << 20, 'a');
    // Fifteen pieces of 1,048,576 bytes and the first 10 make 15,728,650, leaving 271,350 for the
    // final feed.
    for (int i = 0; i < 15; ++i) {
      p.Feed(piece);
      EXPECT_LT(p.BodyCapacity(), 2 * p.request().body.size()) << "after piece " << i;
    }
    std::string rest(16000000 - 10 - 15 * piece.size(), 'b');
    p.Feed(rest);
    // A declared body ends with its last byte; a chunked one still needs the chunk's line end, the
    // zero chunk and the empty line.
    if (chunked) p.Feed("\r\n0\r\n\r\n");
    ASSERT_TRUE(p.Done());
    EXPECT_EQ(p.request().body.size(), 16000000u);
    // Only a declared length tells the final size ahead, so only there can the last growth stop
    // exactly on it.
    if (!chunked) {
      EXPECT_EQ(p.BodyCapacity(), 16000000u);
    }
  }
}

// Read straight into its room, a body counts what waits in the socket as
// come: once that is more than half the declared length, the room is the
// whole length at once and never grows again; less, and it doubles.
TEST(RequestParser, ABodyReadStraightInCountsWhatWaitsAsCome) {
  Limits limits;
  struct Case {
    // Of 245,000 declared, 200,000 waiting is more than half and 100,000 is not.
    std::size_t declared, queued;
    bool whole;  // the first room is the declared length
  };
  for (const Case& c : {Case{245'000, 200'000, true}, Case{245'000, 100'000, false},
                        Case{4'000'000, 16 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.queued) + " waiting");
    RequestParser p(limits);
    p.Feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    std::size_t sent = 0;
    // Plays the socket: it fills all the room offered with letters that follow the position in the
    // whole body, so a piece put in the wrong place shows.
    auto read = [&](char* into, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<char>('a' + (sent + i) % 26);
      sent += n;
      return static_cast<ssize_t>(n);
    };
    // Just 16 KB is read here, so a larger first room can come only from the waiting count.
    EXPECT_EQ(p.ReadBody(16 * 1024, c.queued, read), 16 * 1024);
    if (c.whole) {
      EXPECT_EQ(p.BodyCapacity(), c.declared);
    } else {
      // The added 1 allows exactly double: 200,000 for 100,000 waiting, or 32,768 for 16 KB.
      EXPECT_LT(p.BodyCapacity(), 2 * std::max<std::size_t>(c.queued, 16 * 1024) + 1);
    }
    while (p.BodyLeft() > 0) ASSERT_GT(p.ReadBody(64 * 1024, 0, read), 0);
    ASSERT_TRUE(p.Done());
    ASSERT_EQ(p.request().body.size(), c.declared);
    // Doubling must be capped at the declared length for this to hold in the cases that started
    // smaller.
    EXPECT_EQ(p.BodyCapacity(), c.declared);
    // The step shares no factor with 26, so the samples go through different letters: index 4999
    // must be 'h', as 4999 % 26 is 7.
    for (std::size_t i = 0; i < c.declared; i += 4999) ASSERT_EQ(p.request().body[i], 'a' + i % 26) << i;
  }
}

}  // namespace
}  // namespace zelc::http::internal
