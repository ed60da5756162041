#include "server/pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

TEST(RotatingFile, KeepsTenCompressedBackups) {
  TempDir d;
  fs::path log = d.path() / "zelc.log";
  auto out = NewRotatingFileOutput(log.string(), LogTextLineFormatter{"zelc"}, 1000, 10);
  out->level = Level::Info;
  Logger l(out);
  for (int i = 0; i < 400; ++i) l.Infof("line {:04d} {}", i, std::string(40, 'x'));
  int backups = 0;
  std::string joined;
  for (auto& e : fs::directory_iterator(d.path())) {
    std::string n = e.path().filename().string();
    if (n == "zelc.log") continue;
    ASSERT_EQ(n.rfind("zelc-", 0), 0u) << n;
    ASSERT_EQ(n.substr(n.size() - 7), ".log.gz") << n;
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::others_all, fs::perms::none) << n;
    std::string text = Gunzip(e.path());
    EXPECT_LE(text.size(), 1000u);
    EXPECT_FALSE(text.empty());
    ++backups;
  }
  EXPECT_EQ(backups, 10);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::others_all, fs::perms::none);
  std::string current = ReadFile(log);
  EXPECT_LE(current.size(), 1000u);
  EXPECT_NE(current.find("line 0399"), std::string::npos);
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
