#include "server/workflow/env/env.h"

#include <fmt/format.h>

#include <utility>

#include "server/workflow/env/rawjson.h"

namespace zelc::workflow::env {

zelc::Error NewError(std::string op, std::string name, std::optional<zelc::Error> cause) {
  Error payload{op, std::move(name)};
  if (op == "env" || !cause) {
    std::string text = op == "env" ? std::string("wfenv: env not found in the context")
                                   : fmt::format("wfenv: invalid {} for {}", op, payload.Name);
    return zelc::Error(std::move(text)).WithPayload(std::move(payload));
  }
  std::string text = fmt::format("wfenv: invalid {} for {}: {}", op, payload.Name, cause->Text());
  return zelc::Error::WithCause(std::move(text), *cause).WithPayload(std::move(payload));
}

std::shared_ptr<Env> NewEnv() { return std::make_shared<Env>(); }

std::shared_ptr<Env> Env::Clone() const {
  auto out = NewEnv();
  std::lock_guard lock(lock_);
  if (data_) {
    for (const auto& [k, v] : *data_) out->set(k, v);
  }
  return out;
}

std::shared_ptr<Env> Env::Clone(const std::vector<std::string>& names) const {
  auto out = NewEnv();
  std::lock_guard lock(lock_);
  if (data_) {
    for (const std::string& n : names) {
      auto it = data_->find(n);
      if (it != data_->end()) out->set(it->first, it->second);
    }
  }
  return out;
}

void Env::Merge(const Env& other) {
  auto copy = other.Clone();  // other's lock only while copying
  std::lock_guard lock(lock_);
  if (copy->data_) {
    for (auto& [k, v] : *copy->data_) set(k, v);
  }
}

void Env::Clear() {
  std::lock_guard lock(lock_);
  data_.reset();
}

void Env::set(const std::string& name, Value value) {
  if (!data_) data_.emplace();
  if (value == nullptr) {
    data_->erase(name);
  } else {
    (*data_)[name] = std::move(value);
  }
}

Env::Value Env::Get(std::string_view name) const {
  std::lock_guard lock(lock_);
  if (!data_) return nullptr;
  auto it = data_->find(name);
  return it == data_->end() ? nullptr : it->second;
}

bool Env::HasData() const {
  std::lock_guard lock(lock_);
  return data_.has_value();
}

std::map<std::string, Env::Value> Env::Data() const {
  std::lock_guard lock(lock_);
  if (!data_) return {};
  return std::map<std::string, Value>(data_->begin(), data_->end());
}

std::string Env::JSON() const {
  std::string out;
  AppendJSON(&out);
  return out;
}

void Env::AppendJSON(std::string* out) const {
  std::lock_guard lock(lock_);
  *out += "{\"data\":";
  if (!data_) {
    *out += "null}";
    return;
  }
  *out += '{';
  bool first = true;
  for (const auto& [k, v] : *data_) {
    if (!first) *out += ',';
    first = false;
    rawjson::AppendQuoted(out, k);
    *out += ':';
    *out += *v;
  }
  *out += "}}";
}

Result<std::shared_ptr<Env>> Env::FromJSON(std::string_view text) {
  auto e = NewEnv();
  auto s = rawjson::ForEachMember(text, [&](std::string key, std::string_view raw) -> Status {
    if (key != "data") return Ok();
    char c = rawjson::FirstChar(raw);
    if (c == 'n') {
      e->data_.reset();
      return Ok();
    }
    if (c != '{') return Fail("\"data\" is not an object");
    e->data_.emplace();
    return rawjson::ForEachMember(raw, [&](std::string name, std::string_view value) -> Status {
      e->set(name, std::make_shared<const std::string>(rawjson::Compact(value)));
      return Ok();
    });
  });
  if (!s) return Fail(zelc::Error::Wrap(s.error(), "env"));
  return e;
}

bool Env::Read(rawjson::Reader& r, std::shared_ptr<Env>* out) {
  auto e = NewEnv();  // nobody else holds it yet: no lock
  bool ok = r.Object([&](const std::string& key) {
    if (key != "data") return r.Skip(false);
    char c = r.Peek();
    if (c == 'n') {
      e->data_.reset();
      return r.Null();
    }
    if (c != '{') return false;
    e->data_.emplace();
    return r.Object([&](const std::string& name) {
      std::string_view raw;
      bool spaced = false;
      if (!r.Raw(&raw, &spaced)) return false;
      e->set(name, std::make_shared<const std::string>(spaced ? rawjson::Compact(raw) : std::string(raw)));
      return true;
    });
  });
  if (!ok) return false;
  *out = std::move(e);
  return true;
}

Result<Env::Value> LoadEncoded(const Env* env, std::string_view name) {
  if (env == nullptr) return Fail(NewError("env", std::string(name), std::nullopt));
  return env->Get(name);
}

Status StoreEncoded(Env* env, std::string_view name, Result<std::optional<std::string>> encoded) {
  if (env == nullptr) return Fail(NewError("env", std::string(name), std::nullopt));
  if (!encoded) return Fail(NewError("store", std::string(name), encoded.error()));
  Env::Value v;
  if (encoded->has_value()) v = std::make_shared<const std::string>(std::move(**encoded));
  std::lock_guard lock(env->lock_);
  env->set(std::string(name), std::move(v));
  return Ok();
}

zelc::Error LoadFailed(std::string_view name, const zelc::Error& cause) {
  return NewError("load", std::string(name), cause);
}

}  // namespace zelc::workflow::env
