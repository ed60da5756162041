/*
 * Joins a process definition with a copy of its execution state and turns the pair into numbered
 * listings, a span tree and a set of report files. The definition gives the order and nesting, and
 * the state gives the events, looked up by object ID. Print walks each requested pool through one
 * printer, createReport runs it once with events and once without, and CreatePerfReport collects
 * the spans. WriteReportFile calls these in turn and writes their results, while WriteReportLog
 * sends just the events listing to the log.
 */
#include "server/workflow/state/report.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/workflow/state/codec.h"

namespace zelc::workflow::state {

namespace {

namespace file = util::file;
using std::chrono::milliseconds;

std::string Short(Duration d) { return FormatDuration(d); }

class printer {
 public:
  explicit printer(bool events) : events_(events) {}

  void print(int level, const std::string& text) {
    std::string line = fmt::format("{:03d} ", lines_.size() + 1);
    if (text.empty()) {
      line += "---";
    } else {
      line.append(static_cast<size_t>(level) * 2, ' ');
      line += text;
    }
    lines_.push_back(std::move(line));
  }

  // Prints the header and then the objects of one pool. A name that the definition does not have
  // still gets its header, with no objects below it.
  void printPool(const process::Process& def, const std::string& name, const Process& st,
                 bool first) {
    std::shared_ptr<Pool> ps;
    if (st.Pools) {
      auto it = st.Pools->find(name);
      if (it != st.Pools->end()) ps = it->second;
    }
    // A pool with no record in the state gets an empty one, so its header reads IDLE and the
    // methods below can use pool_ without a null check. It must be set before the header is built,
    // which already asks for its ExecCode.
    pool_ = ps ? ps : Pool::New();
    if (!first) print(0, "");
    print(0, fmt::format("[{}], ID: {}, POOL [ {} ]{}, {}", def.Name,
                         st.ExecutionID.empty() ? "n/a" : st.ExecutionID, name,
                         name == st.PoolName ? " (current)" : "", String(pool_->ExecCode())));
    for (const auto& p : def.Pools) {
      if (p.Name == name) {
        printSequence(1, p.Head.get());
        break;
      }
    }
  }

  std::vector<std::string> take() { return std::move(lines_); }

 private:
  // Nested branches are bounded by the definition the service itself
  // builds, not by input.
  void printSequence(int level, const process::Object* o) {
    // Seq() leads along one level and the recursion goes into branches. An object at level 1 has
    // its branch headings at level 2 and the branch's objects at level 3, which is six spaces in.
    for (; o != nullptr; o = o->Seq()) {
      printEvents(level, o);
      if (o->SpecAs<process::ActivitySpec>() != nullptr) {
        for (const auto& r : o->Outbound) {
          print(level + 1, fmt::format("sequence [ outcome:{} ]", r.Outcome));
          printSequence(level + 2, r.Ref.get());
        }
      } else if (o->SpecAs<process::SplitSpec>() != nullptr) {
        for (const auto& r : o->Outbound) {
          print(level + 1, "sequence");
          printSequence(level + 2, r.Ref.get());
        }
      }
    }
  }

  // "-" stands for "no entry", both for an absent map and for an unknown ID. printEvents tests for
  // this very text to leave the field out.
  static std::string StateText(const std::shared_ptr<StateMap>& m, const std::string& id) {
    if (!m) return "-";
    auto it = m->find(id);
    return it == m->end() ? "-" : it->second.String();
  }

  void printEvents(int level, const process::Object* o) {
    std::string next, active, wait, retry;
    // Next is shown only where it differs from the object that follows in the listing. With Seq
    // and Next both at "3" nothing is added; with no Seq and Next at "4" the line gains ",
    // Next:4".
    if (o->Spec && o->Next != nullptr && (o->Seq() == nullptr || o->Seq()->ID != o->Next->ID)) {
      next = ", Next:" + o->Next->ID;
    }
    if (auto a = StateText(pool_->Active, o->ID); a != "-") active = ", Active:" + a;
    if (auto w = StateText(pool_->Wait, o->ID); w != "-") wait = ", Wait:" + w;
    if (o->RetryOnError >= 1) retry = fmt::format(", Retry:{}", o->RetryOnError);
    print(level, fmt::format("* {}{}{}{}{}", process::String(o), next, active, wait, retry));
    // A shared empty list lets evs point at something even for an object without events, and
    // spares a copy of the list when there are some.
    static const std::vector<Event> none;
    const std::vector<Event>* evs = &none;
    if (pool_->Events) {
      auto it = pool_->Events->find(o->ID);
      if (it != pool_->Events->end()) evs = &it->second;
    }
    auto [wall, run] = getDuration(*evs);
    if (wall.count() >= 0 || run.count() >= 0) {
      // This extends the line that print has just stored, so it has to happen before any event
      // line is added. In the summary the text is padded to 80 columns to align the times; a
      // longer line is not cut and pushes them right.
      std::string& line = lines_.back();
      line = events_ ? fmt::format("{} :: Wall/Run: {} / {}", line, Short(wall), Short(run))
                     : fmt::format("{:<80} :: Wall/Run: {:>8} / {:>8}", line, Short(wall), Short(run));
    }
    if (!events_) return;
    for (const Event& e : *evs) {
      std::string outcome;
      // Outcomes are keyed by event ID, not by object ID, so the text lands on the one event it
      // belongs to, even when the object ran several times.
      if (pool_->Outcomes) {
        auto oc = pool_->Outcomes->find(e.ID);
        if (oc != pool_->Outcomes->end()) outcome = oc->second;
      }
      print(level, "  " + e.Dump(outcome));
    }
  }

  bool events_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::string> lines_;
};

// ---- Performance report ----

struct node {
  // The pointers in children and parent do not own anything. perfPrinter::nodes_ owns the nodes
  // through unique_ptr, so their addresses hold while the map grows.
  Span span;
  std::vector<node*> children;
  node* parent = nullptr;
};

class perfPrinter {
 public:
  // Walks the same path as the printer and gathers spans by name. A span starts at the first event
  // of the object that begins it and ends at the last event of the object that ends it, and these
  // may be two different objects.
  void createNodes(const Pool& ps, const process::Object* o) {
    for (; o != nullptr; o = o->Seq()) {
      const std::vector<Event>* evs = nullptr;
      if (ps.Events) {
        auto it = ps.Events->find(o->ID);
        // An empty list counts as no events, because front() and back() below need at least one.
        if (it != ps.Events->end() && !it->second.empty()) evs = &it->second;
      }
      std::any start = o->Property(process::kPropSpanStart);
      if (const auto* defs = std::any_cast<std::vector<process::SpanDef>>(&start)) {
        for (const auto& d : *defs) {
          // The node is made even when the object has no events, so a span that has not been
          // reached still appears, without a time. If several objects with events begin one span,
          // the last one walked sets Start.
          node* n = createNode(d.Name, d.Parent);
          if (evs) n->span.Start = evs->front().Timestamp;
        }
      }
      std::any end = o->Property(process::kPropSpanEnd);
      if (const auto* defs = std::any_cast<std::vector<process::SpanDef>>(&end)) {
        for (const auto& d : *defs) {
          node* n = createNode(d.Name, d.Parent);
          if (evs) n->span.End = evs->back().Timestamp;
        }
      }
      if (o->SpecAs<process::ActivitySpec>() != nullptr || o->SpecAs<process::SplitSpec>() != nullptr) {
        for (const auto& r : o->Outbound) createNodes(ps, r.Ref.get());
      }
    }
  }

  std::vector<Span> result() {
    std::vector<Span> out;
    for (auto& [name, n] : nodes_) {
      if (n->parent == nullptr) out.push_back(populateSpanProperties(*n));
    }
    return out;
  }

 private:
  // Returns the node for a name and makes it on first mention. Only that first call links a
  // parent; later calls return the node as it is, whatever parent they pass. A parent not seen
  // before is made as a root.
  node* createNode(const std::string& name, const std::string& parent) {
    auto it = nodes_.find(name);
    if (it != nodes_.end()) return it->second.get();
    auto n = std::make_unique<node>();
    n->span.Name = name;
    node* raw = n.get();
    nodes_[name] = std::move(n);
    if (!parent.empty()) {
      node* p = createNode(parent, "");
      raw->parent = p;
      p->children.push_back(raw);
    }
    return raw;
  }

  // Parents are linked only through createNode, where a node gets its
  // parent once, when it is made; a cycle cannot form.
  static Span populateSpanProperties(node& n) {
    // Works on a copy, so the nodes stay unchanged. Children stays absent for a leaf, and is
    // otherwise sorted by name, so the order of the walk does not show in the result.
    Span s = n.span;
    if (s.Start && s.End) {
      s.Duration = std::chrono::duration_cast<milliseconds>(*s.End - *s.Start).count();
    }
    if (!n.children.empty()) {
      std::vector<Span> kids;
      for (node* c : n.children) kids.push_back(populateSpanProperties(*c));
      std::sort(kids.begin(), kids.end(), [](const Span& a, const Span& b) { return a.Name < b.Name; });
      s.Children = std::move(kids);
    }
    return s;
  }

  std::map<std::string, std::unique_ptr<node>> nodes_;
};

Status WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  return file::WriteWithCallback(path, 0644, [&](file::File& f) -> Status {
    std::string text;
    for (const auto& l : lines) {
      text += l;
      text += '\n';
    }
    return f.Write(text);
  });
}

}  // namespace

// Run time adds up the stretches from a plain RUN to the next event that is not one. READY at 0,
// RUN at 100, ERROR at 1100, RUN at 1200, RUN with Wait at 1300 and COMPLETE at 3204 ms give a
// wall time of 3204 and a run time of 1000 + 100 = 1100 ms. A stretch still open at the last event
// adds nothing.
std::pair<Duration, Duration> getDuration(const std::vector<Event>& events) {
  if (events.empty()) return {Duration(-1), Duration(-1)};
  Duration wall = events.back().Timestamp - events.front().Timestamp;
  Duration run(0);
  const Event* open = nullptr;
  for (const Event& e : events) {
    bool plainRun = e.State.Code == process::RUN &&
                    (e.State.Flags == 0 || e.State.Flags == process::Notify);
    if (plainRun) {
      // A further plain RUN, such as one with Notify, keeps the earlier start.
      if (open == nullptr) open = &e;
    } else if (open != nullptr) {
      run += e.Timestamp - open->Timestamp;
      open = nullptr;
    }
  }
  return {std::chrono::round<milliseconds>(wall), std::chrono::round<milliseconds>(run)};
}

std::vector<std::string> Print(const process::Process& def, const std::string& pool, bool events,
                               const Process& st) {
  printer p(events);
  if (!pool.empty()) {
    p.printPool(def, pool, st, true);
  } else {
    bool first = true;
    // Pools come in the order of the definition; one that only the state knows is not listed.
    for (const auto& d : def.Pools) {
      p.printPool(def, d.Name, st, first);
      first = false;
    }
  }
  return p.take();
}

std::pair<std::vector<std::string>, std::vector<std::string>> createReport(
    const process::Process& def, const std::string& pool, const Process& st) {
  std::vector<std::string> events{"#", "# PROCESS STATE :: Events", "#"};
  std::vector<std::string> summary{"#", "# PROCESS STATE :: Summary", "#"};
  for (auto& l : Print(def, pool, true, st)) events.push_back(std::move(l));
  for (auto& l : Print(def, pool, false, st)) summary.push_back(std::move(l));
  return {std::move(events), std::move(summary)};
}

void WriteReportLog(const Context& ctx, const process::Process& def, const std::string& pool,
                    const Process& st) {
  auto log = logger::WithCtxOpID(ctx);
  auto [events, summary] = createReport(def, pool, st);
  // One listing: cut midway it would lose the events that explain a failure.
  logger::KeepWhole whole;
  for (const auto& l : events) log.Info(l);
}

// One perfPrinter serves all pools, so spans of the same name in two pools become one node. A pool
// without a record is skipped and adds no spans.
std::vector<Span> CreatePerfReport(const process::Process& def, const Process& st) {
  perfPrinter pp;
  for (const auto& d : def.Pools) {
    if (!st.Pools) break;
    auto it = st.Pools->find(d.Name);
    if (it == st.Pools->end() || !it->second) continue;
    pp.createNodes(*it->second, d.Head.get());
  }
  return pp.result();
}

void WriteReportFile(const Context& ctx, const ReportDirectory& rd, const process::Process& def,
                     const Process& st) {
  // No folder, or no execution yet (events before the first reset): no
  // report and nothing to say about it.
  if (rd.Dir.empty() || st.ExecutionID.empty()) return;
  auto log = logger::WithCtxOpID(ctx);
  // The check below is made on this name, after rd.Name has had its say, because this is what
  // becomes the directory.
  std::string name = rd.Name ? rd.Name(st.ExecutionID) : st.ExecutionID;
  std::string dir = file::Name(rd.Dir, name);
  // The identifier may come from the peer: it must name a directory inside
  // Dir.
  if (auto s = CheckExecutionID(name); !s) {
    log.Errorf("wfstate: failed to create report directory {}: {}", dir, s.error().Text());
    return;
  }
  // An existing directory is fine: a later report of the same execution overwrites its files
  // there. mkdir makes one level only, so rd.Dir itself must exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    log.Errorf("wfstate: failed to create report directory {}: {}", dir,
               zelc::Error::FromErrno("mkdir", dir, errno).Text());
    return;
  }
  auto [events, summary] = createReport(def, "", st);
  // A file that cannot be written is logged and the rest still goes on, the link included.
  if (auto s = WriteLines(dir + "/events.txt", events); !s) {
    log.Warnf("wfstate: failed to write events report in {} directory: {}", dir, s.error().Text());
  }
  if (auto s = WriteLines(dir + "/summary.txt", summary); !s) {
    log.Warnf("wfstate: failed to write summary report in {} directory: {}", dir, s.error().Text());
  }
  std::vector<Span> spans = CreatePerfReport(def, st);
  std::string perf = JSON(spans.empty() ? std::optional<std::vector<Span>>() : std::optional(spans)) + "\n";
  if (auto s = file::WriteWithCallback(dir + "/perf.json", 0644, [&](file::File& f) { return f.Write(perf); });
      !s) {
    log.Warnf("wfstate: failed to write perf report in {} directory: {}", dir, s.error().Text());
  }
  if (rd.Link.empty()) return;
  std::string link = file::Name(rd.Dir, rd.Link);
  // symlink does not replace an existing name, so the old link has to go first.
  if (auto r = file::Remove(link); !r) {
    log.Warnf("wfstate: failed to remove report directory link {}: {}", link, r.error().Text());
    return;
  }
  // The target is relative to the link's own folder, for example "./u-1", so the link still works
  // when the whole folder is moved.
  std::string target = "./" + name;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    log.Warnf("wfstate: failed to create report directory link {}: {}", link,
              zelc::Error::FromErrno("symlink", link, errno).Text());
  }
}

}  // namespace zelc::workflow::state
