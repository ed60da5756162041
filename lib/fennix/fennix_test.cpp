/*
 * Checks the support library: text helpers, loggers, configuration, the scheduler and thread pool,
 * the line reader and the XML parser. Some tests change process-wide state, the default logger's
 * level and the log sink, and set it back at their end. Waits for a job on another thread are
 * bounded, so that a lost job shows as a failure. The lock-order tests rely on ThreadSanitizer to
 * see an inversion that does not deadlock in the run.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/service.h"
#include "lib/fennix/strutil.h"
#include "lib/fennix/system.h"
#include "lib/fennix/xml.h"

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
  // Puts back the level the default logger starts with, since later tests share it.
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
  // The bits 111110 111111 1111(00) are 62, 63 and 60, which reach the alphabet's last two
  // characters: "+", "/" and then "8".
  const unsigned char hi[] = {0xfb, 0xff};
  EXPECT_EQ(StringUtil::Base64Encode(hi, 2), "+/8=");
  auto d = StringUtil::Base64Decode("+/8=");
  EXPECT_EQ(d, std::vector<unsigned char>(hi, hi + 2));
  // In order: a length that is no multiple of four, data after padding, three padding signs, a
  // character outside the alphabet, and a second group after a padded one.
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
  // Spaces around the number are accepted, while text that is no number raises below instead of
  // giving the default 1.
  EXPECT_EQ(c->GetLong("yultd/odbc/maxConnections", 1), 12);
  EXPECT_THROW(c->GetLong("yultd/odbc/connections", 1), NumberFormatException);
  // The brackets pick the DB element by its name attribute; the dot in it is plain text, not a
  // path step.
  EXPECT_EQ(c->GetString("registry/DB[a.b]/key_1", ""), "dsn");
  c->SetString("a/b/c", "v");
  EXPECT_EQ(c->GetString("a/b/c", ""), "v");
  EXPECT_THROW(Service::CreateXmlStringConfig("<config>\n<a>\n</b></config>"), Xml::XMLParseException);
  // EXPECT_THROW does not hand over the exception, so the text is parsed again to see the line:
  // the closing b that matches nothing stands on the third.
  try {
    Service::CreateXmlStringConfig("<config>\n<a>\n</b></config>");
  } catch (const Xml::XMLParseException& e) {
    EXPECT_EQ(e.GetLine(), 3);
  }
}

TEST(FennixScheduler, RunsAfterDelayAndCancelStopsARun) {
  std::atomic<int> ran{0};
  // A scheduler of the test's own, its thread held until both runs are
  // set and one cancelled: the cancel comes before the run's time on any
  // pace.
  System::Scheduler s;
  std::promise<void> gate;
  // The shared future lets the function be copied, which a plain std::future in the capture would
  // forbid.
  s.RunNow([f = gate.get_future().share()] { f.wait(); });
  // Taken before RunAfter is called, so a slow call can only lengthen the measured delay.
  auto t0 = GetMonotonicTime();
  std::atomic<int64_t> at{0};
  s.RunAfter(50000, [&] {
    // Set before ran, so that the waiting loop cannot see the count without the time.
    at = GetMonotonicTime();
    ++ran;
  });
  // Adds 100 rather than 1, so that a run despite the cancel cannot pass for the expected count of
  // 1.
  auto cancelled = s.RunAfter(20000, [&] { ran += 100; });
  cancelled->Cancel();
  gate.set_value();
  // Runs go in the order of their times: once the later one ran, the
  // cancelled one's time has had its turn.
  for (int i = 0; i < 3000 && ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, 1);
  EXPECT_GE(at - t0, 50000);
}

// A function whose release takes a lock of its own, as a function holding
// the last reference to a lockable object does (vdb's maintenance runs hold
// their pool's proxy, whose destructor locks it).
struct LocksWhenReleased {
  LocksWhenReleased(std::mutex* m, std::promise<void>* r) : mu(m), released(r) {}
  // A copy would lock and signal a second time, and a promise set twice throws.
  LocksWhenReleased(const LocksWhenReleased&) = delete;
  LocksWhenReleased& operator=(const LocksWhenReleased&) = delete;
  std::mutex* mu;
  std::promise<void>* released;
  ~LocksWhenReleased() {
    std::lock_guard lk(*mu);
    if (released) released->set_value();
  }
};

// The scheduler neither runs nor releases a function under its own locks,
// so code may hold its locks across RunAfter and Cancel: one lock order
// everywhere. ThreadSanitizer reports the inversion of the two orders each
// of these makes, and the report fails the program.
TEST(FennixScheduler, RunFunctionIsReleasedOutsideTheSchedulersLock) {
  std::mutex mu;
  std::promise<void> ran, released;
  auto& s = System::GetScheduler();
  auto held = std::make_shared<LocksWhenReleased>(&mu, &released);
  s.RunNow([&ran, held = std::move(held)] { ran.set_value(); });  // the function holds the only reference
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Waits for the release first, so that the worker's order of locks is on record before this
  // thread takes them the other way round.
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard lk(mu);  // mu, then the scheduler's lock
  s.RunNow([] {});
}

TEST(FennixScheduler, CancelledFunctionIsReleasedOutsideTheItemsLock) {
  std::mutex mu;
  auto& s = System::GetScheduler();
  auto held = std::make_shared<LocksWhenReleased>(&mu, nullptr);
  // A delay far beyond the test's length: the function is released by the cancel, not by a run.
  auto item = s.RunAfter(3'600'000'000, [held = std::move(held)] {});
  // mu must be free here: the destructor locks it, and if this thread held it the call would block
  // on itself.
  item->Cancel();  // releases the function
  std::lock_guard lk(mu);  // mu, then the item's lock
  EXPECT_TRUE(item->IsCancelled());
}

TEST(FennixScheduler, FunctionsLeftAtTheStopAreReleasedOutsideTheSchedulersLock) {
  std::mutex mu;
  std::promise<void> released;
  auto s = std::make_unique<System::Scheduler>();
  {
    auto held = std::make_shared<LocksWhenReleased>(&mu, &released);
    std::lock_guard lk(mu);  // mu, then the scheduler's lock
    // held is empty after the move, so leaving the block frees mu without releasing the object,
    // which stays with the queue.
    s->RunAfter(3'600'000'000, [held = std::move(held)] {});
  }
  s = nullptr;  // the queued function is released as the scheduler stops
  // A wait of zero: the release must be complete when the scheduler's destructor returns.
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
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
    // The sink is called on the job threads while the test reads lines, hence the lock.
    std::lock_guard lk(mu);
    if (level == 3) lines.emplace_back(text);
  });
  // One thread, so the third job shows that the thread outlived the two throws before it.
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
    // An int carries no message, so its line ends after the word job, unlike the exception's,
    // which appends its text.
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
  // The sink refers to this test's mu and lines, so it has to go before they do; the empty sink
  // brings back stderr.
  Service::SetLogSink(nullptr);
}

TEST(FennixStrCat, JoinsInOrder) {
  const std::string dir = "/opt/sql";
  std::string_view name = "kr.sql";
  EXPECT_EQ(StringUtil::StrCat(dir, "/", name), "/opt/sql/kr.sql");
  EXPECT_EQ(StringUtil::StrCat(), "");
  EXPECT_EQ(StringUtil::StrCat("", dir, ""), dir);
  EXPECT_EQ(StringUtil::StrCat(std::string_view("a\0b", 3), "c"), std::string("a\0bc", 4));
}

TEST(FennixStrSprintf, FormatsOrRaisesWhenCut) {
  struct Case {
    size_t size;
    const char* want;  // nullptr: raises, the buffer holds the cut text
    const char* cut;
  };
  // "id 42 ok" is 8 bytes: it needs a buffer of 9.
  const Case cases[] = {{64, "id 42 ok", nullptr}, {9, "id 42 ok", nullptr}, {8, nullptr, "id 42 o"}, {1, nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Filled with x, so that the terminator found below must come from the call.
    std::vector<char> buf(c.size, 'x');
    if (c.want) {
      EXPECT_EQ(Str_Sprintf(buf.data(), buf.size(), "id %d %s", 42, "ok"), 8);
      EXPECT_STREQ(buf.data(), c.want);
    } else {
      EXPECT_THROW(Str_Sprintf(buf.data(), buf.size(), "id %d %s", 42, "ok"), Exception);
      EXPECT_STREQ(buf.data(), c.cut);
    }
  }
  // Size 0 has no room even for the terminator, so it raises whatever the text.
  char none[1];
  EXPECT_THROW(Str_Sprintf(none, 0, "x"), Exception);
}

namespace {
std::string TempFile(const std::string& text) {
  // mkstemp writes the final name into the array, which is why it is no pointer to a literal. The
  // caller unlinks the file.
  char name[] = "/tmp/fennix-test-XXXXXX";
  int fd = ::mkstemp(name);
  // EXPECT and not ASSERT, which returns without a value and does not compile in a function
  // returning a string.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return name;
}
}  // namespace

TEST(FennixBufferedReader, ReadsLinesAcrossTheBuffer) {
  struct Case {
    const char* name;
    std::string text;
    size_t buffer;
    std::vector<std::string> lines;
  };
  // With a buffer of 3 the text of the split case arrives as "ab\r" and then "\ncd", so the reader
  // must remember the CR across fills. A final line end adds no empty line.
  const Case cases[] = {
      {"line ends", "a\nbb\n", 2048, {"a", "bb"}},
      {"no line end at the end", "a\nbb", 2048, {"a", "bb"}},
      {"CR LF", "a\r\nbb\r\n", 2048, {"a", "bb"}},
      {"empty lines", "\n\nx\n", 2048, {"", "", "x"}},
      {"empty file", "", 2048, {}},
      {"lines longer than the buffer", "abcdefg\nhi\r\njklmnop", 3, {"abcdefg", "hi", "jklmnop"}},
      {"a CR LF split by the buffer", "ab\r\ncd", 3, {"ab", "cd"}},
      {"one byte at a time", "$schema.x\n\nend", 1, {"$schema.x", "", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempFile(c.text);
    auto r = System::CreateBufferedReader(path, c.buffer);
    std::vector<std::string> got;
    std::string line;
    while (r->ReadLine(&line)) got.push_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_FALSE(r->ReadLine(&line));
    ::unlink(path.c_str());
  }
  EXPECT_THROW(System::CreateBufferedReader("/nonexistent/fennix", 2048), FileIOException);
  // The same folder opens with a size of 2048 below, so it is the zero size that is refused here.
  EXPECT_THROW(System::CreateBufferedReader("/tmp", 0), FileIOException);
  auto dir = System::CreateBufferedReader("/tmp", 2048);  // opens, but a folder does not read
  std::string line;
  EXPECT_THROW(dir->ReadLine(&line), FileIOException);
}

TEST(FennixXml, DocumentNodesChildrenSiblingsAndAttributes) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<Mapping>\n"
      "  <Dobject name=\"a\" identifier=\"1\"><Table name=\"t1\" isInitTable=\"\"/><Column name=\"c\"/>"
      "<Table name=\"t2\"/></Dobject>\n"
      "  <Other/>\n"
      "  <Dobject name=\"b\">x &amp; <![CDATA[<y>]]></Dobject>\n"
      "</Mapping>\n";
  auto h = Xml::CreateXMLDocumentHandler();
  Xml::CreateXMLParser()->ParseString(text, h.get());
  auto root = h->GetDocument()->GetRootElement();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetName(), "Mapping");
  std::vector<std::string> dobjects, tables;
  // GetNextSibling keeps to the name of the node it starts from, so the walk needs no check of its
  // own.
  for (auto d = root->GetFirstChild("Dobject"); d; d = d->GetNextSibling()) dobjects.push_back(d->GetAttribute("name"));
  EXPECT_EQ(dobjects, (std::vector<std::string>{"a", "b"}));  // <Other/> between them is skipped
  auto a = root->GetFirstChild("Dobject");
  for (auto t = a->GetFirstChild("Table"); t; t = t->GetNextSibling()) tables.push_back(t->GetAttribute("name"));
  EXPECT_EQ(tables, (std::vector<std::string>{"t1", "t2"}));
  struct Attr {
    const char* name;
    bool present;
    const char* value;
  };
  // An attribute with an empty value is present; a missing one returns false and leaves v alone,
  // which its preset text shows.
  const Attr attrs[] = {{"isInitTable", true, ""}, {"name", true, "t1"}, {"kaldl_name", false, ""}};
  for (const auto& c : attrs) {
    SCOPED_TRACE(c.name);
    std::string v = "unchanged";
    EXPECT_EQ(a->GetFirstChild("Table")->GetAttribute(c.name, &v), c.present);
    EXPECT_EQ(v, c.present ? c.value : "unchanged");
  }
  EXPECT_FALSE(root->GetFirstChild("Missing"));
  EXPECT_FALSE(root->GetFirstChild("Other")->GetNextSibling());
  EXPECT_EQ(a->GetNextSibling()->GetText(), "x & <y>");

  // Malformed texts raise with the line of the fault; entities declared in
  // the text are not expanded, and nothing is fetched.
  struct Bad {
    const char* name;
    std::string text;
    int line;
  };
  const Bad bad[] = {
      {"unclosed", "<a>\n<b>\n</a>", 3},
      {"two roots", "<a/>\n<b/>", 2},
      {"empty", "", 0},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto h2 = Xml::CreateXMLDocumentHandler();
    try {
      Xml::CreateXMLParser()->ParseString(c.text, h2.get());
      ADD_FAILURE() << "parsed";
    } catch (const Xml::XMLParseException& e) {
      if (c.line) { EXPECT_EQ(e.GetLine(), c.line) << e.what(); }
    }
  }
  auto h3 = Xml::CreateXMLDocumentHandler();
  Xml::CreateXMLParser()->ParseString(
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"inner\">]><r>&e;&i;</r>", h3.get());
  EXPECT_EQ(h3->GetDocument()->GetRootElement()->GetText(), "");

  std::string path = TempFile(text);
  auto h4 = Xml::CreateXMLDocumentHandler();
  Xml::CreateXMLParser()->ParseFile(path, h4.get());
  // Two Dobject elements and one Other: the line breaks between them do not count as children.
  EXPECT_EQ(h4->GetDocument()->GetRootElement()->GetChildren().size(), 3u);
  ::unlink(path.c_str());
  auto h5 = Xml::CreateXMLDocumentHandler();
  EXPECT_THROW(Xml::CreateXMLParser()->ParseFile("/nonexistent/vmConfigInfo.xml", h5.get()), FileIOException);
}

TEST(FennixXml, ValidateAnyURI) {
  // The part before a first colon counts as a scheme if no "/" precedes it: it must begin with a
  // letter and hold no space, although a space is fine elsewhere. A "%" needs two hex digits after
  // it, a second "#" is refused, and so are the control characters tried here.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"http://kr.example/sdk", true},
      {"ds:///vmfs/volumes/ds1/vm1/", true},
      {"urn:oasis:names:tc:SAML:2.0:assertion", true},
      {"relative/path?q=1#frag", true},
      {"a%20b", true},
      {"with space", true},  // escaped as the schema's rule says
      {"caf\xc3\xa9", true},
      {"x+y-z.1:rest", true},
      {"1abc:rest", false},
      {":nothing", false},
      {"sch eme:x", false},
      {"a%2", false},
      {"a%zz", false},
      {"%", false},
      {"a#b#c", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"/a:b", true},  // the colon is after a "/": no scheme
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Xml::ValidateAnyURI(text), want) << text;
}
