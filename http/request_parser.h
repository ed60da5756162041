// An incremental, bounded HTTP/1.1 request reader: bytes go in as they
// arrive, one request comes out. Nothing is buffered past the limits, every
// number is parsed with overflow checks, and a refusal carries the status
// to answer with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/text.h"

namespace zelc::http::internal {

class RequestParser {
 public:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };

  explicit RequestParser(const Limits& limits) : limits_(limits) {}

  // Takes bytes from data; returns how many it used. It stops using bytes
  // once the request is complete (the rest belongs to the next request) or
  // has failed.
  std::size_t Feed(std::string_view data);

  // While a body's bytes are read (fixed or a chunk's), at most this many
  // more belong to it; 0 otherwise.
  std::size_t BodyLeft() const {
    return state_ == State::kBody || state_ == State::kChunkData ? static_cast<std::size_t>(remaining_) : 0;
  }
  // Reads up to atMost (at most BodyLeft()) of the body's bytes straight
  // into its room with read(into, n), which returns what a recv would;
  // the bytes it read count as fed. Room grows as Feed's does, queued
  // (bytes known to wait in the socket) counting as come.
  template <class Read>
  auto ReadBody(std::size_t atMost, std::size_t queued, Read&& read) {
    const std::size_t n = Room(std::min(atMost, BodyLeft()), queued);
    std::string& b = req_.body;
    const std::size_t had = b.size();
    decltype(read(static_cast<char*>(nullptr), n)) got = 0;
    b.resize_and_overwrite(had + n, [&](char* p, std::size_t) {
      got = read(p + had, n);
      return had + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got > 0) {
      Took(static_cast<std::size_t>(got));
      fed_ += static_cast<std::size_t>(got);
    }
    return got;
  }

  State state() const { return state_; }
  bool HeadDone() const { return state_ != State::kHead && state_ != State::kFailed; }
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }
  // The status and text to refuse the request with.
  int ErrorStatus() const { return errorStatus_; }
  const std::string& ErrorText() const { return errorText_; }
  // Some byte of a request arrived.
  bool Started() const { return started_; }

  Request& request() { return req_; }
  const Request& request() const { return req_; }
  bool KeepAlive() const { return keepAlive_; }
  // The client waits for "100 Continue" before it sends the body.
  bool ExpectContinue() const { return expectContinue_; }
  bool HasBody() const { return chunked_ || contentLength_ > 0; }
  bool Http10() const { return minor_ == 0; }
  // The memory the body takes so far.
  std::size_t BodyCapacity() const { return req_.body.capacity(); }
  // The memory the request being read takes: its head so far and its body.
  // (What a string holds in itself is no memory of its own.)
  std::size_t Memory() const { return Held(line_) + Held(req_.body); }
  // What Memory() comes to at most once a body of declared length is
  // whole (its room never grows past that length); 0 while the head is
  // read, and for a chunked body, whose length nobody knows.
  std::size_t Whole() const {
    if (!HeadDone() || chunked_ || contentLength_ == 0) return 0;
    return Held(line_) + std::max<std::size_t>(Held(req_.body), static_cast<std::size_t>(contentLength_));
  }
  // Whether the body is at most most bytes: as declared, or, chunked, so
  // far. False while the head is read.
  bool Small(std::size_t most) const {
    if (!HeadDone()) return false;
    return chunked_ ? Held(req_.body) <= most : contentLength_ <= most;
  }
  // Bytes of the request taken so far.
  std::uint64_t Fed() const { return fed_; }

 private:
  static std::size_t Held(const std::string& s) {
    static const std::size_t inline_ = std::string().capacity();
    return s.capacity() > inline_ ? s.capacity() : 0;
  }
  std::size_t FeedHead(std::string_view data);
  // Makes room in the body for n more bytes, of which, with the ones
  // after them, `come` have arrived; returns n.
  std::size_t Room(std::size_t n, std::size_t come = 0);
  // n more bytes of the body arrived.
  void Took(std::size_t n);
  bool ParseHead(std::string_view head);
  bool ParseField(std::string_view line, bool trailer);
  std::size_t FeedChunkLine(std::string_view data, bool trailer);
  bool Fail(int status, std::string text);

  const Limits& limits_;
  State state_ = State::kHead;
  Request req_;
  std::string line_;        // the head so far, or the current chunk or trailer line
  std::size_t trailerBytes_ = 0;
  std::size_t trailerFields_ = 0;
  std::uint64_t contentLength_ = 0;
  std::uint64_t remaining_ = 0;  // of a fixed body or of the current chunk
  std::uint64_t fed_ = 0;
  bool chunked_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool started_ = false;
  int minor_ = 1;
  int errorStatus_ = 0;
  std::string errorText_;
};

}  // namespace zelc::http::internal
