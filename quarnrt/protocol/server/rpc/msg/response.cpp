// One-pass reading of a JSON-RPC response body: the response members are
// parsed as JSON, the method result's output or error straight into data
// values.
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"
#include "quarnrt/protocol/server/rpc/msg/typed_builder.h"

namespace quarn::protocol::server::rpc::msg {

using namespace quarn::data;
using namespace quarn::data::serializers;

namespace {

class ResponseHandler final : public JsonHandler {
 public:
  bool Null() override {
    if (skipOpen_ > 0) return true;
    if (level_ == 0) return true;  // a null body reads as an empty object
    return Scalar([&](JsonHandler& h) { return h.Null(); });
  }
  bool Bool(bool b) override { return skipOpen_ > 0 || Scalar([&](JsonHandler& h) { return h.Bool(b); }); }
  bool Int(std::int64_t n) override { return skipOpen_ > 0 || Scalar([&](JsonHandler& h) { return h.Int(n); }); }
  bool Uint(std::uint64_t n) override { return skipOpen_ > 0 || Scalar([&](JsonHandler& h) { return h.Uint(n); }); }
  bool Float(std::string_view t) override { return skipOpen_ > 0 || Scalar([&](JsonHandler& h) { return h.Float(t); }); }
  bool String(std::string&& s) override { return skipOpen_ > 0 || Scalar([&](JsonHandler& h) { return h.String(std::move(s)); }); }

  bool StartObject() override {
    if (skipOpen_ > 0) return ++skipOpen_, true;
    if (delegate_) return Forward([](JsonHandler& h) { return h.StartObject(); }, +1);
    if (level_ == 0) {
      level_ = 1;
      return true;
    }
    if (level_ == 1 && key_ == "result") {
      level_ = 2;
      resultIsObject_ = true;
      return true;
    }
    Delegate(Target());
    return Forward([](JsonHandler& h) { return h.StartObject(); }, +1);
  }
  bool StartArray() override {
    if (skipOpen_ > 0) return ++skipOpen_, true;
    if (level_ == 0) {
      notObject_ = "array";
      return false;
    }
    if (!delegate_) Delegate(Target());
    return Forward([](JsonHandler& h) { return h.StartArray(); }, +1);
  }
  bool Key(std::string&& name) override {
    if (skipOpen_ > 0) return true;
    if (delegate_) return delegate_->Key(std::move(name));
    key_ = std::move(name);
    if (level_ == 1 && key_ == "result") {
      // A repeated result replaces the earlier one.
      resultIsObject_ = false;
      output_.reset();
      error_.reset();
      outputFailure_.reset();
      errorFailure_.reset();
      rawResult_ = JsonValue::MakeObject();
    } else if (level_ == 2 && key_ == "output") {
      output_.reset();
      outputFailure_.reset();
    } else if (level_ == 2 && key_ == "error") {
      error_.reset();
      errorFailure_.reset();
    }
    return true;
  }
  bool EndObject() override {
    if (skipOpen_ > 0) return --skipOpen_, true;
    if (delegate_) return Forward([](JsonHandler& h) { return h.EndObject(); }, -1);
    if (level_ == 2) {
      level_ = 1;
      members_.Set("result", JsonValue::MakeObject());
      return true;
    }
    level_ = 0;
    return true;
  }
  bool EndArray() override {
    if (skipOpen_ > 0) return --skipOpen_, true;
    return Forward([](JsonHandler& h) { return h.EndArray(); }, -1);
  }

  JsonValue members_ = JsonValue::MakeObject();  // every member, "result" as a marker when an object
  JsonValue rawResult_ = JsonValue::MakeObject();  // members of the result object other than output and error
  bool resultIsObject_ = false;
  std::optional<DataValuePtr> output_;
  std::optional<DataValuePtr> error_;
  std::optional<zelc::Error> outputFailure_;
  std::optional<zelc::Error> errorFailure_;
  std::string notObject_;

 private:
  template <class F>
  bool Scalar(F&& f) {
    if (level_ == 0) {
      notObject_ = "scalar";
      return false;
    }
    if (!delegate_) Delegate(Target());
    return Forward(std::forward<F>(f), 0);
  }

  // Where the value of the current member goes.
  JsonHandler& Target() {
    if (level_ == 2 && (key_ == "output" || key_ == "error")) return typed_;
    return tree_;
  }

  void Delegate(JsonHandler& h) {
    if (&h == &tree_) {
      tree_ = JsonTreeBuilder();
    } else {
      typed_ = TypedBuilder();
    }
    delegate_ = &h;
    depth_ = 0;
  }

  // Hands an event to the delegate; when its value is complete, takes it.
  template <class F>
  bool Forward(F&& f, int change) {
    if (!delegate_) Delegate(Target());
    if (!f(*delegate_)) {
      if (delegate_ == &typed_ && typed_.failure) {
        // Kept for the member; a later member of the same name replaces it.
        (key_ == "output" ? outputFailure_ : errorFailure_) = *typed_.failure;
        skipOpen_ = depth_ + change;
        delegate_ = nullptr;
        return true;
      }
      failure = delegate_->failure;
      return false;
    }
    depth_ += change;
    if (depth_ > 0) return true;
    Take();
    return true;
  }

  void Take() {
    if (delegate_ == &typed_) {
      (key_ == "output" ? output_ : error_) = std::move(typed_.root);
    } else if (level_ == 2) {
      rawResult_.Set(std::move(key_), std::move(tree_.root));
    } else {
      members_.Set(std::move(key_), std::move(tree_.root));
    }
    delegate_ = nullptr;
  }

  int level_ = 0;  // 0 before the response object, 1 in it, 2 in its result object
  std::string key_;
  JsonHandler* delegate_ = nullptr;
  int depth_ = 0;
  int skipOpen_ = 0;  // open containers of a member being skipped
  JsonTreeBuilder tree_;
  TypedBuilder typed_;
};

}  // namespace

std::expected<DecodedResponse, JsonRpc20Error> DecodeResponseBody(std::string_view body) {
  data::ValueArena arena;  // one arena for the decoded result
  ResponseHandler h;
  if (auto st = ReadJson(body, h); !st) {
    if (!h.notObject_.empty()) {
      return std::unexpected(NewProtocolError(
          kParseError, fmt::format("json: cannot unmarshal {} into a JSON-RPC message object", h.notObject_)));
    }
    return std::unexpected(NewProtocolError(kParseError, st.error().Text()));
  }
  auto resp = GetJsonRpc20Response(h.members_);
  if (!resp) return std::unexpected(resp.error());
  DecodedResponse d;
  d.id = std::move(resp->id);
  d.error = std::move(resp->error);
  if (!resp->result) return d;
  if (!h.resultIsObject_) {
    d.rawResult = std::move(std::get<JsonValue>(*resp->result));
  } else if (h.outputFailure_) {
    d.resultError = std::move(h.outputFailure_);
  } else if (h.output_) {
    d.result = ResultValue{std::move(*h.output_), nullptr};
  } else if (h.errorFailure_) {
    d.resultError = std::move(h.errorFailure_);
  } else if (h.error_) {
    auto ev = ToResultError(*h.error_);
    if (!ev) {
      d.resultError = ev.error();
    } else {
      d.result = ResultValue{nullptr, std::move(*ev)};
    }
  } else {
    d.rawResult = std::move(h.rawResult_);
  }
  return d;
}

}  // namespace quarn::protocol::server::rpc::msg
