// The release catalogue reader: "upgrade_info.xml" of a repository, its
// first product list's first product's first upgrade list.
#include <libxml/tree.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "server/component/upgraderepo/upgraderepo.h"
#include "server/discovery/error.h"
#include "server/discovery/updateprovider/common.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/file/file_xml.h"

namespace zelc::discovery::updateprovider {

namespace {

bool Is(const xmlNode* n, const char* name) {
  // Plain byte comparison: zelc opens libxml2 on first use and forwards
  // only the functions it needs.
  return n->type == XML_ELEMENT_NODE && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

const xmlNode* FirstChild(const xmlNode* n, const char* name) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (Is(c, name)) return c;
  return nullptr;
}

// The element's own character data, not that of nested elements.
std::string OwnText(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Boolean spellings as the catalogue's publishers write them; an empty
// element is false.
Result<bool> ParseBool(const std::string& element, std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return Fail(fmt::format("{}: invalid boolean \"{}\"", element, text));
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "2006-01-02T15:04:05+00:00" only.
std::optional<std::string> CatalogueDate(std::string_view d) {
  if (d.size() != 25 || !d.ends_with("+00:00") || d[4] != '-' || d[7] != '-' || d[10] != 'T' || d[13] != ':' ||
      d[16] != ':')
    return std::nullopt;
  for (auto [at, n] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
    if (!Digits(d.substr(at, n))) return std::nullopt;
  return upgrade::manifest::NormaliseReleaseDate(d);
}

Status DecodeUpgrade(const xmlNode* u, Update* out) {
  std::map<std::string, std::string*> strings = {
      {"productName", &out->ProductName}, {"version", &out->Version},       {"releaseDate", &out->ReleaseDate},
      {"versionString", &out->Build},     {"kb", &out->Kb},                 {"executeUrl", &out->ExecuteURL},
      {"severity", &out->Severity},       {"category", &out->Category},     {"Type", &out->Type},
      {"updateType", &out->PayloadType},  {"Description", &out->Description}, {"cutoffDays", &out->CutoffDays},
      {"LowerCutoffDate", &out->LowerCutoffDate},
  };
  std::map<std::string, std::vector<std::string>*> lists = {
      {"allowedSourceVersions", &out->AllowedSourceVersion},
      {"allowedUpgradeSourceVersions", &out->AllowedUpgradeSourceVersion},
      {"versionSupported", &out->VersionSupported},
      {"versionBlocked", &out->VersionBlocked},
      {"quickPatchSource", &out->QuickPatchSource},
      {"workloadManagementImpact", &out->WorkloadManagementImpact},
  };
  size_t values = 0;
  for (const xmlNode* c = u->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (++values > kMaxCatalogueUpdates) return Fail("an upgrade has too many elements");
    const std::string name = reinterpret_cast<const char*>(c->name);
    if (auto s = strings.find(name); s != strings.end()) {
      *s->second = OwnText(c);
    } else if (auto l = lists.find(name); l != lists.end()) {
      l->second->push_back(OwnText(c));
    } else if (name == "supportedMajorVersions") {
      if (!out->SupportedMajorVersions) out->SupportedMajorVersions.emplace();
      out->SupportedMajorVersions->push_back(OwnText(c));
    } else if (name == "rebootRequired") {
      auto b = ParseBool(name, OwnText(c));
      if (!b) return Fail(b.error());
      out->RebootRequired = *b;
    } else if (name == "Critical") {
      auto b = ParseBool(name, OwnText(c));
      if (!b) return Fail(b.error());
      out->Critical = *b;
    }
  }
  return Ok();
}

class defaultRepo : public UpdateRepo {
 public:
  Result<Updates> List(const Context& ctx, const std::string& url, const config::KrConfig& kr, const Options&) override {
    auto log = logger::WithCtxOpID(ctx);
    auto dir = detail::MakeTempDir("default-repo-updates-");
    if (!dir) {
      log.Errorf("Could not create the temp directory: {}", logger::TruncatedError(dir.error().Text()));
      return Fail(NewError(DirectoryError, "error while creating directory for downloading updates from default repo"));
    }
    auto [f, s] = component::upgraderepo::DownloadManifestWithChecksum(
        ctx, dir->fixed, detail::RepositoryOf(url, kr), component::upgraderepo::File{.Path = std::string(kCatalogueFile)});
    if (!s) {
      log.Errorf("Could not download {}: {}",
                 logger::Truncated(kCatalogueFile), logger::TruncatedError(s.error().Text()));
      detail::RemoveTempDir(ctx, *dir);
      return Fail(s.error());
    }
    auto text = ReadBounded(dir->real + "/" + std::string(kCatalogueFile));
    detail::RemoveTempDir(ctx, *dir);
    if (!text) {
      log.Errorf("Could not read {}: {}",
                 logger::Truncated(kCatalogueFile), logger::TruncatedError(text.error().Text()));
      return Fail(NewError(RepositoryCorruptedError,
                           fmt::format("Could not read update details from xml file {}", kCatalogueFile)));
    }
    return internal::ParseCatalogue(ctx, *text);
  }

 private:
  static Result<std::string> ReadBounded(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
    if (static_cast<uint64_t>(st.st_size) > kMaxCatalogueBytes)
      return Fail(fmt::format("{}: larger than {} bytes", path, kMaxCatalogueBytes));
    return util::file::ReadBytes(path);
  }
};

}  // namespace

namespace internal {

std::vector<std::string> ParseAllowedVersions(std::string_view text) {
  std::vector<std::string> out;
  auto trim = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view v = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    v = trim(trim(trim(TrimSpace(v), '['), ']'), '\'');
    if (v.size() >= 2 && v.starts_with("u'")) v.remove_prefix(2);
    if (!v.empty()) out.emplace_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<Updates> ParseCatalogue(const Context& ctx, std::string_view xml) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string file(kCatalogueFile);
  Updates out;
  Status decoded = util::file::DecodeXML(xml, file, [&](const xmlNode* root) -> Status {
    // A catalogue without a product list, product or upgrade list offers nothing.
    const xmlNode* list = FirstChild(FirstChild(FirstChild(root, "productList"), "product"), "upgradeList");
    if (!list) return Ok();
    for (const xmlNode* u = list->children; u; u = u->next) {
      if (!Is(u, "upgrade")) continue;
      if (out.size() >= kMaxCatalogueUpdates) return Fail(fmt::format("more than {} upgrades", kMaxCatalogueUpdates));
      Update up;
      if (auto s = DecodeUpgrade(u, &up); !s) return s;
      out.push_back(std::move(up));
    }
    return Ok();
  });
  if (!decoded) {
    log.Errorf("Could not parse {}: {}", logger::Truncated(file), logger::TruncatedError(decoded.error().Text()));
    return Fail(NewError(RepositoryCorruptedError, fmt::format("Could not parse update details from xml file {}", file)));
  }
  for (auto& u : out) {
    if (size_t sp = u.Build.rfind(' '); sp != std::string::npos) u.Build = u.Build.substr(sp + 1);
    for (auto* l : {&u.AllowedUpgradeSourceVersion, &u.VersionBlocked, &u.VersionSupported})
      if (!l->empty()) *l = ParseAllowedVersions(l->front());
    if (u.SupportedMajorVersions && !u.SupportedMajorVersions->empty())
      *u.SupportedMajorVersions = ParseAllowedVersions(u.SupportedMajorVersions->front());
    auto date = CatalogueDate(u.ReleaseDate);
    if (!date) {
      log.Errorf("Error while parsing release date {} from xml file for update {} : {}", u.ReleaseDate, u.Version,
                 "not of the form 2006-01-02T15:04:05+00:00");
      return Fail(NewError(RepositoryCorruptedError, "error while parsing release date"));
    }
    u.ReleaseDate = *date;
    u.Severity = Upper(u.Severity);
    u.Category = Upper(u.Category);
  }
  return out;
}

}  // namespace internal

std::shared_ptr<UpdateRepo> NewDefaultRepo() { return std::make_shared<defaultRepo>(); }

}  // namespace zelc::discovery::updateprovider
