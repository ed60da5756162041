#include "server/util/edgeproxy/edgeproxy.h"

#include <libxml/tree.h>

#include <charconv>
#include <cstring>

#include "server/util/file/file.h"

namespace zelc::util::edgeproxy {

namespace {

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) {
      return c;
    }
  }
  return nullptr;
}

Status ReadPort(const xmlNode* proxy, const char* name, int* out) {
  const xmlNode* n = Child(proxy, name);
  if (!n) return Ok();
  xmlChar* raw = xmlNodeGetContent(n);
  std::string text = raw ? reinterpret_cast<const char*>(raw) : "";
  xmlFree(raw);
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Fail("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  }
  *out = v;
  return Ok();
}

}  // namespace

Result<Config> GetFrom(const std::string& path) {
  Config cfg;
  Status s = file::ReadXML(path, [&](const xmlNode* root) -> Status {
    if (std::strcmp(reinterpret_cast<const char*>(root->name), "config") != 0) {
      return Fail("expected element type <config> but have <" +
                  std::string(reinterpret_cast<const char*>(root->name)) + ">");
    }
    const xmlNode* proxy = Child(root, "proxy");
    if (!proxy) return Ok();
    if (auto r = ReadPort(proxy, "httpPort", &cfg.proxy.HTTPPort); !r) return r;
    return ReadPort(proxy, "httpsPort", &cfg.proxy.HTTPSPort);
  });
  if (!s) return Fail(s.error());
  return cfg;
}

Result<Config> Get() { return GetFrom(file::Name("/etc/tarvik-edgeproxy/config.xml")); }

}  // namespace zelc::util::edgeproxy
