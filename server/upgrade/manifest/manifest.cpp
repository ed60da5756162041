#include "server/upgrade/manifest/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/checksum/checksum.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::manifest {

namespace {

using json = nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Exactly where it can, else without regard to case; null counts as absent.
const json* Member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

void Str(const json& j, std::string_view key, std::string* out) {
  const json* m = Member(j, key);
  if (!m) return;
  if (!m->is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a string", key));
  *out = m->get<std::string>();
}

std::vector<std::string> StrList(const json& v, std::string_view key) {
  if (!v.is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw std::runtime_error(fmt::format("\"{}\" holds a value that is not a string", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

void List(const json& j, std::string_view key, std::vector<std::string>* out) {
  if (const json* m = Member(j, key)) *out = StrList(*m, key);
}

void Bool(const json& j, std::string_view key, bool* out) {
  const json* m = Member(j, key);
  if (!m) return;
  if (!m->is_boolean()) throw std::runtime_error(fmt::format("\"{}\" is not a boolean", key));
  *out = m->get<bool>();
}

void DecodeHeader(const json& h, Header& o) {
  if (!h.is_object()) throw std::runtime_error("\"header\" is not an object");
  Str(h, "productname", &o.ProductName);
  Str(h, "version", &o.Version);
  Str(h, "releasedate", &o.ReleaseDate);
  Str(h, "buildnumber", &o.Build);
  Bool(h, "RebootRequired", &o.RebootRequired);
  Str(h, "kb", &o.Kb);
  Str(h, "executeurl", &o.ExecuteURL);
  Str(h, "severity", &o.Severity);
  List(h, "AllowedSourceVersion", &o.AllowedSourceVersion);
  List(h, "version_upgrade_supported", &o.AllowedUpgradeSourceVersion);
  Str(h, "category", &o.Category);
  Str(h, "type", &o.PayloadType);
  Str(h, "summary", &o.Description);
  if (const json* m = Member(h, "supported_major_versions")) o.SupportedMajorVersions = StrList(*m, "supported_major_versions");
  Str(h, "cutoff_days", &o.CutoffDays);
  Str(h, "lower_cutoff_date", &o.LowerCutoffDate);
  List(h, "version_blocked", &o.VersionBlocked);
  List(h, "quick_patch_source", &o.QuickPatchSource);
  List(h, "workload_management_impact", &o.WorkloadManagementImpact);
  List(h, "leaf_services", &o.LeafService);
  if (const json* m = Member(h, "version_supported")) {
    if (m->is_string()) {
      o.VersionSupportedRaw.Text = m->get<std::string>();
    } else if (m->is_array()) {
      std::vector<std::string> l;
      for (const auto& e : *m) l.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      o.VersionSupportedRaw.List = std::move(l);
    } else {
      throw std::runtime_error("\"version_supported\" is neither a list nor a text");
    }
  }
  List(h, "on_prem_rdu_blocked_topologies", &o.OnPremRDUBlockedTopologies);
  Str(h, "changesetnumber", &o.ChangesetNumber);
  Str(h, "name", &o.Name);
  Str(h, "vendor", &o.Vendor);
  if (const json* m = Member(h, "onPremRduAvailable")) {
    if (!m->is_boolean()) throw std::runtime_error("\"onPremRduAvailable\" is not a boolean");
    o.OnPremRduAvailable = m->get<bool>();
  }
}

std::string TrimChars(std::string s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool Digits(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
bool ValidDate(int y, int mo, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<std::string> NormaliseReleaseDate(std::string_view t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool read = false;
  // "2006-01-02T15:04:05+00:00"
  if (t.size() == 25 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' &&
      t.substr(19) == "+00:00" && Digits(t.substr(0, 4), 4) && Digits(t.substr(5, 2), 2) && Digits(t.substr(8, 2), 2) &&
      Digits(t.substr(11, 2), 2) && Digits(t.substr(14, 2), 2) && Digits(t.substr(17, 2), 2)) {
    y = Num(t.substr(0, 4)), mo = Num(t.substr(5, 2)), d = Num(t.substr(8, 2));
    h = Num(t.substr(11, 2)), mi = Num(t.substr(14, 2)), s = Num(t.substr(17, 2));
    read = ValidDate(y, mo, d) && h < 24 && mi < 60 && s < 60;
  }
  // "January 2, 2006"
  if (!read) {
    static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
    size_t sp = t.find(' ');
    size_t comma = t.find(", ");
    if (sp != std::string_view::npos && comma != std::string_view::npos && comma > sp + 1) {
      std::string_view name = t.substr(0, sp), day = t.substr(sp + 1, comma - sp - 1), year = t.substr(comma + 2);
      for (int i = 0; i < 12; ++i) {
        if (name == months[i]) mo = i + 1;
      }
      if (mo && (Digits(day, 1) || Digits(day, 2)) && Digits(year, 4)) {
        y = Num(year), d = Num(day), h = mi = s = 0;
        read = ValidDate(y, mo, d);
      }
    }
  }
  if (!read || (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0)) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.000Z", y, mo, d, h, mi, s);
}

Status Manifest::ParseUpdate(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Parsing the release date {} from manifest file", logger::Truncated(Header.ReleaseDate));
  auto date = NormaliseReleaseDate(Header.ReleaseDate);
  if (!date) {
    log.Errorf("Unidentified format while parsing the release date from manifest: {}",
               logger::Truncated(Header.ReleaseDate));
    Error e("error while parsing release date");
    log.Errorf("Error while reading release date : {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  Header.ReleaseDate = *date;
  if (Header.VersionSupportedRaw.List) {
    for (const auto& v : *Header.VersionSupportedRaw.List) Header.AllowedSourceVersion.push_back(v);
  } else if (Header.VersionSupportedRaw.Text) {
    std::string_view text = *Header.VersionSupportedRaw.Text;
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      std::string part(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      part = TrimChars(TrimChars(TrimChars(TrimChars(part, " \t\r\n\v\f"), "["), "]"), "'");
      if (!part.empty()) Header.AllowedSourceVersion.push_back(part);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (Header.Description.empty()) Header.Description = "N/A";
  static const char* types[] = {"BUGFIX", "SECURITY", "BUGFIX_AND_SECURITY", "ENHANCEMENT", "INFORMATIONAL"};
  if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return Header.PayloadType == t; })) {
    Header.PayloadType = "BUGFIX";
  }
  return Ok();
}

Result<Manifest> Decode(std::string_view text) {
  Manifest m;
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("the manifest is not an object");
    if (const json* files = Member(j, "files")) {
      if (!files->is_object()) throw std::runtime_error("\"files\" is not an object");
      for (auto it = files->begin(); it != files->end(); ++it) {
        RpmFile f;
        Str(*it, "relativePath", &f.RelativePath);
        Str(*it, "version", &f.Version);
        Str(*it, "release", &f.Release);
        m.Files.emplace(it.key(), std::move(f));
      }
    }
    if (const json* h = Member(j, "header")) DecodeHeader(*h, m.Header);
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: cannot decode {}: {}", kRPMManifestFile, e.what()));
  }
  return m;
}

Result<Manifest> DecodeFile(const std::string& path) {
  std::string text;
  auto s = util::file::ReadWithCallback(path, [&](util::file::File& f) -> Status {
    char buf[64 * 1024];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      if (text.size() + *n > kMaxManifestBytes) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxManifestBytes));
      text.append(buf, *n);
    }
  });
  if (!s) return Fail(s.error());
  return Decode(text);
}

namespace {
class reader final : public Reader {
 public:
  Result<Manifest> ReadLocal(const Context& ctx, const std::string& path) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Validating manifest file");
    if (auto s = util::checksum::Signature(ctx, path, "sha256"); !s) {
      log.Errorf("Invalid manifest file: {}", logger::TruncatedError(s.error().Text()));
      return Fail(s.error());
    }
    log.Infof("Reading manifest file");
    auto m = DecodeFile(path);
    if (!m) {
      log.Errorf("Error while reading manifest file: {}", logger::TruncatedError(m.error().Text()));
      return Fail(m.error());
    }
    if (auto s = m->ParseUpdate(ctx); !s) {
      log.Errorf("Error while parsing update from manifest: {}", logger::TruncatedError(s.error().Text()));
      return Fail(s.error());
    }
    return m;
  }
};
}  // namespace

std::shared_ptr<Reader> NewReader() { return std::make_shared<reader>(); }

}  // namespace zelc::upgrade::manifest
