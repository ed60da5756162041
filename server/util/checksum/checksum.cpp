#include "server/util/checksum/checksum.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::util::checksum {
namespace {

const EVP_MD* Hash(const Algorithm& a) {
  std::string lower;
  for (char c : a) lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "sha256") return EVP_sha256();
  if (lower == "sha512") return EVP_sha512();
  return nullptr;
}

std::string Hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Looks at the context before every read.
Reader CtxReader(const Context& ctx, Reader inner) {
  return [ctx, inner = std::move(inner)](char* buf, size_t n) -> Result<size_t> {
    if (auto e = ctx.Err()) return Fail(*e);
    return inner(buf, n);
  };
}

Result<std::string> Digest(const Context& ctx, const Algorithm& algorithm, const Reader& reader) {
  const EVP_MD* md = Hash(algorithm);
  if (!md) return Fail(MakeVerifyError({algorithm, "", ""}));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), md, nullptr) != 1) return Fail("checksum: cannot start digest");
  Reader r = CtxReader(ctx, reader);
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = r(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(c.get(), buf.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> DigestFile(const Context& ctx, const std::string& path, const Algorithm& algorithm) {
  if (!Hash(algorithm)) return Fail(MakeVerifyError({algorithm, "", ""}));
  Result<std::string> out = Fail("checksum: not read");
  Status s = file::ReadWithCallback(path, [&](file::File& f) -> Status {
    out = Digest(ctx, algorithm, [&f](char* buf, size_t n) { return f.Read(buf, n); });
    if (!out) return Fail(out.error());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

// The expected checksum as bytes; empty when none was given.
Result<std::string> DecodeExpected(const std::string& expected, const Algorithm& algorithm) {
  std::string digits;
  for (char c : expected) {
    if (c != ':' && c != ' ') digits += c;
  }
  if (digits.empty()) return std::string();
  if (digits.size() % 2 != 0) return Fail(MakeVerifyError({algorithm, expected, ""}));
  std::string bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = HexVal(digits[i]), lo = HexVal(digits[i + 1]);
    if (hi < 0 || lo < 0) return Fail(MakeVerifyError({algorithm, expected, ""}));
    bytes += char(hi << 4 | lo);
  }
  return bytes;
}

Status VerifyImpl(const std::string& expected, const Algorithm& algorithm,
                  const std::function<Result<std::string>()>& digest) {
  auto want = DecodeExpected(expected, algorithm);
  if (!want) return Fail(want.error());
  if (want->empty()) {
    // Nothing to compare against is no proof of integrity.
    return Fail(MakeVerifyError({algorithm, "", "", true}));
  }
  auto got = digest();
  if (!got) return Fail(got.error());
  if (*got != *want) {
    auto hex = [](const std::string& b) { return Hex(reinterpret_cast<const unsigned char*>(b.data()), b.size()); };
    return Fail(MakeVerifyError({algorithm, hex(*want), hex(*got)}));
  }
  return Ok();
}

}  // namespace

std::string VerifyError::Message() const {
  if (Missing) return "missing checksum";
  if (!Actual.empty()) return "incorrect checksum";
  if (!Expected.empty()) return "malformed checksum [" + Expected + "]";
  return "unknown algorithm [" + Algorithm + "]";
}

Error MakeVerifyError(VerifyError v) {
  std::string msg = v.Message();
  return Error::WithCause(msg, Error(ErrVerify)).WithPayload(std::move(v));
}

Result<std::string> GetFile(const Context& ctx, const std::string& path, const Algorithm& algorithm) {
  if (algorithm.empty()) return std::string();
  auto d = DigestFile(ctx, path, algorithm);
  if (!d) return Fail(d.error());
  return Hex(reinterpret_cast<const unsigned char*>(d->data()), d->size());
}

Status VerifyFile(const Context& ctx, const std::string& path, const std::string& expected,
                  const Algorithm& algorithm) {
  return VerifyImpl(expected, algorithm, [&] { return DigestFile(ctx, path, algorithm); });
}

Status VerifyReader(const Context& ctx, const Reader& reader, const std::string& expected,
                    const Algorithm& algorithm) {
  return VerifyImpl(expected, algorithm, [&] { return Digest(ctx, algorithm, reader); });
}

Status Signature(const Context& ctx, const std::string& path, const Algorithm& algorithm) {
  if (algorithm != "sha256") return Fail("not supported algorithm [" + algorithm + "]");
  // Bound to the request: a tool that hangs ends at its deadline.
  auto r = exec::RunOptions(ctx, {.UseContext = true}, exec::Program(kManifestVerification), {path, "256"});
  if (!r.ok()) {
    Error err = r.status.error();
    logger::LogOutputAndError(logger::WithCtxOpID(ctx), pkg::logger::Level::Error, r.output, &err,
                              "Failed to validate file's signature [" + path + "]");
    return Fail(err);
  }
  return Ok();
}

}  // namespace zelc::util::checksum
