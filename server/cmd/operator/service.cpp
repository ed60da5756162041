#include "server/cmd/operator/service.h"

#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/gotext.h"
#include "http/http.h"
#include "quarnrt/log/logger.h"
#include "server/cmd/operator/components.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/zor/operatorctl/controller.h"

namespace zelc::cmd {

namespace {

// The framework's logger until the component start-up installs it.
std::shared_ptr<pkg::logger::TeeLogger> quarnLogger;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal " + std::to_string(sig);
  }
}

// Delivers SIGTERM and SIGINT to the queue without ever blocking: a signal
// that finds the queue full is dropped.
void StartSignalWatcher(std::shared_ptr<Channel<int>> q) {
  std::thread([q] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) (void)q->TrySend(sig);
    }
  }).detach();
}

}  // namespace

// The heap that start-up fills (some 1.5 MB, most of it the upgrade process
// definition) on huge pages: on this kind of VM the first touch of a 4 KB
// page costs some 30 us, of a 2 MB huge page some 0.2 ms. The heap is grown
// by 8 MB (the room this one growth keeps at its end), the aligned part of
// the growth is marked for huge pages, and a block that is never used fills
// the heap up to it, so that what comes next is allocated there. Under the
// sanitizers' allocator nothing changes.
void PrepareHeap() {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (::mallopt(M_TOP_PAD, 8 << 20) != 1 || ::mallopt(M_MMAP_THRESHOLD, 4 << 20) != 1) return;
  // The free end of the heap runs from its last chunk to the break; a block
  // larger than it grows the heap unless a free chunk elsewhere holds it.
  auto freeStart = [] { return reinterpret_cast<std::uintptr_t>(::sbrk(0)) - ::mallinfo2().keepcost; };
  const void* brk = ::sbrk(0);
  void* held[8];
  int n = 0;
  while (n < 8 && ::sbrk(0) == brk) held[n++] = std::malloc(::mallinfo2().keepcost + 4096);
  for (int i = 0; i < n; ++i) std::free(held[i]);
  const std::uintptr_t start = freeStart();
  const std::uintptr_t from = (start + 64 + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0) {
    // Its chunk, a size word more, ends where the huge pages start.
    const std::uintptr_t at = freeStart();
    static void* filler = from > at + 64 ? std::malloc(from - at - sizeof(std::size_t)) : nullptr;
    (void)filler;
    // A small block at the end keeps the huge pages from being trimmed
    // once the pad is small again: what lies before it is a free chunk
    // that allocations split, not the heap's trimmable end.
    // The block is past the thread cache's and the small bins' sizes, so
    // that it comes from the end, not from a chunk freed before.
    constexpr std::size_t kPin = 4096;
    if (const std::size_t top = ::mallinfo2().keepcost; top > 4 * kPin) {
      void* room = std::malloc(top - 2 * kPin);
      static void* pin = std::malloc(kPin);
      (void)pin;
      std::free(room);
    }
  }
  // The pad is every arena's: a thread's arena that keeps 8 MB at its end
  // keeps them resident after a flood of request bodies, some 7 MB in each
  // of 70 arenas. A block of a request body or answer (up to megabytes)
  // comes from an arena, not a fresh mmap whose pages fault in at every
  // call, and a free leaves up to 4 MB at an arena's end for the next
  // request to take again. A thread arena's end goes back to the system
  // only at a free (malloc_trim gives back free blocks inside the arenas,
  // which the HTTP server calls once a burst is over, but not their ends),
  // so the threads share a few arenas; and while a burst holds much the
  // HTTP servers lower the threshold, so that what its frees leave at the
  // arenas' ends goes back as they come.
  ::mallopt(M_TOP_PAD, 128 << 10);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  zelc::http::SetHeapTrimThreshold(4 << 20);
  ::mallopt(M_ARENA_MAX, 8);
}

std::string SocketPath() { return util::file::Name("/var/lib/tarvik-zelc/operator/current/zelc.socket"); }

std::string Usage() { return "Usage of zelc:\n  -logfile string\n    \tPath to log file\n"; }

int ParseCommandLine(const std::vector<std::string>& args, Options* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(Usage().c_str(), stderr);
      return 0;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n%s", a.c_str(), Usage().c_str());
      return 2;
    }
    if (name != "logfile") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), Usage().c_str());
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "flag needs an argument: -%s\n%s", name.c_str(), Usage().c_str());
        return 2;
      }
      value = args[++i];
    }
    out->logfile = value;
  }
  return -1;
}

void InitializeLogging(const std::string& logFile) {
  logger::InitGlobalLogging(logFile);
  quarnLogger = pkg::logger::NewTeeLogger("quarn");
  quarnLogger->Add(logger::Process());
  logger::Process().Infof("Initializing Zelc Operator. pid={}", ::getpid());
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
}

void InitializeService(const Context& root, const std::string& logFile) {
  auto log = logger::Process();
  if (auto s = serviceconfig::Initialize(root); !s) {
    log.Fatalf("Failed to initialize Service Config {}", logger::TruncatedError(s.error().Text()));
  }
  quarn::log::SetLogger(quarnLogger);
  InitializeComponents(root, logFile);
}

RunningServers StartOperatorServer(const zelc::http::Handler& handler,
                                   std::function<zelc::http::Caller(const zelc::http::Request&)> knownCaller) {
  RunningServers rs;
  rs.failures = std::make_shared<Channel<Error>>(1);
  auto serverErrors = std::make_shared<Channel<Error>>(1);
  auto server = std::make_shared<zelc::http::Server>(handler);
  server->SetErrorLog([](const std::string& text) { logger::Process().Error(text); });
  // At the connection cap and past the bound on the requests being read,
  // each caller has its share:
  // a live API session's user (privileged for root and for a user lately
  // confirmed to hold the upgrade privilege, else signed in), or the one
  // anonymous caller of every other request. No caller without the
  // privilege holds room or a place a privileged one wants.
  if (knownCaller) server->SetKnownCaller(std::move(knownCaller));
  rs.servers.push_back(server);
  const std::string path = SocketPath();

  // Bound here, so that start-up goes on once the socket accepts (or
  // cannot) without waiting for a thread to start.
  auto log = logger::Process();
  log.Infof("Listening for requests on socket {}...", logger::Truncated(path));
  // The listener replaces a socket file left by an earlier instance in one
  // rename, once it accepts.
  mode_t old = ::umask(0177);
  auto ln = std::make_shared<Result<zelc::http::Listener>>(zelc::http::ListenUnix(path));
  ::umask(old);
  if (*ln && ::chmod(path.c_str(), 0600) != 0) {
    log.Fatalf("Failed to set permissions on {}: {}",
               logger::Truncated(path), logger::TruncatedError(Error::FromErrno("chmod", path, errno).Text()));
  }

  std::thread([server, serverErrors, path, ln] {
    auto log = logger::Process();
    Status served = *ln ? Status() : Status(Fail(ln->error()));
    if (*ln) {
      served = server->Serve(**ln);
      (*ln)->Close();
      // A newer instance may own the path by now (hand-over).
      (*ln)->RemoveSocketFile();
    }
    if (!served && served.error().Is(zelc::http::ErrServerClosed)) return;
    Error err = served ? Error("http: Server stopped") : served.error();
    log.Warnf("Stopped listening on socket {} unexpectedly with error: {}",
              logger::Truncated(path), logger::TruncatedError(err.Text()));
    (void)serverErrors->TrySend(err);
  }).detach();

  // The failure monitor: collects the server errors and reports them as one.
  std::thread([serverErrors, failures = rs.failures, count = 1] {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
      auto e = serverErrors->Receive(Context::Background());
      if (!e) break;
      texts.push_back(e->Text());
    }
    serverErrors->Close();
    (void)failures->TrySend(Error(FormatList(texts)));
  }).detach();

  return rs;
}

void NotifyServersUp() {
  if (zor::operatorctl::UpgradeFlagExists()) {
    logger::Process().Info("Notifying controller servers are up");
    ::unlink(zor::operatorctl::UpgradeFlagPath().c_str());
  }
}

int Main(int argc, char** argv) {
  // The package-start settings.
  ::setenv("KALTOLIB_ENVOY_SIDECAR_HOST", "disablesidecarinkaltolib", 1);
  if (const char* root = std::getenv("ZELC_ROOT")) util::file::SetRoot(root);

  // Room for the API server's connections (it caps them itself).
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  // 1. The signal queue, before any other thread exists so every thread
  // inherits the blocked mask. Its watcher starts once the socket accepts:
  // a signal that comes before stays pending until then, and start-up
  // reads the queue only after it has ended.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto signals = std::make_shared<Channel<int>>(1);

  // 2. The command line.
  Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (int rc = ParseCommandLine(args, &opts); rc >= 0) return rc;
  if (opts.logfile.empty()) {
    std::fputs("logfile option not specified\n", stdout);
    std::fflush(stdout);
    return 1;
  }

  // 3. The root context carries the logger as it is now (standard error).
  Context root = logger::PutLoggerInContext(Context::Background());

  // 4. The standard-input watcher.
  zor::operatorctl::Controller controller;
  controller.WatchController(root, signals);

  // 5. The log file, before the socket: the server's errors go there.
  InitializeLogging(opts.logfile);
  auto log = logger::Process();

  // 6. The API context and multiplexer, and the server. A request that
  // comes before the start-up has ended waits for what it needs, so it is
  // answered as it would have been after it: the configuration, the
  // components and the API's wiring come only once the socket accepts.
  // Every request waits for the wiring (the multiplexer is complete then);
  // the handlers it mounts hold every request but the few that need
  // nothing more (ApiSteps) until the start has ended.
  auto [apiCtx, cancelApi] = WithCancel(root);
  auto mux = std::make_shared<zelc::http::ServeMux>();
  auto wired = std::make_shared<StartGate>();
  auto started = std::make_shared<StartGate>();
  RunningServers rs = StartOperatorServer([mux, wired](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    // What a request logs on this thread is what a caller can repeat: the
    // log's burst limit may thin it.
    quarn::log::CallerScope caller;
    wired->Wait();
    mux->Serve(w, r);
  }, KnownCaller(wired));
  StartSignalWatcher(signals);

  // 7. Start-up: the configuration and the components, the API's wiring,
  // then the steps only the requests need.
  InitializeService(root, opts.logfile);
  ApiSteps(apiCtx, *mux, started);
  wired->Open();
  InitializeBeforeServing(root, apiCtx);
  // The hand-over flag goes before the first answer that needed the whole
  // start, so that a flag made once zelc has answered such a request is the
  // next hand-over's and stays.
  NotifyServersUp();
  started->Open();
  AfterStartSteps(root);

  // 8. PLUG-IN REGISTRATION.
  if (auto s = RegisterPluginAtStart(root); !s) log.Fatal("Plugin registration failed");

  // 9. Wait for a signal or a server failure.
  std::optional<int> sig;
  std::optional<Error> failure;
  auto which = Select(Context::Background(), OnReceive(*signals, [&](std::optional<int> v) { sig = v; }),
                      OnReceive(*rs.failures, [&](std::optional<Error> e) { failure = e; }));
  if (which && *which == 0 && sig) {
    log.Infof("Caught signal: {}", logger::Truncated(SignalName(*sig)));
  } else if (failure) {
    log.Errorf("TCP server failed unexpectedly on both stacks: {}", logger::TruncatedError(failure->Text()));
    rs.failures->Close();
  }

  // 10. Shutdown. Later signals stay in the queue unread.
  log.Info("Initiating shutdown...");
  FirstStopSteps(root);
  cancelApi();
  std::vector<std::thread> stops;
  for (auto& s : rs.servers) {
    stops.emplace_back([s, log] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      s->SetKeepAlivesEnabled(false);
      if (auto st = s->Shutdown(ctx); !st) {
        log.Errorf("Server listening on address {} did not shut down gracefully: {}\n",
                   logger::Truncated(s->Addr()), logger::TruncatedError(st.error().Text()));
      }
      cancel();
    });
  }
  for (auto& t : stops) t.join();
  LastStopSteps(root);
  log.Info("End of zelc service execution");
  return 0;
}

}  // namespace zelc::cmd
