/*
 * Verifies an OVA in two passes over the archive. The first extracts just the manifest and
 * certificate files into a private temporary directory, where the certificate chain is checked
 * against the system roots and the signature against the manifest. Only then is the manifest
 * parsed and used, in the second pass, to check the digest of each remaining member as it is
 * streamed. The order matters: the digests mean nothing until the manifest that lists them has
 * been verified. The temporary directory is removed whatever the outcome.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "server/component/deployment/ova.h"
#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/checksum/checksum.h"
#include "server/util/file/file.h"
#include "server/util/ova/ova.h"

namespace zelc::component::deployment {
namespace {

namespace fs = std::filesystem;

// A certificate file is read whole; it holds one digest line and a chain.
constexpr off_t kMaxCertBytes = 1 << 20;

// Built once, on first use, and shared afterwards. The file must be one SHA256 or SHA512 digest
// line followed by certificate blocks, with nothing but white space after the last.
const RE2& CertPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    // Lets the dot match line breaks. Without it the pattern could not span the base64 lines of a
    // certificate, nor a chain of several.
    o.set_dot_nl(true);
    o.set_log_errors(false);
    return RE2(R"(\ASHA(?:256|512)\([^)]+\)=\s*[0-9a-fA-F]+\s*-----BEGIN CERTIFICATE-----.+-----END CERTIFICATE-----\s*\z)",
               o);
  }();
  return re;
}

// Includes the dot and looks at the file name only, so "dir.x/disk" gives an empty string and
// "a.b.mf" gives ".mf".
std::string Ext(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

Result<std::string> ReadCert(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the file read
  // is the one at this path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  // The size is checked before the buffer is allocated, so the file cannot dictate how much memory
  // is used. Exactly 1048576 bytes are still accepted.
  if (::fstat(fd, &st) != 0 || st.st_size > kMaxCertBytes) {
    ::close(fd);
    return Fail("read " + path + ": larger than " + std::to_string(kMaxCertBytes) + " bytes");
  }
  std::string text(size_t(st.st_size), '\0');
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::read(fd, text.data() + off, text.size() - off);
    // A signal may interrupt the read before any data arrives; the same read is then simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fd);
  // Cuts off the zero bytes that remain when the file yielded less than fstat announced.
  text.resize(off);
  return text;
}

// A chain longer than this is no signer's chain.
constexpr size_t kMaxChain = 16;

// The certificates after the digest line, signer first, as DER.
Result<std::vector<std::string>> CertChain(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) return Fail("OVA cert file has invalid format");
    end += kEnd.size();
    // Checked before parsing, so a 17th certificate ends the loop without being decoded, while a
    // chain of 16 passes.
    if (out.size() == kMaxChain) return Fail(fmt::format("OVA cert file holds more than {} certificates", kMaxChain));
    auto c = util::certificates::Parse(std::string_view(text).substr(at, end - at));
    if (!c) return Fail(c.error());
    out.push_back(util::certificates::EncodeDER(c->get()));
    // Continues after the END marker, so each block is taken once and the loop advances.
    at = end;
  }
  if (out.empty()) return Fail("OVA cert file has invalid format");
  return out;
}

Status Verify(const Context& ctx, const std::string& ova, const std::string& tmp) {
  auto log = logger::WithCtxOpID(ctx);
  auto failed = [&](Error e) {
    log.Errorf("Verify OVA signature failed: {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  };

  // The extension filter keeps the disk images out of the temporary directory; they are read later
  // as a stream.
  auto paths = util::ova::Read(ctx, ova, util::ova::SaveFile(tmp), util::ova::FilterExt({".cert", ".mf"}));
  if (!paths) {
    log.Errorf("Verify OVA signature failed: extract files from the OVA failed: {}",
               logger::TruncatedError(paths.error().Text()));
    return Fail(paths.error());
  }
  std::string mf, cert;
  int mfs = 0, certs = 0;
  for (const auto& p : *paths) {
    log.Infof("Verify OVA signature: extracted {}", logger::Truncated(p));
    // The paths hold the last match of each kind, which is unambiguous only because the counts
    // must both be 1 below.
    if (Ext(p) == ".mf") ++mfs, mf = p;
    if (Ext(p) == ".cert") ++certs, cert = p;
  }
  if (mfs != 1 || certs != 1)
    return failed(Error(fmt::format("OVA must contain exactly one .mf and one .cert file (found {} .mf, {} .cert)",
                                    mfs, certs)));

  auto text = ReadCert(cert);
  if (!text) {
    log.Errorf("Verify OVA signature failed: failed to read cert file: {}",
               logger::TruncatedError(text.error().Text()));
    return Fail(text.error());
  }
  // Checked before the chain is split, since CertChain only searches for markers and would ignore
  // stray text around them.
  if (!RE2::FullMatch(*text, CertPattern())) return failed(Error("OVA cert file has invalid format"));
  // The signature tool only proves that the certificate's key signed the
  // manifest; anyone can make such a key. The signer must lead to a root
  // the appliance trusts.
  auto chain = CertChain(*text);
  if (!chain) return failed(chain.error());
  if (auto s = helper::VerifyChainToSystemRoots(*chain); !s)
    return failed(Error::WithCause("OVA signing certificate is not trusted: " + s.error().Text(), s.error()));

  const std::string sig = mf + ".sha256";
  // The signature check is given just the manifest's path and the algorithm, so the certificate
  // file, with its digest line, has to be placed beside the manifest under that name first.
  if (auto s = util::file::Copy(cert, sig); !s) {
    log.Errorf("Verify OVA signature failed: failed to copy {} to {}: {}",
               logger::Truncated(Base(cert)), logger::Truncated(Base(sig)), logger::TruncatedError(s.error().Text()));
    return s;
  }
  if (auto s = util::checksum::Signature(ctx, mf, "sha256"); !s) return failed(s.error());

  log.Infof("Verify OVA files based on the manifest file {}", logger::Truncated(mf));
  int fd = ::open(mf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = Error::FromErrno("open", mf, errno);
    log.Errorf("Verify OVA signature failed: failed to open manifest: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  // Hands the parser data on demand. A return of 0 marks the end of the file, and interrupted
  // reads are repeated so that they are not mistaken for failures.
  auto manifest = util::ova::ParseManifest([fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read", "", errno));
      return size_t(r);
    }
  });
  ::close(fd);
  if (!manifest) {
    log.Errorf("Verify OVA signature failed: failed to parse manifest: {}",
               logger::TruncatedError(manifest.error().Text()));
    return Fail(manifest.error());
  }

  std::set<std::string> seen;
  // This pass accepts each member through its filter, so an unexpected file reaches the callback
  // and is refused instead of being skipped.
  auto pass = util::ova::Read(
      ctx, ova,
      [&](const util::ova::Stream& data, const std::string& name, int64_t) -> Result<std::string> {
        std::string ext = Ext(name);
        // The first pass has dealt with these two, and it made sure that there is only one of
        // each, so they need no manifest entry.
        if (ext == ".mf" || ext == ".cert") return name;
        log.Infof("Verify OVA signature: verifying file {}", logger::Truncated(name));
        // The manifest is searched by file name without directories, so "images/disk.vmdk" is
        // looked up as "disk.vmdk".
        std::string key = Base(name);
        auto it = manifest->find(key);
        if (it == manifest->end()) return Fail("OVA contains file not listed in manifest: " + name);
        Status s = util::checksum::VerifyReader(ctx, data, it->second.Digest, it->second.Algorithm);
        if (!s) return Fail(Error::WithCause("digest mismatch for " + name + ": " + s.error().Text(), s.error()));
        // Recorded only after the digest matched, so that seen holds verified names alone.
        seen.insert(key);
        log.Infof("Verify OVA signature: verified file {}", logger::Truncated(name));
        return name;
      },
      [](const std::string&) { return true; });
  if (!pass)
    return failed(Error::WithCause("payload verification failed: " + pass.error().Text(), pass.error()));
  // The reverse check: the pass above proves that members are listed, this loop that listed files
  // are present. Otherwise a removed disk would go unnoticed.
  for (const auto& [name, entry] : *manifest)
    if (!seen.contains(name)) return failed(Error("manifest entry missing from OVA: " + name));
  log.Info("Verify OVA signature completed");
  return Ok();
}

}  // namespace

Status VerifyOvaSignature(const Context& ctx, const std::string& ovaPath) {
  auto log = logger::WithCtxOpID(ctx);
  // The file record's local path, real already (as the checksum reads it).
  const std::string ova = ovaPath;
  log.Infof("Verify OVA signature [{}]", logger::Truncated(ova));
  // mkdtemp replaces the six X characters in place, so the name must be a writable string, and tmp
  // holds the real directory name afterwards.
  std::string tmp = util::file::Name("/var/tmp", "ova-sign-check-XXXXXX");
  if (!::mkdtemp(tmp.data())) {  // mode 0700
    Error e = Error::FromErrno("mkdtemp", tmp, errno);
    log.Errorf("Verify OVA signature failed: create temporary directory failed: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  // Verify has many early returns, so the directory is created and removed out here, where one
  // cleanup covers them all.
  Status st = Verify(ctx, ova, tmp);
  std::error_code ec;
  // The error_code overload does not throw on file system errors. A failed removal is logged as a
  // warning and leaves the verification result unchanged.
  fs::remove_all(tmp, ec);
  if (ec) log.Warnf("Verify OVA signature failed: remove temporary directory failed: {}",
                    logger::TruncatedError(ec.message()));
  return st;
}

}  // namespace zelc::component::deployment
