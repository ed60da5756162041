// Events to the peer over the SSH transport against plain `ssh ... true`
// with the same options: N of each per round, alternating one by one, the
// median of each per round, then min/median/max over the rounds of both
// medians, of their difference and of their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/upgrade/transport/transport.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"

namespace fs = std::filesystem;
namespace tr = zelc::zor::upgrade::transport;
namespace wc = zelc::workflow::controller;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPeer = "192.0.2.5";

class Echo : public tr::EventProcessor {
 public:
  wc::ProcessResult ProcessEvent(const zelc::Context&, wc::Event e) override {
    auto st = zelc::workflow::state::db::Fresh("peer");
    IgnoreError(zelc::workflow::env::Store(st.Env.get(), "answer", e.Label));
    return {st, std::nullopt};
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-26s min %8.2f  median %8.2f  max %8.2f %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
  // Only failures in the log: the figures are the output.
  zelc::logger::SetProcessLoggerForTest(zelc::pkg::logger::NewLogger("", "zelc", "error", 10, 10));
  auto ns = zelc::fakes::NetNamespace::New();
  if (!ns) return std::puts("no network namespaces"), 1;
  auto sshd = zelc::fakes::SshTarget::Start(*ns, kPeer);
  if (!sshd) return std::puts("sshd did not start"), 1;
  const std::string b = sshd->Base();
  if (std::system(("ssh-keygen -q -t ecdsa -b 384 -N '' -f " + b + "/upgrade_key >/dev/null 2>&1").c_str()) != 0) {
    return std::puts("ssh-keygen failed"), 1;
  }
  {
    std::ifstream pub(b + "/upgrade_key.pub");
    std::ofstream(sshd->Root() + "/root/.ssh/authorized_keys", std::ios::app) << pub.rdbuf();
  }
  fs::path script = sshd->Root() + tr::kPeerScript;
  fs::create_directories(script.parent_path());
  fs::copy_file(ZELC_PEER_SCRIPT, script, fs::copy_options::overwrite_existing);
  fs::permissions(script, fs::perms(0755));
  fs::create_directories(sshd->Root() + "/var/run/tarvik-zelc");
  std::ofstream(sshd->Root() + "/var/run/tarvik-zelc/zelc.pid") << ::getpid() << "\n";

  zelc::fakes::ThreadIn in(*ns);
  zelc::util::file::SetRoot(sshd->Root());
  Echo peer;
  const std::string key = b + "/upgrade_key";
  auto t = tr::NewSSH(zelc::Context(), key, sshd->KnownHosts(), &peer);
  if (!t) return std::puts("runtime folder failed"), 1;
  auto* h = static_cast<tr::SSHHandler*>((*t)->Handler.get());
  h->Start(zelc::Context());
  std::vector<std::string> sshArgs = h->Args(kPeer, "");
  sshArgs.pop_back();  // the payload
  sshArgs.back() = "true";  // in place of the script

  std::vector<double> events, plain, diff, ratio;
  zelc::Context ctx;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> e, p;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto res = (*t)->Send(ctx, kPeer, wc::Event{.Op = "execute", .Peer = "target", .Pool = "", .Label = "L"});
      e.push_back(Ms(Clock::now() - t0));
      if (res.Err) return std::printf("event failed: %s\n", res.Err->Text().c_str()), 1;
      t0 = Clock::now();
      auto run = zelc::util::exec::RunOptions(ctx, {.DebugOnSuccess = true}, tr::kSSH,
                                              std::vector<zelc::util::exec::Arg>(sshArgs.begin(), sshArgs.end()));
      p.push_back(Ms(Clock::now() - t0));
      if (!run.ok()) return std::printf("ssh true failed: %s\n", run.output.c_str()), 1;
    }
    double me = Median(e), mp = Median(p);
    std::printf("round %d: event median %.2f ms, ssh true median %.2f ms\n", r + 1, me, mp);
    events.push_back(me);
    plain.push_back(mp);
    diff.push_back(me - mp);
    ratio.push_back(me / mp);
  }
  std::printf("%d events and %d ssh runs per round, %d rounds, interleaved\n", n, n, rounds);
  Print("event round trip", events, "ms");
  Print("ssh true", plain, "ms");
  Print("difference", diff, "ms");
  Print("ratio", ratio, "");
  h->Stop();
  zelc::util::file::SetRoot("");
  return 0;
}
