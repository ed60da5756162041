// Clean JSON: data values as plain JSON, the form of REST bodies and of
// clean stream frames. Kinds are not kept: an integral double comes back as
// an integer, a blob or secret as a string, an error as an unnamed structure.
//
//   quarn::data::serializers::cleanjson::DataValueToJsonEncoder enc;
//   auto text = enc.Encode(value);               // {"a":1,"c":"x\u003cy"}
//   quarn::data::serializers::cleanjson::JsonToDataValueDecoder dec;
//   auto back = dec.DecodeText(*text);           // unnamed STRUCTURE
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/data/serializers/json_value.h"
#include "quarnrt/data/serializers/method_result.h"

namespace quarn::data::serializers::cleanjson {

class DataValueToJsonEncoder {
 public:
  // The clean JSON text of a value. A top-level string keeps <, > and &
  // as they are; everywhere else they are escaped. No line feed follows.
  // An absent value fails with "quarn.data.serializers.rest.datavalue.error";
  // a failure inside the value with "quarn.data.serializers.json.marshall.error".
  zelc::Result<std::string> Encode(const DataValuePtr& value) const;
  zelc::Result<std::string> Encode(const DataValue* value) const;
};

// Appends the clean form of value with <, > and & escaped at every level.
// REQUIRES: value != nullptr. Fails with the inner failure's text.
zelc::Status AppendClean(std::string& out, const DataValue& value);

class JsonToDataValueDecoder final : public MethodResultDeserializer {
 public:
  JsonToDataValueDecoder() : base_(*this) {}

  // null -> OPTIONAL without value, number -> INTEGER or DOUBLE (else
  // "quarn.data.invalid.json.number"), object -> unnamed STRUCTURE, array ->
  // LIST; the first failure ends the decoding.
  zelc::Result<DataValuePtr> Decode(const JsonValue& value) const;
  zelc::Result<DataValuePtr> GetDataValue(const JsonValue& value) const override { return Decode(value); }
  // Decodes the first JSON value of a text directly, without a parsed tree.
  zelc::Result<DataValuePtr> DecodeText(std::string_view text) const;

  zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& object) const override {
    return base_.DeserializeMethodResult(object);
  }

 private:
  MethodResultDeserializerBase base_;
};

class CleanJsonStreamEncoder {
 public:
  // {"id":id,"jsonrpc":"2.0","result":{"output":...}} or {... "error": ...}.
  zelc::Result<std::string> EncodeMonoResult(const RpcId& id, const ResultValue& result) const;
  // {"id":id,"jsonrpc":"2.0","result":{}}.
  zelc::Result<std::string> EncodeTerminalFrame(const RpcId& id) const;
};

}  // namespace quarn::data::serializers::cleanjson
