// Lenient JSON reading shared by the interoperability documents: a member
// matched exactly or else without regard to case, null or missing leaving
// the field as it is, a value of another type failing the document.
// Include only where nlohmann's JSON is used anyway.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::interop::datamodel::jsonread {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of obj (an object) named key, or nullptr (null values count as
// missing).
template <class J>
const J* Member(const J& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class J>
void ReadInt(const J& obj, std::string_view key, int64_t* out) {
  const J* v = Member(obj, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    auto u = v->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeError("json: number out of range for " + std::string(key));
    }
    *out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) throw DecodeError("json: cannot decode " + std::string(v->type_name()) + " into integer " + std::string(key));
  *out = v->template get<int64_t>();
}

template <class J>
void ReadString(const J& obj, std::string_view key, std::string* out) {
  const J* v = Member(obj, key);
  if (!v) return;
  if (!v->is_string()) throw DecodeError("json: cannot decode " + std::string(v->type_name()) + " into string " + std::string(key));
  *out = v->template get<std::string>();
}

template <class J>
void ReadBool(const J& obj, std::string_view key, bool* out) {
  const J* v = Member(obj, key);
  if (!v) return;
  if (!v->is_boolean()) throw DecodeError("json: cannot decode " + std::string(v->type_name()) + " into boolean " + std::string(key));
  *out = v->template get<bool>();
}

template <class J>
void ReadStrings(const J& obj, std::string_view key, std::vector<std::string>* out) {
  const J* v = Member(obj, key);
  if (!v) return;
  if (!v->is_array()) throw DecodeError("json: cannot decode " + std::string(v->type_name()) + " into list " + std::string(key));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) throw DecodeError("json: cannot decode " + std::string(e.type_name()) + " into string " + std::string(key));
    list.push_back(e.template get<std::string>());
  }
  *out = std::move(list);
}

template <class J>
void RequireObject(const J& v, std::string_view what) {
  if (!v.is_object()) throw DecodeError("json: cannot decode " + std::string(v.type_name()) + " into object " + std::string(what));
}

template <class J>
void RequireArray(const J& v, std::string_view what) {
  if (!v.is_array()) throw DecodeError("json: cannot decode " + std::string(v.type_name()) + " into list " + std::string(what));
}

// Thrown when the context a decode runs under ends.
struct Canceled {};

// Builds the value as nlohmann's plain DOM reader does, refusing nesting
// deeper than maxDepth and ending once ctx does. nlohmann's reader with a
// callback is not used: at the end of every object it searches the whole
// enclosing container for a discarded element, so a list of n objects
// costs n^2.
template <class J>
class BoundedDomReader : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  BoundedDomReader(J& out, int maxDepth, const Context* ctx) : Base(out, true), maxDepth_(maxDepth), ctx_(ctx) {}

  bool null() { return Tick(), Base::null(); }
  bool boolean(bool v) { return Tick(), Base::boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return Tick(), Base::number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return Tick(), Base::number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return Tick(), Base::number_float(v, s);
  }
  bool string(typename J::string_t& v) { return Tick(), Base::string(v); }
  bool start_object(std::size_t len) { return Enter(), Base::start_object(len); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t len) { return Enter(), Base::start_array(len); }
  bool end_array() { return --depth_, Base::end_array(); }

 private:
  void Enter() {
    Tick();
    if (depth_ >= maxDepth_) throw DecodeError("json: nesting deeper than " + std::to_string(maxDepth_));
    ++depth_;
  }
  // The context is asked every few thousand values: often enough to end
  // within milliseconds, seldom enough to cost nothing.
  void Tick() {
    if (ctx_ && ++events_ % 4096 == 0 && ctx_->Done()) throw Canceled{};
  }

  const int maxDepth_;
  const Context* const ctx_;
  int depth_ = 0;
  std::size_t events_ = 0;
};

// Parses the first JSON value of text (what follows is not read) into J,
// refusing nesting deeper than maxDepth. With ctx the parse ends with the
// context's error once the context ends. Linear in the text.
template <class J>
Result<J> ParseFirst(std::string_view text, int maxDepth, const Context* ctx = nullptr) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail(Error(ErrEOF));
  try {
    J out;
    BoundedDomReader<J> reader(out, maxDepth, ctx);
    // Not strict: the first value only.
    if (!J::sax_parse(text.data() + start, text.data() + text.size(), &reader, nlohmann::json::input_format_t::json,
                      false)) {
      return Fail("json: the document cannot be read");
    }
    return out;
  } catch (const Canceled&) {
    return Fail(ctx->Err().value_or(Error(ErrCanceled)));
  } catch (const DecodeError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

}  // namespace zelc::interop::datamodel::jsonread
