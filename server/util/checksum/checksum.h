// Digests of files and streams, their check against an expected checksum,
// and the check of a file's signature by the appliance's verification tool.
//
//   Status s = checksum::VerifyFile(ctx, ova, "ab:cd:...", "sha256");
//   if (!s && s.error().Is(checksum::ErrVerify)) {
//     const checksum::VerifyError* v = s.error().Payload<checksum::VerifyError>();
//   }
//
// Every digest reads through the request context: a cancelled request
// stops a long digest at the next read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::checksum {

// "sha256" or "sha512", compared without regard to case.
using Algorithm = std::string;

// What every verification failure wraps.
inline constexpr ErrorKind ErrVerify{"verify"};

// The payload of a verification failure; its message depends on which
// fields are set (see Message).
struct VerifyError {
  std::string Algorithm;
  std::string Expected;
  std::string Actual;
  // No expected checksum was given.
  bool Missing = false;
  // "missing checksum", "unknown algorithm [a]", "malformed checksum [e]"
  // or "incorrect checksum".
  std::string Message() const;
};
// The error for a VerifyError: its message, wrapping ErrVerify.
Error MakeVerifyError(VerifyError v);

// Reads up to n bytes into buf; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// Lower-case hexadecimal digest; empty without error for an empty
// algorithm (the file is not opened).
Result<std::string> GetFile(const Context& ctx, const std::string& path, const Algorithm& algorithm);
// ":" and blanks in the expected checksum are ignored, either case works.
// An empty expected checksum is refused: nothing would be verified.
Status VerifyFile(const Context& ctx, const std::string& path, const std::string& expected,
                  const Algorithm& algorithm);
Status VerifyReader(const Context& ctx, const Reader& reader, const std::string& expected,
                    const Algorithm& algorithm);
// Only "sha256" (exactly): runs the manifest-verification tool with the
// path and "256"; exit status 0 means the signature is valid.
Status Signature(const Context& ctx, const std::string& path, const Algorithm& algorithm);

// The verification tool of the appliance.
inline constexpr std::string_view kManifestVerification = "/usr/lib/plomvar/support/scripts/manifest-verification";

}  // namespace zelc::util::checksum
