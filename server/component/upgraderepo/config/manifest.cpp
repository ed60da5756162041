// The repository manifest: the XML catalogue of packages.
#include <fmt/format.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>

#include "server/component/upgraderepo/config/config.h"
#include "server/util/file/file.h"

namespace zelc::component::upgraderepo::config {

namespace {

// Bounds for a hostile manifest.
constexpr size_t kMaxEntries = 100000;

// The type test comes first because text and comment nodes sit among the children too, and only
// elements may match.
bool Is(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Gives the text of the node and everything below it. libxml2 allocates that text, so it is copied
// into the string before xmlFree releases it.
std::string Text(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// An absent attribute comes back as an empty string, the same as an empty one; Int and Bool rely
// on this to leave their defaults alone.
std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* c = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// Surrounding white space is dropped, so " 42\n" reads as 42. Empty text is no error and leaves
// *out as it was, which is 0 for a fresh record. The number must use up the whole text: for "4x"
// the parse stops at "x" and the value is refused, as is one that overflows 64 bits.
Status Int(std::string_view what, std::string s, int64_t* out) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  if (s.empty()) return Ok();
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Fail(fmt::format("xml: {}: invalid integer \"{}\"", what, s));
  return Ok();
}

// Accepts just "true", "1", "false" and "0", in lower case and without trimming. Empty text keeps
// the default, so a package without the attribute stays false.
Status Bool(std::string_view what, const std::string& s, bool* out) {
  if (s.empty()) return Ok();
  if (s == "true" || s == "1") *out = true;
  else if (s == "false" || s == "0") *out = false;
  else return Fail(fmt::format("xml: {}: invalid boolean \"{}\"", what, s));
  return Ok();
}

// Fills *m from the children of the root. Unknown elements are ignored; a repeated simple element
// overwrites the earlier value, while list elements append. On an error *m is left partly filled,
// so it must not be used then.
Status Decode(const xmlNode* root, Manifest* m) {
  size_t count = 0;
  // One count is shared by update infos, extended configs and packages: the 100,000th entry still
  // passes, the next one fails the read. It runs before an entry is built, so the lists cannot
  // grow past the bound.
  auto more = [&]() -> Status {
    if (++count > kMaxEntries) return Fail("xml: manifest has too many entries");
    return Ok();
  };
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (Is(c, "version")) m->Version = Text(c);
    else if (Is(c, "product")) m->Product = Text(c);
    else if (Is(c, "fullVersion")) m->FullVersion = Text(c);
    else if (Is(c, "buildNumber")) {
      if (auto s = Int("buildNumber", Text(c), &m->BuildNumber); !s) return s;
    } else if (Is(c, "changeNumber")) {
      if (auto s = Int("changeNumber", Text(c), &m->ChangeNumber); !s) return s;
    } else if (Is(c, "description")) m->Description = Text(c);
    else if (Is(c, "vendor")) m->Vendor = Text(c);
    else if (Is(c, "releaseDate")) m->ReleaseDate = Text(c);
    else if (Is(c, "UpdateInfoList")) {
      for (const xmlNode* u = c->children; u; u = u->next) {
        if (!Is(u, "UpdateInfo")) continue;
        if (auto s = more(); !s) return s;
        UpdateInfo ui;
        for (const xmlNode* f = u->children; f; f = f->next) {
          if (Is(f, "introduced-version")) ui.IntroducedVersion = Text(f);
          else if (Is(f, "category")) ui.Category = Text(f);
          else if (Is(f, "severity")) ui.Severity = Text(f);
          else if (Is(f, "affected-version")) ui.AffectedVersion = Text(f);
          else if (Is(f, "description")) ui.Description = Text(f);
          else if (Is(f, "reference-type")) ui.ReferenceType = Text(f);
          else if (Is(f, "reference-id")) ui.ReferenceID = Text(f);
          else if (Is(f, "reference-url")) ui.ReferenceURL = Text(f);
        }
        m->UpdateInfoList.push_back(std::move(ui));
      }
    } else if (Is(c, "ExtendedConfigList")) {
      for (const xmlNode* e = c->children; e; e = e->next) {
        if (!Is(e, "ExtendedConfig")) continue;
        if (auto s = more(); !s) return s;
        m->ExtendedConfigList.push_back({Attr(e, "name"), Attr(e, "value")});
      }
    } else if (Is(c, "packageGroups")) {
      // Each packageGroups element adds its own PackageGroup. Document order is kept throughout,
      // which matters to a search that takes the first package of a name.
      PackageGroup pg;
      for (const xmlNode* g = c->children; g; g = g->next) {
        if (!Is(g, "group")) continue;
        Group grp;
        for (const xmlNode* p = g->children; p; p = p->next) {
          if (!Is(p, "package")) continue;
          if (auto s = more(); !s) return s;
          Package pk;
          pk.Name = Attr(p, "name");
          pk.Version = Attr(p, "version");
          pk.Arch = Attr(p, "arch");
          pk.PackageType = Attr(p, "type");
          if (auto s = Int("size", Attr(p, "size"), &pk.Size); !s) return s;
          if (auto s = Bool("non-tarvik", Attr(p, "non-tarvik"), &pk.NonTarvik); !s) return s;
          for (const xmlNode* f = p->children; f; f = f->next) {
            if (Is(f, "location")) pk.Location = Text(f);
            else if (Is(f, "checksum")) pk.Sha1 = Text(f);
            else if (Is(f, "checksum256")) pk.Sha256 = Text(f);
          }
          grp.Packages.push_back(std::move(pk));
        }
        pg.Groups.push_back(std::move(grp));
      }
      m->PackageGroups.push_back(std::move(pg));
    }
  }
  return Ok();
}

}  // namespace

// The callback decodes into m while the parsed tree is at hand. Any failure, from reading or from
// decoding, returns just the error and drops the partly filled manifest.
Result<Manifest> ReadManifest(const std::string& dir) {
  Manifest m;
  auto s = util::file::ReadXML(util::file::Name(dir, std::string(kManifestFile)),
                               [&](const xmlNode* root) { return Decode(root, &m); });
  if (!s) return Fail(s.error());
  return m;
}

}  // namespace zelc::component::upgraderepo::config
