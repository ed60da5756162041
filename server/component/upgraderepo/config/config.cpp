/*
 * Turns repository and file settings to and from JSON, works out where a file is fetched from and
 * stored, and loads two catalogue files from a directory. ReadPVC fills a PVC through
 * ReadJSONFile, Member and Str, and the PVC lookups then search that data using SameRelease to
 * pick entries. ReadRPMManifest instead copies from a manifest decoded elsewhere. The catalogue
 * readers and SetPaths report failure in their return value, while the from_json functions throw,
 * so code that parses settings must be ready for exceptions.
 */
#include "server/component/upgraderepo/config/config.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <charconv>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "server/util/crypto/sensitive_json.h"
#include "server/upgrade/manifest/manifest.h"
#include "server/util/file/file.h"

namespace zelc::component::upgraderepo::config {

namespace {

// Strips slashes at both ends but keeps inner ones, so "/a/b//" becomes "a/b" and a string of
// slashes alone becomes empty.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char with the high bit set
  // has to pass through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The URL without its user-information part.
std::string DropUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // Ends the search at the authority, so an '@' in the path, query or fragment is never taken for
  // the end of the user information.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string Base64(std::string_view der) {
  // Each group of up to 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. 5 input bytes need 8 + 1; the resize below removes the
  // NUL.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length " + std::to_string(text.size()));
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they must be cut off here. "TQ=="
  // yields n = 3 and pad = 2, leaving 1 byte; without this the DER would end in stray zeros and
  // ParseDER would reject it.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Checks only that the bytes form exactly one certificate; the parsed object is freed and callers
// keep the DER itself.
Status ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail("x509: malformed certificate");
  // d2i_X509 moves p past what it consumed, so p short of the end means extra bytes follow the
  // certificate.
  bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(x);
  if (!whole) return Fail("x509: trailing data");
  return Ok();
}

// Reads a catalogue file whole, refusing one beyond the bound.
Result<nlohmann::json> ReadJSONFile(const std::string& path) {
  std::string text;
  auto s = util::file::ReadWithCallback(path, [&](util::file::File& f) -> Status {
    char buf[64 * 1024];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      // Tested before the append, so text never grows past the bound; a file of exactly
      // kMaxCatalogueBytes is still accepted.
      if (text.size() + *n > kMaxCatalogueBytes) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxCatalogueBytes));
      text.append(buf, *n);
    }
  });
  if (!s) return Fail(s.error());
  // The false argument turns off parse exceptions; bad JSON comes back as a discarded value,
  // checked next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("json: cannot decode {}", path));
  return j;
}

// Gives null alike for a non-object, a missing key and a JSON null, so callers handle one case.
// The pointer refers into j and is valid only while j lives unchanged.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing or null reads as an empty string, but another type throws, so calls belong inside a try
// block as in ReadPVC.
std::string Str(const nlohmann::json& j, const char* key) {
  auto* m = Member(j, key);
  if (!m) return {};
  if (!m->is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a string", key));
  return m->get<std::string>();
}

// Pattern syntax check: an unclosed "[" makes the pattern malformed.
bool PatternOK(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // A backslash consumes the next character, so "\[" opens no bracket; a backslash at the very
      // end is malformed.
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      // A ']' straight after the opening, or after its negation mark, is a literal member of the
      // set: "[]a]" closes at the second ']'.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

// Catalogue versions come as "<version>-<build>" or as five dotted parts.
bool SameRelease(const util::appliance::Version& v, const std::string& productVersion) {
  auto dash = productVersion.find('-');
  if (dash == std::string::npos) {
    auto eq = v.EqualUnifiedVersion(productVersion);
    return eq && *eq;
  }
  std::string build = productVersion.substr(dash + 1);
  build = build.substr(0, build.find('-'));
  int64_t b = 0;
  auto r = std::from_chars(build.data(), build.data() + build.size(), b);
  // The whole build text must be a number, so an empty, overflowing or partly numeric one such as
  // "56a" matches no release.
  if (r.ec != std::errc() || r.ptr != build.data() + build.size()) return false;
  auto eq = v.EqualUnifiedVersion(productVersion.substr(0, dash));
  if (!eq || !*eq) return false;
  // A build of zero on either side acts as a wildcard, leaving the version alone to decide; two
  // nonzero builds must be equal.
  return v.Build == 0 || b == 0 || v.Build == b;
}

}  // namespace

// Prefixes the message with the kind's name while keeping the kind itself on the error.
Error MakeError(const ErrorKind& cls, std::string_view msg) {
  return Error(cls, fmt::format("{}: {}", cls.name, msg));
}

// Works on its own copy of the file and returns it even on failure, with LocalPath already set.
std::pair<File, Status> Repository::SetPaths(File f, const std::string& dir) const {
  if (f.LocalPath.empty()) f.LocalPath = TrimSlashes(f.Path);
  std::string lp = f.LocalPath;
  while (!lp.empty() && lp.back() == '/') lp.pop_back();
  auto slash = lp.rfind('/');
  std::string last = slash == std::string::npos ? lp : lp.substr(slash + 1);
  if (last.empty()) last = ".";
  // Only the last path component survives, so "a/b/c.rpm" is placed directly in dir as "c.rpm", or
  // stays a bare name when dir is empty.
  f.LocalPath = dir.empty() ? last : util::file::Name(dir, last);

  std::string base = URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both sides are trimmed so that one slash joins them, and any credentials embedded in the URL
  // stay out of RemotePath.
  std::string remote = DropUserInfo(base + "/" + TrimSlashes(f.Path));
  auto u = quarn::bindings::Uri::Parse(remote);
  if (!u) {
    // Leaves a placeholder so RemotePath is set on failure too; the dereference relies on "*"
    // being parseable.
    f.RemotePath = *quarn::bindings::Uri::Parse("*");
    return {std::move(f), Fail(u.error())};
  }
  std::string scheme = Lower(u->Scheme());
  if (scheme.empty() || scheme == "file") {
    // Keep the parsed form but with a clean path.
    std::string clean = util::file::Clean(u->Path());
    if (clean != u->Path()) {
      std::string text = u->String();
      auto at = text.find(u->Path());
      if (at != std::string::npos) text.replace(at, u->Path().size(), clean);
      // If the cleaned text does not parse, the earlier form is kept.
      if (auto again = quarn::bindings::Uri::Parse(text)) u = std::move(again);
    }
    // Without a copy the file is used where it lies, so the source path replaces the one built
    // from dir. This applies only to local sources.
    if (f.SkipLocalCopy) f.LocalPath = u->Path();
  }
  f.RemotePath = std::move(*u);
  return {std::move(f), Ok()};
}

void to_json(nlohmann::json& j, const Repository& r) {
  j = nlohmann::json{{"url", r.URL}, {"userName", r.Username}, {"password", r.Password},
                     {"insecureSkipVerify", r.InsecureSkipVerify}};
  // The DER bytes are not valid JSON text, so they travel as base64, with null for no certificate.
  j["certificate"] = r.Certificate ? nlohmann::json(Base64(*r.Certificate)) : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, Repository& r) {
  // value() uses its default only for a missing key; a null or wrongly typed entry throws.
  r.URL = j.value("url", std::string());
  r.Username = j.value("userName", std::string());
  if (auto it = j.find("password"); it != j.end() && !it->is_null()) r.Password = it->get<util::crypto::Sensitive>();
  r.InsecureSkipVerify = j.value("insecureSkipVerify", false);
  // Cleared first so that a reused object does not keep an old certificate when the JSON has none.
  r.Certificate.reset();
  auto it = j.find("certificate");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error("certificate: not a string");
  auto der = Unbase64(it->get<std::string>());
  if (!der) throw std::runtime_error(der.error().Text());
  if (auto s = ParseDER(*der); !s) throw std::runtime_error(s.error().Text());
  r.Certificate = std::move(*der);
}

void to_json(nlohmann::json& j, const File& f) {
  j = nlohmann::json{{"packageName", f.PackageName},
                     {"path", f.Path},
                     {"checksum", f.Checksum},
                     {"checksumAlgorithm", f.ChecksumAlgorithm},
                     {"validationType", f.ValidationType},
                     {"size", f.Size},
                     {"downloadTimeout", static_cast<int64_t>(f.DownloadTimeout.count())},
                     {"skipLocalCopy", f.SkipLocalCopy},
                     {"localPath", f.LocalPath}};
  j["remotePath"] = f.RemotePath ? nlohmann::json(f.RemotePath->String()) : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, File& f) {
  f.PackageName = j.value("packageName", std::string());
  f.Path = j.value("path", std::string());
  f.Checksum = j.value("checksum", std::string());
  f.ChecksumAlgorithm = j.value("checksumAlgorithm", std::string());
  f.ValidationType = j.value("validationType", std::string());
  f.Size = j.value("size", uint64_t{0});
  f.DownloadTimeout = std::chrono::nanoseconds(j.value("downloadTimeout", int64_t{0}));
  f.SkipLocalCopy = j.value("skipLocalCopy", false);
  f.LocalPath = j.value("localPath", std::string());
  f.RemotePath.reset();
  if (auto it = j.find("remotePath"); it != j.end() && !it->is_null()) {
    auto u = quarn::bindings::Uri::Parse(it->get<std::string>());
    if (!u) throw std::runtime_error(u.error().Text());
    f.RemotePath = std::move(*u);
  }
}

Result<PVC> ReadPVC(const std::string& dir) {
  auto j = ReadJSONFile(util::file::Name(dir, std::string(kPVCFile)));
  if (!j) return Fail(j.error());
  PVC out;
  try {
    auto* patches = Member(*j, "patches");
    auto* kr = patches ? Member(*patches, "KORVANE") : nullptr;
    // A missing or wrongly shaped container is skipped and may leave the result empty, whereas a
    // field of the wrong type throws and fails the whole read.
    if (kr && kr->is_array()) {
      for (const auto& p : *kr) {
        PVCPatch patch;
        patch.ProductVersion = Str(p, "productVersion");
        auto* art = Member(p, "artifacts");
        auto* bundles = art ? Member(*art, "bundles") : nullptr;
        if (bundles && bundles->is_array()) {
          for (const auto& b : *bundles) {
            PVCBundle bundle;
            bundle.Type = Str(b, "type");
            if (auto* bins = Member(b, "binaries"); bins && bins->is_array()) {
              for (const auto& x : *bins) {
                PVCBinary bin;
                bin.FileName = Str(x, "fileName");
                if (auto* sz = Member(x, "size")) bin.Size = sz->get<uint64_t>();
                bin.Checksum = Str(x, "checksum");
                bundle.Binaries.push_back(std::move(bin));
              }
            }
            patch.Bundles.push_back(std::move(bundle));
          }
        }
        out.Korvane.push_back(std::move(patch));
      }
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: cannot decode {}: {}", kPVCFile, e.what()));
  }
  return out;
}

Result<PVCFound> PVC::FindFile(std::string_view pattern, const util::appliance::Version& v) const {
  std::string pat(pattern);
  // A malformed pattern matches nothing and ends in the not-found error below.
  bool ok = PatternOK(pat);
  for (const auto& p : Korvane) {
    if (!SameRelease(v, p.ProductVersion)) continue;
    for (const auto& b : p.Bundles) {
      if (b.Type != "PATCH") continue;
      for (const auto& bin : b.Binaries) {
        // FNM_PATHNAME keeps wildcards from matching a '/'. The first match in catalogue order
        // wins.
        if (ok && fnmatch(pat.c_str(), bin.FileName.c_str(), FNM_PATHNAME) == 0)
          return PVCFound{bin.FileName, bin.Size, bin.Checksum};
      }
    }
  }
  return Fail(fmt::format("could not find [{}] for version [{}] in PVC", pattern, v.String()));
}

Result<std::string> PVC::FindBuildnumber(const util::appliance::Version& v) const {
  std::string build;
  for (const auto& p : Korvane) {
    if (!SameRelease(v, p.ProductVersion)) continue;
    const std::string& pv = p.ProductVersion;
    if (auto dash = pv.find('-'); dash != std::string::npos) {
      auto rest = pv.substr(dash + 1);
      build = rest.substr(0, rest.find('-'));
      // The search goes on after a match, so among several matching entries the last one supplies
      // the build.
      continue;
    }
    size_t pos = 0;
    // Moves pos just past the fourth dot, where the fifth part starts: "1.2.3.4.567" gives "567".
    // With fewer dots pos ends as npos and build is left unchanged.
    for (int dots = 0; dots < 4 && pos != std::string::npos; ++dots) {
      pos = pv.find('.', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos != std::string::npos) build = pv.substr(pos, pv.find('.', pos) - pos);
  }
  if (build.empty()) return Fail("could not find build number from provided PVC");
  return build;
}

Result<RPMManifest> ReadRPMManifest(const std::string& dir) {
  // The one decoder of the file.
  auto m = upgrade::manifest::DecodeFile(util::file::Name(dir, std::string(kRPMManifestFile)));
  if (!m) return Fail(m.error());
  RPMManifest out;
  for (const auto& [name, f] : m->Files) out.Files.emplace_back(name, RPMFile{f.Release, f.Version});
  const auto& h = m->Header;
  RPMHeader& o = out.Header;
  o.BuildNumber = h.Build;
  o.ChangesetNumber = h.ChangesetNumber;
  o.CutoffDays = h.CutoffDays;
  o.Name = h.Name;
  o.ReleaseDate = h.ReleaseDate;
  o.Version = h.Version;
  o.VersionUpgradeSupported = h.AllowedUpgradeSourceVersion;
  // An absent list becomes an empty one, so readers of the result cannot tell the two apart.
  o.SupportedMajorVersions = h.SupportedMajorVersions.value_or(std::vector<std::string>{});
  o.OnPremRduAvailable = h.OnPremRduAvailable;
  o.Severity = h.Severity;
  o.Category = h.Category;
  o.Kb = h.Kb;
  o.ProductName = h.ProductName;
  o.Vendor = h.Vendor;
  o.Summary = h.Description;
  o.PayloadType = h.PayloadType;
  return out;
}

// Makes the same cut as DropUserInfo; text without "://" or user information comes back unchanged,
// and the query is kept as it is.
std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace zelc::component::upgraderepo::config
