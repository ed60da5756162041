// Reading JSON text as a stream of events, with numbers as written.
//
// ReadJson drives a JsonHandler through one JSON value (whatever follows the
// first complete value is ignored); ParseJson builds a JsonValue tree. Both
// refuse containers nested deeper than kMaxJsonDepth levels. ReplayJson
// feeds a tree to a handler, so a decoder written once as a handler serves
// both texts and parsed trees.
//
//   struct Counter : quarn::data::serializers::JsonHandler { ... };
//   Counter c;
//   zelc::Status st = quarn::data::serializers::ReadJson(body, c);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/data/serializers/json_value.h"

namespace quarn::data::serializers {

inline constexpr int kMaxJsonDepth = 10000;

// Receives the events of one JSON value. A handler that returns false stops
// the reading and leaves the reason in failure.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool Null() = 0;
  virtual bool Bool(bool b) = 0;
  // An integer that fits a signed 64-bit integer.
  virtual bool Int(std::int64_t n) = 0;
  // An integer above the signed 64-bit range that fits 64 unsigned bits.
  virtual bool Uint(std::uint64_t n) = 0;
  // Any other number, as written ("1.50", "1e3", "123456789012345678901234").
  virtual bool Float(std::string_view text) = 0;
  virtual bool String(std::string&& s) = 0;
  virtual bool StartObject() = 0;
  virtual bool Key(std::string&& name) = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;

  std::optional<zelc::Error> failure;
  // Set by ReplayJson before StartObject and StartArray: how many members
  // or items the container holds, so a builder can make room once. 0 when
  // unknown (ReadJson).
  std::size_t children = 0;

 protected:
  bool Stop(zelc::Error e) {
    failure = std::move(e);
    return false;
  }
};

// Builds a JsonValue tree from events; the value is in root once the
// events of one whole value have arrived.
class JsonTreeBuilder final : public JsonHandler {
 public:
  bool Null() override;
  bool Bool(bool b) override;
  bool Int(std::int64_t n) override;
  bool Uint(std::uint64_t n) override;
  bool Float(std::string_view text) override;
  bool String(std::string&& s) override;
  bool StartObject() override;
  bool Key(std::string&& name) override;
  bool EndObject() override;
  bool StartArray() override;
  bool EndArray() override;
  // Ready for another value, keeping what it allocated.
  void Reset();

  JsonValue root;

 private:
  struct Open {
    bool object;
    std::size_t first;  // its first child in items_ or members_
  };
  bool Put(JsonValue v);
  std::vector<Open> stack_;
  // The children of the open containers, innermost last: a container takes
  // its own at its end, into a block of their number.
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

// Reads the first JSON value of text. A syntax error fails with the parser's
// message; a handler's stop with the handler's failure.
zelc::Status ReadJson(std::string_view text, JsonHandler& handler);
// The same, telling how many bytes of text the value took (when it was read
// whole), for a caller that checks what follows it.
zelc::Status ReadJson(std::string_view text, JsonHandler& handler, std::size_t& used);
// The same through nlohmann's parser, the reference whose events and error
// texts ReadJson keeps; for checking the two against each other.
zelc::Status ReadJsonReference(std::string_view text, JsonHandler& handler);
// The failure the reference parser words for a text it refuses.
zelc::Status SyntaxError(std::string_view text);
zelc::Result<JsonValue> ParseJson(std::string_view text);
// Walks a tree in document order (members in their kept order).
zelc::Status ReplayJson(const JsonValue& value, JsonHandler& handler);
// The same, moving the tree's texts into the handler; the tree is left
// valid but with unspecified texts.
zelc::Status ReplayJson(JsonValue&& value, JsonHandler& handler);

// The decimal text as a signed 64-bit integer, if it is one.
std::optional<std::int64_t> ParseInt64(std::string_view text);
// The decimal text as the nearest double; nothing for text that is no
// number or lies beyond the double range (underflow gives zero).
std::optional<double> ParseFloat64(std::string_view text);

// The failure of a container nested deeper than kMaxJsonDepth.
zelc::Error JsonTooDeepError();

}  // namespace quarn::data::serializers
