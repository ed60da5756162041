// Typed JSON: decoding from JSON events and encoding of data values.
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether AppendString with HTML escaping copies s as it is: no byte
// below 0x20, no quote, backslash, <, > or &, and (so that UTF-8 is
// checked where it always is) no byte from 0x80 on. Sixteen bytes a step,
// the last step overlapping the one before.
bool Plain(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    // '"' 0x22 and '&' 0x26 are 0x26 with bit 2 set, '<' 0x3c and '>' 0x3e
    // are 0x3e with bit 1 set; a signed compare below 0x20 also takes the
    // bytes from 0x80 on.
    const __m128i space = _mm_set1_epi8(0x20), bit2 = _mm_set1_epi8(4), amp = _mm_set1_epi8('&');
    const __m128i bit1 = _mm_set1_epi8(2), gt = _mm_set1_epi8('>'), backslash = _mm_set1_epi8('\\');
    __m128i marks = _mm_setzero_si128();
    auto mark = [&](std::size_t i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i a = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(_mm_or_si128(v, bit2), amp));
      const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit1), gt), _mm_cmpeq_epi8(v, backslash));
      marks = _mm_or_si128(marks, _mm_or_si128(a, c));
    };
    for (std::size_t i = 0; i + 16 <= n; i += 16) mark(i);
    if (n % 16 != 0) mark(n - 16);
    return _mm_movemask_epi8(marks) == 0;
  }
#endif
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// AppendString with HTML escaping, after sep when it is not 0. Most texts
// need no escape and are copied whole.
void AppendQuoted(std::string& out, std::string_view s, char sep = 0) {
  if (!Plain(s)) {
    if (sep != 0) out.push_back(sep);
    AppendString(out, s, true);
    return;
  }
  const std::size_t at = out.size();
  out.append(s.size() + 2 + (sep != 0 ? 1 : 0), '"');  // the quotes are in place
  char* p = out.data() + at;
  if (sep != 0) *p++ = sep;
  std::memcpy(p + 1, s.data(), s.size());
}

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
        if (depth < kMaxNesting && PlainTexts(static_cast<const ListValue&>(*v).List())) return zelc::Ok();
        out_.push_back('[');
        bool first = true;
        for (const auto& item : static_cast<const ListValue&>(*v).List()) {
          if (item && item->Type() == DataType::STRING && depth < kMaxNesting) {
            AppendQuoted(out_, static_cast<const StringValue&>(*item).Value(), first ? 0 : ',');
            first = false;
            continue;
          }
          if (!first) out_.push_back(',');
          first = false;
          if (auto st = Nested(item.get(), depth); !st) return st;
        }
        out_.push_back(']');
        return zelc::Ok();
      }
      case DataType::STRING:
        AppendQuoted(out_, static_cast<const StringValue&>(*v).Value());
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
          AppendQuoted(out_, kRedacted);
        } else {
          AppendQuoted(out_, static_cast<const SecretValue&>(*v).Value());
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
  // A list of texts none of which needs an escape, written in one piece
  // (lists of names are common answers); false, with nothing written, for
  // any other list.
  template <class Items>
  bool PlainTexts(const Items& items) {
    if (items.empty()) return false;
    std::size_t size = items.size() + 1;  // the brackets and the commas
    for (const auto& item : items) {
      if (!item || item->Type() != DataType::STRING) return false;
      const std::string_view text = static_cast<const StringValue&>(*item).Value();
      if (!Plain(text)) return false;
      size += text.size() + 2;
    }
    const std::size_t at = out_.size();
    out_.append(size, '"');  // the quotes are in place
    char* p = out_.data() + at;
    *p++ = '[';
    for (const auto& item : items) {
      const std::string_view text = static_cast<const StringValue&>(*item).Value();
      std::memcpy(p + 1, text.data(), text.size());
      p += text.size() + 2;
      *p++ = ',';
    }
    p[-1] = ']';
    return true;
  }

  zelc::Status Nested(const DataValue* v, int depth) {
    if (depth >= kMaxNesting) return zelc::Fail(NestingTooDeepError().ToError());
    return Value(v, depth + 1);
  }

  zelc::Status Struct(std::string_view open, const StructValue& s, int depth) {
    out_.append(open);
    AppendQuoted(out_, s.Name());
    out_.append(":{");
    bool first = true;
    for (const auto& [name, value] : s.Fields()) {
      AppendQuoted(out_, name, first ? 0 : ',');
      first = false;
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
