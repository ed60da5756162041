// Error chains of the service's components: a kind names the failed step
// and its parameters, a link carries the detail and the cause.
//
//   static const errorx::ErrorKind ErrMount = errorx::New("mount", {"fs"});
//   return Fail(ErrMount.Wrap(cmdErr).Param("fs", fs).Msg("device busy"));
//   // "mount(fs:/dev/sdb): device busy: exit status 32"
//   if (err.Is(ErrMount.Kind())) ...
//   auto fs = errorx::Param<std::string>(err, &ErrMount, "fs");
#pragma once

#include <fmt/format.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelc::errorx {

class Error;

class ErrorKind {
 public:
  ErrorKind(std::string msg, std::vector<std::string> params);
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  // The kind's message.
  const std::string& Message() const { return msg_; }
  const std::vector<std::string>& Params() const { return params_; }
  // Identity for Error::Is.
  const zelc::ErrorKind& Kind() const { return kind_; }
  // The kind itself as an error.
  zelc::Error AsError() const { return zelc::Error(kind_, msg_); }

  // A link of this kind; a cause that is already a link of this kind is
  // returned as it is.
  Error Wrap(std::optional<zelc::Error> cause = std::nullopt) const;
  template <class... Args>
  Error Wrapf(std::optional<zelc::Error> cause, fmt::format_string<Args...> f, Args&&... args) const;

 private:
  std::string msg_;
  std::vector<std::string> params_;
  zelc::ErrorKind kind_;
};

// Kinds are created once at start and live for the whole process.
const ErrorKind& New(std::string msg, std::vector<std::string> params = {});

// One link while it is being built; converts to zelc::Error.
class Error {
 public:
  Error& Msg(const std::string& text);
  template <class T>
  Error& Param(const std::string& name, T value) {
    std::string printed;
    if constexpr (fmt::is_formattable<T>::value) {
      printed = fmt::format("{}", value);
    } else if constexpr (requires { value.String(); }) {
      printed = value.String();
    } else {
      printed = "{...}";
    }
    SetParam(name, std::any(std::move(value)), std::move(printed));
    return *this;
  }
  operator zelc::Error() const { return Build(); }
  zelc::Error Build() const;
  // The text of the whole chain.
  std::string Text() const { return Build().Text(); }

  struct Link {
    const ErrorKind* kind = nullptr;
    std::string msg;
    std::map<std::string, std::pair<std::any, std::string>> params;  // value, printed form
  };

 private:
  friend class ErrorKind;
  void SetParam(const std::string& name, std::any v, std::string printed);
  Link link_;
  std::optional<zelc::Error> cause_;
};

// The errorx link an error stands for, or nullptr.
const Error::Link* LinkOf(const zelc::Error& e);

// Walks the chain's errorx links; at the first one of the kind (any kind
// when null) looks the parameter up.
template <class T>
std::optional<T> Param(const zelc::Error& chain, const ErrorKind* kind, const std::string& name) {
  for (const zelc::Error* e = &chain; e; e = e->Cause()) {
    const Error::Link* l = LinkOf(*e);
    if (!l) return std::nullopt;
    if (kind && l->kind != kind) continue;
    auto it = l->params.find(name);
    if (it == l->params.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second.first)) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

template <class... Args>
Error ErrorKind::Wrapf(std::optional<zelc::Error> cause, fmt::format_string<Args...> f, Args&&... args) const {
  Error e = Wrap(std::move(cause));
  e.Msg(fmt::format(f, std::forward<Args>(args)...));
  return e;
}

}  // namespace zelc::errorx
