// One-pass reading of a JSON-RPC request body for the endpoint: the members
// its checks and its dispatch read are parsed as JSON, "params"."input"
// straight into a data value, and everything else is only checked as JSON.
#include <array>
#include <cstring>
#include <optional>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"
#include "quarnrt/protocol/server/rpc/msg/typed_builder.h"

namespace quarn::protocol::server::rpc::msg {

using namespace quarn::data;
using namespace quarn::data::serializers;

namespace {

// A member name against a literal: the length first, then the bytes
// (compared in place for such short names).
template <std::size_t N>
bool Is(std::string_view name, const char (&lit)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), lit, N - 1) == 0;
}

class RequestHandler final : public JsonHandler {
 public:
  bool Null() override {
    if (skipOpen_ > 0) return true;
    if (level_ == 0) return true;  // a null body reads as an empty object
    return Scalar("null", [&](JsonHandler& h) { return h.Null(); }, [] { return JsonValue(); });
  }
  bool Bool(bool b) override {
    return skipOpen_ > 0 || Scalar("bool", [&](JsonHandler& h) { return h.Bool(b); }, [&] { return JsonValue::Bool(b); });
  }
  bool Int(std::int64_t n) override {
    return skipOpen_ > 0 ||
           Scalar("number", [&](JsonHandler& h) { return h.Int(n); }, [&] { return JsonValue::Integer(n); });
  }
  bool Uint(std::uint64_t n) override {
    return skipOpen_ > 0 || Scalar("number", [&](JsonHandler& h) { return h.Uint(n); },
                                   [&] { return JsonValue::Number(std::to_string(n)); });
  }
  bool Float(std::string_view t) override {
    return skipOpen_ > 0 || Scalar("number", [&](JsonHandler& h) { return h.Float(t); },
                                   [&] { return JsonValue::Number(std::string(t)); });
  }
  bool String(std::string&& s) override {
    return skipOpen_ > 0 || Scalar("string", [&](JsonHandler& h) { return h.String(std::move(s)); },
                                   [&] { return JsonValue::String(std::move(s)); });
  }

  bool StartObject() override {
    if (!Deeper()) return false;
    if (skipOpen_ > 0) return ++skipOpen_, true;
    if (delegate_) return Forward([](JsonHandler& h) { return h.StartObject(); }, +1);
    if (level_ == 0) {
      level_ = 1;
      return true;
    }
    if (level_ == 1 && Is(key_, "params")) {
      level_ = 2;
      for (auto& m : inParams_) m.reset();
      return true;
    }
    return Open([](JsonHandler& h) { return h.StartObject(); });
  }
  bool StartArray() override {
    if (!Deeper()) return false;
    if (skipOpen_ > 0) return ++skipOpen_, true;
    if (level_ == 0) {
      notObject_ = "array";
      return false;
    }
    if (delegate_) return Forward([](JsonHandler& h) { return h.StartArray(); }, +1);
    return Open([](JsonHandler& h) { return h.StartArray(); });
  }
  bool Key(std::string&& name) override {
    if (skipOpen_ > 0) return true;
    if (delegate_) return Forward([&](JsonHandler& h) { return h.Key(std::move(name)); }, 0);
    key_ = std::move(name);
    into_ = Target();
    if (level_ == 1 && Is(key_, "params")) {
      // A repeated member replaces the earlier one, its input too.
      input_.reset();
    } else if (level_ == 2 && Is(key_, "input")) {
      input_.reset();
    }
    return true;
  }
  bool EndObject() override {
    --open_;
    if (skipOpen_ > 0) return --skipOpen_, true;
    if (delegate_) return Forward([](JsonHandler& h) { return h.EndObject(); }, -1);
    if (level_ == 2) {
      level_ = 1;
      JsonValue params = JsonValue::MakeObject();
      Collect(params, inParams_, kParamsNames);
      top_[kParamsSlot] = std::move(params);
      return true;
    }
    level_ = 0;
    Collect(members_, top_, kTopNames);
    return true;
  }
  bool EndArray() override {
    --open_;
    if (skipOpen_ > 0) return --skipOpen_, true;
    return Forward([](JsonHandler& h) { return h.EndArray(); }, -1);
  }

  explicit RequestHandler(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  JsonValue members_ = JsonValue::MakeObject();
  std::optional<zelc::Result<DataValuePtr>> input_;
  std::string notObject_;
  bool tooDeep_ = false;

 private:
  // Nesting is bounded before anything walks what was built.
  bool Deeper() {
    if (++open_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  enum class Into { kSkip, kTree, kTyped };

  // The members kept as JSON, in name order: each has a slot until its
  // object ends, a later member of the name replacing an earlier one.
  static constexpr std::array<std::string_view, 4> kTopNames{"id", "jsonrpc", "method", "params"};
  static constexpr std::size_t kParamsSlot = 3;
  static constexpr std::array<std::string_view, 3> kParamsNames{"ctx", "operationId", "serviceId"};
  template <std::size_t N>
  static void Collect(JsonValue& into, std::array<std::optional<JsonValue>, N>& slots,
                      const std::array<std::string_view, N>& names) {
    auto& m = into.Members();
    m.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      if (!slots[i]) continue;
      m.emplace_back(std::string(names[i]), std::move(*slots[i]));
      slots[i].reset();
    }
  }

  // What becomes of the value of the current member, and its slot (the
  // index of its name in kTopNames or kParamsNames).
  Into Target() {
    const std::string_view k = key_;
    int slot = -1;
    if (level_ == 1) {
      slot = Is(k, "id") ? 0 : Is(k, "jsonrpc") ? 1 : Is(k, "method") ? 2 : Is(k, "params") ? 3 : -1;
    } else {
      if (Is(k, "input")) return Into::kTyped;
      slot = Is(k, "ctx") ? 0 : Is(k, "operationId") ? 1 : Is(k, "serviceId") ? 2 : -1;
    }
    if (slot < 0) return Into::kSkip;
    slot_ = static_cast<std::size_t>(slot);
    return Into::kTree;
  }

  // f hands the event to a delegate; value makes the member's value
  // itself, as the tree builder would.
  template <class F, class V>
  bool Scalar(const char* kind, F&& f, V&& value) {
    if (level_ == 0) {
      notObject_ = kind;
      return false;
    }
    if (delegate_) return Forward(std::forward<F>(f), 0);
    switch (into_) {
      case Into::kSkip:
        return true;
      case Into::kTree:
        Take(value());
        return true;
      case Into::kTyped:
        Delegate(typed_);
        break;
    }
    return Forward(std::forward<F>(f), 0);
  }

  void Take(JsonValue&& v) { (level_ == 2 ? inParams_[slot_] : top_[slot_]).emplace(std::move(v)); }

  // A container begins as the value of a member.
  template <class F>
  bool Open(F&& f) {
    switch (into_) {
      case Into::kSkip:
        skipOpen_ = 1;
        return true;
      case Into::kTree:
        Delegate(tree_);
        break;
      case Into::kTyped:
        Delegate(typed_);
        break;
    }
    return Forward(std::forward<F>(f), +1);
  }

  void Delegate(JsonHandler& h) {
    if (&h == &tree_) {
      tree_.Reset();
    } else {
      typed_ = TypedBuilder();
    }
    delegate_ = &h;
    depth_ = 0;
  }

  // Hands an event to the delegate; when its value is complete, takes it.
  template <class F>
  bool Forward(F&& f, int change) {
    if (!f(*delegate_)) {
      if (delegate_ == &typed_ && typed_.failure) {
        // Kept for the member; a later member of the same name replaces it.
        input_.emplace(zelc::Fail(*typed_.failure));
        skipOpen_ = depth_ + change;
        delegate_ = nullptr;
        return true;
      }
      failure = delegate_->failure;
      return false;
    }
    depth_ += change;
    if (depth_ > 0) return true;
    if (delegate_ == &typed_) {
      input_.emplace(std::move(typed_.root));
    } else {
      Take(std::move(tree_.root));
    }
    delegate_ = nullptr;
    return true;
  }

  const std::size_t maxDepth_;
  std::size_t open_ = 0;  // containers open in the text
  int level_ = 0;  // 0 before the request object, 1 in it, 2 in its params object
  std::string key_;
  Into into_ = Into::kSkip;  // where the current member's value goes
  std::size_t slot_ = 0;
  std::array<std::optional<JsonValue>, kTopNames.size()> top_;
  std::array<std::optional<JsonValue>, kParamsNames.size()> inParams_;
  JsonHandler* delegate_ = nullptr;
  int depth_ = 0;
  int skipOpen_ = 0;  // open containers of a member being skipped
  JsonTreeBuilder tree_;
  TypedBuilder typed_;
};

}  // namespace

zelc::Result<DecodedRequest> DecodeRequestBody(std::string_view body, std::size_t maxDepth) {
  data::ValueArena arena;  // one arena for the decoded input
  RequestHandler h(maxDepth);
  std::size_t used = 0;
  if (auto st = ReadJson(body, h, used); !st) {
    if (h.tooDeep_) return zelc::Fail("json: nested too deeply");
    if (!h.notObject_.empty()) {
      return zelc::Fail(fmt::format("json: cannot unmarshal {} into a JSON-RPC message object", h.notObject_));
    }
    return zelc::Fail(st.error());
  }
  for (std::size_t i = used; i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return zelc::Fail("json: invalid character after top-level value");
    }
  }
  return DecodedRequest{std::move(h.members_), std::move(h.input_)};
}

}  // namespace quarn::protocol::server::rpc::msg
