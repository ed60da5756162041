#include "server/workflow/state/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "server/workflow/env/json_codec.h"
#include "server/workflow/env/rawjson.h"

namespace zelc::workflow::state {

namespace {

using env::rawjson::AppendQuoted;
using nlohmann::json;

void Key(std::string* out, std::string_view k) {
  AppendQuoted(out, k);
  *out += ':';
}

void AppendState(std::string* out, const process::State& s) {
  *out += fmt::format("{{\"c\":{}", s.Code);
  if (s.Flags != 0) *out += fmt::format(",\"f\":{}", s.Flags);
  *out += '}';
}

void AppendEvent(std::string* out, const Event& e) {
  *out += fmt::format("{{\"i\":{},\"p\":{},\"t\":", e.ID, e.ParentID);
  AppendQuoted(out, env::FormatRFC3339Nano(e.Timestamp));
  *out += ",\"s\":";
  AppendState(out, e.State);
  *out += '}';
}

// A map with text keys (std::map keeps them in byte order), null when absent.
template <class M, class F>
void AppendMap(std::string* out, const std::shared_ptr<M>& m, F value) {
  if (!m) {
    *out += "null";
    return;
  }
  *out += '{';
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) *out += ',';
    first = false;
    Key(out, k);
    value(out, v);
  }
  *out += '}';
}

void AppendPool(std::string* out, const Pool& p) {
  auto state = [](std::string* o, const process::State& s) { AppendState(o, s); };
  auto count = [](std::string* o, std::int64_t n) { *o += std::to_string(n); };
  *out += "{\"wait\":";
  AppendMap(out, p.Wait, state);
  *out += ",\"active\":";
  AppendMap(out, p.Active, state);
  *out += ",\"outcomes\":";
  if (!p.Outcomes) {
    *out += "null";
  } else {
    // Event numbers are keys as texts, sorted as texts ("10" before "9").
    std::map<std::string, const std::string*> byText;
    for (const auto& [id, text] : *p.Outcomes) byText[std::to_string(id)] = &text;
    *out += '{';
    bool first = true;
    for (const auto& [k, v] : byText) {
      if (!first) *out += ',';
      first = false;
      Key(out, k);
      AppendQuoted(out, *v);
    }
    *out += '}';
  }
  *out += ",\"sync\":";
  AppendMap(out, p.Sync, count);
  *out += ",\"retries\":";
  AppendMap(out, p.Retries, count);
  *out += ",\"events\":";
  AppendMap(out, p.Events, [](std::string* o, const std::vector<Event>& list) {
    *o += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) *o += ',';
      AppendEvent(o, list[i]);
    }
    *o += ']';
  });
  *out += fmt::format(",\"eventId\":{}}}", p.EventID);
}

void AppendProcess(std::string* out, const Process& p) {
  *out += "{\"uuid\":";
  AppendQuoted(out, p.ExecutionID);
  *out += ",\"externalId\":";
  AppendQuoted(out, p.ExternalID);
  *out += ",\"pool\":";
  AppendQuoted(out, p.PoolName);
  *out += ",\"env\":";
  if (p.Env) {
    p.Env->AppendJSON(out);
  } else {
    *out += "null";
  }
  *out += ",\"pools\":";
  AppendMap(out, p.Pools, [](std::string* o, const std::shared_ptr<Pool>& pool) {
    if (pool) {
      AppendPool(o, *pool);
    } else {
      *o += "null";
    }
  });
  *out += '}';
}

void AppendSpan(std::string* out, const Span& s) {
  auto time = [&](const std::optional<Time>& t) {
    if (t) {
      AppendQuoted(out, env::FormatRFC3339Nano(*t));
    } else {
      *out += "null";
    }
  };
  *out += "{\"name\":";
  AppendQuoted(out, s.Name);
  *out += ",\"start\":";
  time(s.Start);
  *out += ",\"end\":";
  time(s.End);
  *out += fmt::format(",\"duration\":{},\"children\":", s.Duration);
  *out += JSON(s.Children);
  *out += '}';
}

// Reading. Every failure names where in the document it happened.

zelc::Error At(const std::string& path, const zelc::Error& e) {
  std::string text = e.Text();
  if (text.rfind("json: ", 0) == 0) text.erase(0, 6);
  return zelc::Error(fmt::format("json: {}: {}", path, text));
}

Status ReadInt(const json& j, const std::string& path, std::int64_t* out) {
  if (auto s = env::jsonc::FromJson(j, out); !s) return Fail(At(path, s.error()));
  return Ok();
}

Status ReadString(const json& j, const std::string& path, std::string* out) {
  if (auto s = env::jsonc::FromJson(j, out); !s) return Fail(At(path, s.error()));
  return Ok();
}

Status ReadU16(const json& j, const std::string& path, std::uint16_t* out) {
  std::int64_t v = *out;
  if (auto s = ReadInt(j, path, &v); !s) return s;
  if (v < 0 || v > std::numeric_limits<std::uint16_t>::max()) {
    return Fail(zelc::Error(
        fmt::format("json: {}: cannot unmarshal number {} into value of type uint16", path, v)));
  }
  *out = static_cast<std::uint16_t>(v);
  return Ok();
}

Status ReadState(const json& j, const std::string& path, process::State* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "state")));
  if (auto it = j.find("c"); it != j.end()) {
    if (auto s = ReadU16(*it, path + ".c", &out->Code); !s) return s;
  }
  if (auto it = j.find("f"); it != j.end()) {
    if (auto s = ReadU16(*it, path + ".f", &out->Flags); !s) return s;
  }
  return Ok();
}

Status ReadEvent(const json& j, const std::string& path, Event* out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "event")));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    Status s = Ok();
    if (k == "i") {
      s = ReadInt(*it, path + ".i", &out->ID);
    } else if (k == "p") {
      s = ReadInt(*it, path + ".p", &out->ParentID);
    } else if (k == "t") {
      if (auto t = env::jsonc::FromJson(*it, &out->Timestamp); !t) s = Fail(At(path + ".t", t.error()));
    } else if (k == "s") {
      s = ReadState(*it, path + ".s", &out->State);
    }
    if (!s) return s;
  }
  return Ok();
}

// A map with text keys: null makes it absent, an object fills a new map.
template <class M, class F>
Status ReadMap(const json& j, const std::string& path, std::shared_ptr<M>* out, F read) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "map")));
  auto m = std::make_shared<M>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    typename M::mapped_type v{};
    if (auto s = read(*it, path + "." + it.key(), &v); !s) return s;
    (*m)[it.key()] = std::move(v);
  }
  *out = std::move(m);
  return Ok();
}

Status ReadPool(const json& j, const std::string& path, std::shared_ptr<Pool>* out) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "pool state")));
  auto p = std::make_shared<Pool>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    std::string at = path + "." + k;
    Status s = Ok();
    if (k == "wait") {
      s = ReadMap(*it, at, &p->Wait, ReadState);
    } else if (k == "active") {
      s = ReadMap(*it, at, &p->Active, ReadState);
    } else if (k == "sync") {
      s = ReadMap(*it, at, &p->Sync, ReadInt);
    } else if (k == "retries") {
      s = ReadMap(*it, at, &p->Retries, ReadInt);
    } else if (k == "eventId") {
      s = ReadInt(*it, at, &p->EventID);
    } else if (k == "events") {
      auto readList = [](const json& list, const std::string& lp, std::vector<Event>* v) -> Status {
        if (list.is_null()) return Ok();
        if (!list.is_array()) return Fail(At(lp, env::jsonc::Mismatch(list, "event list")));
        for (std::size_t i = 0; i < list.size(); ++i) {
          Event e;
          if (auto st = ReadEvent(list[i], fmt::format("{}[{}]", lp, i), &e); !st) return st;
          v->push_back(std::move(e));
        }
        return Ok();
      };
      s = ReadMap(*it, at, &p->Events, readList);
    } else if (k == "outcomes") {
      if (it->is_null()) {
        p->Outcomes.reset();
        continue;
      }
      if (!it->is_object()) return Fail(At(at, env::jsonc::Mismatch(*it, "map")));
      auto m = std::make_shared<OutcomeMap>();
      for (auto o = it->begin(); o != it->end(); ++o) {
        std::int64_t id = 0;
        const std::string& key = o.key();
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
          return Fail(zelc::Error(
              fmt::format("json: {}: cannot unmarshal number {} into value of type int64", at, key)));
        }
        std::string text;
        if (auto st = ReadString(o.value(), at + "." + key, &text); !st) return st;
        (*m)[id] = std::move(text);
      }
      p->Outcomes = std::move(m);
    }
    if (!s) return s;
  }
  *out = std::move(p);
  return Ok();
}

}  // namespace

std::string JSON(const Process& p) {
  std::string out;
  AppendProcess(&out, p);
  return out;
}

std::string FileText(const Process& p) { return JSON(p) + "\n"; }

std::string JSON(const Pool& p) {
  std::string out;
  AppendPool(&out, p);
  return out;
}

std::string JSON(const Event& e) {
  std::string out;
  AppendEvent(&out, e);
  return out;
}

std::string JSON(const std::optional<std::vector<Span>>& spans) {
  if (!spans) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < spans->size(); ++i) {
    if (i > 0) out += ',';
    AppendSpan(&out, (*spans)[i]);
  }
  return out + "]";
}

Status Unmarshal(std::string_view text, Process* into) {
  if (env::rawjson::FirstChar(text) == '\0') return Fail("unexpected end of JSON input");
  if (auto s = env::rawjson::Validate(text); !s) return s;
  if (env::rawjson::FirstChar(text) != '{') {
    return Fail(fmt::format("json: cannot unmarshal {} into an execution state",
                            env::jsonc::KindName(*env::jsonc::Parse(text))));
  }
  Process p = *into;
  auto s = env::rawjson::ForEachMember(text, [&](std::string key, std::string_view raw) -> Status {
    if (key == "env") {
      if (env::rawjson::FirstChar(raw) == 'n') {
        p.Env.reset();
        return Ok();
      }
      if (env::rawjson::FirstChar(raw) != '{') return Fail("json: env: not an object");
      auto e = env::Env::FromJSON(raw);
      if (!e) return Fail(e.error());
      p.Env = std::move(*e);
      return Ok();
    }
    if (key != "uuid" && key != "externalId" && key != "pool" && key != "pools") return Ok();
    auto j = env::jsonc::Parse(raw);
    if (!j) return Fail(j.error());
    if (key == "uuid") return ReadString(*j, key, &p.ExecutionID);
    if (key == "externalId") return ReadString(*j, key, &p.ExternalID);
    if (key == "pool") return ReadString(*j, key, &p.PoolName);
    if (j->is_null()) {
      p.Pools.reset();
      return Ok();
    }
    if (!j->is_object()) return Fail(At("pools", env::jsonc::Mismatch(*j, "map")));
    // Pools named in the text are added to those the state already had.
    auto pools = std::make_shared<PoolMap>();
    if (p.Pools) *pools = *p.Pools;
    for (auto it = j->begin(); it != j->end(); ++it) {
      std::shared_ptr<Pool> pool;
      if (auto st = ReadPool(it.value(), "pools." + it.key(), &pool); !st) return st;
      (*pools)[it.key()] = std::move(pool);
    }
    p.Pools = std::move(pools);
    return Ok();
  });
  if (!s) return s;
  *into = std::move(p);
  return Ok();
}

}  // namespace zelc::workflow::state
