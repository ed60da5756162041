#include "lib/fennix/xml.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <mutex>

#include "lib/fennix/exception.h"
#include "lib/fennix/strutil.h"

namespace Fennix::Xml {

Ref<Node> Node::GetFirstChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c;
  }
  return nullptr;
}

bool Node::GetAttribute(std::string_view name, std::string* value) const {
  for (const auto& [k, v] : attrs_) {
    if (k == name) {
      if (value) *value = v;
      return true;
    }
  }
  return false;
}

std::string Node::GetAttribute(std::string_view name) const {
  std::string v;
  GetAttribute(name, &v);
  return v;
}

class DocumentBuilder : public XMLDocumentHandler {
 public:
  DocumentBuilder() : doc_(MakeRef<Document>()) {}
  void StartElement(const std::string& name, std::vector<std::pair<std::string, std::string>> attrs) override {
    auto n = MakeRef<Node>();
    n->name_ = name;
    n->attrs_ = std::move(attrs);
    if (open_.empty()) {
      if (doc_->root_) throw XMLParseException("a second root element", 0);
      doc_->root_ = n;
    } else {
      Frame& f = open_.back();
      f.node->children_.push_back(n);
      auto [it, fresh] = f.lastByName.try_emplace(name, n.get());
      if (!fresh) {
        it->second->next_ = n;
        it->second = n.get();
      }
    }
    open_.push_back(Frame{n.get(), {}});
  }
  void EndElement() override {
    if (open_.empty()) throw XMLParseException("an end without a start", 0);
    open_.pop_back();
  }
  void Characters(std::string_view text) override {
    if (!open_.empty()) open_.back().node->text_.append(text);
  }
  Ref<Document> GetDocument() const override { return doc_; }

 private:
  struct Frame {
    Node* node;
    std::map<std::string, Node*, std::less<>> lastByName;
  };
  Ref<Document> doc_;
  std::vector<Frame> open_;
};

Ref<XMLDocumentHandler> CreateXMLDocumentHandler() { return Ref<XMLDocumentHandler>(new DocumentBuilder); }

namespace {

std::string Text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string QName(const xmlNode* x) {
  std::string n = Text(x->name);
  if (x->ns && x->ns->prefix) n = StringUtil::StrCat(Text(x->ns->prefix), ":", n);
  return n;
}

void Walk(const xmlNode* x, XMLDocumentHandler* h) {
  std::vector<std::pair<std::string, std::string>> attrs;
  for (const xmlAttr* a = x->properties; a; a = a->next) {
    xmlChar* v = xmlNodeListGetString(x->doc, a->children, 1);
    std::string name = Text(a->name);
    if (a->ns && a->ns->prefix) name = StringUtil::StrCat(Text(a->ns->prefix), ":", name);
    attrs.emplace_back(std::move(name), Text(v));
    xmlFree(v);
  }
  h->StartElement(QName(x), std::move(attrs));
  for (const xmlNode* c = x->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      Walk(c, h);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      h->Characters(Text(c->content));
    }
  }
  h->EndElement();
}

class LibXmlParser : public XMLParser {
 public:
  void ParseFile(const std::string& path, XMLDocumentHandler* handler) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileIOException(StringUtil::StrCat("cannot open ", path, ": ", ::strerror(errno)));
    std::string text;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        throw FileIOException(StringUtil::StrCat("cannot read ", path, ": ", ::strerror(e)));
      }
      if (n == 0) break;
      if (text.size() + static_cast<size_t>(n) > kMaxInput) {
        ::close(fd);
        throw XMLParseException(StringUtil::StrCat(path, " is larger than the parser reads"), 0);
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ParseString(text, handler);
  }

  void ParseString(std::string_view text, XMLDocumentHandler* handler) override {
    if (text.size() > kMaxInput) throw XMLParseException("the text is larger than the parser reads", 0);
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    xmlParserCtxtPtr ctx = xmlNewParserCtxt();
    if (!ctx) throw Exception("out of memory");
    xmlDocPtr doc = xmlCtxtReadMemory(ctx, text.data(), static_cast<int>(text.size()), "text", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    if (!doc) {
      const xmlError* e = xmlCtxtGetLastError(ctx);
      int line = e ? e->line : 0;
      std::string msg = e && e->message ? StringUtil::Trim(e->message) : "cannot parse the XML text";
      xmlFreeParserCtxt(ctx);
      throw XMLParseException(msg, line);
    }
    struct Free {
      xmlDocPtr d;
      xmlParserCtxtPtr c;
      ~Free() {
        xmlFreeDoc(d);
        xmlFreeParserCtxt(c);
      }
    } free{doc, ctx};
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) throw XMLParseException("no root element", 0);
    Walk(root, handler);
  }
};

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Ref<XMLParser> CreateXMLParser() { return Ref<XMLParser>(new LibXmlParser); }

bool ValidateAnyURI(std::string_view text) {
  // The scheme: what comes before a ":" that precedes any "/", "?" or "#".
  size_t end = text.find_first_of(":/?#");
  if (end != std::string_view::npos && text[end] == ':') {
    if (end == 0) return false;
    char first = text[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    for (size_t i = 1; i < end; ++i) {
      if (!SchemeChar(text[i])) return false;
    }
  }
  bool fragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= text.size() || !Hex(text[i + 1]) || !Hex(text[i + 2])) return false;
      i += 2;
    } else if (c == '#') {
      if (fragment) return false;
      fragment = true;
    }
  }
  return true;
}

}  // namespace Fennix::Xml
