#include "server/workflow/state/db/db.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "server/workflow/state/codec.h"
#include "tests/testutil/testutil.h"

// The syncs the store makes, by path, while a test records them: fsync and
// fdatasync of this executable's code reach these before the C library's.
namespace {
std::mutex syncsMu;
bool recordSyncs = false;
std::vector<std::string> syncs;
void NoteSync(int fd) {
  std::lock_guard l(syncsMu);
  if (!recordSyncs) return;
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  syncs.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  NoteSync(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  NoteSync(fd);
  return real(fd);
}

namespace zelc::workflow::state::db {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public testutil::RootedTest {
 protected:
  std::shared_ptr<Store> upgrade_ = NewFileStore({"/storage/db", 3, true});
  std::shared_ptr<Store> precheck_ = NewFileStore({"/storage/db-precheck", 3, false});

  std::string Current() const { return Real("/storage/db/current/workflow_state.json"); }
  static std::string Stored(const std::string& id, const std::string& pool) {
    Process p = Fresh(id);
    p.PoolName = pool;
    if (!pool.empty()) (*p.Pools)[pool] = Pool::New();
    return FileText(p);
  }
  void Age(const std::string& dir, int secondsAgo) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - secondsAgo;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, Real(dir).c_str(), ts, 0), 0) << dir;
  }
};

TEST_F(FileStoreTest, OpenOfTheUpgradeStore) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of current's state file
    std::string wantID;
    std::string wantPool;
  };
  const Case cases[] = {
      {"no current", std::nullopt, "new", ""},
      {"stored with a pool", Stored("old", "source"), "old", "source"},
      {"stored without a pool", Stored("old", ""), "new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Real("/storage"));
    if (c.file) Put("/storage/db/current/workflow_state.json", *c.file);
    OpenResult o = upgrade_->Open(Context(), "new");
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.State.ExecutionID, c.wantID);
    EXPECT_EQ(o.State.PoolName, c.wantPool);
    EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
    struct stat st {};
    ASSERT_EQ(::stat(Current().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Real("/storage/db/current").c_str(), &st), 0);
    if (!c.file) { EXPECT_EQ(st.st_mode & 0777, 0750u); }
  }
  EXPECT_EQ(testutil::ReadFile(Current()),
            "{\"uuid\":\"new\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":null},\"pools\":{}}\n");
}

// A state file that cannot be decoded no longer blocks every start: it is
// kept beside under a name of its own and the execution starts afresh.
TEST_F(FileStoreTest, UndecodableStateFileIsMovedAside) {
  for (std::string bad : {std::string(), std::string("{\"uuid\":"), std::string("{\"uuid\":\"../x\",\"pool\":\"p\"}")}) {
    SCOPED_TRACE(bad);
    fs::remove_all(Real("/storage"));
    Put("/storage/db/current/workflow_state.json", bad);
    OpenResult o = upgrade_->Open(Context(), "");
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.State.ExecutionID, "");
    EXPECT_EQ(o.State.PoolName, "");
    int aside = 0;
    for (const auto& e : fs::directory_iterator(Real("/storage/db/current"))) {
      std::string n = e.path().filename();
      if (n.rfind("workflow_state.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(testutil::ReadFile(e.path()), bad);
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
  }
}

TEST_F(FileStoreTest, PrecheckStoreStartsEmptyEachTime) {
  OpenResult o = precheck_->Open(Context(), "t1");
  ASSERT_FALSE(o.Err);
  o.State.PoolName = "p";
  ASSERT_TRUE(precheck_->Write(Context(), o.State));
  Put("/storage/db-precheck/t1/left-over", "x");
  OpenResult again = precheck_->Open(Context(), "t1");
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.State.PoolName, "");
  EXPECT_FALSE(fs::exists(Real("/storage/db-precheck/t1/left-over")));
  ASSERT_TRUE(precheck_->Close(Context(), again.State));
  EXPECT_TRUE(fs::exists(Real("/storage/db-precheck/t1/workflow_state.json")));
}

TEST_F(FileStoreTest, ExecutionIDsThatLeaveTheStoreAreRefused) {
  for (const char* id : {"../escape", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(id);
    OpenResult o = precheck_->Open(Context(), id);
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(o.State.ExecutionID, id);
    EXPECT_FALSE(precheck_->Write(Context(), o.State));
  }
  EXPECT_FALSE(fs::exists(Real("/storage/escape")));
  EXPECT_TRUE(fs::exists(Real("/storage/db-precheck")) == false ||
              fs::is_empty(Real("/storage/db-precheck")));
}

TEST_F(FileStoreTest, CloseArchivesUnderTheExecutionID) {
  OpenResult o = upgrade_->Open(Context(), "u1");
  ASSERT_FALSE(o.Err);
  o.State.PoolName = "source";
  ASSERT_TRUE(upgrade_->Write(Context(), o.State));
  ASSERT_TRUE(upgrade_->Close(Context(), o.State));
  EXPECT_FALSE(fs::exists(Real("/storage/db/current")));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/u1/workflow_state.json")), FileText(o.State));
}

// When the archive cannot be made, "current" holds the only copy of the
// finished execution: it stays, and Close says so.
TEST_F(FileStoreTest, FailedArchiveKeepsCurrent) {
  OpenResult o = upgrade_->Open(Context(), "u1");
  ASSERT_FALSE(o.Err);
  Put("/storage/db/u1/occupied", "x");  // a non-empty directory: rename fails
  Status s = upgrade_->Close(Context(), o.State);
  ASSERT_FALSE(s);
  EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
  // Without an identifier there is nothing to archive under: current goes.
  fs::remove_all(Real("/storage/db/u1"));
  ASSERT_TRUE(upgrade_->Close(Context(), Fresh("")));
  EXPECT_FALSE(fs::exists(Real("/storage/db/current")));
}

// The archive is a rename inside the store's folder: only a sync of that
// folder keeps a power loss from bringing "current" back to be resumed.
TEST_F(FileStoreTest, CloseSyncsTheFolderOfTheArchive) {
  OpenResult o = upgrade_->Open(Context(), "u1");
  ASSERT_FALSE(o.Err);
  o.State.PoolName = "source";
  ASSERT_TRUE(upgrade_->Write(Context(), o.State));
  {
    std::lock_guard l(syncsMu);
    syncs.clear();
    recordSyncs = true;
  }
  Status closed = upgrade_->Close(Context(), o.State);
  std::vector<std::string> seen;
  {
    std::lock_guard l(syncsMu);
    recordSyncs = false;
    seen = syncs;
  }
  ASSERT_TRUE(closed);
  ASSERT_TRUE(fs::exists(Real("/storage/db/u1/workflow_state.json")));
  EXPECT_NE(std::find(seen.begin(), seen.end(), Real("/storage/db")), seen.end()) << ::testing::PrintToString(seen);
}

TEST_F(FileStoreTest, PurgeKeepsTheNewestFinishedExecutions) {
  for (int i = 1; i <= 5; ++i) {
    Put("/storage/db/e" + std::to_string(i) + "/workflow_state.json", "{}");
    Age("/storage/db/e" + std::to_string(i), 1000 - i * 100);  // e5 newest
  }
  Put("/storage/db/plain-file", "x");
  OpenResult o = upgrade_->Open(Context(), "u9");  // creates current, then purges
  ASSERT_FALSE(o.Err);
  Age("/storage/db/current", 5000);
  ASSERT_TRUE(upgrade_->Close(Context(), Fresh("")));  // purges again
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Real("/storage/db"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"e3", "e4", "e5", "plain-file"}));

  // An open precheck execution is neither counted nor removed.
  for (int i = 1; i <= 4; ++i) {
    Put("/storage/db-precheck/p" + std::to_string(i) + "/workflow_state.json", "{}");
    Age("/storage/db-precheck/p" + std::to_string(i), 1000 - i * 100);
  }
  ASSERT_FALSE(precheck_->Open(Context(), "open").Err);
  Age("/storage/db-precheck/open", 99999);
  ASSERT_TRUE(precheck_->Close(Context(), Fresh("p4")));
  left.clear();
  for (const auto& e : fs::directory_iterator(Real("/storage/db-precheck"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"open", "p2", "p3", "p4"}));
}

// ---- The journal ----

// An execution state that changes the way an engine's does, one write at a
// time: events appended to several objects, the small maps changed, values
// stored and removed, pools added, replaced, merged and dropped.
class Evolving {
 public:
  explicit Evolving(unsigned seed) : rng_(seed) {
    st_ = Fresh("u-journal");
    st_.PoolName = "target";
    (*st_.Pools)["target"] = Pool::New();
  }
  Process& State() { return st_; }
  void Step() {
    auto pick = [&](int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); };
    Pool& cur = *(*st_.Pools)["target"];
    // Every write brings events, as every engine batch does.
    for (int i = 0, n = 1 + pick(4); i < n; ++i) AddEvent(&cur, "o" + std::to_string(pick(40)));
    switch (pick(9)) {
      case 0:
        (*cur.Active)["o" + std::to_string(pick(40))] = process::State{static_cast<process::StateCode>(1 + pick(5)), 0};
        break;
      case 1:
        cur.Active->erase(cur.Active->empty() ? "" : cur.Active->begin()->first);
        (*cur.Outcomes)[cur.EventID] = pick(2) ? "yes" : "a <failure> & \"quoted\"";
        break;
      case 2:
        IgnoreError(env::Store(st_.Env.get(), "k" + std::to_string(pick(30)), std::string(1 + pick(8000), 'v')));
        break;
      case 3:
        IgnoreError(env::StoreEncoded(st_.Env.get(), "k" + std::to_string(pick(30)), std::optional<std::string>{}));
        (*cur.Sync)["j" + std::to_string(pick(3))] = pick(4);
        (*cur.Retries)["o1"] = pick(3);
        (*cur.Wait)["o" + std::to_string(pick(40))] = process::State{2, process::Wait};
        break;
      case 4: {  // the peer's pool arrives, then moves on through merges
        auto peer = (*st_.Pools)["source"];
        auto next = peer ? peer->clone() : Pool::New();
        for (int i = 0; i < 5; ++i) AddEvent(next.get(), "p" + std::to_string(pick(10)));
        (*next->Active)["p1"] = process::State{4, 0};
        if (peer) {
          peer->Merge(*next);
        } else {
          (*st_.Pools)["source"] = next;
        }
        break;
      }
      case 5:  // a pool replaced by another record of itself
        if (st_.Pools->count("targetCancel") != 0 && pick(2)) {
          (*st_.Pools)["targetCancel"] = (*st_.Pools)["targetCancel"]->clone();
        } else {
          (*st_.Pools)["targetCancel"] = Pool::New();
          AddEvent((*st_.Pools)["targetCancel"].get(), "c1");
        }
        break;
      case 6:
        st_.Pools->erase("targetCancel");
        st_.ExternalID = "x" + std::to_string(pick(3));
        break;
      case 7:  // an environment replaced whole, as a merge from the peer may do
        if (pick(4) == 0) {
          auto e = st_.Env->Clone();
          IgnoreError(env::Store(e.get(), "fresh", std::string("value")));
          st_.Env = e;
        }
        break;
      default:
        break;
    }
  }

 private:
  void AddEvent(Pool* p, const std::string& id) {
    Event e;
    e.ID = ++p->EventID;
    e.ParentID = e.ID - 1;
    e.Timestamp = Time{} + std::chrono::milliseconds(1'800'000'000'000 + e.ID * 7);
    e.State = process::State{static_cast<process::StateCode>(1 + e.ID % 5), static_cast<process::StateFlag>(e.ID % 3 == 0)};
    (*p->Events)[id].push_back(e);
  }
  std::mt19937 rng_;
  Process st_;
};

class JournalTest : public FileStoreTest {
 protected:
  std::string Dir() const { return Real("/storage/db/current"); }
  std::string Journal() const { return Dir() + "/" + kJournalFile; }
  // What a restart would resume from the directory as it is now.
  std::string Resumed(const std::string& dir) const {
    auto st = Load(dir);
    return st ? JSON(*st) : "load failed: " + st.error().Text();
  }
};

// After every write the files give back exactly the state written; the
// journal is folded into a new state file now and then, and a second store
// opening a copy of the directory resumes the same state.
TEST_F(JournalTest, EveryWrittenStateIsWhatARestartResumes) {
  OpenResult o = upgrade_->Open(Context(), "u-journal");
  ASSERT_FALSE(o.Err);
  Evolving ev(20261215);
  int folds = 0;
  std::uintmax_t lastSize = 0;
  for (int i = 0; i < 120; ++i) {
    ev.Step();
    ASSERT_TRUE(upgrade_->Write(Context(), ev.State())) << i;
    std::uintmax_t size = fs::file_size(Journal());
    if (size < lastSize) ++folds;
    lastSize = size;
    ASSERT_EQ(Resumed(Dir()), JSON(ev.State())) << "write " << i;
    if (i % 40 == 39) {
      fs::remove_all(Real("/copy"));
      fs::copy(Real("/storage"), Real("/copy"), fs::copy_options::recursive);
      auto other = NewFileStore({"/copy/db", 3, true});
      OpenResult again = other->Open(Context(), "");
      ASSERT_FALSE(again.Err);
      EXPECT_EQ(JSON(again.State), JSON(ev.State()));
      EXPECT_EQ(testutil::ReadFile(Real("/copy/db/current/workflow_state.json")), FileText(ev.State()))
          << "open starts from a whole state file";
    }
  }
  EXPECT_GE(folds, 1) << "the journal never outgrew its state file";
  // Close folds the journal: the archive is one whole state file.
  ASSERT_TRUE(upgrade_->Close(Context(), ev.State()));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/u-journal/workflow_state.json")), FileText(ev.State()));
  EXPECT_FALSE(fs::exists(Real("/storage/db/u-journal/") + kJournalFile));
}

// A restart whose state did not change since the last write finds it whole
// in the files and leaves them as they are; the journal carries on from
// there. Files that differ from what a write makes are written anew.
// Flush leaves the state file whole and current on its own: what reads the
// folder without the journal (or with it) sees the state flushed.
TEST_F(JournalTest, FlushLeavesTheWholeStateInTheStateFile) {
  OpenResult o = upgrade_->Open(Context(), "u-journal");
  ASSERT_FALSE(o.Err);
  Evolving ev(7);
  for (int i = 0; i < 5; ++i) {
    ev.Step();
    ASSERT_TRUE(upgrade_->Write(Context(), ev.State()));
  }
  ASSERT_TRUE(upgrade_->Flush(Context(), ev.State()));
  EXPECT_EQ(testutil::ReadFile(Current()), FileText(ev.State()));
  EXPECT_EQ(Resumed(Dir()), JSON(ev.State()));
  // Writes after it go on in the journal, as before.
  ev.Step();
  ASSERT_TRUE(upgrade_->Write(Context(), ev.State()));
  EXPECT_EQ(Resumed(Dir()), JSON(ev.State()));
}

TEST_F(JournalTest, AnUnchangedStateIsNotWrittenAgainAtOpen) {
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(Current().c_str(), &st), 0);
    return st.st_ino;
  };
  OpenResult o = upgrade_->Open(Context(), "u-journal");
  ASSERT_FALSE(o.Err);
  Evolving ev(11);
  ev.Step();
  ASSERT_TRUE(upgrade_->Write(Context(), ev.State()));
  // The journal's records are folded into a new state file at the next open.
  ino_t folded = 0;
  {
    OpenResult again = NewFileStore({"/storage/db", 3, true})->Open(Context(), "");
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(JSON(again.State), JSON(ev.State()));
    folded = inode();
  }
  // Nothing changed since: the next open keeps that file.
  auto store = NewFileStore({"/storage/db", 3, true});
  OpenResult kept = store->Open(Context(), "");
  ASSERT_FALSE(kept.Err);
  EXPECT_EQ(JSON(kept.State), JSON(ev.State()));
  EXPECT_EQ(inode(), folded);
  EXPECT_EQ(testutil::ReadFile(Current()), FileText(ev.State()));
  // Writes go on in its journal, and a restart resumes them.
  for (int i = 0; i < 3; ++i) {
    ev.Step();
    ASSERT_TRUE(store->Write(Context(), ev.State()));
    EXPECT_EQ(Resumed(Dir()), JSON(ev.State())) << i;
  }
  EXPECT_EQ(inode(), folded);
  // Files the store did not leave as its own are written anew: a state
  // file of another mode, a journal that holds more than its header.
  {
    OpenResult again = NewFileStore({"/storage/db", 3, true})->Open(Context(), "");
    ASSERT_FALSE(again.Err);
  }
  ASSERT_EQ(::chmod(Current().c_str(), 0644), 0);
  ino_t before = inode();
  OpenResult rewritten = NewFileStore({"/storage/db", 3, true})->Open(Context(), "");
  ASSERT_FALSE(rewritten.Err);
  EXPECT_EQ(JSON(rewritten.State), JSON(ev.State()));
  EXPECT_NE(inode(), before);
  struct stat st {};
  ASSERT_EQ(::stat(Current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string header = testutil::ReadFile(Journal());
  testutil::WriteFile(Journal(), header + "garbage\n");
  ::chmod(Journal().c_str(), 0600);
  before = inode();
  OpenResult torn = NewFileStore({"/storage/db", 3, true})->Open(Context(), "");
  ASSERT_FALSE(torn.Err);
  EXPECT_EQ(JSON(torn.State), JSON(ev.State()));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(testutil::ReadFile(Journal()), header);
}

// A first start does not wait for the syncs of the fresh state it writes. A
// crash before they end leaves some of its files, or none: the next start
// has a fresh state all the same, and resumes what is written after it.
TEST_F(JournalTest, ACrashBeforeTheSyncsOfAFirstStartGivesAFreshState) {
  ASSERT_FALSE(upgrade_->Open(Context(), "").Err);
  const std::string state = testutil::ReadFile(Current());
  const std::string header = testutil::ReadFile(Journal());
  struct Case {
    const char* name;
    std::optional<std::string> state, journal;
  };
  const Case cases[] = {
      {"nothing on disk", std::nullopt, std::nullopt},
      {"an empty journal", std::nullopt, ""},
      {"a torn journal header", std::nullopt, header.substr(0, header.size() / 2)},
      {"an empty state file", "", header},
      {"a torn state file", state.substr(0, state.size() / 2), header},
      {"the state file without the journal", state, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Real("/storage"));
    if (c.state) Put("/storage/db/current/workflow_state.json", *c.state);
    if (c.journal) Put("/storage/db/current/workflow_state.journal", *c.journal);
    auto store = NewFileStore({"/storage/db", 3, true});
    OpenResult o = store->Open(Context(), "");
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(JSON(o.State), JSON(Fresh("")));
    EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
    Evolving ev(3);
    ev.Step();
    ASSERT_TRUE(store->Write(Context(), ev.State()));
    EXPECT_EQ(Resumed(Dir()), JSON(ev.State()));
    OpenResult again = NewFileStore({"/storage/db", 3, true})->Open(Context(), "");
    ASSERT_FALSE(again.Err);
    EXPECT_EQ(JSON(again.State), JSON(ev.State()));
  }
}

// A crash in the middle of a write leaves a torn or half-flushed last line:
// the state is then the one before that write, whatever byte the journal
// ends at; a damaged byte ends the journal there; the journal of an older
// state file is not used.
TEST_F(JournalTest, ATornOrDamagedJournalGivesAnEarlierWrittenState) {
  OpenResult o = upgrade_->Open(Context(), "u-journal");
  ASSERT_FALSE(o.Err);
  Evolving ev(7);
  std::vector<std::pair<std::uintmax_t, std::string>> written;  // journal end, state
  for (int i = 0; i < 20; ++i) {
    ev.Step();
    ASSERT_TRUE(upgrade_->Write(Context(), ev.State()));
    written.emplace_back(fs::file_size(Journal()), JSON(ev.State()));
  }
  ASSERT_LT(written.front().first, written.back().first) << "no fold in between";
  const std::string journal = testutil::ReadFile(Journal());
  const std::string opened = JSON(o.State);
  auto expected = [&](std::size_t end) {
    std::string want = opened;
    for (const auto& [at, text] : written) {
      if (at <= end) want = text;
    }
    return want;
  };
  const std::string copy = Real("/torn");
  fs::create_directories(copy);
  fs::copy_file(Dir() + "/" + kStateFile, copy + "/" + kStateFile);
  // Each record whole or one byte short, and every end within the first and
  // the last bytes of the last record (its length, its checksum, its end).
  std::set<std::size_t> ends{0, journal.size()};
  for (const auto& [at, text] : written) {
    ends.insert(at);
    ends.insert(at - 1);
  }
  const std::size_t last = written[written.size() - 2].first;
  for (std::size_t k = 0; k < 40; ++k) {
    ends.insert(last + k);
    ends.insert(journal.size() - k);
  }
  for (std::size_t end : ends) {
    testutil::WriteFile(copy + "/" + kJournalFile, journal.substr(0, end));
    ASSERT_EQ(Resumed(copy), expected(end)) << "journal cut at " << end << " of " << journal.size();
  }
  // One changed byte in the tenth record: the state of the ninth.
  std::string damaged = journal;
  damaged[written[9].first - 5] ^= 0x20;
  testutil::WriteFile(copy + "/" + kJournalFile, damaged);
  EXPECT_EQ(Resumed(copy), written[8].second);
  // The tenth record's text intact, its checksum off by one digit: only the
  // checksum tells, and the state is again the ninth's.
  ASSERT_NE(written[9].second, written[8].second);
  damaged = journal;
  const std::size_t sum = damaged.find(' ', written[8].first) + 1;
  damaged[sum] = damaged[sum] == '0' ? '1' : '0';
  testutil::WriteFile(copy + "/" + kJournalFile, damaged);
  EXPECT_EQ(Resumed(copy), written[8].second);

  // The state file was replaced but the crash came before the journal was
  // started anew: its records extend the older file and are left out.
  const std::string old = journal;
  ASSERT_TRUE(upgrade_->Open(Context(), "").Err == std::nullopt);  // resumes and writes a whole state file
  testutil::WriteFile(Journal(), old);
  EXPECT_EQ(Resumed(Dir()), written.back().second);
}

}  // namespace
}  // namespace zelc::workflow::state::db
