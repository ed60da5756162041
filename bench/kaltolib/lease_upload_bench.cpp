// Disk upload through an import lease against curl --data-binary to the same
// device URL of the simulator, rounds interleaved (ours, curl, ours, ...).
//
//   bench/kaltolib/lease_upload.sh [rounds [MiB ...]]   (release build; 102 and 1023 MiB, 5 rounds)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kaltolib/nuvk/lease.h"
#include "kaltolib/object/common.h"
#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

// Times the same disk image going to one simulator device URL by two routes, the library's lease
// upload and a spawned curl process, and prints the speeds and their ratio. Main writes the disk
// file, starts the simulator, logs in and obtains an import lease with exactly one item; that
// lease and its URL then serve each round. A round runs Ours and then Curl, and both report
// failure through a shared error string that must be checked before the seconds are used. The
// temporary directory lives until main returns, because both routes read the disk from it.
extern char** environ;

namespace {

using namespace kalto;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "lease_upload_bench: %s\n", what.c_str());
  return 1;
}

// Fills the file with a repeatable xorshift stream, so runs of one size upload identical bytes.
// The seed must not be zero, since xorshift maps zero to zero and the file would then be all
// zeros.
bool WriteDisk(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last block is cut to what is left: 102 MiB takes 25 full blocks and a final one of 2
    // MiB.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8)));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += static_cast<int64_t>(n);
  }
  return ::close(fd) == 0;
}

// Returns the seconds taken even when the upload failed, so the caller has to look at err first.
// Opening the file is not timed; starting the updater and waiting for its Done are.
double Ours(nuvk::Lease& lease, const nuvk::LeaseInfo& info, const std::string& path, int64_t size, std::string* err) {
  nuvk::LeaseInfo round = info;
  // A fresh item is built from the leased one for each round, so no round uploads through an item
  // used before.
  round.Items = {nuvk::NewFileItem(info.Items[0].URL, info.Items[0])};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  auto up = lease.StartUpdater(round);
  soap::UploadParams p;
  p.ContentLength = size;
  auto st = lease.Upload(zelc::Context::Background(), round.Items[0],
                         [fd](char* b, size_t n) -> zelc::Result<size_t> {
                           // At the end of the file read gives 0, which is passed on as a length
                           // of zero and not as an error.
                           ssize_t got = ::read(fd, b, n);
                           if (got < 0) return zelc::Fail("read failed");
                           return static_cast<size_t>(got);
                         },
                         p);
  up->Done();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (!st) *err = st.error().Text();
  return secs;
}

// The time covers starting the process as well as the transfer. The empty "Expect:" header keeps
// curl from waiting for a 100-continue answer, --fail turns HTTP errors into a nonzero exit, and
// --globoff has brackets in the URL taken literally.
double Curl(const std::string& url, const std::string& cert, const std::string& path, std::string* err) {
  std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "--cacert", cert, "-X", "POST",
                                   "-H", "Content-Type: application/x-vnd.tarvik-streamDisk", "-H", "Expect:",
                                   "--fail", "--globoff", "--data-binary", "@" + path, url};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    *err = "cannot run curl";
    // The zero is no measurement: main would divide by it if it did not test err first.
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *err = "curl failed";
  return secs;
}

// Takes a copy to sort and needs at least one value, which the lower bound on rounds ensures. With
// an even count the median is the upper of the middle two.
void Summary(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s min %8.3f  median %8.3f  max %8.3f %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1023;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib <= 0 || mib > 8192 || rounds < 1 || rounds > 50) return Fail("usage: lease_upload_bench [MiB 1..8192 [rounds 1..50]]");
  int64_t size = mib << 20;
  std::string dir = std::filesystem::temp_directory_path() / ("lease-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string disk = dir + "/disk.kvd";
  // Declared before the simulator, so it is destroyed after it, on early returns as well as at the
  // end.
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  if (!WriteDisk(disk, size)) return Fail("cannot write the disk file");

  auto sim = zelc::testsim::SimServer::Start();
  if (!sim) return Fail(sim.error().Text());
  auto bg = zelc::Context::Background();
  auto sc = soap::NewClient((*sim)->SdkUrl(), false);
  if (!sc) return Fail(sc.error().Text());
  (*sc)->SetThumbprint((*sim)->Info().host + ":" + std::to_string((*sim)->Info().httpsPort), (*sim)->Info().thumbprintSha256);
  auto api = zyvo25::NewClient(bg, *sc);
  if (!api) return Fail(api.error().Text());
  session::Manager sm(*api);
  if (auto st = sm.Login(bg, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}); !st) return Fail(st.error().Text());
  // The device is announced with the same size that Ours later sends as its content length.
  nlohmann::json dev = {{"devices", {{{"importKey", "disk1"}, {"targetId", "disk-0.kvd"}, {"fileSize", size}}}}};
  if (auto r = (*sim)->Control("lease", dev.dump()); !r) return Fail(r.error().Text());
  auto poolRef = (*sim)->Control("lookup", R"({"path":"/dc1/host/cluster1/Resources"})");
  if (!poolRef) return Fail(poolRef.error().Text());
  types::ManagedObjectReference ref;
  ref.FromString(nlohmann::json::parse(*poolRef).get<std::string>());
  types::VirtualMachineImportSpec spec;
  spec.ConfigSpec.Name = "bench-vm";
  auto lease = object::ResourcePool(*api, ref).ImportVApp(bg, xml::Poly<types::ImportSpec>(spec), nullptr, nullptr);
  if (!lease) return Fail(lease.error().Text());
  auto info = lease->Wait(bg, {});
  // Both routes use Items[0], so any other number of items ends the run here.
  if (!info || info->Items.size() != 1) return Fail(info ? "one item expected" : info.error().Text());
  std::string url = info->Items[0].URL.String();

  std::printf("upload of %lld MiB to %s, %d rounds, interleaved\n", static_cast<long long>(mib), url.c_str(), rounds);
  std::vector<double> ours, curl, ratio;
  for (int i = 0; i < rounds; ++i) {
    std::string err;
    double a = Ours(*lease, *info, disk, size, &err);
    if (!err.empty()) return Fail("upload: " + err);
    double b = Curl(url, (*sim)->CertFile(), disk, &err);
    if (!err.empty()) return Fail(err);
    ours.push_back(static_cast<double>(mib) / a);
    curl.push_back(static_cast<double>(mib) / b);
    // Curl's time over ours equals our speed over curl's: 2 s against 3 s gives 1.5, and above 1
    // the lease upload was faster.
    ratio.push_back(b / a);
    std::printf("round %d: lease upload %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", i + 1, a, mib / a, b, mib / b);
  }
  Summary("lease upload", ours, "MiB/s");
  Summary("curl --data-binary", curl, "MiB/s");
  Summary("ratio (ours / curl)", ratio, "");
  return 0;
}
