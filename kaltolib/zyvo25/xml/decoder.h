// Decoder: a pull tokenizer for XML 1.0 with namespaces, and the entry of
// the typed reader.
//
//   kalto::xml::Decoder d(body);
//   d.TypeFunc = kalto::types::TypeFunc();
//   Envelope env;
//   if (auto st = d.DecodeElement(&env); !st) return st;
//
// Token bytes (CharData, Comment, ProcInst's Inst, Directive) are views into
// the decoder's scratch buffer or its input, valid until the next call of
// Token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kaltolib/zyvo25/xml/name.h"
#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml {

enum class TokenKind { StartElement, EndElement, CharData, Comment, ProcInst, Directive };

struct Token {
  TokenKind kind = TokenKind::CharData;
  StartElement start;      // StartElement
  Name end;                // EndElement
  std::string_view data;   // CharData, Comment, Directive; ProcInst's Inst
  std::string target;      // ProcInst
};

// A byte source: fills buf with up to n bytes, returning how many; 0 means
// end of input.
using ReadFunc = std::function<zelc::Result<size_t>(char* buf, size_t n)>;

// Maps a type name to a type; found is false when it knows none.
using TypeLookup = std::function<std::pair<const Type*, bool>(std::string_view name)>;

class Decoder {
 public:
  // Reads from memory; data must outlive the decoder.
  explicit Decoder(std::string_view data);
  // Reads from a source through a 4096-byte buffer.
  explicit Decoder(ReadFunc source);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool Strict = true;
  std::vector<std::string> AutoClose;
  std::map<std::string, std::string, std::less<>> Entity;
  std::function<zelc::Result<ReadFunc>(std::string_view charset, ReadFunc input)> CharsetReader;
  std::string DefaultSpace;
  TypeLookup TypeFunc;
  // Bounds on what one token may hold, so that hostile input cannot make the
  // decoder grow without end: an attribute value, and a run of character
  // data (also a CDATA section, comment, processing instruction, directive
  // or name). A longer one ends the read with a syntax error.
  size_t MaxAttrBytes = size_t{1} << 20;   // 1 MiB
  size_t MaxTextBytes = size_t{64} << 20;  // 64 MiB

  // The next token; ErrEOF at the end of a well-formed document.
  zelc::Result<const xml::Token*> Token();

  // Reads one element into *v. With start, that start tag has just been
  // handed out by Token; without it the next start element is searched.
  template <class T>
  zelc::Status DecodeElement(T* v, const StartElement* start = nullptr) {
    if (v == nullptr) return zelc::Fail("nil pointer passed to Unmarshal");
    return DecodeValue(TypeOf<T>(), v, start);
  }
  zelc::Status DecodeValue(const Type* t, void* v, const StartElement* start);

  // Consumes tokens through the end of the innermost open element.
  zelc::Status Skip();

  int Line() const { return line_; }
  int64_t InputOffset() const { return offset_; }

 private:
  friend class Reader;

  enum class StkKind : uint8_t { Start, Ns, Eof };
  struct Stk {
    StkKind kind = StkKind::Start;
    bool ok = false;  // Ns: the prefix was bound before
    Name name;        // Start: name as written; Ns: Space = previous URI, Local = prefix
  };

  // bytes
  bool Fill();
  [[gnu::always_inline]] bool GetC(uint8_t& b) {
    if (err_) return false;
    if (nextByte_ >= 0) {
      b = static_cast<uint8_t>(nextByte_);
      nextByte_ = -1;
    } else {
      if (cur_ == end_ && !Fill()) return false;
      b = static_cast<uint8_t>(*cur_++);
    }
    if (b == '\n') ++line_;
    ++offset_;
    return true;
  }
  // Inline in the tokenizer's loops: a call per byte of markup was a tenth
  // of its work.
  [[gnu::always_inline]] bool MustGetC(uint8_t& b) {
    if (buf_.size() <= MaxTextBytes && GetC(b)) return true;
    return MustGetCFailed();
  }
  bool MustGetCFailed();
  void UngetC(uint8_t b) {
    if (b == '\n') --line_;
    nextByte_ = b;
    --offset_;
  }
  // Puts back the byte just read; one read from the buffer (fromBuf: no
  // byte was put back before it) is stepped over backwards, so that the
  // next run can start at it.
  void PutBack(uint8_t b, bool fromBuf) {
    if (!fromBuf) return UngetC(b);
    if (b == '\n') --line_;
    --cur_;
    --offset_;
  }
  // Skips white space. Most often the next byte in the buffer is above ' ',
  // so no white space at all: that needs no call.
  void Space() {
    if (nextByte_ < 0 && cur_ < end_ && static_cast<uint8_t>(*cur_) > ' ') return;
    SpaceRun();
  }
  void SpaceRun();
  zelc::Error SynErr(std::string msg) const;
  void SetErr(zelc::Error e) { err_ = std::move(e); }

  // tokens
  bool RawToken();  // fills tok_, or sets err_ and returns false
  bool Text(int quote, bool cdata);  // into text_
  bool AttrVal();                    // into text_
  bool ReadName();
  bool ScanName();  // a checked name into buf_
  bool PlainName(std::string& out);
  bool NsName(Name& out);
  bool EndOfOpen(Name& out);  // an end tag's name, when it is the open element's
  void Translate(Name& n, bool isElementName) const;
  bool PopElement(Name& end);
  bool AutoCloseToken();
  const std::string* LookupNs(std::string_view prefix) const;
  // Records the binding of prefix, to be undone when its element ends.
  void PushNs(std::string_view prefix);
  void SetNs(std::string_view prefix, std::string_view uri);
  void DeleteNs(std::string_view prefix);

  // recording for inner XML
  void StartSaving();
  void StopSaving();
  size_t SavedOffset();
  const std::string& Saved();
  bool Saving() const { return saving_; }

  // end-of-input markers for element hooks
  void PushEOF();
  bool PopEOF();

  // source
  ReadFunc source_;
  std::string buffer_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  int nextByte_ = -1;

  std::string buf_;  // scratch
  std::string_view text_;  // the text Text or AttrVal read: buf_ or the input
  bool saving_ = false;
  std::string saved_;
  const char* savedMark_ = nullptr;

  // The open elements and the bindings they declared, innermost last. An
  // entry taken off keeps its strings' room for the next one put on, so a
  // name longer than a string holds in place gets no heap block per tag.
  class Stack {
   public:
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    Stk& back() { return v_[n_ - 1]; }
    const Stk& back() const { return v_[n_ - 1]; }
    const Stk& operator[](size_t i) const { return v_[i]; }
    // A new entry on top; its name holds an earlier entry's text.
    Stk& push() {
      if (n_ == v_.size()) v_.emplace_back();
      return v_[n_++];
    }
    void pop_back() { --n_; }
    // s put in at position i, the entries from there up moved one up.
    void insert(size_t i, Stk s) {
      push();
      for (size_t j = n_ - 1; j > i; --j) std::swap(v_[j], v_[j - 1]);
      v_[i] = std::move(s);
    }

   private:
    std::vector<Stk> v_;
    size_t n_ = 0;
  };
  Stack stk_;
  bool needClose_ = false;
  bool endTranslated_ = false;  // EndOfOpen gave the end tag its name space
  Name toClose_;
  bool haveNext_ = false;
  xml::Token next_;
  std::vector<std::pair<std::string, std::string>> ns_;
  std::optional<zelc::Error> err_;
  int line_ = 1;
  int64_t offset_ = 0;

  xml::Token tok_;
  // Attributes of earlier tags, kept with their strings' room.
  static constexpr size_t kSpareAttrs = 16;
  std::vector<Attr> spareAttrs_;
};

// Reads the first element of data into *v.
template <class T>
zelc::Status Unmarshal(std::string_view data, T* v) {
  Decoder d(data);
  return d.DecodeElement(v);
}

}  // namespace kalto::xml
