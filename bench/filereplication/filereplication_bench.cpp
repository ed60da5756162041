// Run to the initial wait against `rsync -a` over the same ssh options:
// N files of a total size to an empty target, rounds interleaved (the order
// alternating), min/median/max of each and of the ratio; then `Complete`
// after 1,000 changes against `rsync -a` of the same changed files.
// "writer" changes the files as the lab's writer does (each written to a
// temporary beside it, then renamed over it) and times both sides from
// the first rename.
//   filereplication_bench [files] [MiB] [rounds] [initial|final|both|writer]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/component/filereplication/filereplication.h"
#include "server/util/file/file.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"

namespace fs = std::filesystem;
namespace fr = zelc::component::filereplication;
using Clock = std::chrono::steady_clock;

namespace {

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s min %8.3f  median %8.3f  max %8.3f\n", name, v.front(), v[v.size() / 2], v.back());
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  // "initial", "final", both (the default) or "writer".
  const std::string mode = argc > 4 ? argv[4] : "both";
  if (mode != "initial" && mode != "final" && mode != "both" && mode != "writer") {
    return std::puts("the fourth argument is initial, final, both or writer"), 2;
  }
  if (files <= 0 || mib <= 0) return 2;
  auto ns = zelc::fakes::NetNamespace::New();
  if (!ns) return std::puts("no network namespaces"), 1;
  auto sshd = zelc::fakes::SshTarget::Start(*ns, "192.0.2.5");
  if (!sshd) return std::puts("sshd did not start"), 1;
  zelc::fakes::ThreadIn in(*ns);
  zelc::util::file::SetRoot(sshd->Base());
  fs::create_directories(sshd->Base() + "/storage/lifecycle/zelc/.ssh");
  // The replicated path is the appliance's name; on disk the source's
  // files lie below the root prefix (local), the target's in its root.
  const std::string src = "/src/data", local = sshd->Base() + src;
  const size_t per = static_cast<size_t>(mib) * 1024 * 1024 / static_cast<size_t>(files);
  std::string blob(per, 'x');
  for (int i = 0; i < files; ++i) {
    std::string dir = local + "/d" + std::to_string(i / 200);
    if (i % 200 == 0) fs::create_directories(dir);
    blob[0] = static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/f" + std::to_string(i)) << blob;
  }
  const std::string tparent = sshd->Root() + "/src";
  const fr::FileReplicationTarget target{"192.0.2.5", sshd->KeyFile(), sshd->KnownHosts()};
  const std::string rsh = "ssh -i " + sshd->KeyFile() + " -o UserKnownHostsFile=" + sshd->KnownHosts() +
                          " -o ConnectTimeout=3 -o BatchMode=yes -o StrictHostKeyChecking=yes";
  const std::string rsyncCmd = "rsync -a -e " + Q(rsh) + " " + Q(local + "/") + " " + Q("root@192.0.2.5:" + src);
  zelc::Context ctx;
  fr::ReplicatorOptions opts;
  std::vector<double> ours, theirs, ratio;
  auto clean = [&] {
    std::error_code ec;
    fs::remove_all(tparent + "/data", ec);
    fs::create_directories(tparent);
  };
  // A side that copied less than all of it must not pass for a fast one.
  auto check = [&](const char* side) {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tparent + "/data", ec); !ec && it != fs::end(it); it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    if (n != files) std::printf("%s left %ld of %d files on the target\n", side, n, files);
  };
  auto runOurs = [&]() -> double {
    clean();
    auto r = fr::NewReplicator(opts);
    zelc::Status ran;
    auto t0 = Clock::now();
    std::thread t([&] { ran = r->Run(ctx, {{src, src}}, {}, target); });
    while (r->Status() == "NotStarted") std::this_thread::yield();
    auto w = r->WaitInitialReplicationComplete(ctx);
    double s = Secs(Clock::now() - t0);
    (void)r->Stop(ctx);
    t.join();
    if (!w || !ran) std::printf("replication failed\n");
    check("Run");
    return s;
  };
  auto runRsync = [&]() -> double {
    clean();
    auto t0 = Clock::now();
    if (std::system(rsyncCmd.c_str()) != 0) std::printf("rsync -a failed\n");
    double s = Secs(Clock::now() - t0);
    check("rsync -a");
    return s;
  };
  if (mode == "initial" || mode == "both") {
    for (int i = 0; i < rounds; ++i) {
      double a, b;
      if (i % 2 == 0) {
        a = runOurs();
        b = runRsync();
      } else {
        b = runRsync();
        a = runOurs();
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratio.push_back(a / b);
      std::printf("round %d: Run to initial wait %.3f s, rsync -a %.3f s, ratio %.3f\n", i + 1, a, b, a / b);
    }
    std::printf("%d files, %ld MiB, %d rounds\n", files, mib, rounds);
    Print("Run to initial wait", ours);
    Print("rsync -a", theirs);
    Print("ratio", ratio);
  }
  if (mode == "initial") return 0;

  // The final pass after 1,000 changes still in their quiet period, beside
  // one `rsync -a` of the same changed files (--files-from) after the same
  // change, rounds interleaved. The writer's renames reach the queue at
  // once (a deleted temporary and a new file each), so the loop starts on
  // them before `Complete`.
  const bool writer = mode == "writer";
  const int changes = std::min(files, 1000);
  const std::string list = sshd->Base() + "/changed.list";
  auto changed = [](int i) { return "d" + std::to_string(i / 200) + "/f" + std::to_string(i); };
  {
    std::ofstream l(list);
    for (int i = 0; i < changes; ++i) l << changed(i) << "\n";
  }
  int generation = 0;
  // The writer's temporaries, or the appended changes.
  auto change = [&] {
    ++generation;
    for (int i = 0; i < changes; ++i) {
      const std::string p = local + "/" + changed(i);
      if (!writer) {
        std::ofstream(p, std::ios::app) << "y";
        continue;
      }
      blob[0] = static_cast<char>('a' + (i + generation) % 26);
      std::ofstream(p + ".w") << blob;
    }
  };
  auto renameTemporaries = [&] {
    if (!writer) return;
    for (int i = 0; i < changes; ++i) {
      const std::string p = local + "/" + changed(i);
      fs::rename(p + ".w", p);
    }
  };
  // After the writer's changes the target holds the source's files and no
  // temporary.
  auto checkChanged = [&](const char* side) {
    int wrong = 0, left = 0;
    for (int i = 0; i < changes; ++i) {
      const std::string t = tparent + "/data/" + changed(i);
      std::ifstream a(local + "/" + changed(i)), b(t);
      std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
      wrong += x != y ? 1 : 0;
      left += fs::exists(t + ".w") ? 1 : 0;
    }
    if (wrong > 0 || left > 0) std::printf("%s: %d changed files differ, %d temporaries left\n", side, wrong, left);
  };
  auto finalOurs = [&]() -> double {
    clean();
    auto r = fr::NewReplicator(opts);
    zelc::Status ran;
    std::thread t([&] { ran = r->Run(ctx, {{src, src}}, {}, target); });
    while (r->Status() == "NotStarted") std::this_thread::yield();
    (void)r->WaitInitialReplicationComplete(ctx);
    change();
    // Let the watcher see the writes, as a running service would have
    // (the writer's temporaries too, before they are renamed).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    renameTemporaries();
    auto c = r->Complete(ctx);
    double s = Secs(Clock::now() - t0);
    t.join();
    if (!c || !ran) std::printf("final pass failed\n");
    if (writer) checkChanged("Complete");
    return s;
  };
  const std::string rsyncChanged = "rsync -a -e " + Q(rsh) + " --files-from=" + Q(list) + " " + Q(local + "/") + " " +
                                   Q("root@192.0.2.5:" + src);
  auto finalRsync = [&]() -> double {
    change();
    auto t0 = Clock::now();
    renameTemporaries();
    if (std::system(rsyncChanged.c_str()) != 0) std::printf("rsync -a failed\n");
    double s = Secs(Clock::now() - t0);
    if (writer) checkChanged("rsync -a");
    return s;
  };
  ours.clear();
  theirs.clear();
  ratio.clear();
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = finalOurs();
      b = finalRsync();
    } else {
      b = finalRsync();
      a = finalOurs();
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratio.push_back(a / b);
    std::printf("round %d: Complete after %d %schanges %.3f s, rsync -a of them %.3f s, ratio %.3f\n", i + 1, changes,
                writer ? "writer's " : "", a, b, a / b);
  }
  Print("Complete", ours);
  Print("rsync -a changed", theirs);
  Print("ratio", ratio);
  return 0;
}
