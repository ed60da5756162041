// The workflow environment: the named values of one execution, each kept as
// its JSON text, so that the whole environment can be checkpointed and sent
// to the peer without knowing the value types, and merged name by name.
//
//   auto e = NewEnv();
//   if (auto s = Store(e.get(), "target:vm.name.text", std::string("vm-1")); !s) ...
//   Result<std::string> name = Load<std::string>(e.get(), "target:vm.name.text");
//   if (!name && name.error().Payload<env::Error>()) ...   // an environment failure
//
// Load and Store of a value type T go through Codec<T>. The built-in value
// types below are ready to use; a record type gets its codec from its own
// JSON mapping (to_json/from_json) by including "env/json_codec.h" where it is
// loaded or stored, or by one explicit instantiation in its own .cpp
// (`template struct zelc::workflow::env::Codec<MyRecord>;`). nlohmann writes
// object keys in byte order; a record whose text form is fixed key by key
// (a peer payload carrying a state::JSON) specialises Codec<T> itself.
//
// Absent values: a std::optional holding nothing (a list, a map, a byte
// string) is written as null, which removes the name; an empty one is kept
// as [] / {} / "".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "server/workflow/env/timefmt.h"

namespace zelc::workflow::env {

namespace rawjson {
class Reader;
}

// A byte string: standard Base64 text in JSON.
using ByteString = std::vector<std::uint8_t>;
// Any JSON value, kept as its compact text.
struct RawJSON {
  std::string Text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// The payload that marks a failure of Load or Store; test for it with
// Payload<env::Error>() (through any wrapping). Op is "env" (no
// environment), "load" or "store".
struct Error {
  std::string Op;
  std::string Name;
};
// "wfenv: env not found in the context", or "wfenv: invalid <op> for <name>:
// <cause>" wrapping cause.
zelc::Error NewError(std::string op, std::string name, std::optional<zelc::Error> cause);

class Env;
std::shared_ptr<Env> NewEnv();

class Env {
 public:
  using Value = std::shared_ptr<const std::string>;

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // A copy of every value; the value texts are shared.
  std::shared_ptr<Env> Clone() const;
  // A copy of the listed names that exist (an empty list copies nothing).
  std::shared_ptr<Env> Clone(const std::vector<std::string>& names) const;
  // Writes every value of other into this environment. Never holds both
  // locks, so merging an environment into itself is harmless.
  void Merge(const Env& other);
  // Drops every value; every holder of this environment sees it empty.
  void Clear();

  // The stored JSON text of name; none when absent.
  Value Get(std::string_view name) const;
  // Whether the value map exists (it does after the first write).
  bool HasData() const;
  // A snapshot of the values, in ascending byte order of the names.
  std::map<std::string, Value> Data() const;

  // {"data":{"name":<value>,...}} with names in byte order, or
  // {"data":null} without a map.
  std::string JSON() const;
  void AppendJSON(std::string* out) const;
  // Reads that form; each value keeps its text (compacted). Keys other than
  // "data" are ignored.
  static Result<std::shared_ptr<Env>> FromJSON(std::string_view text);
  // The same from the reader's next value in one pass; false where the
  // reader gives up (FromJSON then tells why, or reads what it refused).
  static bool Read(rawjson::Reader& r, std::shared_ptr<Env>* out);

 private:
  friend Status StoreEncoded(Env* env, std::string_view name,
                             Result<std::optional<std::string>> encoded);
  void set(const std::string& name, Value value);  // none removes

  mutable std::mutex lock_;
  std::optional<std::map<std::string, Value, std::less<>>> data_;
};

// The JSON mapping of a value type: Encode gives none for a value that is
// JSON null; Decode gives none for empty text.
template <class T>
struct Codec {
  static Result<std::optional<std::string>> Encode(const T& value);
  static Result<std::optional<T>> Decode(std::string_view text);
};

template <class T>
Result<std::optional<std::string>> Encode(const T& value) {
  return Codec<T>::Encode(value);
}
template <class T>
Result<std::optional<T>> Decode(std::string_view text) {
  return Codec<T>::Decode(text);
}

// Lookup for Load: the stored text (none when the name is absent), or the
// "env" failure when there is no environment.
Result<Env::Value> LoadEncoded(const Env* env, std::string_view name);
// Store's update: none removes the name; an encoding failure becomes the
// "store" failure.
Status StoreEncoded(Env* env, std::string_view name, Result<std::optional<std::string>> encoded);
zelc::Error LoadFailed(std::string_view name, const zelc::Error& cause);

// The value under name, or T's zero value when the name is absent or null.
template <class T>
Result<T> Load(const Env* env, std::string_view name) {
  auto raw = LoadEncoded(env, name);
  if (!raw) return Fail(raw.error());
  if (*raw == nullptr) return T{};
  auto v = Codec<T>::Decode(**raw);
  if (!v) return Fail(LoadFailed(name, v.error()));
  if (!v->has_value()) return T{};
  return std::move(**v);
}
template <class T>
Result<T> Load(const std::shared_ptr<Env>& env, std::string_view name) {
  return Load<T>(env.get(), name);
}

template <class T>
Status Store(Env* env, std::string_view name, const T& value) {
  if (env == nullptr) return Fail(NewError("env", std::string(name), std::nullopt));
  return StoreEncoded(env, name, Codec<T>::Encode(value));
}
template <class T>
Status Store(const std::shared_ptr<Env>& env, std::string_view name, const T& value) {
  return Store(env.get(), name, value);
}

// The built-in value types, instantiated once in the environment's library.
extern template struct Codec<std::string>;
extern template struct Codec<std::int64_t>;
extern template struct Codec<bool>;
extern template struct Codec<Time>;
extern template struct Codec<ByteString>;
extern template struct Codec<std::optional<ByteString>>;
extern template struct Codec<std::vector<ByteString>>;
extern template struct Codec<std::optional<std::vector<ByteString>>>;
extern template struct Codec<std::vector<std::string>>;
extern template struct Codec<std::optional<std::vector<std::string>>>;
extern template struct Codec<std::vector<std::vector<std::string>>>;
extern template struct Codec<std::optional<std::vector<std::vector<std::string>>>>;
extern template struct Codec<std::vector<RawJSON>>;
extern template struct Codec<std::optional<std::vector<RawJSON>>>;
extern template struct Codec<std::map<std::string, std::string>>;
extern template struct Codec<std::optional<std::map<std::string, std::string>>>;
extern template struct Codec<std::map<std::string, bool>>;
extern template struct Codec<std::optional<std::map<std::string, bool>>>;

}  // namespace zelc::workflow::env
