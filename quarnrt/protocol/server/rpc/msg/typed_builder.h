// Builds typed data values from JSON events (internal to the codec).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "quarnrt/data/data_value.h"
#include "quarnrt/data/serializers/json_reader.h"

namespace quarn::protocol::server::rpc::msg {

class TypedBuilder final : public data::serializers::JsonHandler {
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

  // The decoded value; nullptr is no value.
  data::DataValuePtr root;
  // Whether a whole value has been read.
  bool Done() const { return done_; }

 private:
  struct Frame {
    enum Kind : std::uint8_t { kList, kObject, kWrapper, kFields };
    Frame(Kind k, std::uint8_t t) : kind(k), tag(t) {}
    Kind kind;
    std::uint8_t tag = 0;   // kObject, kWrapper: the tag member
    bool awaiting = false;  // kObject: the tag's value; kWrapper: the fields
    bool named = false;     // kWrapper: the name member was read
    data::DataValuePtr result;
    data::ListValue* list = nullptr;
    data::StructValue* st = nullptr;
    std::string key;  // kFields: the field; kWrapper: the structure's name
    // kObject, kWrapper: why the current candidate member does not decode;
    // it fails the object unless a member that applies instead follows.
    std::optional<zelc::Error> pending;
    // kFields: fields whose value does not decode; a later member of the
    // same name replaces the failure, as it replaces a value.
    std::map<std::string, zelc::Error, std::less<>> pendingFields;
  };

  bool Skipping(bool container);
  bool Scalar(data::DataValuePtr v);
  bool Put(data::DataValuePtr v);
  // A failure inside the candidate member of the innermost wrapper: noted
  // there and the rest of that member skipped (opening: the failing event
  // opens a container). Without a wrapper the decoding stops.
  bool Fail(zelc::Error e, bool opening);
  bool WrongType(std::string_view tag, std::string_view want, bool opening = false);

  std::vector<Frame> stack_;
  int skip_ = 0;          // open containers of a skipped value
  bool skipNext_ = false;  // the next value is skipped
  bool done_ = false;
};

}  // namespace quarn::protocol::server::rpc::msg
