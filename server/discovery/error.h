// The numbered error that discovery, update listing and the planning
// reports share; the API layers choose their messages by its code.
//
//   return Fail(discovery::NewError(discovery::UpdateNotFoundError, "no update"));
//   if (auto c = discovery::CodeOf(err)) ...   // through any wrapping
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zelc::discovery {

using ErrorCode = int;

inline constexpr ErrorCode FileReadError = 1;
inline constexpr ErrorCode RepositoryCorruptedError = 2;
inline constexpr ErrorCode InvalidURLFormatError = 3;
inline constexpr ErrorCode UpdateNotFoundError = 4;
inline constexpr ErrorCode DirectoryError = 5;
inline constexpr ErrorCode PrecheckRunningError = 6;
inline constexpr ErrorCode AnalyticsServiceError = 7;
inline constexpr ErrorCode AnalyticsConnectionError = 8;
inline constexpr ErrorCode AnalyticsResultPendingError = 9;
inline constexpr ErrorCode ConsentDisabledError = 10;
inline constexpr ErrorCode NoProductsError = 11;
inline constexpr ErrorCode BundleParseError = 12;
inline constexpr ErrorCode BundleMissingError = 13;
inline constexpr ErrorCode InvalidTargetVersionError = 14;
inline constexpr ErrorCode GeneralError = 15;
inline constexpr ErrorCode MetadataParseError = 16;

// The payload that marks an error as a discovery error.
struct ErrorPayload {
  ErrorCode Code = 0;
  std::string Message;
};

// Text: "error_code: <code> error_message: <message>".
Error NewError(ErrorCode code, const std::string& message);
// The code of the discovery error in err's chain, if any.
std::optional<ErrorCode> CodeOf(const Error& err);

}  // namespace zelc::discovery
