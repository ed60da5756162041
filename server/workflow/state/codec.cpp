/*
 * Turns the execution state of a workflow process into JSON text and back, both as a whole
 * document and as journal records that hold only what changed. The writers append to one string,
 * from process down to pool, map and event. Reading is tried first in a single pass over the text;
 * when that gives up, the tree readers start again from the same state and produce the result or
 * the error. A journal record is first read into a ReadRecord and then applied by ApplyRecord,
 * which checks its conditions before it changes the process. Records add to what is already there,
 * so they must be applied in order and once each.
 */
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

// Numbers written as fmt writes "{}", without its formatting machinery: a
// state's events write several each.
void AppendInt(std::string* out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room here and its error code needs no check.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out->append(b, r.ptr);
}

// Flags are left out when zero: code 3 without flags gives {"c":3}, and with flags 2 it gives
// {"c":3,"f":2}. ReadState accordingly takes a missing "f" as no change to the value it was given.
void AppendState(std::string* out, const process::State& s) {
  *out += "{\"c\":";
  AppendInt(out, s.Code);
  if (s.Flags != 0) {
    *out += ",\"f\":";
    AppendInt(out, s.Flags);
  }
  *out += '}';
}

void AppendEvent(std::string* out, const Event& e) {
  *out += "{\"i\":";
  AppendInt(out, e.ID);
  *out += ",\"p\":";
  AppendInt(out, e.ParentID);
  *out += ",\"t\":\"";  // the time's text needs no escapes
  env::AppendRFC3339Nano(out, e.Timestamp);
  *out += "\",\"s\":";
  AppendState(out, e.State);
  *out += '}';
}

// A map with text keys (std::map keeps them in byte order), null when absent.
template <class M, class F>
void AppendMap(std::string* out, const std::shared_ptr<M>& m, F value) {
  // An absent map and an empty one stay distinct in the text, null against {}, and ReadMap turns
  // them back into a null pointer and an empty map.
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

void AppendEventList(std::string* out, const std::vector<Event>& list) {
  *out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) *out += ',';
    AppendEvent(out, list[i]);
  }
  *out += ']';
}

// These names are the keys that ReadPoolKey, FastPoolKey and ApplyRecord compare against, so a
// changed spelling has to be changed in all of them. The empty text is reached only for a value
// outside the listed parts.
const char* PartKey(PoolPart part) {
  switch (part) {
    case PoolPart::Wait:
      return "wait";
    case PoolPart::Active:
      return "active";
    case PoolPart::Outcomes:
      return "outcomes";
    case PoolPart::Sync:
      return "sync";
    case PoolPart::Retries:
      return "retries";
  }
  return "";
}

// Four of the parts are maps with text keys and go through AppendMap. Outcomes has numbers as
// keys, so it leaves the switch and is written by the code below it.
void AppendPart(std::string* out, const Pool& p, PoolPart part) {
  auto state = [](std::string* o, const process::State& s) { AppendState(o, s); };
  auto count = [](std::string* o, std::int64_t n) { *o += std::to_string(n); };
  switch (part) {
    case PoolPart::Wait:
      AppendMap(out, p.Wait, state);
      return;
    case PoolPart::Active:
      AppendMap(out, p.Active, state);
      return;
    case PoolPart::Sync:
      AppendMap(out, p.Sync, count);
      return;
    case PoolPart::Retries:
      AppendMap(out, p.Retries, count);
      return;
    case PoolPart::Outcomes:
      break;
  }
  if (!p.Outcomes) {
    *out += "null";
    return;
  }
  // Event numbers are keys as texts, sorted as texts ("10" before "9").
  std::map<std::string, const std::string*> byText;
  // Only pointers to the texts are kept, which is enough because p outlives this local map.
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

void AppendPool(std::string* out, const Pool& p) {
  *out += '{';
  for (PoolPart part : kPoolParts) {
    // The comma is tied to the part and not to a position, so Wait must stay the first entry of
    // kPoolParts. Were it moved, the text would start with a comma and lack one further on.
    if (part != PoolPart::Wait) *out += ',';
    Key(out, PartKey(part));
    AppendPart(out, p, part);
  }
  *out += ",\"events\":";
  AppendMap(out, p.Events, AppendEventList);
  *out += ",\"eventId\":";
  AppendInt(out, p.EventID);
  *out += '}';
}

// Writes the members that UnmarshalTree and FastProcess look for. An absent environment, pool map
// or single pool is written as null, and reading that null gives the absent pointer again.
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

// Children are written through JSON for span lists, which calls this function for each child, so
// the nesting of the output follows the nesting of the spans. A missing start or end time becomes
// null.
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
  // The prefix is cut off before the path is put in, so that it does not appear twice: "json: bad
  // value" at path pools.a becomes "json: pools.a: bad value".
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
  // Starts from the present value, so if ReadInt succeeds without setting v, the same number is
  // written back. The range check comes before the cast, which would otherwise wrap 65536 to 0.
  std::int64_t v = *out;
  if (auto s = ReadInt(j, path, &v); !s) return s;
  if (v < 0 || v > std::numeric_limits<std::uint16_t>::max()) {
    return Fail(zelc::Error(
        fmt::format("json: {}: cannot unmarshal number {} into value of type uint16", path, v)));
  }
  *out = static_cast<std::uint16_t>(v);
  return Ok();
}

// Null and missing members leave the values in *out alone, and keys other than "c" and "f" are
// ignored. FastState has to accept the same input.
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

// The members come in key order, not text order, because the json type keeps its objects sorted.
// With several bad members, the error is therefore about the first by name, "i" before "t".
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
  // The new map is handed to *out only after each value was read, so a failure keeps the old map.
  // On success the old map is replaced and not merged with the new one.
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "map")));
  auto m = std::make_shared<M>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Value-initialized for each key, so a count starts at zero and nothing carries over from the
    // entry before.
    typename M::mapped_type v{};
    if (auto s = read(*it, path + "." + it.key(), &v); !s) return s;
    (*m)[it.key()] = std::move(v);
  }
  *out = std::move(m);
  return Ok();
}

// Appends to *v and does not clear it. A null list adds nothing, while a null element inside a
// list still adds an Event with its default values, since ReadEvent accepts null.
Status ReadEventList(const json& list, const std::string& lp, std::vector<Event>* v) {
  if (list.is_null()) return Ok();
  if (!list.is_array()) return Fail(At(lp, env::jsonc::Mismatch(list, "event list")));
  for (std::size_t i = 0; i < list.size(); ++i) {
    Event e;
    if (auto st = ReadEvent(list[i], fmt::format("{}[{}]", lp, i), &e); !st) return st;
    v->push_back(std::move(e));
  }
  return Ok();
}

Status ReadOutcomes(const json& j, const std::string& at, std::shared_ptr<OutcomeMap>* out) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(At(at, env::jsonc::Mismatch(j, "map")));
  auto m = std::make_shared<OutcomeMap>();
  for (auto o = j.begin(); o != j.end(); ++o) {
    std::int64_t id = 0;
    const std::string& key = o.key();
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must be a number: "12x" stops before its end and is refused, and so is
    // "99999999999999999999", which does not fit 64 bits. "07" and "7" both give 7; "07" sorts
    // first, so the text under "7" is the one that stays.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
      return Fail(zelc::Error(fmt::format("json: {}: cannot unmarshal number {} into value of type int64", at, key)));
    }
    std::string text;
    if (auto st = ReadString(o.value(), at + "." + key, &text); !st) return st;
    (*m)[id] = std::move(text);
  }
  *out = std::move(m);
  return Ok();
}

// One member of a pool's form; false in *known for a key it does not have.
Status ReadPoolKey(const std::string& k, const json& v, const std::string& at, Pool* p, bool* known = nullptr) {
  // Without known, as in ReadPool, an unknown key passes silently. ReadChanges passes known
  // because there an unknown key is an error.
  if (known != nullptr) *known = true;
  if (k == "wait") return ReadMap(v, at, &p->Wait, ReadState);
  if (k == "active") return ReadMap(v, at, &p->Active, ReadState);
  if (k == "sync") return ReadMap(v, at, &p->Sync, ReadInt);
  if (k == "retries") return ReadMap(v, at, &p->Retries, ReadInt);
  if (k == "eventId") return ReadInt(v, at, &p->EventID);
  if (k == "events") return ReadMap(v, at, &p->Events, ReadEventList);
  if (k == "outcomes") return ReadOutcomes(v, at, &p->Outcomes);
  if (known != nullptr) *known = false;
  return Ok();
}

// Fills a new Pool, so members missing from the text get their defaults and not the values of an
// earlier pool of that name. Null succeeds with a null pointer, which callers then store under the
// pool's name.
Status ReadPool(const json& j, const std::string& path, std::shared_ptr<Pool>* out) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(At(path, env::jsonc::Mismatch(j, "pool state")));
  auto p = std::make_shared<Pool>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (auto s = ReadPoolKey(it.key(), *it, path + "." + it.key(), p.get()); !s) return s;
  }
  *out = std::move(p);
  return Ok();
}

void AppendNames(std::string* out, const std::vector<std::string>& names) {
  *out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) *out += ',';
    AppendQuoted(out, names[i]);
  }
  *out += ']';
}

// Stricter than the map readers: null is refused both for the list and for a name in it. FastNames
// has no case for null for the same reason.
Status ReadNames(const json& j, const std::string& path, std::vector<std::string>* out) {
  if (!j.is_array()) return Fail(At(path, env::jsonc::Mismatch(j, "list")));
  for (const auto& n : j) {
    if (!n.is_string()) return Fail(At(path, env::jsonc::Mismatch(n, "text")));
    out->push_back(n.get<std::string>());
  }
  return Ok();
}

// A pool change read back, applied only once the whole record has been read.
struct ReadChange {
  std::string name;
  // With whole set, pool replaces the state's pool and may be null. Otherwise pool is a scratch
  // Pool that holds just the members read from the record.
  bool whole = false;
  std::shared_ptr<Pool> pool;  // the whole pool, or the changed members
  // Names the members the record mentioned. Without it, a map set to null could not be told from
  // one the record says nothing about, as both are null pointers in the scratch pool.
  std::vector<std::string> members;
  // Events to put at the end of the lists the pool already has, by list key.
  std::vector<std::pair<std::string, std::vector<Event>>> added;
};

// Each pool name leads either to {"whole": pool} or to the changed members, with new events under
// "add", as in {"main":{"eventId":12,"add":{"a":[...]}}}.
Status ReadChanges(const json& j, std::vector<ReadChange>* out) {
  if (!j.is_object()) return Fail(At("pools", env::jsonc::Mismatch(j, "map")));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string at = "pools." + it.key();
    if (!it->is_object()) return Fail(At(at, env::jsonc::Mismatch(*it, "pool change")));
    ReadChange c;
    c.name = it.key();
    // "whole" decides the form by itself: other keys beside it are neither read nor refused.
    // FastChange has to match this.
    if (auto w = it->find("whole"); w != it->end()) {
      c.whole = true;
      if (auto s = ReadPool(*w, at + ".whole", &c.pool); !s) return s;
      out->push_back(std::move(c));
      continue;
    }
    c.pool = std::make_shared<Pool>();
    for (auto m = it->begin(); m != it->end(); ++m) {
      const std::string mat = at + "." + m.key();
      if (m.key() == "add") {
        if (!m->is_object()) return Fail(At(mat, env::jsonc::Mismatch(*m, "map")));
        for (auto a = m->begin(); a != m->end(); ++a) {
          std::vector<Event> list;
          if (auto s = ReadEventList(*a, mat + "." + a.key(), &list); !s) return s;
          c.added.emplace_back(a.key(), std::move(list));
        }
        continue;
      }
      bool known = false;
      if (auto s = ReadPoolKey(m.key(), *m, mat, c.pool.get(), &known); !s) return s;
      // "events" is a valid pool member but not a valid change, because it would replace lists
      // that a record may only extend through "add". ReadPoolKey reports success for unknown keys,
      // so known has to be tested here as well.
      if (!known || m.key() == "events") return Fail(At(mat, zelc::Error("not a pool change")));
      c.members.push_back(m.key());
    }
    out->push_back(std::move(c));
  }
  return Ok();
}

// What one journal record holds, read whole before any of it is applied.
struct ReadRecord {
  // The callers fill these with the process's present values before reading, so a record that
  // leaves one out keeps it.
  std::string uuid, external, pool;
  // True as soon as the record has an "env" member. With wholeEnv still null, this means the
  // environment is to be removed, which differs from a record without "env".
  bool envWhole = false;
  std::shared_ptr<env::Env> wholeEnv;
  // Names with their values as encoded JSON text, not decoded; StoreEncoded takes them in that
  // form.
  std::vector<std::pair<std::string, std::string>> envSet;
  std::vector<std::string> envDel, dropped;
  std::vector<ReadChange> changes;
};

// Fills r member by member and may leave it half filled on a failure, so a caller must drop r then
// and not apply it.
Status ReadRecordTree(std::string_view record, ReadRecord* r) {
  if (env::rawjson::FirstChar(record) != '{') return Fail("journal record: not an object");
  if (auto s = env::rawjson::Validate(record); !s) return s;
  return env::rawjson::ForEachMember(record, [&](std::string key, std::string_view raw) -> Status {
    if (key == "env") {
      r->envWhole = true;
      // The record has passed Validate, so a value that starts with 'n' can only be null.
      if (env::rawjson::FirstChar(raw) == 'n') return Ok();
      auto e = env::Env::FromJSON(raw);
      if (!e) return Fail(e.error());
      r->wholeEnv = std::move(*e);
      return Ok();
    }
    if (key == "envSet") {
      return env::rawjson::ForEachMember(raw, [&](std::string name, std::string_view value) -> Status {
        r->envSet.emplace_back(std::move(name), env::rawjson::Compact(value));
        return Ok();
      });
    }
    // Members with unknown names are parsed too, and only then ignored, so a parse failure in one
    // of them fails the record. FastRecord keeps to this with Skip(true).
    auto j = env::jsonc::Parse(raw);
    if (!j) return Fail(j.error());
    if (key == "uuid") return ReadString(*j, key, &r->uuid);
    if (key == "externalId") return ReadString(*j, key, &r->external);
    if (key == "pool") return ReadString(*j, key, &r->pool);
    if (key == "envDel") return ReadNames(*j, key, &r->envDel);
    if (key == "drop") return ReadNames(*j, key, &r->dropped);
    if (key == "pools") return ReadChanges(*j, &r->changes);
    return Ok();
  });
}

// The checks that can fail come first, so an error leaves the process as it was. The texts, events
// and pools are moved out of r, which can be applied only once.
Status ApplyRecord(ReadRecord& r, Process* into) {
  if (!r.envWhole && (!r.envSet.empty() || !r.envDel.empty()) && !into->Env) {
    return Fail("journal record: environment values for a state without an environment");
  }
  for (const auto& c : r.changes) {
    if (c.whole) continue;
    // The empty iterator is just a placeholder for a process without pools. The test below looks
    // at Pools first, so it is never compared with end() in that case.
    auto it = into->Pools ? into->Pools->find(c.name) : PoolMap::iterator{};
    // A partial change needs a pool to change, and a name stored with a null pool does not count
    // as one. Whole pools were skipped above because they may bring in a new name.
    if (!into->Pools || it == into->Pools->end() || !it->second) {
      return Fail(fmt::format("journal record: changes of the unknown pool \"{}\"", c.name));
    }
  }
  // Everything is read: apply.
  into->ExecutionID = std::move(r.uuid);
  into->ExternalID = std::move(r.external);
  into->PoolName = std::move(r.pool);
  if (r.envWhole) {
    into->Env = std::move(r.wholeEnv);
  } else {
    // Values are set before names are removed, so a name in both lists ends up removed. The result
    // of each store is dropped, and one refused value does not stop the rest. If Env is null here,
    // both lists are empty because of the first check.
    for (auto& [name, text] : r.envSet) IgnoreError(env::StoreEncoded(into->Env.get(), name, std::optional<std::string>(std::move(text))));
    for (const auto& name : r.envDel) {
      IgnoreError(env::StoreEncoded(into->Env.get(), name, std::optional<std::string>{}));
    }
  }
  if (!r.changes.empty() && !into->Pools) into->Pools = std::make_shared<PoolMap>();
  for (auto& c : r.changes) {
    if (c.whole) {
      (*into->Pools)[c.name] = std::move(c.pool);
      continue;
    }
    // Neither dereference can meet a null: the loop before the first assignment found this pool
    // for each change that is not whole. The Pool is changed in place, so others who share it see
    // the change.
    Pool& p = *(*into->Pools)[c.name];
    for (const auto& m : c.members) {
      // Each named map replaces the old one entirely, null included. The maps are shared with the
      // scratch pool, not copied.
      if (m == "wait") p.Wait = c.pool->Wait;
      if (m == "active") p.Active = c.pool->Active;
      if (m == "outcomes") p.Outcomes = c.pool->Outcomes;
      if (m == "sync") p.Sync = c.pool->Sync;
      if (m == "retries") p.Retries = c.pool->Retries;
      if (m == "eventId") p.EventID = c.pool->EventID;
    }
    if (!c.added.empty() && !p.Events) p.Events = std::make_shared<EventMap>();
    for (auto& [id, list] : c.added) {
      // Indexing creates the list when the key is new, so {"a":[]} under "add" still leaves an
      // empty list "a". Events are appended without looking for equal ones, and applying a record
      // twice would store them twice.
      auto& mine = (*p.Events)[id];
      for (auto& e : list) mine.push_back(std::move(e));
    }
  }
  // Drops come after the changes, so a pool that is both changed and dropped in one record is gone
  // at the end. Unknown names are ignored.
  for (const auto& name : r.dropped) {
    if (into->Pools) into->Pools->erase(name);
  }
  return Ok();
}

// The checks run from empty text to invalid JSON to valid JSON that is not an object, so each case
// gets its own message. Parse can be dereferenced in the last one because Validate has accepted
// the text.
Status UnmarshalTree(std::string_view text, Process* into) {
  if (env::rawjson::FirstChar(text) == '\0') return Fail("unexpected end of JSON input");
  if (auto s = env::rawjson::Validate(text); !s) return s;
  if (env::rawjson::FirstChar(text) != '{') {
    return Fail(fmt::format("json: cannot unmarshal {} into an execution state",
                            env::jsonc::KindName(*env::jsonc::Parse(text))));
  }
  // Works on a copy that replaces *into only at the end, so a failure halfway leaves the caller's
  // state alone.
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
    // Unknown members are passed over without being parsed, unlike in a journal record.
    // FastProcess uses Skip(false) for them, and FastRecord Skip(true).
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
    // Copies the map, not the pools in it, so that adding names does not touch the map *into still
    // shares. With a and b present and b and c in the text, a stays, b is replaced and c is added.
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

// The single pass. Each reader takes what its tree reader above takes and
// makes the same of it, and gives up (false) on everything else: on a
// failure, and on whatever it could not tell apart from one. The caller then
// reads the text again through the tree readers, which make the result or
// the error text.

using env::rawjson::Reader;

bool FastString(Reader& r, std::string* out) {
  if (r.Peek() == 'n') return r.Null();  // keeps *out
  return r.String(out);
}

bool FastInt(Reader& r, std::int64_t* out) {
  if (r.Peek() == 'n') return r.Null();
  return r.Int(out);
}

// A value out of range, such as 70000, just gives up here; ReadU16 then reads it again and words
// the error.
bool FastU16(Reader& r, std::uint16_t* out) {
  std::int64_t v = *out;
  if (!FastInt(r, &v) || v < 0 || v > std::numeric_limits<std::uint16_t>::max()) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

bool FastState(Reader& r, process::State* out) {
  if (r.Peek() == 'n') return r.Null();
  return r.Object([&](const std::string& k) {
    if (k == "c") return FastU16(r, &out->Code);
    if (k == "f") return FastU16(r, &out->Flags);
    return r.Skip(true);
  });
}

bool FastEvent(Reader& r, Event* out) {
  if (r.Peek() == 'n') return r.Null();
  std::string text;
  return r.Object([&](const std::string& k) {
    if (k == "i") return FastInt(r, &out->ID);
    if (k == "p") return FastInt(r, &out->ParentID);
    if (k == "s") return FastState(r, &out->State);
    if (k != "t") return r.Skip(true);
    if (r.Peek() == 'n') return r.Null();
    if (!r.String(&text)) return false;
    auto t = env::ParseRFC3339(text);
    // A time that does not parse ends the pass, which leaves the decision and the message to the
    // tree reader.
    if (!t) return false;
    out->Timestamp = *t;
    return true;
  });
}

bool FastEventList(Reader& r, std::vector<Event>* v) {
  if (r.Peek() == 'n') return r.Null();
  return r.Array([&] {
    Event e;
    if (!FastEvent(r, &e)) return false;
    v->push_back(std::move(e));
    return true;
  });
}

// A null (which empties *out) or an object whose members member(key, &v)
// reads into a new value; *out is set only when the whole object was read.
template <class T, class F>
bool FastShared(Reader& r, std::shared_ptr<T>* out, F member) {
  // Resets *out even if reading the null then fails. That does no harm to a caller's state, since
  // the entry points read into copies or scratch records.
  if (r.Peek() == 'n') {
    out->reset();
    return r.Null();
  }
  auto v = std::make_shared<T>();
  if (!r.Object([&](const std::string& k) { return member(k, v.get()); })) return false;
  *out = std::move(v);
  return true;
}

// Reads each value into a new object and stores it by key, so for a repeated key the last one
// stays.
template <class M, class F>
bool FastMap(Reader& r, std::shared_ptr<M>* out, F read) {
  return FastShared(r, out, [&](const std::string& k, M* m) {
    typename M::mapped_type v{};
    if (!read(r, &v)) return false;
    (*m)[k] = std::move(v);
    return true;
  });
}

// Members arrive in text order here but in key order in ReadOutcomes. For {"7":"a","07":"b"} that
// reader keeps "a", while storing in text order would keep "b", so a number that comes up again
// ends the pass.
bool FastOutcomes(Reader& r, std::shared_ptr<OutcomeMap>* out) {
  return FastShared(r, out, [&](const std::string& key, OutcomeMap* m) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return false;
    // Keys naming one number ("7", "07") take the text last in key order.
    if (m->count(id) != 0) return false;
    std::string text;
    if (!FastString(r, &text)) return false;
    (*m)[id] = std::move(text);
    return true;
  });
}

// One member of a pool; false in *known (and nothing read) for a key that is
// none of a pool's.
bool FastPoolKey(Reader& r, const std::string& k, Pool* p, bool* known) {
  *known = true;
  if (k == "wait") return FastMap(r, &p->Wait, FastState);
  if (k == "active") return FastMap(r, &p->Active, FastState);
  if (k == "sync") return FastMap(r, &p->Sync, FastInt);
  if (k == "retries") return FastMap(r, &p->Retries, FastInt);
  if (k == "eventId") return FastInt(r, &p->EventID);
  if (k == "events") return FastMap(r, &p->Events, FastEventList);
  if (k == "outcomes") return FastOutcomes(r, &p->Outcomes);
  *known = false;
  return true;
}

bool FastPool(Reader& r, std::shared_ptr<Pool>* out) {
  return FastShared(r, out, [&](const std::string& k, Pool* p) {
    bool known = false;
    if (!FastPoolKey(r, k, p, &known)) return false;
    return known || r.Skip(true);
  });
}

bool FastEnv(Reader& r, std::shared_ptr<env::Env>* out) {
  // Only an object is handled here. Both callers deal with null before the call, because it means
  // something different to each of them.
  if (r.Peek() != '{') return false;
  return env::Env::Read(r, out);
}

bool FastNames(Reader& r, std::vector<std::string>* out) {
  return r.Array([&] {
    std::string n;
    if (!r.String(&n)) return false;
    out->push_back(std::move(n));
    return true;
  });
}

// A pool change. The tree reader sees each key once (the last one), in key
// order: keys that come twice make the pass give up.
bool FastChange(Reader& r, ReadChange* c) {
  std::vector<std::string> seen;
  bool whole = false, other = false;
  std::shared_ptr<Pool> wholePool;
  // Members are read into a scratch pool before it is known whether "whole" follows, since the
  // keys may come in either order.
  c->pool = std::make_shared<Pool>();
  bool ok = r.Object([&](const std::string& k) {
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
    seen.push_back(k);
    if (k == "whole") {
      whole = true;
      return FastPool(r, &wholePool);
    }
    if (k == "add") {
      std::vector<std::string> ids;
      return r.Object([&](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
        ids.push_back(id);
        std::vector<Event> list;
        if (!FastEventList(r, &list)) return false;
        c->added.emplace_back(id, std::move(list));
        return true;
      });
    }
    bool known = false;
    // "events" skips FastPoolKey, so known stays false and it is treated like an unknown key.
    if (k != "events" && !FastPoolKey(r, k, c->pool.get(), &known)) return false;
    if (known) {
      // The order of the names does not matter, as ApplyRecord gives each its own field to
      // replace.
      c->members.push_back(k);
      return true;
    }
    other = true;  // refused unless the change is a whole pool
    return r.Skip(true);
  });
  // Unknown keys are acceptable beside "whole", because ReadChanges ignores them there. Without
  // "whole" they are an error, and the tree reader has to word it.
  if (!ok || (!whole && other)) return false;
  // Whatever was read beside "whole" is thrown away, so that the result equals that of
  // ReadChanges. The pool may be null here.
  if (whole) {
    c->whole = true;
    c->pool = std::move(wholePool);
    c->members.clear();
    c->added.clear();
    return true;
  }
  // ReadChanges gives these in key order. The ids were checked to be distinct, so the sort has no
  // ties to settle.
  std::sort(c->added.begin(), c->added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

bool FastChanges(Reader& r, std::vector<ReadChange>* out) {
  // Marks where this member's changes begin. Both the search for repeated names and the sort stay
  // behind this point and leave earlier entries of the list alone.
  const std::size_t from = out->size();
  bool ok = r.Object([&](const std::string& name) {
    for (std::size_t i = from; i < out->size(); ++i) {
      if ((*out)[i].name == name) return false;
    }
    ReadChange c;
    c.name = name;
    if (!FastChange(r, &c)) return false;
    out->push_back(std::move(c));
    return true;
  });
  // The tree reader lists the changes of one member in key order.
  std::sort(out->begin() + static_cast<std::ptrdiff_t>(from), out->end(),
            [](const ReadChange& a, const ReadChange& b) { return a.name < b.name; });
  return ok;
}

bool FastRecord(std::string_view record, ReadRecord* rec) {
  Reader r(record);
  bool ok = r.Object([&](const std::string& key) {
    if (key == "env") {
      rec->envWhole = true;
      if (r.Peek() == 'n') return r.Null();
      return FastEnv(r, &rec->wholeEnv);
    }
    if (key == "envSet") {
      return r.Object([&](const std::string& name) {
        std::string_view raw;
        bool spaced = false;
        if (!r.Raw(&raw, &spaced)) return false;
        // The text is compacted only if Raw found it spaced; otherwise it is copied as it stands
        // and the extra work is saved.
        rec->envSet.emplace_back(name, spaced ? env::rawjson::Compact(raw) : std::string(raw));
        return true;
      });
    }
    if (key == "uuid") return FastString(r, &rec->uuid);
    if (key == "externalId") return FastString(r, &rec->external);
    if (key == "pool") return FastString(r, &rec->pool);
    if (key == "envDel") return FastNames(r, &rec->envDel);
    if (key == "drop") return FastNames(r, &rec->dropped);
    if (key == "pools") return FastChanges(r, &rec->changes);
    return r.Skip(true);  // the tree reader parses every other member too
  });
  // Text left over after the object also counts as not read, and the tree reader then judges the
  // record.
  return ok && r.AtEnd();
}

// Writes into *p as it goes and may stop halfway, so callers pass a copy and keep it only on
// success.
bool FastProcess(Reader& r, Process* p) {
  return r.Object([&](const std::string& key) {
    if (key == "env") {
      if (r.Peek() == 'n') {
        p->Env.reset();
        return r.Null();
      }
      return FastEnv(r, &p->Env);
    }
    if (key == "uuid") return FastString(r, &p->ExecutionID);
    if (key == "externalId") return FastString(r, &p->ExternalID);
    if (key == "pool") return FastString(r, &p->PoolName);
    if (key != "pools") return r.Skip(false);
    if (r.Peek() == 'n') {
      p->Pools.reset();
      return r.Null();
    }
    auto pools = std::make_shared<PoolMap>();
    // The names in the text are added to a copy of the map, as in UnmarshalTree, so the state
    // being copied from keeps its own map.
    if (p->Pools) *pools = *p->Pools;
    bool ok = r.Object([&](const std::string& name) {
      std::shared_ptr<Pool> pool;
      if (!FastPool(r, &pool)) return false;
      (*pools)[name] = std::move(pool);
      return true;
    });
    if (!ok) return false;
    p->Pools = std::move(pools);
    return true;
  });
}

}  // namespace

// Gives one part in the form that JournalRecord expects for the ready-made texts in Maps: the bare
// value, without its key.
std::string JSON(const Pool& p, PoolPart part) {
  std::string out;
  AppendPart(&out, p, part);
  return out;
}

// The three names are always written, the rest only when there is something to say. d.Of must not
// be null. What is written here has to stay readable for both ReadRecordTree and FastRecord.
std::string JournalRecord(const JournalDelta& d) {
  std::string out = "{\"uuid\":";
  AppendQuoted(&out, d.Of->ExecutionID);
  out += ",\"externalId\":";
  AppendQuoted(&out, d.Of->ExternalID);
  out += ",\"pool\":";
  AppendQuoted(&out, d.Of->PoolName);
  // A whole environment takes the place of single values, so "env" never stands beside "envSet" or
  // "envDel".
  if (d.EnvWhole) {
    out += ",\"env\":";
    if (d.Of->Env) {
      d.Of->Env->AppendJSON(&out);
    } else {
      out += "null";
    }
  } else {
    if (!d.EnvSet.empty()) {
      out += ",\"envSet\":{";
      for (std::size_t i = 0; i < d.EnvSet.size(); ++i) {
        if (i > 0) out += ',';
        Key(&out, d.EnvSet[i].first);
        // The value is already encoded JSON and goes in without quoting; AppendQuoted would turn
        // it into a string.
        out += *d.EnvSet[i].second;
      }
      out += '}';
    }
    if (!d.EnvRemoved.empty()) {
      out += ",\"envDel\":";
      AppendNames(&out, d.EnvRemoved);
    }
  }
  if (!d.Pools.empty()) {
    out += ",\"pools\":{";
    for (std::size_t i = 0; i < d.Pools.size(); ++i) {
      const auto& c = d.Pools[i];
      if (i > 0) out += ',';
      Key(&out, c.Name);
      if (c.Whole) {
        out += "{\"whole\":";
        // A null pool is valid for a whole change only. The partial form below reads c.P without a
        // test and needs it set.
        if (c.P != nullptr) {
          AppendPool(&out, *c.P);
        } else {
          out += "null";
        }
        out += '}';
        continue;
      }
      out += "{\"eventId\":";
      // The event number is written even if nothing else changed, which lets each later member
      // start with a comma.
      AppendInt(&out, c.P->EventID);
      for (const auto& [part, text] : c.Maps) {
        out += ',';
        Key(&out, PartKey(part));
        out += text;
      }
      // Holds just the new events. They must be listed in the order they are to have, since
      // ApplyRecord appends them as they come.
      if (!c.Added.empty()) {
        out += ",\"add\":{";
        for (std::size_t k = 0; k < c.Added.size(); ++k) {
          if (k > 0) out += ',';
          Key(&out, c.Added[k].first);
          out += '[';
          for (std::size_t e = 0; e < c.Added[k].second.size(); ++e) {
            if (e > 0) out += ',';
            AppendEvent(&out, *c.Added[k].second[e]);
          }
          out += ']';
        }
        out += '}';
      }
      out += '}';
    }
    out += '}';
  }
  if (!d.Dropped.empty()) {
    out += ",\"drop\":";
    AppendNames(&out, d.Dropped);
  }
  out += '}';
  return out;
}

Status ApplyJournalRecord(std::string_view record, Process* into) {
  Status applied = Ok();
  // True means the record was read, not that it was applied: applied may hold a failure from
  // ApplyRecord. The tree reader is not tried then, as it would meet the same checks.
  if (onepass::ApplyJournalRecord(record, into, &applied)) return applied;
  return tree::ApplyJournalRecord(record, into);
}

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
  // No list gives null and an empty list gives [], so the two can be told apart in the text.
  if (!spans) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < spans->size(); ++i) {
    if (i > 0) out += ',';
    AppendSpan(&out, (*spans)[i]);
  }
  return out + "]";
}

Status Unmarshal(std::string_view text, Process* into) {
  // A false result leaves *into unchanged, so the tree reader starts from the same state and
  // decides between a result and an error.
  if (onepass::Unmarshal(text, into)) return Ok();
  return tree::Unmarshal(text, into);
}

namespace tree {
Status Unmarshal(std::string_view text, Process* into) { return UnmarshalTree(text, into); }
Status ApplyJournalRecord(std::string_view record, Process* into) {
  ReadRecord r;
  // Sets the present names as defaults, because ApplyRecord assigns all three whether or not the
  // record had them.
  r.uuid = into->ExecutionID;
  r.external = into->ExternalID;
  r.pool = into->PoolName;
  if (auto s = ReadRecordTree(record, &r); !s) return s;
  return ApplyRecord(r, into);
}
}  // namespace tree

namespace onepass {
bool Unmarshal(std::string_view text, Process* into) {
  Reader r(text);
  Process p = *into;
  if (!FastProcess(r, &p) || !r.AtEnd()) return false;
  *into = std::move(p);
  return true;
}
// Reads a process out of a longer text through the caller's Reader. It does not ask for the end of
// the text, unlike Unmarshal, and on failure the Reader may have moved although *into has not
// changed.
bool Read(Reader& r, Process* into) {
  Process p = *into;
  if (!FastProcess(r, &p)) return false;
  *into = std::move(p);
  return true;
}
bool ApplyJournalRecord(std::string_view record, Process* into, Status* applied) {
  ReadRecord r;
  r.uuid = into->ExecutionID;
  r.external = into->ExternalID;
  r.pool = into->PoolName;
  // Nothing has touched *into or *applied up to here, so returning false lets the caller read the
  // record again from the start.
  if (!FastRecord(record, &r)) return false;
  *applied = ApplyRecord(r, into);
  return true;
}
}  // namespace onepass

}  // namespace zelc::workflow::state
