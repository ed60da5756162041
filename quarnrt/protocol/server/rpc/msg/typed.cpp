// Typed JSON: decoding from JSON events and encoding of data values.
#include <cstdio>

#include "quarnrt/data/nesting.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"
#include "quarnrt/protocol/server/rpc/msg/typed_builder.h"

namespace quarn::protocol::server::rpc::msg {

using namespace quarn::data;
using namespace quarn::data::serializers;

namespace {

constexpr std::string_view kRedacted = "*redacted*";

enum class Tag : std::uint8_t { kNone, kStructure, kError, kOptional, kSecret, kBinary };

Tag TagOf(std::string_view k) {
  if (k.size() < 5 || k.size() > 9) return Tag::kNone;
  if (k == "STRUCTURE") return Tag::kStructure;
  if (k == "ERROR") return Tag::kError;
  if (k == "OPTIONAL") return Tag::kOptional;
  if (k == "SECRET") return Tag::kSecret;
  if (k == "BINARY") return Tag::kBinary;
  return Tag::kNone;
}

std::string_view TagName(Tag t) {
  switch (t) {
    case Tag::kStructure:
      return "STRUCTURE";
    case Tag::kError:
      return "ERROR";
    case Tag::kOptional:
      return "OPTIONAL";
    case Tag::kSecret:
      return "SECRET";
    case Tag::kBinary:
      return "BINARY";
    default:
      return "";
  }
}

// Values are never changed once built: decoded booleans and empty
// optionals share one value each.
// They live on the heap, not in the arena of the decoding that made them.
const DataValuePtr& SharedBool(bool b) {
  static const DataValuePtr t = [] {
    ValueArena::Suspend heap;
    return DataValuePtr(NewBooleanValue(true));
  }();
  static const DataValuePtr f = [] {
    ValueArena::Suspend heap;
    return DataValuePtr(NewBooleanValue(false));
  }();
  return b ? t : f;
}
const DataValuePtr& SharedEmptyOptional() {
  static const DataValuePtr v = [] {
    ValueArena::Suspend heap;
    return DataValuePtr(NewOptionalValue());
  }();
  return v;
}

}  // namespace

// --- TypedBuilder

bool TypedBuilder::Skipping(bool container) {
  if (skip_ > 0) {
    if (container) ++skip_;
    return true;
  }
  if (skipNext_) {
    skipNext_ = false;
    if (container) skip_ = 1;
    return true;
  }
  return false;
}

bool TypedBuilder::WrongType(std::string_view tag, std::string_view want, bool opening) {
  return Fail(zelc::Error(fmt::format("invalid typed JSON: the member '{}' must hold {}", tag, want)), opening);
}

bool TypedBuilder::Fail(zelc::Error e, bool opening) {
  for (std::size_t k = stack_.size(); k-- > 0;) {
    Frame& f = stack_[k];
    bool candidate = (f.kind == Frame::kObject && static_cast<Tag>(f.tag) != Tag::kNone) ||
                     (f.kind == Frame::kWrapper && f.named) || f.kind == Frame::kFields;
    if (!candidate) continue;
    // Every frame above k stands for a container still open in the input.
    int open = static_cast<int>(stack_.size() - 1 - k) + (opening ? 1 : 0);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k) + 1, stack_.end());
    if (f.kind == Frame::kFields) {
      f.pendingFields.insert_or_assign(f.key, std::move(e));
    } else {
      f.pending = std::move(e);
      f.awaiting = false;
    }
    skip_ = open;
    skipNext_ = false;
    return true;
  }
  return Stop(std::move(e));
}

bool TypedBuilder::Put(DataValuePtr v) {
  if (stack_.empty()) {
    root = std::move(v);
    done_ = true;
    return true;
  }
  Frame& f = stack_.back();
  switch (f.kind) {
    case Frame::kList:
      f.list->Add(std::move(v));
      return true;
    case Frame::kFields:
      f.st->SetField(std::move(f.key), std::move(v));
      return true;
    case Frame::kObject:
      // Only reached while the tag member's value is awaited.
      if (static_cast<Tag>(f.tag) != Tag::kOptional) {
        f.result = std::move(v);
      } else {
        f.result = v ? DataValuePtr(NewOptionalValue(std::move(v))) : SharedEmptyOptional();
      }
      f.awaiting = false;
      return true;
    case Frame::kWrapper:
      return WrongType(static_cast<Tag>(f.tag) == Tag::kError ? "ERROR" : "STRUCTURE", "an object of fields");
  }
  return false;
}

bool TypedBuilder::Scalar(DataValuePtr v) {
  if (Skipping(false)) return true;
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.kind == Frame::kObject) {
      Tag t = static_cast<Tag>(f.tag);
      if (f.awaiting && (t == Tag::kStructure || t == Tag::kError)) return WrongType(TagName(t), "an object");
      if (f.awaiting && (t == Tag::kSecret || t == Tag::kBinary)) return WrongType(TagName(t), "a string");
    }
  }
  return Put(std::move(v));
}

bool TypedBuilder::Null() { return Scalar(nullptr); }
bool TypedBuilder::Bool(bool b) { return Scalar(SharedBool(b)); }
bool TypedBuilder::Int(std::int64_t n) { return Scalar(NewIntegerValue(n)); }
bool TypedBuilder::Uint(std::uint64_t n) { return Scalar(NewDoubleValue(static_cast<double>(n))); }
bool TypedBuilder::Float(std::string_view text) {
  auto d = ParseFloat64(text);
  return Scalar(d ? DataValuePtr(NewDoubleValue(*d)) : nullptr);
}

bool TypedBuilder::String(std::string&& s) {
  if (Skipping(false)) return true;
  if (!stack_.empty() && stack_.back().kind == Frame::kObject) {
    Frame& f = stack_.back();
    switch (static_cast<Tag>(f.tag)) {
      case Tag::kSecret:
        f.result = NewSecretValue(std::move(s));
        f.awaiting = false;
        return true;
      case Tag::kBinary: {
        auto bytes = Base64Decode(s);
        if (!bytes) return Fail(bytes.error(), false);
        f.result = NewBlobValue(std::move(*bytes));
        f.awaiting = false;
        return true;
      }
      case Tag::kStructure:
      case Tag::kError:
        return WrongType(TagName(static_cast<Tag>(f.tag)), "an object");
      default:
        break;
    }
  }
  return Put(NewStringValue(std::move(s)));
}

bool TypedBuilder::StartObject() {
  if (Skipping(true)) return true;
  // One allocation for a shallow value, small enough for the heap's
  // per-thread cache.
  if (stack_.capacity() == 0) stack_.reserve(6);
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.kind == Frame::kObject) {
      Tag t = static_cast<Tag>(f.tag);
      if (t == Tag::kStructure || t == Tag::kError) {
        stack_.emplace_back(Frame::kWrapper, f.tag);
        return true;
      }
      if (t == Tag::kSecret || t == Tag::kBinary) return WrongType(TagName(t), "a string", true);
    } else if (f.kind == Frame::kWrapper) {
      // The object of fields under the structure's name, which moves into
      // the value: later name members compare with the value's name.
      StructValuePtr s = static_cast<Tag>(f.tag) == Tag::kError ? StructValuePtr(NewErrorValue(std::move(f.key)))
                                                                 : NewStructValue(std::move(f.key));
      if (children > 0) s->ReserveFields(children);
      f.st = s.get();
      f.result = std::move(s);
      f.awaiting = false;
      StructValue* st = f.st;
      stack_.emplace_back(Frame::kFields, 0).st = st;
      return true;
    }
  }
  stack_.emplace_back(Frame::kObject, static_cast<std::uint8_t>(Tag::kNone));
  return true;
}

bool TypedBuilder::Key(std::string&& name) {
  if (skip_ > 0) return true;
  Frame& f = stack_.back();
  switch (f.kind) {
    case Frame::kFields:
      if (!f.pendingFields.empty()) f.pendingFields.erase(name);
      f.key = std::move(name);
      return true;
    case Frame::kObject: {
      // Of several tag members the one first in byte order of names applies
      // (of equal names the later), as with a parsed tree; every other
      // member is ignored.
      Tag t = TagOf(name);
      if (t == Tag::kNone ||
          (static_cast<Tag>(f.tag) != Tag::kNone && TagName(static_cast<Tag>(f.tag)) < std::string_view(name))) {
        skipNext_ = true;
      } else {
        f.tag = static_cast<std::uint8_t>(t);
        f.awaiting = true;
        f.pending.reset();
      }
      return true;
    }
    case Frame::kWrapper:
      // The member that names the structure: the same rule among names.
      if (f.named && std::string_view(f.st ? f.st->Name() : f.key) < std::string_view(name)) {
        skipNext_ = true;
      } else {
        f.named = true;
        f.awaiting = true;
        f.key = std::move(name);
        f.st = nullptr;
        f.pending.reset();
      }
      return true;
    case Frame::kList:
      break;
  }
  return Stop(zelc::Error("invalid typed JSON"));
}

bool TypedBuilder::EndObject() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  Frame& f = stack_.back();
  if (f.pending || !f.pendingFields.empty()) {
    zelc::Error e = f.pending ? std::move(*f.pending) : std::move(f.pendingFields.begin()->second);
    stack_.pop_back();
    return Fail(std::move(e), false);
  }
  const Frame::Kind kind = f.kind;
  const Tag tag = static_cast<Tag>(f.tag);
  const bool awaiting = f.awaiting;
  const bool named = f.named;
  DataValuePtr v = std::move(f.result);
  stack_.pop_back();
  switch (kind) {
    case Frame::kFields:
      return true;
    case Frame::kWrapper: {
      if (awaiting) {
        // A name whose value was no object was refused before; here only
        // an empty wrapper object can be awaiting nothing.
        return WrongType(TagName(tag), "an object of fields");
      }
      if (!named) v = tag == Tag::kError ? DataValuePtr(NewErrorValue("")) : NewStructValue("");
      return Put(std::move(v));
    }
    case Frame::kObject:
      if (awaiting) return Stop(zelc::Error("invalid typed JSON"));
      return Put(std::move(v));
    case Frame::kList:
      break;
  }
  return Stop(zelc::Error("invalid typed JSON"));
}

bool TypedBuilder::StartArray() {
  if (Skipping(true)) return true;
  // One allocation for a shallow value, small enough for the heap's
  // per-thread cache.
  if (stack_.capacity() == 0) stack_.reserve(6);
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.kind == Frame::kObject) {
      Tag t = static_cast<Tag>(f.tag);
      if (t == Tag::kStructure || t == Tag::kError) return WrongType(TagName(t), "an object", true);
      if (t == Tag::kSecret || t == Tag::kBinary) return WrongType(TagName(t), "a string", true);
    } else if (f.kind == Frame::kWrapper) {
      return WrongType(TagName(static_cast<Tag>(f.tag)), "an object of fields", true);
    }
  }
  auto l = NewListValue();
  if (children > 0) l->Reserve(children);
  Frame& lf = stack_.emplace_back(Frame::kList, 0);
  lf.list = l.get();
  lf.result = std::move(l);
  return true;
}

bool TypedBuilder::EndArray() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  DataValuePtr l = std::move(stack_.back().result);
  stack_.pop_back();
  return Put(std::move(l));
}

// --- Encoding

namespace {

class TypedWriter {
 public:
  TypedWriter(std::string& out, bool redact) : out_(out), redact_(redact) {}

  zelc::Status Value(const DataValue* v, int depth) {
    if (v == nullptr) {
      log::Info("could not find serializer for nil");
      out_.append("null");
      return zelc::Ok();
    }
    switch (v->Type()) {
      case DataType::STRUCTURE:
        return Struct("{\"STRUCTURE\":{", static_cast<const StructValue&>(*v), depth);
      case DataType::ERROR:
        return Struct("{\"ERROR\":{", static_cast<const StructValue&>(*v), depth);
      case DataType::OPTIONAL: {
        const auto& o = static_cast<const OptionalValue&>(*v);
        out_.append("{\"OPTIONAL\":");
        if (o.IsSet()) {
          if (auto st = Nested(o.Value().get(), depth); !st) return st;
        } else {
          out_.append("null");
        }
        out_.push_back('}');
        return zelc::Ok();
      }
      case DataType::LIST: {
        out_.push_back('[');
        bool first = true;
        for (const auto& item : static_cast<const ListValue&>(*v).List()) {
          if (!first) out_.push_back(',');
          first = false;
          if (auto st = Nested(item.get(), depth); !st) return st;
        }
        out_.push_back(']');
        return zelc::Ok();
      }
      case DataType::STRING:
        AppendString(out_, static_cast<const StringValue&>(*v).Value(), true);
        return zelc::Ok();
      case DataType::INTEGER:
        AppendInt(out_, static_cast<const IntegerValue&>(*v).Value());
        return zelc::Ok();
      case DataType::DOUBLE: {
        double d = static_cast<const DoubleValue&>(*v).Value();
        if (!AppendTypedDouble(out_, d)) return zelc::Fail(UnsupportedDoubleText(d));
        return zelc::Ok();
      }
      case DataType::BOOLEAN:
        out_.append(static_cast<const BooleanValue&>(*v).Value() ? "true" : "false");
        return zelc::Ok();
      case DataType::VOID:
        out_.append("null");
        return zelc::Ok();
      case DataType::BLOB:
        out_.append("{\"BINARY\":");
        AppendQuotedBase64(out_, static_cast<const BlobValue&>(*v).Value());
        out_.push_back('}');
        return zelc::Ok();
      case DataType::SECRET:
        out_.append("{\"SECRET\":");
        if (redact_) {
          AppendString(out_, kRedacted, true);
        } else {
          AppendString(out_, static_cast<const SecretValue&>(*v).Value(), true);
        }
        out_.push_back('}');
        return zelc::Ok();
      default:
        log::Infof("could not find serializer for {}", TypeName(v));
        out_.append("null");
        return zelc::Ok();
    }
  }

  zelc::Status Result(const ResultValue& r, int depth) {
    if (r.IsSuccess()) {
      out_.append("{\"output\":");
      if (auto st = Value(r.output.get(), depth); !st) return st;
    } else {
      out_.append("{\"error\":");
      if (auto st = Value(r.error.get(), depth); !st) return st;
    }
    out_.push_back('}');
    return zelc::Ok();
  }

 private:
  zelc::Status Nested(const DataValue* v, int depth) {
    if (depth >= kMaxNesting) return zelc::Fail(NestingTooDeepError().ToError());
    return Value(v, depth + 1);
  }

  zelc::Status Struct(std::string_view open, const StructValue& s, int depth) {
    out_.append(open);
    AppendString(out_, s.Name(), true);
    out_.append(":{");
    bool first = true;
    for (const auto& [name, value] : s.Fields()) {
      if (!first) out_.push_back(',');
      first = false;
      AppendString(out_, name, true);
      out_.push_back(':');
      if (auto st = Nested(value.get(), depth); !st) return st;
    }
    out_.append("}}}");
    return zelc::Ok();
  }

  std::string& out_;
  bool redact_;
};

}  // namespace

zelc::Status AppendTyped(std::string& out, const DataValue* value, bool redact) {
  return TypedWriter(out, redact).Value(value, 0);
}

zelc::Result<std::string> dispatcher(const DataValue* value, bool redact) {
  DataType t = value ? value->Type() : DataType::VOID;
  if (value == nullptr || (t != DataType::STRUCTURE && t != DataType::LIST && t != DataType::OPTIONAL &&
                           t != DataType::ERROR)) {
    std::printf("%s\n", value ? std::string(String(t)).c_str() : "nil");
    std::fflush(stdout);
    return zelc::Fail("Could not Serialize");
  }
  std::string out;
  if (auto st = AppendTyped(out, value, redact); !st) return zelc::Fail(st.error());
  return out;
}

zelc::Result<std::string> dispatcher(const ResultValue& result, bool redact) {
  std::string out;
  if (auto st = TypedWriter(out, redact).Result(result, 0); !st) return zelc::Fail(st.error());
  return out;
}


zelc::Status AppendResponseResult(std::string& out, const ResponseResult& r, bool redact) {
  if (const auto* mr = std::get_if<ResultValue>(&r)) return TypedWriter(out, redact).Result(*mr, 0);
  if (const auto* dv = std::get_if<DataValuePtr>(&r)) return AppendTyped(out, dv->get(), redact);
  AppendJson(out, std::get<JsonValue>(r), true);
  return zelc::Ok();
}

// --- Decoding data values

zelc::Result<DataValuePtr> JsonRpcDecoder::GetDataValue(const JsonValue& value) const {
  ValueArena arena;  // one arena per decoded tree
  TypedBuilder b;
  if (auto st = ReplayJson(value, b); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

zelc::Result<DataValuePtr> JsonRpcDecoder::GetDataValue(JsonValue&& value) const {
  ValueArena arena;  // one arena per decoded tree
  TypedBuilder b;
  if (auto st = ReplayJson(std::move(value), b); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

zelc::Result<ResultValue> JsonRpcDecoder::DeserializeMethodResult(JsonValue&& object) const {
  if (JsonValue* out = object.Find("output")) {
    auto v = GetDataValue(std::move(*out));
    if (!v) return zelc::Fail(v.error());
    return ResultValue{std::move(*v), nullptr};
  }
  if (JsonValue* err = object.Find("error")) {
    auto v = GetDataValue(std::move(*err));
    if (!v) return zelc::Fail(v.error());
    auto ev = ToResultError(*v);
    if (!ev) return zelc::Fail(ev.error());
    return ResultValue{nullptr, std::move(*ev)};
  }
  return zelc::Fail("error de-serializing method result");
}

zelc::Result<DataValuePtr> JsonRpcDecoder::DecodeText(std::string_view text) const {
  ValueArena arena;  // one arena per decoded tree
  TypedBuilder b;
  if (auto st = ReadJson(text, b); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

}  // namespace quarn::protocol::server::rpc::msg
