// Error: the one error value of the service.
//
// An Error is an immutable text plus an optional cause (the error it wraps),
// an optional kind that callers test through any number of wrappers, and
// optional typed payload (an API error kind, localizable messages, errno).
// Copies share one node, so passing errors around is cheap.
//
//   static const zelc::ErrorKind kNotFound{"not found"};
//   zelc::Error e = zelc::Error::Wrap(zelc::Error(kNotFound), "loading draft");
//   if (e.Is(kNotFound)) { ... }            // true: "loading draft: not found"
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace zelc {

// A sentinel that identifies a kind of failure; compared by address.
struct ErrorKind {
  const char* name;  // default text of an error of this kind
};

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string text);
  // An error of a kind, with the kind's name as its text (or the given text).
  explicit Error(const ErrorKind& kind);
  Error(const ErrorKind& kind, std::string text);

  // "prefix: cause" with the cause kept reachable.
  static Error Wrap(Error cause, std::string_view prefix);
  // An error whose full text is given and which wraps cause (Go's "%w"),
  // optionally of a kind itself.
  static Error WithCause(std::string text, Error cause, const ErrorKind* kind = nullptr);
  // An error from an errno value, printed as "op path: strerror" (or
  // "op: strerror" without a path). ENOENT, EEXIST and EACCES/EPERM carry
  // the kinds ErrNotExist, ErrExist and ErrPermission.
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  // The whole text, causes included.
  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // The kind of this error itself (not of its causes), or nullptr.
  const ErrorKind* Kind() const { return node_->kind; }

  // Whether this error or any error it wraps is of the kind.
  bool Is(const ErrorKind& kind) const;

  // Payload: a copy of this error carrying value; Payload<T>() finds the
  // nearest payload of type T through the cause chain.
  template <class T>
  Error WithPayload(T value) const {
    return WithAny(std::any(std::move(value)));
  }
  template <class T>
  const T* Payload() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

  // The payload of this error itself, not of its causes.
  template <class T>
  const T* OwnPayload() const {
    return std::any_cast<T>(&node_->payload);
  }

  // The errno an error made by FromErrno carries, searched through causes; 0
  // when none.
  int Errno() const;

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Error WithAny(std::any payload) const;

  std::shared_ptr<const Node> node_;
};

// Common kinds.
inline constexpr ErrorKind ErrNotExist{"file does not exist"};
inline constexpr ErrorKind ErrExist{"file already exists"};
inline constexpr ErrorKind ErrPermission{"permission denied"};
inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind ErrClosed{"channel closed"};
inline constexpr ErrorKind ErrEOF{"EOF"};
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

}  // namespace zelc
