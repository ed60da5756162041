#include "server/util/edgeproxy/edgeproxy.h"

#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "server/util/file/file.h"
#include "server/util/file/file_xml.h"

namespace zelc::util::edgeproxy {

namespace {

// What the settings take from the document: the root's name and the text
// content of the first port elements of the root's first "proxy" child.
struct Doc {
  std::string root;
  bool proxy = false;
  std::optional<std::string> http, https;
};

Status ReadPort(const std::optional<std::string>& content, int* out) {
  if (!content) return Ok();
  const std::string& raw = *content;
  size_t b = raw.find_first_not_of(" \t\r\n");
  size_t e = raw.find_last_not_of(" \t\r\n");
  std::string text = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Fail("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  }
  *out = v;
  return Ok();
}

Result<Config> Decode(const Doc& d) {
  if (d.root != "config") return Fail("expected element type <config> but have <" + d.root + ">");
  Config cfg;
  if (!d.proxy) return cfg;
  if (auto r = ReadPort(d.http, &cfg.proxy.HTTPPort); !r) return Fail(r.error());
  if (auto r = ReadPort(d.https, &cfg.proxy.HTTPSPort); !r) return Fail(r.error());
  return cfg;
}

// A reader of exactly the shape the file has, so the service's start needs
// no XML library: an optional declaration (version 1.0, UTF-8, standalone),
// comments, white space, elements with plain ASCII names and attributes, and
// text and CDATA of printable ASCII with the five predefined entities. It
// declines everything else (other characters, name spaces, references,
// document types, processing instructions, anything malformed, very large or
// deep files), and libxml2 reads those as before, with its own verdict and
// messages.
class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) {}

  std::optional<Doc> Read() {
    if (s_.size() > kMaxBytes) return std::nullopt;
    if (Eat("<?xml") && !Declaration()) return std::nullopt;
    if (!Misc() || !Eat("<") || !Element()) return std::nullopt;
    if (!Misc() || i_ != s_.size()) return std::nullopt;
    return std::move(doc_);
  }

 private:
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kMaxAttributes = 32;

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Printable ASCII and the three white-space controls: no byte that needs
  // a character-set check.
  static bool IsPlain(char c) { return IsSpace(c) || (c >= 0x20 && c < 0x7f); }
  static bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }

  bool Eat(std::string_view lit) {
    if (s_.substr(i_).starts_with(lit)) {
      i_ += lit.size();
      return true;
    }
    return false;
  }
  bool Space() {
    size_t b = i_;
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    return i_ > b;
  }
  bool Name(std::string_view* out) {
    size_t b = i_;
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return false;
    while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    *out = s_.substr(b, i_ - b);
    return true;
  }
  bool Eq() {
    Space();
    if (!Eat("=")) return false;
    Space();
    return true;
  }
  // One of the five predefined entities, appended to out when given.
  bool Entity(std::string* out) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const auto& [ref, ch] : kEntities) {
      if (Eat(ref)) {
        if (out != nullptr) out->push_back(ch);
        return true;
      }
    }
    return false;
  }
  // A quoted value of plain characters without '<'; entities are checked
  // and left as they stand (no caller reads them).
  bool Quoted(std::string_view* out) {
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
    const char q = s_[i_++];
    size_t b = i_;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '&') {
        if (!Entity(nullptr)) return false;
        continue;
      }
      if (!IsPlain(s_[i_]) || s_[i_] == '<') return false;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    *out = s_.substr(b, i_++ - b);
    return true;
  }

  // After "<?xml": version 1.0, then an optional UTF-8 encoding and
  // standalone, in that order.
  bool Declaration() {
    std::string_view v;
    if (!Space() || !Eat("version") || !Eq() || !Quoted(&v) || v != "1.0") return false;
    bool encoding = false, standalone = false;
    while (true) {
      bool sp = Space();
      if (Eat("?>")) return true;
      if (!sp) return false;
      if (!encoding && !standalone && Eat("encoding")) {
        if (!Eq() || !Quoted(&v) || v.size() != 5) return false;
        for (size_t k = 0; k < 5; ++k) {
          char c = v[k] >= 'A' && v[k] <= 'Z' ? static_cast<char>(v[k] - 'A' + 'a') : v[k];
          if (c != "utf-8"[k]) return false;
        }
        encoding = true;
      } else if (!standalone && Eat("standalone")) {
        if (!Eq() || !Quoted(&v) || (v != "yes" && v != "no")) return false;
        standalone = true;
      } else {
        return false;
      }
    }
  }

  // After "<!--": no "--" inside, plain characters.
  bool Comment() {
    size_t end = s_.find("--", i_);
    if (end == std::string_view::npos || end + 2 >= s_.size() || s_[end + 2] != '>') return false;
    for (size_t k = i_; k < end; ++k) {
      if (!IsPlain(s_[k])) return false;
    }
    i_ = end + 3;
    return true;
  }

  // White space and comments.
  bool Misc() {
    while (true) {
      Space();
      if (!Eat("<!--")) return true;
      if (!Comment()) return false;
    }
  }

  // Appends text to the port element being read, line ends made "\n" as a
  // parser makes them.
  void Keep(std::string_view text) {
    if (capture_ == nullptr) return;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\r') {
        capture_->push_back('\n');
        if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
      } else {
        capture_->push_back(text[k]);
      }
    }
  }

  // After the '<' of a start tag: the name, attributes (each after white
  // space, none twice), then "/>" or ">". Sets *empty for "/>".
  bool StartTag(std::string_view* name, bool* empty) {
    if (!Name(name)) return false;
    std::vector<std::string_view> seen;
    while (true) {
      bool sp = Space();
      if (Eat("/>")) {
        *empty = true;
        return true;
      }
      if (Eat(">")) {
        *empty = false;
        return true;
      }
      std::string_view attr, value;
      if (!sp || !Name(&attr) || attr.starts_with("xml") || !Eq() || !Quoted(&value)) return false;
      for (std::string_view other : seen) {
        if (other == attr) return false;
      }
      if (seen.size() == kMaxAttributes) return false;
      seen.push_back(attr);
    }
  }

  // Picks the parts the settings read as an element opens at depth (the
  // root is 1).
  void Opened(std::string_view name, size_t depth) {
    if (depth == 1) {
      doc_.root = name;
    } else if (depth == 2 && !doc_.proxy && name == "proxy") {
      doc_.proxy = true;
      inProxy_ = true;
    } else if (depth == 3 && inProxy_ && capture_ == nullptr) {
      std::optional<std::string>* port = name == "httpPort" ? &doc_.http : name == "httpsPort" ? &doc_.https : nullptr;
      if (port != nullptr && !port->has_value()) {
        port->emplace();
        capture_ = &**port;
      }
    }
  }
  void Closed(size_t depth) {
    if (depth == 3) capture_ = nullptr;
    if (depth == 2) inProxy_ = false;
  }

  // After the root's '<': the whole element, without recursion.
  bool Element() {
    std::vector<std::string_view> open;
    std::string_view name;
    bool empty = false;
    if (!StartTag(&name, &empty)) return false;
    Opened(name, 1);
    if (empty) return true;
    open.push_back(name);
    while (!open.empty()) {
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '<') {
        if (Eat("</")) {
          if (!Name(&name) || name != open.back()) return false;
          Space();
          if (!Eat(">")) return false;
          Closed(open.size());
          open.pop_back();
        } else if (Eat("<!--")) {
          if (!Comment()) return false;
        } else if (Eat("<![CDATA[")) {
          size_t end = s_.find("]]>", i_);
          if (end == std::string_view::npos) return false;
          for (size_t k = i_; k < end; ++k) {
            if (!IsPlain(s_[k])) return false;
          }
          Keep(s_.substr(i_, end - i_));
          i_ = end + 3;
        } else {
          ++i_;
          if (open.size() == kMaxDepth || !StartTag(&name, &empty)) return false;
          Opened(name, open.size() + 1);
          if (empty) {
            Closed(open.size() + 1);
          } else {
            open.push_back(name);
          }
        }
      } else if (s_[i_] == '&') {
        if (!Entity(capture_)) return false;
      } else {
        size_t b = i_;
        while (i_ < s_.size() && s_[i_] != '<' && s_[i_] != '&') {
          if (!IsPlain(s_[i_])) return false;
          ++i_;
        }
        std::string_view text = s_.substr(b, i_ - b);
        if (text.find("]]>") != std::string_view::npos) return false;
        Keep(text);
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  Doc doc_;
  bool inProxy_ = false;
  std::string* capture_ = nullptr;
};

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) {
      return c;
    }
  }
  return nullptr;
}

std::optional<std::string> Content(const xmlNode* parent, const char* name) {
  const xmlNode* n = Child(parent, name);
  if (!n) return std::nullopt;
  xmlChar* raw = xmlNodeGetContent(n);
  std::string text = raw ? reinterpret_cast<const char*>(raw) : "";
  xmlFree(raw);
  return text;
}

}  // namespace

std::optional<Result<Config>> DecodePlain(std::string_view text) {
  std::optional<Doc> d = PlainReader(text).Read();
  if (!d) return std::nullopt;
  return Decode(*d);
}

Result<Config> DecodeLibxml2(std::string_view text, const std::string& path) {
  Result<Config> cfg = Fail("no root element");
  Status s = file::DecodeXML(text, path, [&](const xmlNode* root) -> Status {
    Doc d;
    d.root = reinterpret_cast<const char*>(root->name);
    if (const xmlNode* proxy = d.root == "config" ? Child(root, "proxy") : nullptr) {
      d.proxy = true;
      d.http = Content(proxy, "httpPort");
      d.https = Content(proxy, "httpsPort");
    }
    cfg = Decode(d);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return cfg;
}

Result<Config> GetFrom(const std::string& path) {
  auto text = file::ReadBytes(path);
  if (!text) return Fail(text.error());
  // The start reads the file without libxml2 (zelc opens it on first use).
  if (auto cfg = DecodePlain(*text)) return std::move(*cfg);
  return DecodeLibxml2(*text, path);
}

Result<Config> Get() { return GetFrom(file::Name("/etc/tarvik-edgeproxy/config.xml")); }

}  // namespace zelc::util::edgeproxy
