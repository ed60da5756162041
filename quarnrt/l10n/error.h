// Framework messages: what every framework failure is made of.
//
// A framework message carries an identifier ("quarn.data.validate.mismatch"),
// its English text rendered from the runtime message catalog, and the named
// parameters that went into the text. Framework operations never throw; they
// give a list of messages, empty on success.
//
//   quarn::l10n::Messages errs;
//   errs.push_back(quarn::l10n::NewRuntimeError(
//       "quarn.data.validate.mismatch", {{"expectedType", "STRING"}, {"actualType", "nil"}}));
//   zelc::Error e = errs.front().ToError();   // text is the rendered message
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarnrt/l10n/params.h"

namespace quarn::l10n {

class Error {
 public:
  Error() = default;
  Error(std::string id, std::string text, Params args)
      : id_(std::move(id)), text_(std::move(text)), args_(std::move(args)) {}

  const std::string& ID() const { return id_; }
  // The rendered message; also the error text.
  const std::string& Text() const { return text_; }
  const Params& Args() const { return args_; }

  // The message as a service error: its text, with the message kept as payload
  // so FromError finds it again.
  zelc::Error ToError() const;
  // The framework message an error stands for, or nullptr when the error is
  // something else (a wrapper around a message counts as something else).
  static const Error* FromError(const zelc::Error& e);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string id_;
  std::string text_;
  Params args_;
};

// A framework failure: messages in the order they were reported.
using Messages = std::vector<Error>;

// A value, or the messages that explain why there is none.
template <class T>
using MessagesOr = std::expected<T, Messages>;

inline std::unexpected<Messages> Failed(Messages m) { return std::unexpected<Messages>(std::move(m)); }

// No catalog lookup, nothing logged.
Error NewError(std::string id, std::string text, Params args);
// Rendered from the runtime catalog by the default formatter and written to
// the framework log at error level.
Error NewRuntimeError(std::string_view id, Params args = {});
Error NewRuntimeErrorNoParam(std::string_view id);

// The errors' texts joined by "; ".
std::string GetErrorsString(const Messages& errs);
std::string GetErrorsString(const std::vector<zelc::Error>& errs);

}  // namespace quarn::l10n
