// The commands of the control socket.
#include <fmt/format.h>

#include <cctype>

#include "server/workflow/controller/socket/socket.h"
#include "server/workflow/controller/socket/socket_impl.h"
#include "server/workflow/state/report.h"

namespace zelc::workflow::controller::socket {

namespace {

using Lines = std::vector<std::string>;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// bytes from 0x80 up can be as plain char.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Runs of white space count as one separator and there is no quoting, so an argument can't contain
// a space. Blank input gives an empty list.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The result points into the process's pool list and is not owned; null when no pool has the name.
const process::Pool* FindPool(const engine::Engine& e, const std::string& name) {
  for (const auto& p : e.Process().Pools) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// A "tag:" prefix selects the lookup: "tag:x" searches Tags for "x", while a plain "x" searches
// Index. A null pool gives null, so callers can pass FindPool's result on unchecked.
process::ObjectPtr FindObject(const process::Pool* pool, const std::string& ref) {
  if (pool == nullptr) return nullptr;
  const auto& m = ref.rfind("tag:", 0) == 0 ? pool->Tags : pool->Index;
  auto it = m.find(ref.rfind("tag:", 0) == 0 ? ref.substr(4) : ref);
  return it == m.end() ? nullptr : it->second;
}

// A missing argument reads as empty text. The fallback is static because the function returns a
// reference.
const std::string& Arg(const std::vector<std::string>& a, size_t i) {
  static const std::string none;
  return i < a.size() ? a[i] : none;
}

// No pool argument, or "-", leaves the pool name empty. The "-" is what lets "p - events" ask for
// events without naming a pool.
void cmdPrint(Lines& out, const EnginePtr& e, const std::vector<std::string>& a) {
  std::string pool;
  if (!a.empty() && a[0] != "-") {
    const process::Pool* p = FindPool(*e, a[0]);
    if (p == nullptr) {
      out.push_back(fmt::format("ERR print: unknown pool {}", a[0]));
      return;
    }
    pool = p->Name;
  }
  bool events = false;
  if (a.size() > 1) {
    if (a[1] != "events") {
      out.push_back(fmt::format("ERR print: unknown arg {}", a[1]));
      return;
    }
    events = true;
  }
  for (auto& l : state::Print(e->Process(), pool, events, e->State())) out.push_back(std::move(l));
}

// Needs a pool and an object; the state defaults to ready. All arguments are checked before the
// engine is called, so a bad state name registers no wait.
void cmdWait(Lines& out, const EnginePtr& e, const std::vector<std::string>& a) {
  if (a.size() < 2) {
    out.push_back("ERR wait: missing pool,obj-id");
    return;
  }
  process::ObjectPtr o = FindObject(FindPool(*e, a[0]), a[1]);
  if (o == nullptr) {
    out.push_back(fmt::format("ERR wait: unknown pool,obj-id: {}, {}", a[0], a[1]));
    return;
  }
  process::StateCode code = process::READY;
  if (a.size() > 2) {
    if (a[2] == "ready") {
      code = process::READY;
    } else if (a[2] == "run") {
      code = process::RUN;
    } else if (a[2] == "complete") {
      code = process::COMPLETE;
    } else {
      out.push_back(fmt::format("ERR wait: unknown state {}", a[2]));
      return;
    }
  }
  e->Wait(a[0], o->ID, code, true);
  out.push_back(fmt::format("OK wait({}, {}, true)", process::String(o), code));
}

// Looks only in the engine's current pool, unlike the wait command, which names its pool. Without
// an argument the engine is notified with an empty ID.
void cmdNotify(Lines& out, const EnginePtr& e, const std::vector<std::string>& a) {
  process::ObjectPtr o;
  if (!a.empty()) {
    o = FindObject(FindPool(*e, e->PoolName()), a[0]);
    if (o == nullptr) {
      out.push_back(fmt::format("ERR notify: unknown obj-id {}", a[0]));
      return;
    }
  }
  e->Notify(o ? o->ID : std::string());
  out.push_back(fmt::format("OK notify({})", process::String(o)));
}

// The object is looked up in the current pool by FindObject's rules, so a tag needs its "tag:"
// prefix here too.
void cmdSetProperty(Lines& out, const EnginePtr& e, const std::vector<std::string>& a) {
  if (a.size() < 2) {
    out.push_back("ERR set property: missing tag or property name");
    return;
  }
  process::ObjectPtr o = FindObject(FindPool(*e, e->PoolName()), a[0]);
  if (o == nullptr) {
    out.push_back(fmt::format("ERR set property: unknown tag {}", a[0]));
    return;
  }
  // Object properties have a lock of their own, so the engine's readers
  // see the old or the new text.
  o->AddProperty(a[1], std::string(Arg(a, 2)));
  if (a.size() > 2) out.push_back(fmt::format("OK set property ({})", process::String(o)));
}

}  // namespace

// Built once, on first use, from the string list in the included file.
const std::vector<std::string>& Usage() {
  static const std::vector<std::string> u = {
#include "server/workflow/controller/socket/usage.inc"
  };
  return u;
}

// Runs one line and returns its answer lines. Blank input answers with one empty line, and "?"
// works before an engine is set; everything else needs one.
std::vector<std::string> RunCommand(const std::shared_ptr<engine::Engine>& e, const std::string& raw) {
  Lines out;
  std::string line = Trim(raw);
  if (line.empty()) {
    out.emplace_back();
    return out;
  }
  if (line == "?") return Usage();
  if (e == nullptr) {
    out.push_back("ERR workflow engine is not ready");
    return out;
  }
  // The trimmed line is not empty, so there is at least one word and both w[0] and w.begin() + 1
  // are valid.
  std::vector<std::string> w = Words(line);
  std::vector<std::string> args(w.begin() + 1, w.end());
  if (w[0] == "p") {
    cmdPrint(out, e, args);
  } else if (w[0] == "w") {
    cmdWait(out, e, args);
  } else if (w[0] == "n") {
    cmdNotify(out, e, args);
  } else if (w[0] == "s") {
    cmdSetProperty(out, e, args);
  } else {
    out.push_back(fmt::format("ERR unknown command: {}", line));
    out.emplace_back();
    for (const auto& u : Usage()) out.push_back(u);
  }
  return out;
}

}  // namespace zelc::workflow::controller::socket
