// Raw bytes into a connection of the real server: every input ends with the
// connection closed, an answer (if any) is well formed, nothing crashes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/http.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZELC_FUZZ_COUNT_ALLOCATIONS 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

// The server frees a closed connection's state on its loop thread after the
// socket is closed, so an input often returns before that; libFuzzer takes
// an input that leaves more allocations than frees for a possible leak and
// checks the whole process (all threads stopped, every stack and the heap
// scanned: tens of milliseconds against well under one for an input). Each
// input waits, boundedly, until the blocks made meanwhile are freed; what is
// left after that is the leak check's.
std::atomic<long> allocations{0}, frees{0};

struct Counts {
  long allocations, frees;
};
Counts Now() { return {allocations.load(std::memory_order_acquire), frees.load(std::memory_order_acquire)}; }

void WaitForFrees(Counts start) {
#ifdef ZELC_FUZZ_COUNT_ALLOCATIONS
  const auto until = std::chrono::steady_clock::now() + 100ms;
  for (;;) {
    Counts now = Now();
    if (now.allocations - start.allocations <= now.frees - start.frees) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
#else
  (void)start;
#endif
}

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/http-read-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    zelc::http::Limits limits;
    limits.maxBodyBytes = 1 << 16;
    limits.maxHeaderBytes = 1 << 14;
    limits.headerTimeout = 2s;
    limits.bodyTimeout = 2s;
    // One connection at a time needs few loops; each thread adds to the
    // leak check's cost and to the sanitizer's memory.
    limits.maxThreads = 8;
    server = new zelc::http::Server(
        [](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
          if (r.path == "/stream") {
            w.Write(r.body);
            IgnoreError(w.Flush());
          }
          w.GetHeader().Set("X-Path", r.path);  // checked, never split
          w.Write(r.method + " " + r.target + " " + std::to_string(r.body.size()));
        },
        limits);
    server->SetErrorLog([](const std::string&) {});
#ifdef ZELC_FUZZ_COUNT_ALLOCATIONS
    __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t) { allocations.fetch_add(1, std::memory_order_release); },
        [](const volatile void*) { frees.fetch_add(1, std::memory_order_release); });
#endif
    auto ln = zelc::http::ListenUnix(path);
    if (!ln) std::abort();
    listener = new zelc::http::Listener(std::move(*ln));
    std::thread([this] { IgnoreError(server->Serve(*listener)); }).detach();
  }
  std::string dir, path;
  zelc::http::Server* server;
  zelc::http::Listener* listener;
};

// One input over one connection, its answer checked.
void Exchange(const Fixture* f, const unsigned char* data, std::size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, f->path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // The first byte splits the input in two writes, to reach the reader's
  // partial states.
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto [p, n] : {std::pair{data, cut}, std::pair{data + cut, size - cut}}) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) std::abort();  // the server must close
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Fixture* f = new Fixture();
  const Counts start = Now();
  Exchange(f, data, size);  // its own blocks are gone when it returns
  WaitForFrees(start);
  return 0;
}
