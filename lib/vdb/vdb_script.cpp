// The script runner with its concurrent blocks, and the repository monitor.
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>

#include "lib/fennix/exception.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_statement.h"
#include "lib/vdb/work_queue.h"

namespace ZyvoVdb {

namespace {

const char kBegin[] = "/*+ BEGIN CONCURRENT */";
const char kEnd[] = "/*+ END CONCURRENT */";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fennix::Exception("cannot open script " + path);
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw Fennix::Exception("cannot read script " + path);
  return text;
}

std::string StripComments(const std::string& t) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t open = t.find("/*", i);
    if (open == std::string::npos) {
      out.append(t, i, std::string::npos);
      return out;
    }
    out.append(t, i, open - i);
    // The closing mark is sought from the opening mark itself.
    size_t close = t.find("*/", open + 1);
    if (close == std::string::npos) return out;
    i = close + 2;
  }
}

class ScriptReader {
 public:
  explicit ScriptReader(std::string text) : text_(std::move(text)) {}
  bool Next(char delim, std::string& stmt) {
    while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == delim)) ++pos_;
    if (pos_ >= text_.size()) return false;
    size_t start = pos_;
    bool dollar = false;
    size_t i = pos_;
    for (; i < text_.size(); ++i) {
      if (text_[i] == '$' && i + 1 < text_.size() && text_[i + 1] == '$') {
        dollar = !dollar;
        ++i;
        continue;
      }
      if (!dollar && text_[i] == delim) break;
    }
    size_t end = i;
    while (end > start && IsBlank(text_[end - 1])) --end;
    stmt.assign(text_, start, end - start);
    pos_ = i < text_.size() ? i + 1 : i;
    return true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

void Vdb::RunScript(const std::string& path, bool ignoreErrors, bool wholeScript, const std::string& skipPrefix,
                    char delimiter, bool stripComments) {
  VdbWriteConnection w(this);
  w.GetConnection()->SetAutoCommit(true);
  SQLHSTMT st = AllocStatement(w.GetConnection()->hdbc);
  struct Free {
    SQLHSTMT h;
    ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  } free{st};
  VdbLog(6, "Load script: %1", path);
  std::string text = ReadWhole(path);
  if (stripComments) text = StripComments(text);
  bool trace = IsTrace();
  if (wholeScript) {
    ExecuteDirect(st, text, ignoreErrors, trace);
  } else {
    std::atomic<int32_t> outstanding{0};
    std::atomic<bool> failed{false};
    VdbError firstFailure;
    Fennix::Ref<ZyvoUtil::AsyncWorkQueueThrottle> queue;
    bool concurrent = false;
    auto waitBlock = [&] {
      while (int n = outstanding.load()) {
        VdbLog(6, "Waiting for %1 work items...", n);
        Fennix::UncheckedSleep(100'000);
      }
    };
    // Items refer to this call's counter, flag and slot: never leave before
    // they have all ended.
    struct Drain {
      std::function<void()> f;
      ~Drain() { f(); }
    } drain{waitBlock};
    ScriptReader reader(std::move(text));
    std::string stmt;
    while (reader.Next(delimiter, stmt)) {
      if (!skipPrefix.empty() && stmt.compare(0, skipPrefix.size(), skipPrefix) == 0) {
        VdbLog(6, "Skipping sql statement: %1", stmt);
        continue;
      }
      if (stmt.find(kBegin) != std::string::npos) {
        VdbLog(6, "%1", kBegin);
        if (!queue) {
          Fennix::Ref<ZyvoUtil::AsyncWorkQueueDispatch> d(
              new ZyvoUtil::AsyncWorkQueueDispatch(Fennix::System::GetThreadPool()));
          queue = Fennix::Ref<ZyvoUtil::AsyncWorkQueueThrottle>(new ZyvoUtil::AsyncWorkQueueThrottle(d, 32, false));
        }
        concurrent = true;
      } else if (stmt.find(kEnd) != std::string::npos) {
        waitBlock();
        VdbLog(6, "%1", kEnd);
        if (failed.load()) {
          VdbError e;
          e.Assign(firstFailure.GetCode(), firstFailure.GetMessage(), firstFailure.GetBacktrace());
          throw e;
        }
        concurrent = false;
      } else if (!concurrent) {
        ExecuteDirect(st, stmt, ignoreErrors, trace);
      } else {
        outstanding.fetch_add(1);
        Vdb* db = this;
        std::string copy = stmt;
        auto* out = &outstanding;
        auto* flag = &failed;
        auto* slot = &firstFailure;
        queue->PushItem([db, copy, ignoreErrors, trace, out, flag, slot] {
          struct Done {
            std::atomic<int32_t>* o;
            ~Done() { o->fetch_sub(1); }
          } done{out};
          if (flag->load()) return;
          try {
            VdbWriteConnection iw(db);
            SQLHSTMT h = db->AllocStatement(iw.GetConnection()->hdbc);
            struct FreeH {
              SQLHSTMT h;
              ~FreeH() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
            } fh{h};
            db->ExecuteDirect(h, copy, ignoreErrors, trace);
            iw.Commit();
          } catch (const VdbError& e) {
            VdbLog(4, "Execute [%1] failed: %2", copy, e.GetMessage());
            if (!ignoreErrors && !flag->exchange(true)) slot->Assign(e.GetCode(), e.GetMessage(), e.GetBacktrace());
          } catch (const std::exception& e) {
            VdbLog(4, "Execute [%1] failed: %2", copy, e.what());
          }
        });
      }
    }
    queue = nullptr;
    waitBlock();
    // A block left open at the end of the text reports like one closed.
    if (concurrent && failed.load()) {
      VdbError e;
      e.Assign(firstFailure.GetCode(), firstFailure.GetMessage(), firstFailure.GetBacktrace());
      throw e;
    }
  }
  w.Commit();
}

void Vdb::Monitor() {
  std::lock_guard lk(lockMutex_);
  heartBeatItem_ = nullptr;
  if (lockState_ == 2) return;
  if (lockState_ == 0) lockState_ = 1;
  try {
    if (lockConnection_ && !lockConnection_->TestConnection(nullptr, false)) {
      lockConnection_->healthy = false;
      lockConnection_->Release();
      lockConnection_ = nullptr;
      bool ok = false;
      try {
        ok = LockRepositoryHelper(lockTimeout_);
      } catch (const VdbError& e) {
        Fennix::PanicExit(e.GetMessage());
      }
      if (!ok) Fennix::PanicExit("[Vdb::Monitor] Exiting. Could not lock repository");
    }
    SendHeartBeat();
  } catch (const Fennix::Exception& e) {
    VdbLog(3, "[Vdb::Monitor] Caught exception %1", e.what());
  }
  Fennix::Ref<VdbProxy> proxy = proxy_;
  heartBeatItem_ = Fennix::System::GetScheduler().RunAfter(timings_.monitorIntervalUs, [proxy] {
    std::lock_guard plk(*proxy);
    Vdb* db = proxy->Get();
    if (db && !db->IsStopping()) db->Monitor();
  });
}

void Vdb::SendHeartBeat() {
  heartBeatCounter_ = static_cast<uint8_t>(heartBeatCounter_ == 255 ? 1 : heartBeatCounter_ + 1);
  int32_t value = heartBeatCounter_ & 0x7f;
  try {
    VdbNestedWriteConnection c(this);
    VdbStatement st(c, "UPDATE YULT_DUAL SET DUMMY=?");
    st.GetParam(0).SetInt(value);
    int r = st.Execute();
    if (r == 0 || r == 1) {
      c.Commit();
    } else {
      VdbLog(4, "[SendHeartBeat] Failed to udpate heartbeat: %1", r);
    }
  } catch (const VdbError& e) {
    VdbLog(4, "[SendHeartBeat] Catch exception: %1", e.GetMessage());
  }
}

}  // namespace ZyvoVdb
