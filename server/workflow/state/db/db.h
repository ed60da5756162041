// The execution state store: keeps an engine's execution state in a file so
// that a restarted service resumes where it stopped, and keeps the state
// files of a few finished executions for support.
//
//   auto store = db::NewFileStore({.Dir = "/storage/lifecycle/zelc/upgrade/db",
//                                  .KeepLast = 3, .SingleInstance = true});
//   db::OpenResult o = store->Open(ctx, "");     // resumes "current", or fresh
//   if (o.Err) ...                               // o.State is then a fresh state
//   IgnoreError(store->Write(ctx, o.State));     // the engine's checkpoint
//
// Layout: <Dir>/current/workflow_state.json for a single-instance store,
// else <Dir>/<execution ID>/workflow_state.json; directories 0750, the file
// 0600. Every path goes through file::Name (the root prefix).
//
// A checkpoint does not rewrite the whole state: beside the state file,
// "workflow_state.journal" (0600) holds the changes of each write since,
// appended and flushed before Write returns. Its first line names the state
// file it extends (size and checksum); each further line is one write,
// "<length> <checksum> <JSON>", so a line torn by a crash is recognised and
// what follows is not used. Once the journal outgrows the state file, the
// next write replaces the state file and starts the journal anew. Open reads
// both; Flush and Close fold the journal into the state file, so a
// suspended engine's and a finished execution's state file is whole and
// current on its own. Nothing in the service reads these files but the
// store (file replication leaves "/storage/lifecycle/zelc/upgrade" out, the
// support bundle takes only the log folders); they are for people and tools
// looking at the folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/workflow/state/state.h"

namespace zelc::workflow::state::db {

// What Open gives: the state to run and, on failure, the failure (the state
// is then a fresh one for the identifier; the caller decides).
struct OpenResult {
  state::Process State;
  std::optional<zelc::Error> Err;
};

class Store {
 public:
  virtual ~Store() = default;
  // Ends the execution named by st.ExecutionID (nothing else of st is used).
  virtual Status Close(const Context& ctx, const state::Process& st) = 0;
  // Starts or resumes an execution; the returned state has been written.
  virtual OpenResult Open(const Context& ctx, const std::string& id) = 0;
  // Replaces the state file of st's execution atomically.
  virtual Status Write(const Context& ctx, const state::Process& st) = 0;
  // Like Write, but the change need not be on disk when it returns: it is
  // in the files (a process that ends keeps it), and Sync makes it
  // durable. A store without that distinction just writes.
  virtual Status Stage(const Context& ctx, const state::Process& st) { return Write(ctx, st); }
  // Makes every Stage before it durable.
  virtual Status Sync(const Context&) { return Ok(); }
  // Writes st so that the state file alone holds it whole, for whoever
  // reads the folder while nothing runs (the engine calls it when it has
  // suspended). A store without a journal just writes.
  virtual Status Flush(const Context& ctx, const state::Process& st) { return Write(ctx, st); }
};

struct FileStoreConfig {
  std::string Dir;
  int KeepLast = 0;
  bool SingleInstance = false;
};

std::shared_ptr<Store> NewFileStore(FileStoreConfig config);

// ExecutionID id, a new empty environment, an empty pool map.
state::Process Fresh(const std::string& id);

using state::CheckExecutionID;

// The most bytes a state file may have; a larger one is not read.
inline constexpr size_t kMaxStateFileBytes = 256u << 20;

inline constexpr const char* kStateFile = "workflow_state.json";
inline constexpr const char* kJournalFile = "workflow_state.journal";

// The state a restart resumes from the directory of an execution: the state
// file and what of its journal applies. Changes nothing on disk.
Result<state::Process> Load(const std::string& execDir);
inline constexpr const char* kCurrent = "current";

}  // namespace zelc::workflow::state::db
