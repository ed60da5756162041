#include "server/pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/pkg/logger/output.h"
#include "server/pkg/opid/opid.h"

namespace zelc::pkg::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zelc-logtest-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LineFormat, WholeLineLayout) {
  LogTextLineFormatter f{"zelc"};
  Fields fields{{"opID", "0000abcd"}, {"ObjectID", "2[1].1"}};
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765770000123));
  std::string line = f.Format({t, Level::Warning, "hello world", "/src/server/cmd/operator/main.cpp", 42, &fields});
  EXPECT_EQ(line, "2025-12-15T03:40:00.123Z WARNING zelc " + std::to_string(getpid()) +
                      " [kr@32473] [operator/main.cpp:42] [opID=0000abcd ObjectID=2[1].1] hello world\n");
  // No fields: no empty brackets.
  std::string bare = f.Format({t, Level::Info, "m", "a/b.cpp", 1, nullptr});
  EXPECT_TRUE(RE2::FullMatch(bare, R"(\S+Z INFO zelc \d+ \[kr@32473\] \[a/b\.cpp:1\] m\n)")) << bare;
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "UNKNOWN");
}

TEST(Levels, ParseAndFilter) {
  struct Case {
    const char* name;
    bool ok;
    Level level;
  } cases[] = {{"panic", true, Level::Panic}, {"FATAL", true, Level::Fatal}, {"Error", true, Level::Error},
               {"warn", true, Level::Warning}, {"WARNING", true, Level::Warning}, {"info", true, Level::Info},
               {"Debug", true, Level::Debug}, {"trace", true, Level::Trace}, {"bogus", false, Level::Info},
               {"", false, Level::Info}};
  for (const auto& c : cases) {
    Level l = Level::Info;
    EXPECT_EQ(ParseLevel(c.name, &l), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(l, c.level) << c.name;
    }
  }
}

TEST(Levels, UnknownLevelStopsTheProcess) {
  TempDir d;
  EXPECT_EXIT(NewLogger((d.path() / "x.log").string(), "zelc", "bogus", 10, 10),
              ::testing::ExitedWithCode(2), "Invalid log level bogus");
}

// The backups in dir (every file but the log itself), by name.
std::vector<std::string> Backups(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "zelc.log") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The numbers of the "line NNNN" lines in text, in their order.
std::vector<int> LineNumbers(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1)) {
    out.push_back(std::stoi(text.substr(at + 5, 4)));
  }
  return out;
}

// Lines numbered first, first+1, ... in one piece.
bool Consecutive(const std::vector<int>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != v[i - 1] + 1) return false;
  }
  return true;
}

// Rotations keep the backups' names and count; each backup decompresses to
// whole lines in the order logged, none lost while all are kept. The kept
// backups, oldest first, and the log hold the newest lines in one run, also
// when the clock stands still and every rotation takes the same time, where
// a pruned backup frees a number the next one must not take.
TEST(RotatingFile, BackupsKeepTheirNamesCountAndLines) {
  const auto held = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765770000123));
  struct Case {
    int lines;
    int maxBackups;
    bool allKept;
    bool clockHeld;
  } cases[] = {{400, 10, false, false}, {100, 20, true, false}, {2000, 2, false, true}, {2000, 5, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxBackups << " backups of " << c.lines << " lines"
                                    << (c.clockHeld ? ", the clock held" : ""));
    TempDir d;
    fs::path log = d.path() / "zelc.log";
    {
      RotationClock clock;
      if (c.clockHeld) clock = [held] { return held; };
      Logger l(NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1000, c.maxBackups, {}, clock));
      for (int i = 0; i < c.lines; ++i) l.Infof("line {:04d} {}", i, std::string(40, 'x'));
    }  // closing finishes the pending compressions
    std::vector<std::string> names = Backups(d.path());
    // Each backup's lines by its age: its time, then its number among those
    // of that time (none before ".1").
    std::map<std::pair<std::string, int>, std::vector<int>> byAge;
    std::vector<int> all;
    for (const auto& n : names) {
      std::string stamp, seq;
      EXPECT_TRUE(RE2::FullMatch(n, R"(zelc-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})(?:\.(\d+))?\.log\.gz)", &stamp,
                                 &seq))
          << n;
      if (c.clockHeld) {
        EXPECT_EQ(stamp, "2025-12-15T03-40-00.123") << n;
      }
      EXPECT_EQ(fs::status(d.path() / n).permissions() & fs::perms::others_all, fs::perms::none) << n;
      std::string text = Gunzip(d.path() / n);
      EXPECT_LE(text.size(), 1000u) << n;
      std::vector<int> got = LineNumbers(text);
      EXPECT_FALSE(got.empty()) << n;
      EXPECT_TRUE(Consecutive(got)) << n;
      all.insert(all.end(), got.begin(), got.end());
      byAge[{stamp, seq.empty() ? 0 : std::stoi(seq)}] = std::move(got);
    }
    std::vector<int> newest;
    for (const auto& [age, lines] : byAge) newest.insert(newest.end(), lines.begin(), lines.end());
    if (c.allKept) {
      EXPECT_LT(static_cast<int>(names.size()), c.maxBackups);
      EXPECT_GE(names.size(), 5u);
    } else {
      EXPECT_EQ(static_cast<int>(names.size()), c.maxBackups);
    }
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::others_all, fs::perms::none);
    std::string current = ReadFile(log);
    EXPECT_LE(current.size(), 1000u);
    std::vector<int> tail = LineNumbers(current);
    ASSERT_FALSE(tail.empty());
    EXPECT_TRUE(Consecutive(tail));
    EXPECT_EQ(tail.back(), c.lines - 1);
    newest.insert(newest.end(), tail.begin(), tail.end());
    EXPECT_TRUE(Consecutive(newest)) << testing::PrintToString(newest);
    if (c.allKept) {
      all.insert(all.end(), tail.begin(), tail.end());
      std::sort(all.begin(), all.end());
      std::vector<int> want(c.lines);
      for (int i = 0; i < c.lines; ++i) want[i] = i;
      EXPECT_EQ(all, want);
    }
  }
}

// Holds the first compression of a rotating file until released; a guard
// declared after the test's threads releases it on every way out.
class HeldCompression {
 public:
  CompressHook Hook() {
    return [this](const std::string&) {
      if (calls_.fetch_add(1) == 0) {
        started_.set_value();
        release_.wait();
      }
    };
  }
  bool WaitStarted() {
    return started_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void Release() {
    std::call_once(once_, [this] { releaser_.set_value(); });
  }
  struct Guard {
    HeldCompression* h;
    ~Guard() { h->Release(); }
  };

 private:
  std::atomic<int> calls_{0};
  std::promise<void> started_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  std::once_flag once_;
};

// A slow compression of a backup does not hold the callers that log.
TEST(RotatingFile, LoggingDoesNotWaitForACompression) {
  TempDir d;
  HeldCompression held;
  Logger l(NewRotatingFileOutput((d.path() / "zelc.log").string(), LogTextLineFormatter{"zelc"}, 1000, 3,
                                 held.Hook()));
  std::jthread rotator([&] {
    for (int i = 0; i < 20; ++i) l.Infof("line {:04d} {}", i, std::string(40, 'x'));
  });
  std::promise<void> logged;
  std::future<void> loggedDone = logged.get_future();
  std::jthread other;
  HeldCompression::Guard release{&held};
  ASSERT_TRUE(held.WaitStarted());
  other = std::jthread([&] {
    l.Info("logged while a backup is compressed");
    logged.set_value();
  });
  // A loose bound: the call only waits for other writes of a line.
  EXPECT_EQ(loggedDone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  held.Release();
}

// Closing the log while compressions lag behind the rotations finishes
// them: the backups are never more than allowed, and all end compressed.
TEST(RotatingFile, CloseFinishesPendingCompressions) {
  TempDir d;
  fs::path log = d.path() / "zelc.log";
  HeldCompression held;
  std::optional<Logger> l(Logger(NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1000, 3,
                                                       held.Hook())));
  std::atomic<size_t> mostBackups{0};
  std::promise<void> wrote;
  std::future<void> wroteDone = wrote.get_future();
  std::jthread writer, closer;
  HeldCompression::Guard release{&held};
  writer = std::jthread([&] {
    // Each line fills a file: a rotation per line from the second on.
    for (int i = 0; i < 9; ++i) {
      l->Infof("line {:04d} {}", i, std::string(900, 'x'));
      mostBackups = std::max(mostBackups.load(), Backups(d.path()).size());
    }
    wrote.set_value();
  });
  ASSERT_TRUE(held.WaitStarted());
  ASSERT_EQ(wroteDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(mostBackups.load(), 3u);
  closer = std::jthread([&] { l.reset(); });
  held.Release();
  closer.join();
  std::vector<std::string> names = Backups(d.path());
  ASSERT_EQ(names.size(), 3u);
  std::vector<int> got;
  for (const auto& n : names) {
    EXPECT_TRUE(n.ends_with(".log.gz")) << n;
    for (int i : LineNumbers(Gunzip(d.path() / n))) got.push_back(i);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(LineNumbers(ReadFile(log)), std::vector<int>{8});
}

// A process that ends during a compression leaves the moved-aside backup and
// no .gz under a backup's name; the next start removes the half-written
// temporary file and compresses the backup.
TEST(RotatingFile, ACompressionCutShortIsRedoneAtStart) {
  TempDir d;
  fs::path log = d.path() / "zelc.log";
  EXPECT_EXIT(
      {
        Logger l(NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1000, 3,
                                       [](const std::string&) { std::_Exit(9); }));
        l.Infof("line {:04d} {}", 0, std::string(900, 'x'));
        l.Infof("line {:04d} {}", 1, std::string(900, 'x'));
        // The compressor ends the process; the bound only keeps a fault from hanging.
        for (int i = 0; i < 600; ++i) ::usleep(100000);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(9), "");
  std::vector<std::string> names = Backups(d.path());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].ends_with(".log")) << names[0];
  { std::ofstream(d.path() / ("." + names[0] + ".gz.tmp")) << "torn"; }
  Logger(NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1 << 20, 3)).Info("started again");
  EXPECT_EQ(Backups(d.path()), std::vector<std::string>{names[0] + ".gz"});
  EXPECT_EQ(LineNumbers(Gunzip(d.path() / (names[0] + ".gz"))), std::vector<int>{0});
}

// An earlier release's log, readable by every local user, is appended to
// and no longer readable by them.
TEST(RotatingFile, AppendsToAnExistingFile) {
  TempDir d;
  fs::path log = d.path() / "zelc.log";
  { std::ofstream(log) << "earlier\n"; }
  fs::permissions(log, fs::perms(0644));
  Logger l(NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1 << 20, 10));
  l.Info("later");
  std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("later\n"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0640));
}

class Recorder : public Output {
 public:
  void Write(const Entry& e) override {
    file = e.file;
    for (auto& kv : *e.fields) fields += kv.first + "=" + kv.second + ";";
  }
  std::string file, fields;
};

TEST(TeeLogger, StampsItsOpIDAndItsOwnLocation) {
  auto rec = std::make_shared<Recorder>();
  auto tee = NewTeeLogger("quarn");
  tee->Add(Logger(rec));
  quarn::log::SetLogger(tee);
  quarn::log::Errorf("framework {}", 1);
  EXPECT_EQ(rec->fields, "opID=quarn;");
  EXPECT_NE(rec->file.find("server/pkg/logger/logger.cpp"), std::string::npos);
  quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>());
}

// A message past the bound is cut, whichever entry point wrote it (the
// service's calls, the framework's through the tee); the bounded forms of
// a caller's text cut at their own, smaller bound.
TEST(LongMessages, NoMessagePassesTheBound) {
  struct Keep : Output {
    void Write(const Entry& e) override { messages.emplace_back(e.message); }
    std::vector<std::string> messages;
  };
  auto keep = std::make_shared<Keep>();
  Logger l(keep);
  const std::string huge(kMaxMessageBytes + 1, 'x'), edge(kMaxMessageBytes, 'y');
  l.Error(huge);
  l.Infof("caller {}", huge);
  l.Info(edge);
  auto tee = NewTeeLogger("quarn");
  tee->Add(l);
  quarn::log::SetLogger(tee);
  quarn::log::Errorf("framework {}", huge);
  quarn::log::Errorf("bounded {}", quarn::log::Bounded{huge});
  quarn::log::Errorf("truncated {}", quarn::log::Truncated(huge));
  quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>());
  ASSERT_EQ(keep->messages.size(), 6u);
  const std::string tail = "...truncated";
  EXPECT_EQ(keep->messages[0], std::string(kMaxMessageBytes, 'x') + tail);
  EXPECT_EQ(keep->messages[1], "caller " + std::string(kMaxMessageBytes - 7, 'x') + tail);
  EXPECT_EQ(keep->messages[2], edge);
  EXPECT_EQ(keep->messages[3].size(), kMaxMessageBytes + tail.size());
  const std::string bounded = std::string(quarn::log::kCallerTextLimit, 'x') + tail;
  EXPECT_EQ(keep->messages[4], "bounded " + bounded);
  EXPECT_EQ(keep->messages[5], "truncated " + bounded);
}

TEST(ContextLogger, GetFromContextFallsBackToTheDefault) {
  Context c = opid::ContextWithNewOpID(Context::Background(), "abc");
  auto rec = std::make_shared<Recorder>();
  Logger got = GetFromContext(PutInContext(c, Logger(rec)));
  EXPECT_EQ(got.GetFields(), (Fields{{"opID", "abc"}}));
  EXPECT_EQ(GetFromContext(c).GetOutput(), DefaultLogger().GetOutput());
  EXPECT_TRUE(GetFromContext(c).GetFields().empty());
}

}  // namespace
}  // namespace zelc::pkg::logger
