#include "kaltolib/zyvo25/xml/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kaltolib/zyvo25/xml/utf8.h"

namespace kalto::xml {

namespace {

constexpr size_t kBufSize = 4096;
// Compared as views: the length first, no strlen.
constexpr std::string_view kXmlns = "xmlns";

constexpr std::array<bool, 128> kNameBytes = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == ':' || c == '.' || c == '-';
  }
  return t;
}();

// Only for bytes below 0x80.
bool IsNameByte(uint8_t c) { return kNameBytes[c]; }

// Bytes of a name as one scan over the buffer sees them.
enum NameClass : uint8_t { kNameEnd, kNamePlain, kNameColon, kNameWide };
constexpr std::array<uint8_t, 256> kNameClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = c >= 0x80                                  ? kNameWide
                                : c == ':'                                 ? kNameColon
                                : kNameBytes[static_cast<size_t>(c)] ? kNamePlain
                                                                           : kNameEnd;
  }
  return t;
}();

// Bytes that end a plain run of text: those outside printable ASCII, the
// markup bytes and the closing quote of an attribute value.
constexpr std::array<bool, 256> StopBytes(int quote) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        c < 0x20 || c > 0x7E || c == '<' || c == '&' || c == ']' || c == '>' || c == quote;
  }
  return t;
}
constexpr std::array<bool, 256> kStopInText = StopBytes(-1);
constexpr std::array<bool, 256> kStopInDouble = StopBytes('"');
constexpr std::array<bool, 256> kStopInSingle = StopBytes('\'');

// The same with tab and line feed let through: a text that is one such run
// up to its end needs no translation and no character check.
constexpr std::array<bool, 256> WholeBytes(int quote) {
  std::array<bool, 256> t = StopBytes(quote);
  t['\t'] = t['\n'] = false;
  return t;
}
constexpr std::array<bool, 256> kWholeText = WholeBytes(-1);
constexpr std::array<bool, 256> kWholeDouble = WholeBytes('"');
constexpr std::array<bool, 256> kWholeSingle = WholeBytes('\'');

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of parameter param in the text of an XML declaration.
std::string ProcInstParam(std::string_view param, std::string_view s) {
  std::string key = std::string(param) + "=";
  while (true) {
    size_t idx = s.find(key);
    if (idx == std::string_view::npos) return "";
    s = s.substr(idx + key.size());
    if (s.empty()) return "";
    char q = s[0];
    if (q != '\'' && q != '"') continue;
    s = s.substr(1);
    size_t end = s.find(q);
    if (end == std::string_view::npos) return "";
    return std::string(s.substr(0, end));
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Decoder::Decoder(std::string_view data) : cur_(data.data()), end_(data.data() + data.size()) {}

Decoder::Decoder(ReadFunc source) : source_(std::move(source)) {}

bool Decoder::Fill() {
  if (saving_) {
    saved_.append(savedMark_, static_cast<size_t>(cur_ - savedMark_));
  }
  if (!source_) {
    err_ = zelc::Error(zelc::ErrEOF);
    savedMark_ = cur_;
    return false;
  }
  buffer_.resize(kBufSize);
  auto n = source_(buffer_.data(), buffer_.size());
  if (!n) {
    err_ = n.error();
    cur_ = end_ = savedMark_ = buffer_.data();
    return false;
  }
  if (*n == 0) {
    err_ = zelc::Error(zelc::ErrEOF);
    cur_ = end_ = savedMark_ = buffer_.data();
    return false;
  }
  cur_ = buffer_.data();
  end_ = cur_ + *n;
  savedMark_ = cur_;
  return true;
}

bool Decoder::MustGetCFailed() {
  // Names, comments, processing instructions and directives gather in the
  // scratch buffer byte by byte through MustGetC: it stops them here.
  if (buf_.size() > MaxTextBytes) {
    if (!err_) err_ = SynErr(fmt::format("token longer than {} bytes", MaxTextBytes));
    return false;
  }
  // GetC failed, so err_ is set.
  if (err_->Is(zelc::ErrEOF)) err_ = SynErr("unexpected EOF");
  return false;
}

void Decoder::SpaceRun() {
  if (nextByte_ < 0 && !err_) {
    // Straight over the buffer; only line feeds count lines.
    const char* p = cur_;
    while (p < end_ && (*p == ' ' || *p == '\r' || *p == '\n' || *p == '\t')) {
      if (*p == '\n') ++line_;
      ++p;
    }
    offset_ += p - cur_;
    cur_ = p;
    if (p < end_) return;
  }
  uint8_t b;
  while (GetC(b)) {
    if (b != ' ' && b != '\r' && b != '\n' && b != '\t') {
      UngetC(b);
      return;
    }
  }
}

zelc::Error Decoder::SynErr(std::string msg) const { return MakeSyntaxError(std::move(msg), line_); }

void Decoder::StartSaving() {
  saving_ = true;
  saved_.clear();
  savedMark_ = cur_;
}

void Decoder::StopSaving() {
  saving_ = false;
  saved_.clear();
}

const std::string& Decoder::Saved() {
  saved_.append(savedMark_, static_cast<size_t>(cur_ - savedMark_));
  savedMark_ = cur_;
  return saved_;
}

size_t Decoder::SavedOffset() {
  size_t n = Saved().size();
  if (nextByte_ >= 0) --n;
  return n;
}

const std::string* Decoder::LookupNs(std::string_view prefix) const {
  // A prefix is bound once in the list; the latest bindings (the default
  // name space of the body, mostly) are looked at first.
  for (auto it = ns_.rbegin(); it != ns_.rend(); ++it) {
    if (it->first == prefix) return &it->second;
  }
  return nullptr;
}

void Decoder::PushNs(std::string_view prefix) {
  const std::string* v = LookupNs(prefix);
  Stk& e = stk_.push();
  e.kind = StkKind::Ns;
  e.ok = v != nullptr;
  if (v != nullptr) {
    e.name.Space.assign(*v);
  } else {
    e.name.Space.clear();
  }
  e.name.Local.assign(prefix);
}

void Decoder::SetNs(std::string_view prefix, std::string_view uri) {
  for (auto& [p, u] : ns_) {
    if (p == prefix) {
      u = std::string(uri);
      return;
    }
  }
  ns_.emplace_back(std::string(prefix), std::string(uri));
}

void Decoder::DeleteNs(std::string_view prefix) {
  for (size_t i = 0; i < ns_.size(); ++i) {
    if (ns_[i].first == prefix) {
      ns_.erase(ns_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void Decoder::PushEOF() {
  // Below the innermost element and the bindings it declared.
  size_t i = stk_.size();
  while (i > 0 && stk_[i - 1].kind != StkKind::Start) --i;
  if (i == 0) return;
  --i;
  while (i > 0 && stk_[i - 1].kind == StkKind::Ns) --i;
  stk_.insert(i, Stk{StkKind::Eof, false, {}});
}

bool Decoder::PopEOF() {
  if (stk_.empty() || stk_.back().kind != StkKind::Eof) return false;
  stk_.pop_back();
  return true;
}

zelc::Result<const xml::Token*> Decoder::Token() {
  if (!stk_.empty() && stk_.back().kind == StkKind::Eof) return zelc::Fail(zelc::Error(zelc::ErrEOF));
  if (haveNext_) {
    haveNext_ = false;
    tok_ = std::move(next_);
  } else if (!RawToken()) {
    if (err_->Is(zelc::ErrEOF) && !stk_.empty()) return zelc::Fail(SynErr("unexpected EOF"));
    return zelc::Fail(*err_);
  }
  if (!Strict) {
    if (AutoCloseToken()) {
      // tok_ is now the auto-close end element; the read one waits in next_.
    }
  }
  if (tok_.kind == TokenKind::StartElement) {
    StartElement& s = tok_.start;
    for (const Attr& a : s.Attr) {
      if (a.Name.Space == kXmlns) {
        PushNs(a.Name.Local);
        SetNs(a.Name.Local, a.Value);
      }
      if (a.Name.Space.empty() && a.Name.Local == kXmlns) {
        PushNs("");
        SetNs("", a.Value);
      }
    }
    // Built in place: the name's strings are copied once, into the room
    // of an earlier entry.
    Stk& e = stk_.push();
    e.kind = StkKind::Start;
    e.ok = false;
    if (s.Name.Space.empty()) {
      e.name.Space.clear();
    } else {
      e.name.Space.assign(s.Name.Space);
    }
    e.name.Local.assign(s.Name.Local);
    Translate(s.Name, true);
    for (Attr& a : s.Attr) Translate(a.Name, false);
  } else if (tok_.kind == TokenKind::EndElement) {
    if (!PopElement(tok_.end)) return zelc::Fail(*err_);
  }
  return &tok_;
}

void Decoder::Translate(Name& n, bool isElementName) const {
  if (n.Space == kXmlns) return;
  if (n.Space.empty() && !isElementName) return;
  if (n.Space == std::string_view("xml")) {
    n.Space = std::string(kXMLNamespace);
  } else if (n.Space.empty() && n.Local == kXmlns) {
    return;
  }
  if (const std::string* v = LookupNs(n.Space)) {
    n.Space = *v;
  } else if (n.Space.empty()) {
    n.Space = DefaultSpace;
  }
}

bool Decoder::PopElement(Name& end) {
  if (stk_.empty() || stk_.back().kind != StkKind::Start) {
    if (!stk_.empty() && stk_.back().kind == StkKind::Ns) stk_.pop_back();
    err_ = SynErr("unexpected end element </" + end.Local + ">");
    return false;
  }
  if (endTranslated_) {
    // EndOfOpen matched the name and made it as Translate would.
    endTranslated_ = false;
  } else {
    // Compared in place: the common match moves no strings.
    if (const Stk& top = stk_.back(); top.name.Local != end.Local || top.name.Space != end.Space) {
      const Stk& s = stk_.back();  // kept by the stack after the pop
      stk_.pop_back();
      if (s.name.Local != end.Local) {
        if (!Strict) {
          needClose_ = true;
          toClose_ = end;
          end = s.name;
          return true;
        }
        err_ = SynErr("element <" + s.name.Local + "> closed by </" + end.Local + ">");
        return false;
      }
      std::string ns = end.Space.empty() ? std::string("\"\"") : end.Space;
      err_ = SynErr("element <" + s.name.Local + "> in space " + s.name.Space + " closed by </" + end.Local +
                    "> in space " + ns);
      return false;
    }
    Translate(end, true);
  }
  stk_.pop_back();
  while (!stk_.empty() && stk_.back().kind == StkKind::Ns) {
    Stk& b = stk_.back();
    if (b.ok) {
      SetNs(b.name.Local, b.name.Space);
    } else {
      DeleteNs(b.name.Local);
    }
    stk_.pop_back();
  }
  return true;
}

bool Decoder::AutoCloseToken() {
  if (stk_.empty() || stk_.back().kind != StkKind::Start) return false;
  const Name& open = stk_.back().name;
  for (const std::string& s : AutoClose) {
    if (EqualFold(s, open.Local)) {
      if (tok_.kind != TokenKind::EndElement || !EqualFold(tok_.end.Local, open.Local)) {
        next_ = std::move(tok_);
        haveNext_ = true;
        tok_ = xml::Token{};
        tok_.kind = TokenKind::EndElement;
        tok_.end = open;
        return true;
      }
      break;
    }
  }
  return false;
}

bool Decoder::ReadName() {
  // A name that ends inside the buffer is taken in one run; a name holds no
  // line feed, so only the offset moves.
  if (nextByte_ < 0 && !err_ && cur_ < end_ && buf_.size() <= MaxTextBytes) {
    const char* p = cur_;
    while (p < end_ && (static_cast<uint8_t>(*p) >= 0x80 || IsNameByte(static_cast<uint8_t>(*p)))) ++p;
    if (p == cur_) return false;  // no name here; nothing is taken
    if (p < end_) {
      size_t n = static_cast<size_t>(p - cur_);
      buf_.append(cur_, n);
      offset_ += static_cast<int64_t>(n);
      cur_ = p;
      if (buf_.size() > MaxTextBytes) {
        err_ = SynErr(fmt::format("token longer than {} bytes", MaxTextBytes));
        return false;
      }
      return true;
    }
  }
  uint8_t b = 0;
  if (!MustGetC(b)) return false;
  if (b < 0x80 && !IsNameByte(b)) {
    UngetC(b);
    return false;
  }
  buf_ += static_cast<char>(b);
  // The rest of the name straight from the buffer while it lasts; a name
  // holds no line feed, so only the offset moves.
  if (nextByte_ < 0 && !err_) {
    const char* p = cur_;
    while (p < end_ && (static_cast<uint8_t>(*p) >= 0x80 || IsNameByte(static_cast<uint8_t>(*p)))) ++p;
    size_t n = static_cast<size_t>(p - cur_);
    buf_.append(cur_, n);
    offset_ += static_cast<int64_t>(n);
    cur_ = p;
  }
  while (true) {
    if (!MustGetC(b)) return false;
    if (b < 0x80 && !IsNameByte(b)) {
      UngetC(b);
      return true;
    }
    buf_ += static_cast<char>(b);
  }
}

bool Decoder::ScanName() {
  buf_.clear();
  if (!ReadName()) return false;
  // ReadName took name bytes only, each allowed after the first: a name
  // all in ASCII needs its first byte checked, others the full classes.
  bool ascii = true;
  for (char c : buf_) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  uint8_t c0 = static_cast<uint8_t>(buf_[0]);
  bool ok = ascii ? (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_' || c0 == ':'
                  : IsXMLName(buf_);
  if (!ok) {
    err_ = SynErr("invalid XML name: " + buf_);
    return false;
  }
  return true;
}

bool Decoder::PlainName(std::string& out) {
  if (!ScanName()) return false;
  out = buf_;
  return true;
}

bool Decoder::NsName(Name& out) {
  // A name that ends inside the buffer goes straight from there into the
  // name's own strings, which keep their room from the element before: one
  // scan finds its end, its colons and whether it is all ASCII.
  if (nextByte_ < 0 && !err_ && cur_ < end_) {
    const char* p = cur_;
    const char* colon = nullptr;
    bool twoColons = false;
    bool ascii = true;
    for (; p < end_; ++p) {
      uint8_t k = kNameClass[static_cast<uint8_t>(*p)];
      if (k == kNamePlain) continue;
      if (k == kNameEnd) break;
      if (k == kNameWide) {
        ascii = false;
      } else if (colon == nullptr) {
        colon = p;
      } else {
        twoColons = true;
      }
    }
    size_t n = static_cast<size_t>(p - cur_);
    if (p < end_ && n <= MaxTextBytes) {
      if (n == 0) return false;  // no name here; nothing is taken
      std::string_view name(cur_, n);
      offset_ += static_cast<int64_t>(n);
      cur_ = p;
      uint8_t c0 = static_cast<uint8_t>(name[0]);
      bool ok = ascii ? (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_' || c0 == ':'
                      : IsXMLName(name);
      if (!ok) {
        buf_.assign(name);
        err_ = SynErr("invalid XML name: " + buf_);
        return false;
      }
      if (twoColons) return false;
      size_t c = colon == nullptr ? std::string_view::npos : static_cast<size_t>(colon - name.data());
      if (c == std::string_view::npos || c == 0 || c + 1 == n) {
        out.Space.clear();
        out.Local.assign(name);
      } else {
        out.Space.assign(name.substr(0, c));
        out.Local.assign(name.substr(c + 1));
      }
      return true;
    }
  }
  // Through the scratch buffer.
  if (!ScanName()) return false;
  std::string_view s = buf_;
  size_t c = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ':') continue;
    if (c != std::string_view::npos) return false;
    c = i;
  }
  if (c == std::string_view::npos || c == 0 || c + 1 == s.size()) {
    out.Space.clear();
    out.Local.assign(s);
  } else {
    out.Space.assign(s.substr(0, c));
    out.Local.assign(s.substr(c + 1));
  }
  return true;
}

bool Decoder::EndOfOpen(Name& out) {
  // The end tag mostly names the open element: its name as written, whole
  // in the buffer and followed by a byte no name holds, is the name the
  // scan would read, and it was checked when the element opened.
  if (nextByte_ >= 0 || err_ || stk_.empty() || stk_.back().kind != StkKind::Start) return false;
  const Name& open = stk_.back().name;
  const size_t ns = open.Space.size(), nl = open.Local.size();
  const size_t n = ns == 0 ? nl : ns + 1 + nl;
  if (static_cast<size_t>(end_ - cur_) <= n || kNameClass[static_cast<uint8_t>(cur_[n])] != kNameEnd) return false;
  if (ns != 0 && (std::memcmp(cur_, open.Space.data(), ns) != 0 || cur_[ns] != ':')) return false;
  if (std::memcmp(cur_ + n - nl, open.Local.data(), nl) != 0) return false;
  offset_ += static_cast<int64_t>(n);
  cur_ += n;
  // The name space as Translate would make it from the prefix, when no
  // auto-closing can put another end tag before this one; else as written.
  const std::string* uri = nullptr;
  if (AutoClose.empty() && open.Space != kXmlns && open.Space != std::string_view("xml") &&
      (ns != 0 || open.Local != kXmlns)) {
    uri = LookupNs(open.Space);
    if (uri == nullptr && ns == 0) uri = &DefaultSpace;
  }
  if (uri != nullptr) {
    out.Space.assign(*uri);
    // PopElement takes the entry off without looking at its name: the
    // name moves to the token, the entry keeps the token's old room.
    out.Local.swap(stk_.back().name.Local);
    endTranslated_ = true;
  } else {
    out.Local.assign(open.Local);
    out.Space.assign(open.Space);
  }
  return true;
}

bool Decoder::AttrVal() {
  uint8_t b = 0;
  if (!MustGetC(b)) return false;
  if (b == '"' || b == '\'') return Text(b, false);
  if (Strict) {
    err_ = SynErr("unquoted or missing attribute value in element");
    return false;
  }
  UngetC(b);
  buf_.clear();
  while (true) {
    if (buf_.size() > MaxAttrBytes) {
      err_ = SynErr(fmt::format("attribute value longer than {} bytes", MaxAttrBytes));
      return false;
    }
    if (!MustGetC(b)) return false;
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
        b == '-') {
      buf_ += static_cast<char>(b);
    } else {
      UngetC(b);
      text_ = buf_;
      return true;
    }
  }
}

bool Decoder::Text(int quote, bool cdata) {
  uint8_t b0 = 0, b1 = 0;
  size_t trunc = 0;
  buf_.clear();
  const size_t limit = quote >= 0 ? MaxAttrBytes : MaxTextBytes;
  // A text of printable ASCII, tabs and line feeds that ends inside the
  // buffer is handed out where it lies: no copy, no check.
  if (nextByte_ < 0 && !err_ && !cdata) {
    const std::array<bool, 256>& whole = quote == '"' ? kWholeDouble : quote == '\'' ? kWholeSingle : kWholeText;
    const char* p = cur_;
    while (p < end_ && !whole[static_cast<uint8_t>(*p)]) ++p;
    size_t n = static_cast<size_t>(p - cur_);
    if (p < end_ && n <= limit && static_cast<uint8_t>(*p) == (quote >= 0 ? quote : '<')) {
      line_ += static_cast<int>(std::count(cur_, p, '\n'));
      text_ = std::string_view(cur_, n);
      // The closing quote is taken; the '<' is left for the next token.
      if (quote >= 0) ++p;
      offset_ += p - cur_;
      cur_ = p;
      return true;
    }
  }
  // Whether the text is printable ASCII only, without entities, which
  // needs no character check.
  bool plain = true;
  while (true) {
    if (buf_.size() > limit) {
      err_ = SynErr(quote >= 0 ? fmt::format("attribute value longer than {} bytes", limit)
                               : fmt::format("character data longer than {} bytes", limit));
      return false;
    }
    // Runs of plain bytes straight from the buffer.
    if (nextByte_ < 0 && !err_) {
      const char* p = cur_;
      // Bytes below 0x20 or above 0x7E go the byte-wise way below.
      const std::array<bool, 256>& stop = quote == '"' ? kStopInDouble : quote == '\'' ? kStopInSingle : kStopInText;
      while (p < end_ && !stop[static_cast<uint8_t>(*p)]) ++p;
      if (p != cur_) {
        size_t n = static_cast<size_t>(p - cur_);
        buf_.append(cur_, n);
        offset_ += static_cast<int64_t>(n);
        b0 = n >= 2 ? static_cast<uint8_t>(p[-2]) : b1;
        b1 = static_cast<uint8_t>(p[-1]);
        cur_ = p;
      }
    }
    uint8_t b;
    if (!GetC(b)) {
      if (cdata) {
        if (err_->Is(zelc::ErrEOF)) err_ = SynErr("unexpected EOF in CDATA section");
        return false;
      }
      break;
    }
    if (quote < 0 && b0 == ']' && b1 == ']' && b == '>') {
      if (cdata) {
        trunc = 2;
        break;
      }
      err_ = SynErr("unescaped ]]> not in CDATA section");
      return false;
    }
    if (b == '<' && !cdata) {
      if (quote >= 0) {
        err_ = SynErr("unescaped < inside quoted string");
        return false;
      }
      UngetC('<');
      break;
    }
    if (quote >= 0 && b == static_cast<uint8_t>(quote)) break;
    if (b < 0x20 || b > 0x7E || b == '&') plain = false;
    if (b == '&' && !cdata) {
      size_t before = buf_.size();
      buf_ += '&';
      bool haveText = false;
      std::string text;
      if (!MustGetC(b)) return false;
      if (b == '#') {
        buf_ += '#';
        if (!MustGetC(b)) return false;
        int base = 10;
        if (b == 'x') {
          base = 16;
          buf_ += 'x';
          if (!MustGetC(b)) return false;
        }
        size_t start = buf_.size();
        while ((b >= '0' && b <= '9') || (base == 16 && b >= 'a' && b <= 'f') ||
               (base == 16 && b >= 'A' && b <= 'F')) {
          buf_ += static_cast<char>(b);
          if (!MustGetC(b)) return false;
        }
        if (b != ';') {
          UngetC(b);
        } else {
          std::string digits = buf_.substr(start);
          buf_ += ';';
          uint64_t n = 0;
          bool ok = !digits.empty();
          for (char c : digits) {
            unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                                  : static_cast<unsigned>((c | 0x20) - 'a' + 10);
            if (n > (UINT64_MAX - d) / static_cast<uint64_t>(base)) {
              ok = false;
              break;
            }
            n = n * static_cast<uint64_t>(base) + d;
          }
          if (ok && n <= 0x10FFFF) {
            uint32_t r = static_cast<uint32_t>(n);
            if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
            AppendRune(text, r);
            haveText = true;
          }
        }
      } else {
        UngetC(b);
        if (!ReadName() && err_) return false;
        if (!MustGetC(b)) return false;
        if (b != ';') {
          UngetC(b);
        } else {
          std::string name = buf_.substr(before + 1);
          buf_ += ';';
          if (IsXMLName(name)) {
            static const std::pair<const char*, const char*> kEntities[] = {
                {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
            for (const auto& [k, v] : kEntities) {
              if (name == k) {
                text = v;
                haveText = true;
                break;
              }
            }
            if (!haveText) {
              auto it = Entity.find(name);
              if (it != Entity.end()) {
                text = it->second;
                haveText = true;
              }
            }
          }
        }
      }
      if (haveText) {
        buf_.resize(before);
        buf_ += text;
        b0 = b1 = 0;
        continue;
      }
      if (!Strict) {
        b0 = b1 = 0;
        continue;
      }
      std::string ent = buf_.substr(before);
      if (ent.back() != ';') ent += " (no semicolon)";
      err_ = SynErr("invalid character entity " + ent);
      return false;
    }
    if (b == '\r') {
      buf_ += '\n';
    } else if (b1 == '\r' && b == '\n') {
      // \r\n: the \n is already written
    } else {
      buf_ += static_cast<char>(b);
    }
    b0 = b1;
    b1 = b;
  }
  buf_.resize(buf_.size() - trunc);
  if (buf_.size() > limit) {
    err_ = SynErr(quote >= 0 ? fmt::format("attribute value longer than {} bytes", limit)
                             : fmt::format("character data longer than {} bytes", limit));
    return false;
  }
  if (auto bad = plain ? CharCheck::Ok : CheckChars(buf_); bad != CharCheck::Ok) {
    if (bad == CharCheck::InvalidUTF8) {
      err_ = SynErr("invalid UTF-8");
    } else {
      err_ = SynErr(fmt::format("illegal character code U+{:04X}", BadRune(buf_)));
    }
    return false;
  }
  text_ = buf_;
  return true;
}

bool Decoder::RawToken() {
  if (err_) return false;
  endTranslated_ = false;
  xml::Token& t = tok_;
  t.data = {};  // only the kinds with bytes set it
  if (needClose_) {
    needClose_ = false;
    t.kind = TokenKind::EndElement;
    t.end = std::move(toClose_);
    return true;
  }
  uint8_t b;
  bool fromBuf = nextByte_ < 0;
  if (!GetC(b)) return false;
  if (b != '<') {
    PutBack(b, fromBuf);
    if (!Text(-1, false)) return false;
    t.kind = TokenKind::CharData;
    t.data = text_;
    return true;
  }
  fromBuf = nextByte_ < 0;
  if (!MustGetC(b)) return false;
  switch (b) {
    case '/': {
      t.kind = TokenKind::EndElement;
      if (EndOfOpen(t.end)) {
        // taken as the name of the open element
      } else if (!NsName(t.end)) {
        if (!err_) err_ = SynErr("expected element name after </");
        return false;
      }
      Space();
      if (!MustGetC(b)) return false;
      if (b != '>') {
        err_ = SynErr("invalid characters between </" + t.end.Local + " and >");
        return false;
      }
      return true;
    }
    case '?': {
      std::string target;
      if (!PlainName(target)) {
        if (!err_) err_ = SynErr("expected target name after <?");
        return false;
      }
      Space();
      buf_.clear();
      uint8_t p0 = 0;
      while (true) {
        if (!MustGetC(b)) return false;
        buf_ += static_cast<char>(b);
        if (p0 == '?' && b == '>') break;
        p0 = b;
      }
      buf_.resize(buf_.size() - 2);
      if (target == "xml") {
        std::string ver = ProcInstParam("version", buf_);
        if (!ver.empty() && ver != "1.0") {
          err_ = zelc::Error(fmt::format("xml: unsupported version {}; only version 1.0 is supported", Quote(ver)));
          return false;
        }
        std::string enc = ProcInstParam("encoding", buf_);
        if (!enc.empty() && !EqualFold(enc, "utf-8")) {
          if (!CharsetReader) {
            err_ = zelc::Error(fmt::format("xml: encoding {} declared but Decoder.CharsetReader is nil", Quote(enc)));
            return false;
          }
          // What is left of the input, as a source of its own.
          auto remaining = std::make_shared<std::string>(cur_, end_);
          auto pos = std::make_shared<size_t>(0);
          ReadFunc rest = [remaining, pos, old = std::move(source_)](char* out, size_t n) -> zelc::Result<size_t> {
            if (*pos < remaining->size()) {
              size_t k = std::min(n, remaining->size() - *pos);
              std::memcpy(out, remaining->data() + *pos, k);
              *pos += k;
              return k;
            }
            if (!old) return size_t{0};
            return old(out, n);
          };
          auto r2 = CharsetReader(ToLower(enc), std::move(rest));
          if (!r2) {
            err_ = zelc::Error::WithCause(fmt::format("xml: opening charset {}: {}", Quote(enc), r2.error().Text()),
                                          r2.error());
            return false;
          }
          source_ = std::move(*r2);
          if (saving_) saved_.append(savedMark_, static_cast<size_t>(cur_ - savedMark_));
          cur_ = end_ = savedMark_ = nullptr;
        }
      }
      t.kind = TokenKind::ProcInst;
      t.target = std::move(target);
      t.data = buf_;
      return true;
    }
    case '!': {
      if (!MustGetC(b)) return false;
      if (b == '-') {
        if (!MustGetC(b)) return false;
        if (b != '-') {
          err_ = SynErr("invalid sequence <!- not part of <!--");
          return false;
        }
        buf_.clear();
        uint8_t c0 = 0, c1 = 0;
        while (true) {
          if (!MustGetC(b)) return false;
          buf_ += static_cast<char>(b);
          if (c0 == '-' && c1 == '-') {
            if (b != '>') {
              err_ = SynErr("invalid sequence \"--\" not allowed in comments");
              return false;
            }
            break;
          }
          c0 = c1;
          c1 = b;
        }
        buf_.resize(buf_.size() - 3);
        t.kind = TokenKind::Comment;
        t.data = buf_;
        return true;
      }
      if (b == '[') {
        static const char kCDATA[] = "CDATA[";
        for (int i = 0; i < 6; ++i) {
          if (!MustGetC(b)) return false;
          if (b != static_cast<uint8_t>(kCDATA[i])) {
            err_ = SynErr("invalid <![ sequence");
            return false;
          }
        }
        if (!Text(-1, true)) return false;
        t.kind = TokenKind::CharData;
        t.data = text_;
        return true;
      }
      // A directive: <!DOCTYPE ...>, <!ENTITY ...>.
      buf_.clear();
      buf_ += static_cast<char>(b);
      uint8_t inquote = 0;
      int depth = 0;
      while (true) {
        if (!MustGetC(b)) return false;
        if (inquote == 0 && b == '>' && depth == 0) break;
      handle:
        buf_ += static_cast<char>(b);
        if (b == inquote) {
          inquote = 0;
        } else if (inquote != 0) {
        } else if (b == '\'' || b == '"') {
          inquote = b;
        } else if (b == '>') {
          --depth;
        } else if (b == '<') {
          static const char kOpen[] = "!--";
          bool comment = true;
          for (int i = 0; i < 3; ++i) {
            if (!MustGetC(b)) return false;
            if (b != static_cast<uint8_t>(kOpen[i])) {
              buf_.append(kOpen, static_cast<size_t>(i));
              ++depth;
              comment = false;
              break;
            }
          }
          if (!comment) goto handle;
          buf_.pop_back();
          uint8_t c0 = 0, c1 = 0;
          while (true) {
            if (!MustGetC(b)) return false;
            if (c0 == '-' && c1 == '-' && b == '>') break;
            c0 = c1;
            c1 = b;
          }
          buf_ += ' ';
        }
      }
      t.kind = TokenKind::Directive;
      t.data = buf_;
      return true;
    }
    default:
      break;
  }
  PutBack(b, fromBuf);
  t.kind = TokenKind::StartElement;
  StartElement& s = t.start;
  // Attributes are read into the items the list already holds, so their
  // strings keep their room.
  size_t attrs = 0;
  if (!NsName(s.Name)) {
    if (!err_) err_ = SynErr("expected element name after <");
    return false;
  }
  bool empty = false;
  while (true) {
    Space();
    fromBuf = nextByte_ < 0;
    if (!MustGetC(b)) return false;
    if (b == '/') {
      empty = true;
      if (!MustGetC(b)) return false;
      if (b != '>') {
        err_ = SynErr("expected /> in element");
        return false;
      }
      break;
    }
    if (b == '>') break;
    PutBack(b, fromBuf);
    if (attrs == s.Attr.size()) {
      if (spareAttrs_.empty()) {
        s.Attr.emplace_back();
      } else {
        s.Attr.push_back(std::move(spareAttrs_.back()));
        spareAttrs_.pop_back();
      }
    }
    Attr& a = s.Attr[attrs++];
    if (!NsName(a.Name)) {
      if (!err_) err_ = SynErr("expected attribute name in element");
      return false;
    }
    Space();
    if (!MustGetC(b)) return false;
    if (b != '=') {
      if (Strict) {
        err_ = SynErr("attribute name without = in element");
        return false;
      }
      UngetC(b);
      a.Value = a.Name.Local;
    } else {
      Space();
      if (!AttrVal()) return false;
      a.Value.assign(text_);
    }
  }
  // Items left over keep their strings' room for the next tags with more
  // attributes (a few only: a tag may have very many).
  while (s.Attr.size() > attrs) {
    if (spareAttrs_.size() < kSpareAttrs) spareAttrs_.push_back(std::move(s.Attr.back()));
    s.Attr.pop_back();
  }
  if (empty) {
    needClose_ = true;
    toClose_ = s.Name;
  }
  return true;
}

}  // namespace kalto::xml
