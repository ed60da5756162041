// Typed JSON: the text path and the tree path must agree, a decoded value
// must encode and decode back to the same text, and the one-pass response
// reader must never crash.
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

namespace msg = quarn::protocol::server::rpc::msg;

namespace {
class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};

std::string Typed(const quarn::data::DataValuePtr& v, bool* ok) {
  std::string out;
  *ok = static_cast<bool>(msg::AppendTyped(out, v.get(), false));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static bool init = (quarn::log::SetLogger(std::make_shared<Quiet>()), true);
  (void)init;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  msg::JsonRpcDecoder dec;
  auto direct = dec.DecodeText(text);
  auto tree = quarn::data::serializers::ParseJson(text);
  if (direct.has_value() != tree.has_value() && tree) {
    // The tree path may still fail on a wrapper; the text path only fails
    // where the tree path does.
    auto viaTree = dec.GetDataValue(*tree);
    if (viaTree) std::abort();
  }
  if (direct && tree) {
    auto viaTree = dec.GetDataValue(*tree);
    if (!viaTree) std::abort();
    bool ok1 = false, ok2 = false;
    std::string a = Typed(*direct, &ok1);
    std::string b = Typed(*viaTree, &ok2);
    if (ok1 != ok2 || a != b) std::abort();
    if (ok1) {
      auto again = dec.DecodeText(a);
      if (!again) std::abort();
      bool ok3 = false;
      if (Typed(*again, &ok3) != a || !ok3) std::abort();
    }
  }
  // The one-pass response reader agrees with the checks plus the method
  // result read from the parsed tree.
  auto one = msg::DecodeResponseBody(text);
  auto two = msg::DeSerializeResponse(text);
  if (one.has_value() != two.has_value()) std::abort();
  if (!one && one.error().code != two.error().code) std::abort();
  if (one && two && two->result) {
    const auto& raw = std::get<msg::JsonValue>(*two->result);
    if (raw.IsObject() && (raw.Find("output") || raw.Find("error"))) {
      auto mr = dec.DeserializeMethodResult(raw);
      if (mr.has_value() == one->resultError.has_value()) std::abort();
      if (mr) {
        if (!one->result) std::abort();
        auto a = msg::dispatcher(*mr, false);
        auto b = msg::dispatcher(*one->result, false);
        if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
      }
    }
  }
  if (tree) {
    auto req = msg::getJsonRpc20Request(*tree);
    if (req && req->params) (void)msg::JsonRpc20RequestSerializer(*req->params, req->id);
    if (!req) (void)msg::JsonRpcRequestErrorSerializer({req.error(), std::nullopt});
  }
  return 0;
}
