#include "server/zor/internal/cfg/cfg.h"

#include <algorithm>

#include "server/util/crypto/sensitive_json.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/env/json_codec.h"
#include "server/workflow/process/options.h"

namespace zelc::workflow::env {
// The record codecs of the catalogue's own value types, compiled here once.
template struct Codec<zelc::zor::internal::cfg::Bytes>;
template struct Codec<zelc::util::appliance::Version>;
template struct Codec<zelc::util::rpm::RPM>;
template struct Codec<RawJSON>;
template struct Codec<std::vector<zelc::zor::internal::cfg::FileSystem>>;
template struct Codec<zelc::zor::internal::cfg::Reference>;
template struct Codec<zelc::zor::internal::cfg::DbConnection>;
template struct Codec<zelc::zor::internal::cfg::PgPassEntry>;
template struct Codec<zelc::zor::internal::cfg::File>;
template struct Codec<zelc::zor::internal::cfg::Repository>;
}  // namespace zelc::workflow::env

namespace zelc::zor::internal::cfg {

namespace process = workflow::process;

std::string Key(std::string_view peer, std::string_view component, std::string_view name, std::string_view ext) {
  std::string out;
  std::string_view sep;
  auto add = [&](std::string_view part, std::string_view next) {
    if (part.empty()) return;
    out += sep;
    out += part;
    sep = next;
  };
  add(peer, ":");
  add(component, ".");
  add(name, ".");
  add(ext, ".");
  return out;
}

template <class T>
Result<T> Cfg<T>::Load(const Context& ctx) const {
  if (load) return load(ctx, *this);
  return workflow::engine::LoadEnv<T>(ctx, String());
}

template <class T>
zelc::Status Cfg<T>::Store(const Context& ctx, const T& value) const {
  return workflow::engine::StoreEnv(ctx, String(), value);
}

#define ZELC_CFG_INSTANTIATE(T) template class Cfg<T>;
ZELC_CFG_VALUE_TYPES(ZELC_CFG_INSTANTIATE)
#undef ZELC_CFG_INSTANTIATE

Cfg<std::string>::Loader loadDefaultValue(std::string def) {
  return [def = std::move(def)](const Context& ctx, const Cfg<std::string>& self) -> Result<std::string> {
    auto v = workflow::engine::LoadEnv<std::string>(ctx, self.String());
    if (!v) return Fail(v.error());
    return v->empty() ? def : *v;
  };
}

namespace {

process::ObjectPtr Node(process::Execute body, std::string name, std::vector<std::string> args) {
  auto a = process::Activity(std::move(body), std::move(name), std::move(args));
  a->With(process::TestSupport());
  return a;
}

process::ExecResult Failed(const Error& e) { return process::ExecResult{"", e}; }

}  // namespace

process::ObjectPtr Value(const Cfg<std::string>& v) {
  return Node(
      [v](const Context& ctx) -> process::ExecResult {
        auto s = v.Load(ctx);
        if (!s) return Failed(s.error());
        return {*s, std::nullopt};
      },
      "Value", {v.String()});
}

process::ObjectPtr SetValue(const Cfg<std::string>& v, std::string value) {
  return Node(
      [v, value](const Context& ctx) -> process::ExecResult {
        if (auto s = v.Store(ctx, value); !s) return Failed(s.error());
        return {};
      },
      "SetValue", {v.String(), value});
}

process::ObjectPtr ContainsValue(const Cfg<std::vector<std::string>>& v, std::string value) {
  return Node(
      [v, value](const Context& ctx) -> process::ExecResult {
        auto list = v.Load(ctx);
        if (!list) return Failed(list.error());
        bool found = std::find(list->begin(), list->end(), value) != list->end();
        return {found ? "yes" : "no", std::nullopt};
      },
      "ContainsValue", {v.String(), value});
}

process::ObjectPtr HasValue(const Cfg<std::string>& v) {
  return Node(
      [v](const Context& ctx) -> process::ExecResult {
        auto s = v.Load(ctx);
        if (!s) return Failed(s.error());
        return {s->empty() ? "no" : "yes", std::nullopt};
      },
      "HasValue", {v.String()});
}

namespace {
template <class L>
bool NonEmpty(const L& l) {
  if constexpr (requires { l.has_value(); }) {
    return l.has_value() && !l->empty();
  } else {
    return !l.empty();
  }
}
}  // namespace

template <class L>
process::ObjectPtr HasValues(const Cfg<L>& v) {
  return Node(
      [v](const Context& ctx) -> process::ExecResult {
        auto l = v.Load(ctx);
        if (!l) return Failed(l.error());
        return {NonEmpty(*l) ? "yes" : "no", std::nullopt};
      },
      "HasValues", {v.String()});
}

template process::ObjectPtr HasValues(const Cfg<std::vector<std::string>>&);
template process::ObjectPtr HasValues(const Cfg<std::optional<std::vector<RawJSON>>>&);

std::string ExecutionID(const Context& ctx) {
  workflow::engine::ExecuteContext ec = workflow::engine::ExecCtx(ctx);
  if (!ec.State.ExecutionID.empty() || !ec.Engine) return ec.State.ExecutionID;
  // A context bound to the engine alone (code outside an activity).
  return ec.Engine->State().ExecutionID;
}

}  // namespace zelc::zor::internal::cfg
