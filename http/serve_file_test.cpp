#include "http/serve_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/testutil/fd_table.h"
#include "tests/testutil/testutil.h"

namespace zelc::http {
namespace {

using namespace std::chrono_literals;

struct Recorder : ResponseWriter {
  Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
    ++writes;
  }
  Header header;
  int status = 200;
  bool wrote = false;
  std::string body;
  int writes = 0;
};

Recorder Serve(const std::string& path, const std::string& range = "", const std::string& method = "GET") {
  Request r;
  r.method = method;
  if (!range.empty()) r.header.Set("Range", range);
  Recorder w;
  ServeFile(w, r, path);
  return w;
}

TEST(ServeFile, Ranges) {
  testutil::TempDir dir;
  std::string path = dir / "f.txt";
  testutil::WriteFile(path, "0123456789");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-99999999999999999", 206, "56789", "bytes 5-9/10"},
      {"bytes=--9223372036854775807", 416, "", "bytes */10"},
      {"bytes=-9223372036854775808", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=9223372036854775807-", 416, "", "bytes */10"},
      {"bytes=99999999999999999999-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"bytes=a-b", 416, "", "bytes */10"},
      {"bytes=1", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  // several ranges: the whole file
      {"lines=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(path, c.range);
    EXPECT_EQ(w.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.range;
      EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
    EXPECT_EQ(w.header.Get("Content-Range"), c.contentRange) << c.range;
  }
  // An empty file satisfies no range.
  testutil::WriteFile(dir / "empty", "");
  EXPECT_EQ(Serve(dir / "empty", "bytes=0-").status, 416);
  EXPECT_EQ(Serve(dir / "empty").status, 200);
}

TEST(ServeFile, StreamsFromDiskAndRefusesNulInTheName) {
  testutil::TempDir dir;
  std::string big(1 << 20, 'b');
  testutil::WriteFile(dir / "big.bin", big);
  Recorder w = Serve(dir / "big.bin");
  EXPECT_EQ(w.body, big);
  EXPECT_GE(w.writes, 16);  // in pieces, not one read of the whole file
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(big.size()));
  Recorder head = Serve(dir / "big.bin", "", "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(big.size()));

  testutil::WriteFile(dir / "index.html", "<p>x</p>");
  EXPECT_EQ(Serve(dir / "index.html").header.Get("Content-Type"), "text/html; charset=utf-8");
  // The name stops at the NUL for the system; the file must not be served
  // under another type.
  Recorder nul = Serve(dir / "index.html" + std::string(1, '\0') + ".png");
  EXPECT_EQ(nul.status, 404);
  EXPECT_EQ(nul.body.find("<p>"), std::string::npos);
  EXPECT_EQ(Serve(dir / "missing").status, 404);
  EXPECT_EQ(Serve(dir.path().string()).status, 404);  // folders are never listed
}

// A file that is there but cannot be opened for want of descriptors is
// answered 503, for the client to try again, never "not found"; a missing
// one still is.
TEST(ServeFile, AFileThatCannotBeOpenedForWantOfDescriptorsIsUnavailableNotMissing) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "ui.js", "let x;");
  // The sanitizer build's check of a virtual call's target needs a
  // descriptor the first time it meets the writer's type: it meets it now.
  ASSERT_EQ(Serve(dir / "ui.js").status, 200);
  Recorder there, missing;
  {
    testutil::FullFdTable full;
    ASSERT_TRUE(full.full());
    there = Serve(dir / "ui.js");
    missing = Serve(dir / "gone.js");
  }
  EXPECT_EQ(there.status, 503);
  EXPECT_NE(there.body.find("cannot be opened now (Too many open files); try again later"), std::string::npos)
      << there.body;
  EXPECT_EQ(there.header.Get("Retry-After"), "1");
  EXPECT_EQ(missing.status, 404);
}

// What is not a regular file is answered 404 at once: a FIFO with no writer
// would hold the handler's thread in its open until one came. Each answer
// is waited for a bounded time; one that does not come is a failure, and
// a writer then lets the stuck open go so the test ends.
TEST(ServeFile, WhatIsNotARegularFileIsNotFoundAtOnceHoldingNoThread) {
  testutil::TempDir dir;
  const std::string fifo = dir / "feed.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ln = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(ln) << ln.error().Text();
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a FIFO with no writer", fifo},
      {"a character device", "/dev/null"},
      {"a unix socket", ln->path()},
      {"a folder", dir.path().string()},
  };
  for (const auto& c : cases) {
    std::packaged_task<Recorder()> task([&] { return Serve(c.path); });
    auto answer = task.get_future();
    std::thread handler(std::move(task));
    const bool came = answer.wait_for(10s) == std::future_status::ready;
    if (!came && c.path == fifo) {
      // The open waits for a writer: give it one, and it goes on.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    handler.join();
    EXPECT_TRUE(came) << c.name << ": no answer in 10 s";
    const Recorder got = answer.get();
    EXPECT_EQ(got.status, 404) << c.name;
    EXPECT_EQ(got.header.Get("Content-Length"), "") << c.name;
  }
}

}  // namespace
}  // namespace zelc::http
