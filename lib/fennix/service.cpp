/*
 * Parses XML through libxml2 into a tree of plain nodes and answers path lookups on it, turning to
 * a parent config for what the tree lacks. A load builds a complete new tree first and swaps it in
 * under the config's mutex, so a failed load keeps the old one. The application, its info and the
 * last scratch config share one process-wide state with a mutex of its own. SetAppInfo has to come
 * before InitApp, which copies the info into the application it makes.
 */
#include "lib/fennix/service.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <sstream>

#include "lib/fennix/exception.h"
#include "lib/fennix/strutil.h"

namespace Fennix::Service {

struct Config::Node {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<std::unique_ptr<Node>> children;
};

namespace {

void InitXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void Convert(xmlNode* x, Config::Node* n);

// A slash inside brackets belongs to the value: "log/file[/tmp/x]/level" gives "log",
// "file[/tmp/x]" and "level". Empty segments are dropped, so "//a/" gives just "a" and Matches
// never gets an empty seg.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  for (char c : path) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == '/' && depth == 0) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

bool Matches(const Config::Node& n, const std::string& seg) {
  auto lb = seg.find('[');
  if (lb == std::string::npos || seg.back() != ']') return n.name == seg;
  if (n.name != seg.substr(0, lb)) return false;
  auto it = n.attrs.find("name");
  // For "db[main]" lb is 2 and the size 8, so the value is the 4 characters from index 3.
  return it != n.attrs.end() && it->second == seg.substr(lb + 1, seg.size() - lb - 2);
}

struct Mutex {
  std::mutex mu;
  AppInfo info;
  Ref<App> app;
  Ref<Config> scratch;
};
// Allocated once and never destroyed, so it can still be used while static objects are torn down
// at exit.
Mutex& State() {
  static auto* s = new Mutex;
  return *s;
}

}  // namespace

Config::Config(Ref<Config> parent) : parent_(std::move(parent)), root_(new Node) {}
Config::~Config() = default;

namespace {
void Convert(xmlNode* x, Config::Node* n) {
  n->name = reinterpret_cast<const char*>(x->name);
  for (xmlAttr* a = x->properties; a; a = a->next) {
    // libxml2 allocates this string and may give null for an empty attribute; it is copied, then
    // released with xmlFree.
    xmlChar* v = xmlNodeListGetString(x->doc, a->children, 1);
    n->attrs[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
  }
  std::string text;
  for (xmlNode* c = x->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      auto child = std::make_unique<Config::Node>();
      Convert(c, child.get());
      n->children.push_back(std::move(child));
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      text += reinterpret_cast<const char*>(c->content);
    }
  }
  n->text = StringUtil::Trim(text);
}

// Takes over ctx and doc and frees both. The error belongs to the context, so its line and message
// are copied out before the context goes.
std::unique_ptr<Config::Node> ParseDoc(xmlParserCtxtPtr ctx, xmlDocPtr doc, const std::string& what) {
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctx);
    int line = e ? e->line : 0;
    std::string msg = e && e->message ? StringUtil::Trim(e->message) : "cannot parse " + what;
    bool io = e && e->domain == XML_FROM_IO;
    xmlFreeParserCtxt(ctx);
    if (io || line == 0) throw Exception("cannot read " + what + ": " + msg);
    throw Xml::XMLParseException(msg, line);
  }
  auto root = std::make_unique<Config::Node>();
  Convert(xmlDocGetRootElement(doc), root.get());
  xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctx);
  return root;
}
}  // namespace

void Config::LoadXmlFile(const std::string& path) {
  InitXml();
  xmlParserCtxtPtr ctx = xmlNewParserCtxt();
  if (!ctx) throw Exception("out of memory");
  xmlDocPtr doc = xmlCtxtReadFile(ctx, path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  auto root = ParseDoc(ctx, doc, path);
  std::lock_guard lk(mu_);
  root_ = std::move(root);
}

void Config::LoadXmlString(const std::string& text) {
  InitXml();
  xmlParserCtxtPtr ctx = xmlNewParserCtxt();
  if (!ctx) throw Exception("out of memory");
  xmlDocPtr doc = xmlCtxtReadMemory(ctx, text.data(), static_cast<int>(text.size()), "string", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  // Handled here and not in ParseDoc, which turns an error without a line into a read failure; bad
  // text has to raise XMLParseException even when the line is 0.
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctx);
    int line = e ? e->line : 0;
    std::string msg = e && e->message ? StringUtil::Trim(e->message) : "cannot parse XML text";
    xmlFreeParserCtxt(ctx);
    throw Xml::XMLParseException(msg, line);
  }
  auto root = ParseDoc(ctx, doc, "XML text");
  std::lock_guard lk(mu_);
  root_ = std::move(root);
}

// The caller holds mu_, and the result points into the tree, so it must not be used once the lock
// is released. The walk starts at the root's children, so the root's own name is not part of a
// path. Among equal siblings the first one wins.
const Config::Node* Config::Lookup(const std::string& path) const {
  const Node* n = root_.get();
  for (const auto& seg : SplitPath(path)) {
    const Node* next = nullptr;
    for (const auto& c : n->children)
      if (Matches(*c, seg)) {
        next = c.get();
        break;
      }
    if (!next) return nullptr;
    n = next;
  }
  // An empty path leaves n at the root, which counts as absent.
  return n == root_.get() ? nullptr : n;
}

std::optional<std::string> Config::Find(const std::string& path) const {
  {
    std::lock_guard lk(mu_);
    if (const Node* n = Lookup(path)) return n->text;
  }
  // The lock is released by now, so a lookup never holds the locks of a config and its parent
  // together.
  if (parent_) return parent_->Find(path);
  return std::nullopt;
}

std::string Config::GetString(const std::string& path, const std::string& def) const {
  auto v = Find(path);
  return v ? *v : def;
}

long Config::GetLong(const std::string& path, long def) const {
  auto v = Find(path);
  // The default is only for an absent path: an element that is present but empty raises, since
  // ParseLong refuses empty text.
  return v ? StringUtil::ParseLong(*v) : def;
}

bool Config::GetBool(const std::string& path, bool def) const {
  auto v = Find(path);
  return v ? StringUtil::ParseBool(*v) : def;
}

// Writes to this tree only; a parent keeps its own value, which Find no longer reaches through
// this config.
void Config::SetString(const std::string& path, const std::string& value) {
  std::lock_guard lk(mu_);
  Node* n = root_.get();
  for (const auto& seg : SplitPath(path)) {
    Node* next = nullptr;
    for (auto& c : n->children)
      if (Matches(*c, seg)) {
        next = c.get();
        break;
      }
    if (!next) {
      // A missing level is created in the form that Matches will find again: "db[main]" becomes an
      // element "db" whose attribute "name" is "main".
      auto c = std::make_unique<Node>();
      auto lb = seg.find('[');
      if (lb != std::string::npos && seg.back() == ']') {
        c->name = seg.substr(0, lb);
        c->attrs["name"] = seg.substr(lb + 1, seg.size() - lb - 2);
      } else {
        c->name = seg;
      }
      next = c.get();
      n->children.push_back(std::move(c));
    }
    n = next;
  }
  n->text = value;
}

Ref<Config> CreateScratchConfig() {
  Ref<Config> c(new Config);
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.scratch = c;
  return c;
}

Ref<Config> CreateXmlStringConfig(const std::string& text) {
  Ref<Config> c(new Config);
  c->LoadXmlString(text);
  return c;
}

void SetAppInfo(const std::string& name, const std::string& version, long build, long other) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.info = AppInfo{name, version, build, other};
}

void InitApp(Config* scratch, const std::string& configFile) {
  Ref<Config> cfg(new Config(Ref<Config>(scratch)));
  cfg->LoadXmlFile(configFile);
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.app = Ref<App>(new App(s.info, cfg));
}

Ref<App> GetApp() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return s.app;
}

bool IsAppInitialized() { return static_cast<bool>(GetApp()); }

Ref<Config> GetCurrentConfig() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  if (s.app) return s.app->GetConfig();
  return s.scratch;
}

void ResetApp() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.app = nullptr;
  s.scratch = nullptr;
}

std::string GetDefaultLogPath(const std::string& serviceName) {
  return "/var/log/tarvik/" + serviceName + "/";
}

}  // namespace Fennix::Service
