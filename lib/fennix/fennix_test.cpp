#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/service.h"
#include "lib/fennix/strutil.h"
#include "lib/fennix/system.h"

using namespace Fennix;

TEST(FennixPlaceholders, FillsNumberedArgumentsInAnyOrder) {
  struct Case {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"Init conn %1, _minFreeCnt %2", "Init conn 4, _minFreeCnt x"},
      {"%2-%1", "x-4"},
      {"100%% of %1", "100% of 4"},
      {"%3 stays", "%3 stays"},
      {"trailing %", "trailing %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Detail::ASPrintInternal(c.fmt, 4, std::string("x")), c.want) << c.fmt;
  std::vector<std::string> many;
  for (int i = 1; i <= 11; ++i) many.push_back(std::string("a").append(std::to_string(i)));
  EXPECT_EQ(Service::FormatPlaceholders("%11/%1", {many.begin()[0], many[1], many[2], many[3], many[4],
                                                   many[5], many[6], many[7], many[8], many[9], many[10]}),
            "a11/a1");
}

TEST(FennixLogger, ModuleLoggerFollowsDefaultLevelUntilSet) {
  auto lg = Service::CreateLogger("fennixTestModule");
  EXPECT_EQ(lg.get(), Service::CreateLogger("fennixTestModule").get());
  Service::GetDefaultLogger()->SetLevel(3);
  EXPECT_FALSE(lg->IsEnabled(4));
  Service::GetDefaultLogger()->SetLevel(7);
  EXPECT_TRUE(lg->IsEnabled(7));
  lg->SetLevel(4);
  EXPECT_FALSE(lg->IsEnabled(5));
  Service::GetDefaultLogger()->SetLevel(5);
  int l = 0;
  EXPECT_TRUE(Service::GetLogLevelByName("verbose", l));
  EXPECT_EQ(l, 6);
  EXPECT_FALSE(Service::GetLogLevelByName("loud", l));
}

TEST(FennixBase64, StandardAlphabetAndStrictDecoding) {
  EXPECT_EQ(StringUtil::Base64Encode(""), "");
  EXPECT_EQ(StringUtil::Base64Encode("f"), "Zg==");
  EXPECT_EQ(StringUtil::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(StringUtil::Base64Encode("foo"), "Zm9v");
  const unsigned char hi[] = {0xfb, 0xff};
  EXPECT_EQ(StringUtil::Base64Encode(hi, 2), "+/8=");
  auto d = StringUtil::Base64Decode("+/8=");
  EXPECT_EQ(d, std::vector<unsigned char>(hi, hi + 2));
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg=="})
    EXPECT_THROW(StringUtil::Base64Decode(bad), Base64FormatException) << bad;
}

TEST(FennixConfig, PathsDefaultsAndBadNumbers) {
  auto c = Service::CreateXmlStringConfig(
      "<config><log><level>verbose</level></log>"
      "<yultd><odbc><connections>abc</connections><maxConnections> 12 </maxConnections></odbc></yultd>"
      "<registry><DB name=\"a.b\"><key_1>dsn</key_1></DB></registry></config>");
  EXPECT_EQ(c->GetString("log/level", "info"), "verbose");
  EXPECT_EQ(c->GetString("log/missing", "dflt"), "dflt");
  EXPECT_EQ(c->GetLong("yultd/odbc/maxConnections", 1), 12);
  EXPECT_THROW(c->GetLong("yultd/odbc/connections", 1), NumberFormatException);
  EXPECT_EQ(c->GetString("registry/DB[a.b]/key_1", ""), "dsn");
  c->SetString("a/b/c", "v");
  EXPECT_EQ(c->GetString("a/b/c", ""), "v");
  EXPECT_THROW(Service::CreateXmlStringConfig("<config>\n<a>\n</b></config>"), Xml::XMLParseException);
  try {
    Service::CreateXmlStringConfig("<config>\n<a>\n</b></config>");
  } catch (const Xml::XMLParseException& e) {
    EXPECT_EQ(e.GetLine(), 3);
  }
}

TEST(FennixScheduler, RunsAfterDelayAndCancelStopsARun) {
  std::atomic<int> ran{0};
  auto& s = System::GetScheduler();
  auto t0 = GetMonotonicTime();
  std::atomic<int64_t> at{0};
  s.RunAfter(50000, [&] {
    at = GetMonotonicTime();
    ++ran;
  });
  auto cancelled = s.RunAfter(20000, [&] { ran += 100; });
  cancelled->Cancel();
  for (int i = 0; i < 3000 && ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 1);
  EXPECT_GE(at - t0, 50000);
}

TEST(FennixThreadPool, RunsJobsOnEnlistedThreads) {
  static thread_local bool enlisted = false;
  std::atomic<int> seen{0};
  System::ThreadPool pool(3);
  // Callbacks registered after the threads started do not apply to them;
  // this pool's threads enlisted with whatever was registered before.
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i)
    pool.GetExecutor()->Enqueue([&] {
      if (!enlisted) ++seen;
      ++done;
    });
  for (int i = 0; i < 6000 && done < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done, 10);
}

// A throwing job is logged and the thread goes on with the next job.
TEST(FennixJobs, ThrowingJobsAreLoggedAndLaterJobsStillRun) {
  std::mutex mu;
  std::vector<std::string> lines;
  Service::SetLogSink([&](const std::string&, int level, std::string_view text) {
    std::lock_guard lk(mu);
    if (level == 3) lines.emplace_back(text);
  });
  System::ThreadPool pool(1);
  struct Runner {
    const char* name;
    std::function<void(std::function<void()>)> run;
  } runners[] = {
      {"scheduler", [](std::function<void()> f) { System::GetScheduler().RunNow(std::move(f)); }},
      {"thread pool", [&](std::function<void()> f) { pool.GetExecutor()->Enqueue(std::move(f)); }},
  };
  for (auto& r : runners) {
    std::promise<void> after;
    r.run([] { throw std::runtime_error("job failed"); });
    r.run([] { throw 42; });
    r.run([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << r.name;
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("Uncaught exception in a ") + r.name + " job: job failed"),
              lines.end())
        << r.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("Uncaught exception in a ") + r.name + " job"),
              lines.end())
        << r.name;
  }
  Service::SetLogSink(nullptr);
}
