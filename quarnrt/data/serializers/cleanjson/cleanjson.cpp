#include "quarnrt/data/serializers/cleanjson/cleanjson.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "quarnrt/data/nesting.h"
#include "quarnrt/data/serializers/json_fast_reader.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/l10n/error.h"

namespace quarn::data::serializers::cleanjson {

namespace {

zelc::Error LookupFailure(const DataValue* v) {
  return l10n::NewRuntimeError("quarn.data.serializers.rest.datavalue.error", {{"type", std::string(TypeName(v))}})
      .ToError();
}

zelc::Error MarshalFailure(const zelc::Error& inner) {
  return l10n::NewRuntimeError("quarn.data.serializers.json.marshall.error", {{"errorMessage", inner.Text()}})
      .ToError();
}

bool SkippedField(const DataValue* value, bool keepEmpty) {
  return value && value->Type() == DataType::OPTIONAL && !keepEmpty &&
         !static_cast<const OptionalValue&>(*value).IsSet();
}

bool KeepsEmptyFields(const StructValue& s) { return s.Name() == kMapStruct || s.Name() == kMapEntry; }

// A map entry's key as the member name it is written as: a text key seen
// where it lies, an integer key's digits held here.
class MapKey {
 public:
  MapKey(const DataValue& key, const DataValue* v) : value(v) {
    if (key.Type() == DataType::STRING) {
      text_ = static_cast<const StringValue&>(key).Value();
    } else {
      auto r = std::to_chars(digits_, digits_ + sizeof digits_, static_cast<const IntegerValue&>(key).Value());
      size_ = static_cast<std::uint8_t>(r.ptr - digits_);
    }
  }
  std::string_view Text() const { return text_.data() ? text_ : std::string_view(digits_, size_); }

  const DataValue* value;

 private:
  std::string_view text_;
  char digits_[24];
  std::uint8_t size_ = 0;
};

// The writer's blocks of texts written before, kept for the next ones (up
// to 8 MB): taken from the heap and given back on every text, they made the
// heap hand their pages back and fault them in again.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static std::unique_ptr<char[]> Take() {
    Pool& p = ThePool();
    {
      std::lock_guard l(p.mu);
      if (!p.free.empty()) {
        auto b = std::move(p.free.back());
        p.free.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kBlock);
  }
  static void Give(std::unique_ptr<char[]> b) {
    Pool& p = ThePool();
    std::lock_guard l(p.mu);
    if (p.free.size() < kKept) p.free.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = (8u << 20) / kBlock;
  struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<char[]>> free;
  };
  static Pool& ThePool() {
    static Pool* p = new Pool();  // never destroyed: a text may be written during exit
    return *p;
  }
};

// Gathers the text in blocks of its own, so that each small piece is a few
// stores instead of a call into the string, and every value is written
// once, where it lands. Every write makes sure of its room first. A text
// that fits the first block is taken by the string at once; a longer one
// goes on in pooled blocks, and the string takes them all at the end,
// reserved once at the whole text's length: a string that doubled as it
// grew would leave, at a megabyte, its earlier copies free right below the
// last, which the heap then gives back and faults in again on the next
// text.
class TextBuffer {
 public:
  TextBuffer(std::string& out, std::size_t extra) : out_(out), extra_(extra) {}
  ~TextBuffer() {
    Finish();
    for (auto& b : blocks_) {
      if (b.size == BlockPool::kBlock) BlockPool::Give(std::move(b.bytes));
    }
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void Put(char c) {
    if (p_ == end_) Next(1);
    *p_++ = c;
  }
  void Put(std::string_view s) {
    Room(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Each escaped byte takes at most six; a long text is measured instead.
  void String(std::string_view s) {
    Room(s.size() > kFirst / 6 ? StringSize(s, true) : 6 * s.size() + 2);
    p_ = WriteString(p_, s, true);
  }
  void Int(std::int64_t n) {
    Room(20);
    p_ = WriteInt(p_, n);
  }
  bool Double(double d) {
    Room(kCleanDoubleRoom);
    char* end = WriteCleanDouble(p_, d);
    if (end == nullptr) return false;
    p_ = end;
    return true;
  }
  void Blob(const Bytes& b) {
    std::string text;
    text.reserve((b.size() + 2) / 3 * 4 + 2);
    AppendQuotedBase64(text, b);
    Put(text);
  }

 private:
  static constexpr std::size_t kFirst = 8192;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    std::size_t used;
  };

  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) Next(n);
  }
  // Closes the current block and opens one with room for n bytes.
  void Next(std::size_t n) {
    Close();
    const std::size_t size = std::max(BlockPool::kBlock, n);
    blocks_.push_back({size == BlockPool::kBlock ? BlockPool::Take() : std::make_unique_for_overwrite<char[]>(size),
                       size, 0});
    p_ = blocks_.back().bytes.get();
    end_ = p_ + size;
  }
  // What the current block holds so far.
  void Close() {
    if (blocks_.empty()) {
      first_ = static_cast<std::size_t>(p_ - buf_);
    } else {
      blocks_.back().used = static_cast<std::size_t>(p_ - blocks_.back().bytes.get());
    }
  }
  void Finish() {
    Close();
    if (blocks_.empty()) {
      out_.append(buf_, first_);
      return;
    }
    std::size_t total = first_;
    for (const auto& b : blocks_) total += b.used;
    out_.reserve(out_.size() + total + extra_);
    out_.append(buf_, first_);
    for (const auto& b : blocks_) out_.append(b.bytes.get(), b.used);
  }

  std::string& out_;
  std::size_t extra_;
  std::size_t first_ = 0;  // bytes in buf_
  std::vector<Block> blocks_;
  char buf_[kFirst];
  char* p_ = buf_;
  char* end_ = buf_ + kFirst;
};

class Writer {
 public:
  // extra: what the caller appends after the value.
  explicit Writer(std::string& out, std::size_t extra = 0) : out_(out, extra) {}

  zelc::Status Value(const DataValue& v, int depth) {
    switch (v.Type()) {
      case DataType::STRUCTURE:
      case DataType::ERROR:
        return Struct(static_cast<const StructValue&>(v), depth);
      case DataType::OPTIONAL: {
        const auto& o = static_cast<const OptionalValue&>(v);
        if (!o.IsSet()) {
          out_.Put("null");
          return zelc::Ok();
        }
        return Nested(*o.Value(), depth);
      }
      case DataType::LIST: {
        const auto& l = static_cast<const ListValue&>(v);
        return l.IsMap() ? Map(l, depth) : List(l, depth);
      }
      case DataType::STRING:
        out_.String(static_cast<const StringValue&>(v).Value());
        return zelc::Ok();
      case DataType::SECRET:
        out_.String(static_cast<const SecretValue&>(v).Value());
        return zelc::Ok();
      case DataType::INTEGER:
        out_.Int(static_cast<const IntegerValue&>(v).Value());
        return zelc::Ok();
      case DataType::DOUBLE: {
        double d = static_cast<const DoubleValue&>(v).Value();
        if (!out_.Double(d)) return zelc::Fail(UnsupportedDoubleText(d));
        return zelc::Ok();
      }
      case DataType::BOOLEAN:
        out_.Put(static_cast<const BooleanValue&>(v).Value() ? "true" : "false");
        return zelc::Ok();
      case DataType::VOID:
        out_.Put("null");
        return zelc::Ok();
      case DataType::BLOB:
        out_.Blob(static_cast<const BlobValue&>(v).Value());
        return zelc::Ok();
      default:
        return zelc::Fail(LookupFailure(&v));
    }
  }

 private:
  zelc::Status Nested(const DataValue& v, int depth) {
    if (depth >= kMaxNesting) return zelc::Fail(NestingTooDeepError().ToError());
    return Value(v, depth + 1);
  }

  zelc::Status Struct(const StructValue& s, int depth) {
    const bool keepEmpty = KeepsEmptyFields(s);
    out_.Put('{');
    bool first = true;
    for (const auto& [field, value] : s.Fields()) {
      if (SkippedField(value.get(), keepEmpty)) continue;
      if (!value) return zelc::Fail(LookupFailure(nullptr));
      if (!first) out_.Put(',');
      first = false;
      out_.String(field);
      out_.Put(':');
      if (auto st = Nested(*value, depth); !st) return st;
    }
    out_.Put('}');
    return zelc::Ok();
  }

  zelc::Status List(const ListValue& l, int depth) {
    out_.Put('[');
    bool first = true;
    for (const auto& item : l.List()) {
      if (!item) return zelc::Fail(LookupFailure(nullptr));
      if (!first) out_.Put(',');
      first = false;
      if (auto st = Nested(*item, depth); !st) return st;
    }
    out_.Put(']');
    return zelc::Ok();
  }

  zelc::Status Map(const ListValue& l, int depth) {
    std::vector<MapKey> entries;
    entries.reserve(l.List().size());
    for (const auto& item : l.List()) {
      if (!item || (item->Type() != DataType::STRUCTURE)) return zelc::Fail("invalid map entry in ListValue");
      const auto& entry = static_cast<const StructValue&>(*item);
      const DataValue* key = entry.FindField("key");
      if (!key || (key->Type() != DataType::STRING && key->Type() != DataType::INTEGER)) {
        return zelc::Fail("invalid type of key field in map dataValue representation");
      }
      const DataValue* value = entry.FindField("value");
      if (!value) return zelc::Fail(LookupFailure(nullptr));
      entries.emplace_back(*key, value);
    }
    // Members in byte order; of equal keys the later entry wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MapKey& a, const MapKey& b) { return a.Text() < b.Text(); });
    out_.Put('{');
    bool first = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].Text() == entries[i].Text()) continue;
      if (!first) out_.Put(',');
      first = false;
      out_.String(entries[i].Text());
      out_.Put(':');
      if (auto st = Nested(*entries[i].value, depth); !st) return st;
    }
    out_.Put('}');
    return zelc::Ok();
  }

  TextBuffer out_;
};

// Values are never changed once built, so every decoded null and boolean
// can share one value, which lives as long as the process.
const DataValuePtr& SharedNull() {
  static const DataValuePtr v = MakeUncountedValue<OptionalValue>();
  return v;
}
const DataValuePtr& SharedBool(bool b) {
  static const DataValuePtr t = MakeUncountedValue<BooleanValue>(true);
  static const DataValuePtr f = MakeUncountedValue<BooleanValue>(false);
  return b ? t : f;
}

// Builds clean data values from JSON events. A member whose value fails
// to decode fails its object only if no later member of the same name
// replaces it, as a parsed tree keeps only the last of equal names.
// A finished value goes straight into its container, which is made when it
// opens with room in its own block for as many children as the last
// container of its kind closed at the same depth had: records of one list
// mostly have the same shape, so a container and its children mostly take
// one block instead of growing by doubling, and no value is moved twice. A
// container whose guess was wrong is cut to its size at its end.
class CleanBuilder final : public JsonHandler {
 public:
  // text: what the reader reads, if any, whose views outlive their events.
  explicit CleanBuilder(std::string_view text = {}) : text_(text) {}
  bool Null() override { return Skip(false) || Put(SharedNull()); }
  bool Bool(bool b) override { return Skip(false) || Put(SharedBool(b)); }
  bool Int(std::int64_t n) override { return Skip(false) || Put(NewIntegerValue(n)); }
  bool Uint(std::uint64_t n) override { return Skip(false) || Put(NewDoubleValue(static_cast<double>(n))); }
  bool Float(std::string_view text) override {
    if (Skip(false)) return true;
    auto d = ParseFloat64(text);
    if (!d) return Fail(l10n::NewRuntimeErrorNoParam("quarn.data.invalid.json.number").ToError());
    return Put(NewDoubleValue(*d));
  }
  bool String(std::string&& s) override { return Skip(false) || Put(NewStringValue(std::move(s))); }
  // From the text reader: the value's string made once, from the text.
  bool StringView(std::string_view s) { return Skip(false) || Put(NewStringValue(s)); }
  bool StartObject() override {
    if (Skip(true)) return true;
    stack_.emplace_back(NewStructValueWithRoom(Predicted(objectSizes_)), true, keys_.size());
    return true;
  }
  bool Key(std::string&& name) override { return KeyView(name); }
  bool KeyView(std::string_view name) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    if (f.pending) {
      if (auto it = f.pending->find(name); it != f.pending->end()) f.pending->erase(it);
    }
    // A name seen where it lies in the text stays valid to the end; only
    // one the reader unescaped is copied, as its value may be read first.
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    const auto text = reinterpret_cast<std::uintptr_t>(text_.data());
    keys_.resize(f.keysFirst);
    if (at >= text && at - text <= text_.size() && name.size() <= text_.size() - (at - text)) {
      f.key = {name.data(), name.size(), 0};
    } else {
      f.key = {nullptr, name.size(), keys_.size()};
      keys_.append(name);
    }
    return true;
  }
  bool EndObject() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The frame is left in place, not moved out: it is wider than a register.
    Frame& f = stack_.back();
    keys_.resize(f.keysFirst);
    if (f.pending && !f.pending->empty()) {
      zelc::Error e = std::move(f.pending->begin()->second);
      stack_.pop_back();
      return Fail(std::move(e));
    }
    DataValuePtr node = std::move(f.node);
    stack_.pop_back();
    auto& s = static_cast<StructValue&>(*node);
    Note(objectSizes_, s.Fields().size());
    s.ShrinkFields();
    return Put(std::move(node));
  }
  bool StartArray() override {
    if (Skip(true)) return true;
    stack_.emplace_back(NewListValueWithRoom(Predicted(listSizes_)), false, keys_.size());
    return true;
  }
  bool EndArray() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    DataValuePtr node = std::move(stack_.back().node);
    stack_.pop_back();
    auto& l = static_cast<ListValue&>(*node);
    Note(listSizes_, l.List().size());
    l.Shrink();
    return Put(std::move(node));
  }

  DataValuePtr root;

 private:
  struct KeyRef {
    const char* at = nullptr;  // in the text, or null: at offset in keys_
    std::size_t size = 0;
    std::size_t offset = 0;
  };
  struct Frame {
    Frame(DataValuePtr n, bool o, std::size_t first) noexcept : node(std::move(n)), object(o), keysFirst(first) {}
    // Made when the container opens, so that nodes lie in the order a
    // writer walks them.
    DataValuePtr node;
    bool object;            // a structure, else a list
    std::size_t keysFirst;  // its unescaped member name in keys_
    KeyRef key;             // the member being read
    // Members that failed; made on the first failure.
    std::unique_ptr<std::map<std::string, zelc::Error, std::less<>>> pending;

    StructValue& Object() const { return static_cast<StructValue&>(*node); }
    ListValue& List() const { return static_cast<ListValue&>(*node); }
  };

  // Room made in advance is bounded, so that one large container does not
  // make every later one at its depth reserve as much.
  static constexpr std::uint32_t kMaxPredicted = 64;

  std::size_t Predicted(const std::vector<std::uint32_t>& sizes) const {
    return stack_.size() < sizes.size() ? sizes[stack_.size()] : 0;
  }
  // Called with the container's frame already popped: stack_.size() is its depth.
  void Note(std::vector<std::uint32_t>& sizes, std::size_t n) {
    if (stack_.size() >= sizes.size()) sizes.resize(stack_.size() + 1, 0);
    sizes[stack_.size()] = static_cast<std::uint32_t>(std::min<std::size_t>(n, kMaxPredicted));
  }

  std::string_view Name(KeyRef k) const {
    return k.at != nullptr ? std::string_view(k.at, k.size) : std::string_view(keys_).substr(k.offset, k.size);
  }

  bool Skip(bool opening) {
    if (skip_ == 0) return false;
    if (opening) ++skip_;
    return true;
  }

  // Notes the failure on the innermost object, skipping the rest of the
  // failing member; outside any object the decoding stops.
  bool Fail(zelc::Error e) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (!stack_[k].object) continue;
      skip_ = static_cast<int>(stack_.size() - 1 - k);
      // The containers the failing member had open are dropped with what they held.
      if (k + 1 < stack_.size()) keys_.resize(stack_[k + 1].keysFirst);
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k) + 1, stack_.end());
      Frame& f = stack_[k];
      if (!f.pending) f.pending = std::make_unique<std::map<std::string, zelc::Error, std::less<>>>();
      f.pending->insert_or_assign(std::string(Name(f.key)), std::move(e));
      return true;
    }
    return Stop(std::move(e));
  }

  // A finished value goes to its container (a member's name with it: no
  // failure can name that member any more) or becomes the root. Members
  // mostly come in name order (the encoder writes them so): then each goes
  // last without a search.
  [[gnu::always_inline]] bool Put(DataValuePtr v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.List().Add(std::move(v));
      return true;
    }
    f.Object().PutField(Name(f.key), std::move(v));
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<std::uint32_t> objectSizes_;  // by depth, of the last closed
  std::vector<std::uint32_t> listSizes_;
  std::string keys_;
  std::string_view text_;
  int skip_ = 0;
};

void AppendResultFrame(std::string& out, const RpcId& id) {
  out.append("{\"id\":");
  AppendRpcId(out, id);
  out.append(",\"jsonrpc\":\"2.0\",\"result\":");
}

}  // namespace

zelc::Status AppendClean(std::string& out, const DataValue& value) { return Writer(out).Value(value, 0); }

zelc::Result<std::string> DataValueToJsonEncoder::Encode(const DataValuePtr& value) const { return Encode(value.get()); }

zelc::Result<std::string> DataValueToJsonEncoder::Encode(const DataValue* value) const {
  if (value == nullptr) return zelc::Fail(LookupFailure(nullptr));
  std::string out;
  if (value->Type() == DataType::STRING) {
    std::string_view text = static_cast<const StringValue*>(value)->Value();
    out.reserve(StringSize(text, false));
    AppendString(out, text, false);
    return out;
  }
  switch (value->Type()) {
    case DataType::OPAQUE:
    case DataType::STRUCTURE_REF:
    case DataType::DYNAMIC_STRUCTURE:
    case DataType::ANY_ERROR:
      return zelc::Fail(LookupFailure(value));
    default:
      break;
  }
  if (auto st = Writer(out).Value(*value, 0); !st) return zelc::Fail(MarshalFailure(st.error()));
  return out;
}

zelc::Result<DataValuePtr> JsonToDataValueDecoder::Decode(const JsonValue& value) const {
  ValueArena arena;  // one arena per decoded tree
  CleanBuilder b;
  if (auto st = ReplayJson(value, b); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

zelc::Result<DataValuePtr> JsonToDataValueDecoder::DecodeText(std::string_view text) const {
  ValueArena arena;  // one arena per decoded tree
  CleanBuilder b(text);
  std::size_t used = 0;
  if (auto st = fast_reader::Read(text, b, used); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

zelc::Result<std::string> CleanJsonStreamEncoder::EncodeMonoResult(const RpcId& id, const ResultValue& result) const {
  std::string out;
  AppendResultFrame(out, id);
  const DataValue* v = result.IsSuccess() ? result.output.get() : result.error.get();
  if (v == nullptr) {
    zelc::Error lookup = LookupFailure(nullptr);
    return zelc::Fail(zelc::Error::WithCause(
        (result.IsSuccess() ? "failed to get output serializer: " : "failed to get error serializer: ") + lookup.Text(),
        lookup));
  }
  out.append(result.IsSuccess() ? "{\"output\":" : "{\"error\":");
  if (auto st = Writer(out, 2).Value(*v, 0); !st) return zelc::Fail(MarshalFailure(st.error()));
  out.append("}}");
  return out;
}

zelc::Result<std::string> CleanJsonStreamEncoder::EncodeTerminalFrame(const RpcId& id) const {
  std::string out;
  AppendResultFrame(out, id);
  out.append("{}}");
  return out;
}

}  // namespace quarn::data::serializers::cleanjson
