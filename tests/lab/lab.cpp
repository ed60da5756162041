#include "tests/lab/lab.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <sstream>
#include <thread>

#include <sched.h>

namespace zelc::lab {

namespace {

using Clock = std::chrono::steady_clock;

int Status(int rc) { return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc); }
int Sh(const std::string& c) { return Status(std::system(c.c_str())); }
// Sh that keeps the command's last words (output and errors), so a failure
// can say why.
int ShSaying(const std::string& c, std::string* said) {
  said->clear();
  FILE* f = ::popen((c + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    said->append(buf, n);
    if (said->size() > 4096) said->erase(0, said->size() - 4096);
  }
  return Status(::pclose(f));
}

// Unmounts an appliance's root (its tmpfs). A process that outlived its
// appliance's stop (a session or a child that was still ending) may hold
// it a moment: the unmount is tried again, those holders are killed (only
// processes using that mount), and only then is it detached lazily. 0 when
// it is gone.
int UnmountRoot(const std::string& root) {
  const std::string r = Quote(root);
  return Sh("for i in 1 2 3 4 5 6 7 8 9 10; do umount " + r + " 2>/dev/null && exit 0; [ $i = 3 ] && fuser -k -M -m " + r +
            " >/dev/null 2>&1; sleep 0.2; done; umount -l " + r);
}

std::string Capture(const std::string& c) {
  std::string out;
  if (FILE* f = ::popen(c.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Alive(pid_t p) { return p > 0 && ::kill(p, 0) == 0; }

// Polls a condition until it holds, the deadline passes or stop says the
// awaited thing can no longer come.
template <class F, class G>
bool WaitFor(int ms, F ok, G stop) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (ok()) return true;
    if (stop()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(raw.data(), static_cast<std::streamsize>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool InRange(const std::string& a, const std::string& prefix) { return a.rfind(prefix, 0) == 0 && a.size() > prefix.size(); }

bool SafeAddress(const std::string& a) {
  for (char c : a) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  }
  return !a.empty() && a.size() <= 39;
}

// Like Capture, and says whether the output was cut at the limit.
std::string CaptureAll(const std::string& c, size_t limit, bool* cut) {
  std::string out;
  *cut = false;
  if (FILE* f = ::popen(c.c_str(), "r")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      if (out.size() + n > limit) {
        *cut = true;
        break;
      }
      out.append(buf, n);
    }
    ::pclose(f);
  }
  return out;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kB64[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Base64 with "-" and "_" for "+" and "/", as the service account's file
// holds its password.
std::string UrlBase64(const std::string& in) {
  std::string s = Base64(in);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

bool Unbase64(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return false;
      v = v << 6 | static_cast<unsigned>(p - kB64);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out->push_back(static_cast<char>(v & 255));
  }
  return true;
}

// An error of a guest request: the API fault type when one fits.
struct GuestError {
  std::string fault, text;
};

// A guest path: absolute, resolved inside the appliance's root as if the
// root were "/" (symbolic links and ".." included), so no guest file
// operation reaches outside it.
int OpenInRoot(const std::string& root, const std::string& path, int flags, mode_t mode, GuestError* e) {
  if (path.empty() || path[0] != '/' || path.size() > 4096 || path.find('\0') != std::string::npos) {
    *e = {"InvalidArgument", "the guest path \"" + path + "\" is not absolute"};
    return -1;
  }
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *e = {"GuestOperationsUnavailable", "the appliance's root is gone"};
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == ENOENT) {
      *e = {"FileNotFound", "File " + path + " was not found"};
    } else if (err == EEXIST) {
      *e = {"FileAlreadyExists", "File " + path + " already exists"};
    } else {
      *e = {"GuestPermissionDenied", "File " + path + ": " + std::strerror(err)};
    }
  }
  return fd;
}

// The folder of a guest path, opened inside the root, and the last name.
int OpenParent(const std::string& root, const std::string& path, std::string* base, GuestError* e) {
  size_t slash = path.rfind('/');
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") {
    *e = {"InvalidArgument", "the guest path \"" + path + "\" names no file"};
    return -1;
  }
  std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  return OpenInRoot(root, parent, O_PATH | O_DIRECTORY, 0, e);
}

bool ReadAll(int fd, size_t size, std::string* out) {
  out->resize(size);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::read(fd, out->data() + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  out->resize(off);
  return off == size;
}

bool WriteAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A locally administered MAC from the appliance's IPv4 host number.
std::string MacFor(const std::string& ipv4) {
  int last = std::atoi(ipv4.substr(ipv4.rfind('.') + 1).c_str()) & 255;
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:00:c0:00:02:%02x", last);
  return buf;
}

bool ValidEnv(const std::string& kv) {
  size_t eq = kv.find('=');
  if (eq == 0 || eq == std::string::npos || kv.size() > 65536) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = kv[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || (i == 0 && std::isdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  return kv.find('\0') == std::string::npos;
}

// The release an appliance of the lab runs, in the appliance's own form
// (major.minor.patch.update); the build number is the release's own.
constexpr const char* kLabRelease = "9.0.1.00100";

// The managed server's instance UUID (the simulator's), which the server's
// own configuration gives the appliance's services.
constexpr const char* kServerInstanceUuid = "5f1c2b3a-0d4e-4f60-9a7b-8c9d0e1f2a3b";
// The versioning service's client secret the lab's appliances are given
// (a UUID, as the service's are); the simulator takes any.
constexpr const char* kBundleClientSecret = "0d2f6c1e-4b7a-4e59-8c3d-6a1b2c3d4e5f";

// scripts/sandbox.sh lays out a development release; the lab's appliances
// carry the release form the upgrade checks compare, the peer script the
// appliance installs with the service (the tests' own) and the backup
// manifests of the lab's replicated folder and of the service's own; the
// versioning service of the compatibility bundle (the managed server's
// stand-in at SIM, on the lan) and the server's files its services read.
bool SetLabRelease(const std::string& root, const std::string& sourceDir, const std::string& sim) {
  const std::string current = root + "/var/lib/tarvik-zelc/operator/current";
  const std::string manifests = root + "/etc/tarvik/backup/manifests";
  if (Sh("mkdir -p '" + manifests + "'") != 0 ||
      !WriteFile(manifests + "/lab.json", R"({"parts":[{"locations":["/storage/lab-files"]}]})" "\n", 0644) ||
      // This service's own: its current folder holds the upgrade's stage
      // folder (the patch scripts the target's hooks run) and the web
      // client's switchover session.
      !WriteFile(manifests + "/zelc.json", R"({"parts":[{"locations":["/storage/lifecycle/zelc/current"]}]})" "\n", 0644)) {
    return false;
  }
  // The server's tools the upgrade runs, as the appliance has them.
  const std::string tools = root + "/usr/lib/tarvik/site-packages/jhw/db_tool";
  if (Sh("mkdir -p '" + tools + "' && install -m 0644 '" + sourceDir + "/tests/fakes/python/dxq_sync_registry.py' '" +
         tools + "/dxq_sync_registry.py'") != 0) {
    return false;
  }
  // The readiness for the switchover is looked at every 5 s, not every 30 s:
  // the lab's small server is ready within seconds, and each run would
  // otherwise idle most of the default interval before its switchover. The
  // copy of the database logs its steps (its connections among them, which
  // the soak's faults wait for).
  {
    std::string conf = ReadFile(current + "/zelc_config.yaml");
    if (conf.find("\nupgrade:") == std::string::npos && conf.rfind("upgrade:", 0) != 0) {
      if (!conf.empty() && conf.back() != '\n') conf += '\n';
      conf += "upgrade:\n  optimal-downtime-check-interval: 5s\n  pgbasebackup-verbose: true\n";
      if (!WriteFile(current + "/zelc_config.yaml", conf, 0644)) return false;
    }
    // The bundle's requests go through the appliance's sidecar, the token's
    // straight to the service (plain HTTP: the lab has no certificate for
    // the managed server's lan address).
    if (conf.find("\ninteroperability:") == std::string::npos) {
      conf += "interoperability:\n  bundle-download-hostname: https://" + sim + "\n  bundle-name: lab\n"
              "  bexim-auth-url: http://" + sim + "\n  bexim-client-secret: " + kBundleClientSecret + "\n";
      if (!WriteFile(current + "/zelc_config.yaml", conf, 0644)) return false;
    }
  }
  // The server's instance UUID, telemetry's identifier of the appliance.
  if (Sh("mkdir -p " + Quote(root + "/etc/tarvik-yult")) != 0 ||
      !WriteFile(root + "/etc/tarvik-yult/instance.cfg", std::string("instanceUuid=") + kServerInstanceUuid + "\n", 0644)) {
    return false;
  }
  // The directory service's scripts the upgrade runs (its mode's reset).
  const std::string mirvo = root + "/usr/lib/tarvik-mirvo/scripts";
  if (Sh("mkdir -p " + Quote(mirvo) + " && install -m 0644 " + Quote(sourceDir + "/tests/fakes/python/mirvoResetMode.py") +
         " " + Quote(mirvo + "/mirvoResetMode.py")) != 0) {
    return false;
  }
  return Sh("sed -i 's/^VERSION:.*/VERSION: " + std::string(kLabRelease) + "/' '" + current +
            "/zelc_version_info.yaml' && mkdir -p '" + current + "/public' && install -m 0755 '" + sourceDir +
            "/server/zor/upgrade/transport/testdata/send_event.sh' '" + current + "/public/send_event.sh'") == 0;
}

// The machine certificate the certificate-store stand-in keeps for an
// appliance: PATH.crt and PATH.key.
std::string MachineCert(const std::string& home) { return home + "/lumbo/MACHINE_SSL_CERT/__MACHINE_CERT"; }

}  // namespace

bool LabPermitted() { return ::geteuid() == 0 && ::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0; }

std::string NamespaceIdentity(const std::string& nsPath) {
  char buf[128];
  ssize_t n = ::readlink(nsPath.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Description Description::Default() {
  Description d;
  d.appliances = {{"source", "192.0.2.101", "2001:db8::101", false, "/dc1/vm/infra/korvane-src"},
                  {"target", "192.0.2.102", "2001:db8::102", false, ""}};
#ifdef ZELC_LAB_SOURCE_DIR
  d.sourceDir = ZELC_LAB_SOURCE_DIR;
#endif
#ifdef ZELC_LAB_ZELC
  d.zelc = ZELC_LAB_ZELC;
#endif
  if (const char* s = std::getenv("ZELC_SOURCE_DIR"); s && *s) d.sourceDir = s;
  if (const char* z = std::getenv("ZELC_LAB_ZELC"); z && *z) d.zelc = z;
  // Not under /tmp: a program run in a guest has the appliance's own /tmp
  // there, which would hide the lab's folder (its root, its stand-ins' state).
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    std::string v = t;
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    if (v != "/tmp" && !v.starts_with("/tmp/")) d.tmp = v;
  }
  d.standins = d.sourceDir + "/tests/fakes/bin";
  return d;
}

Description Description::Deployment() {
  Description d = Default();
  d.appliances[1].deployed = true;
  return d;
}

std::string Description::Check() const {
  if (appliances.empty() || appliances.size() > 16) return "a lab has 1 to 16 appliances";
  std::vector<std::string> seen = {lanIPv4, lanIPv6};
  if (!InRange(lanIPv4, "192.0.2.") || !InRange(lanIPv6, "2001:db8:") || !SafeAddress(lanIPv4) || !SafeAddress(lanIPv6)) {
    return "the lan's addresses must be in 192.0.2.0/24 and 2001:db8::/32";
  }
  for (const auto& a : appliances) {
    if (a.name.empty() || a.name.size() > 12) return "appliance name \"" + a.name + "\" must have 1 to 12 characters";
    for (char c : a.name) {
      if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
        return "appliance name \"" + a.name + "\" may hold only a-z, 0-9 and -";
      }
    }
    if (!InRange(a.ipv4, "192.0.2.") || !InRange(a.ipv6, "2001:db8:") || !SafeAddress(a.ipv4) || !SafeAddress(a.ipv6)) {
      return "appliance " + a.name + ": addresses must be in 192.0.2.0/24 and 2001:db8::/32";
    }
    for (const auto& x : {a.ipv4, a.ipv6, a.name}) {
      for (const auto& s : seen) {
        if (s == x) return "\"" + x + "\" is used twice in the lab";
      }
      seen.push_back(x);
    }
  }
  if (sourceDir.empty() || ::access((sourceDir + "/scripts/sandbox.sh").c_str(), R_OK) != 0) {
    return "no source tree with scripts/sandbox.sh at \"" + sourceDir + "\"";
  }
  if (zelc.empty() || ::access(zelc.c_str(), X_OK) != 0) return "no zelc binary at \"" + zelc + "\"";
  for (const auto& a : appliances) {
    if (a.deployed && !managedServer) return "appliance " + a.name + " is to be deployed, but the lab runs no managed server";
  }
  return "";
}

std::string CheckPayloadListing(const std::string& tarListing) {
  std::istringstream in(tarListing);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (++count > 100000) return "the payload has too many members";
    if (line.empty() || (line[0] != '-' && line[0] != 'd')) {
      return "the payload holds a member that is neither a file nor a folder: " + line;
    }
    // Mode, owner, size, date and time come before the name.
    std::istringstream words(line);
    std::string w;
    for (int i = 0; i < 5 && words >> w; ++i) {
    }
    std::string name;
    std::getline(words >> std::ws, name);
    if (name.empty() || name[0] == '/') return "the payload holds a member with an absolute or empty name: " + line;
    std::istringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part == "..") return "the payload holds a member that leaves its folder: " + line;
    }
  }
  return count == 0 ? "the payload is empty or not a tarball" : "";
}

namespace {

constexpr const char* kLabFolderTemplate = "/zl-XXXXXX";

// The longest socket path below a lab folder made in tmp: ssh's control
// socket under a root (the service's "/storage/lifecycle/zelc/.ssh/%C", %C a
// 40-character hash) while ssh binds it under a temporary name (a dot and 16
// characters more).
size_t LongestSocketPath(const std::string& tmp, size_t appliances) {
  std::string root = "/r" + std::to_string(appliances == 0 ? 0 : appliances - 1);
  return tmp.size() + std::strlen(kLabFolderTemplate) + root.size() +
         std::strlen("/storage/lifecycle/zelc/.ssh/") + 40 + 17;
}

}  // namespace

std::string LabFolderParent(const std::string& tmp, size_t appliances, std::string* why) {
  if (LongestSocketPath(tmp, appliances) <= kSocketPathLimit) return tmp;
  const std::string fallback = "/var/tmp";
  if (LongestSocketPath(fallback, appliances) <= kSocketPathLimit) return fallback;
  *why = "the lab's folder in " + tmp + " is too long: the service's ssh control sockets under its roots would take " +
         std::to_string(LongestSocketPath(tmp, appliances)) + " bytes, more than the " +
         std::to_string(kSocketPathLimit) + " of a socket address (and " +
         std::to_string(LongestSocketPath(fallback, appliances)) + " in " + fallback + ")";
  return "";
}

std::string AddressInUse(const Description& d, const std::string& ipAddrOutput) {
  std::vector<std::string> mine = {d.lanIPv4, d.lanIPv6};
  for (const auto& a : d.appliances) {
    mine.push_back(a.ipv4);
    mine.push_back(a.ipv6);
  }
  std::istringstream in(ipAddrOutput);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    for (std::string w, prev; words >> w; prev = w) {
      if (prev != "inet" && prev != "inet6") continue;
      std::string addr = w.substr(0, w.find('/'));
      for (const auto& m : mine) {
        if (m == addr) return m;
      }
    }
  }
  return "";
}

// ---- Appliance ----

std::vector<std::string> Appliance::Enter() const {
  if (!ns_) return {};
  std::vector<std::string> v = {"nsenter", "--net=" + ns_->Path(), "env"};
  std::istringstream in(env_);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

int Appliance::Run(const std::string& shellCommand) const {
  if (!ns_) return -1;
  return Sh("nsenter --net=" + ns_->Path() + " env " + env_ + " sh -c " + Quote(shellCommand));
}

std::string Appliance::Output(const std::string& shellCommand) const {
  if (!ns_) return "";
  return Capture("nsenter --net=" + ns_->Path() + " env " + env_ + " sh -c " + Quote(shellCommand) + " 2>/dev/null");
}

std::string Appliance::SocketPath() const { return root + "/var/lib/tarvik-zelc/operator/current/zelc.socket"; }

bool Appliance::RestartZelc() const { return Alive(launcher_) && ::kill(launcher_, SIGHUP) == 0; }

pid_t Appliance::ZelcPid() const {
  if (!running_ || launcher_ < 0) return -1;
  long p = std::atol(Trim(ReadFile(root + "/run/lab/zelc.pid")).c_str());
  if (p <= 0 || p > (1 << 22) || !Alive(static_cast<pid_t>(p))) return -1;
  // The pid file may name an instance that ended and whose pid came back.
  std::string env = ReadFile("/proc/" + std::to_string(p) + "/environ");
  if (env.find("ZELC_ROOT=" + root + std::string(1, '\0')) == std::string::npos) return -1;
  return static_cast<pid_t>(p);
}

bool Appliance::FillDisk(int headroomMiB) const {
  if (!mounted_) return false;
  struct statvfs v {};
  if (::statvfs(root.c_str(), &v) != 0) return false;
  const uint64_t used = (static_cast<uint64_t>(v.f_blocks) - v.f_bfree) * v.f_frsize;
  const uint64_t size = used + (static_cast<uint64_t>(headroomMiB) << 20);
  return Sh("mount -o remount,size=" + std::to_string(size / 1024) + "k " + Quote(root)) == 0;
}

bool Appliance::SignalZelc(int signal) const {
  pid_t p = ZelcPid();
  return p > 0 && ::kill(p, signal) == 0;
}

// The request goes from this process over the socket, as curl sent it: a
// curl and a shell started every 50 ms while a start was awaited cost about
// 20 ms of CPU each, taken from the starting zelc on a loaded machine.
bool Appliance::ZelcAnswers() const {
  if (!running_ && launcher_ < 0) return false;
  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
      R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  const std::string path = SocketPath();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::string request = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out;
  // The whole exchange within 5 s, as curl's -m 5.
  const auto end = Clock::now() + std::chrono::seconds(5);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  while (ok && out.size() < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.find("com.tarvik.quarn.std.introspection.service") != std::string::npos;
}

// ---- Lab ----

std::unique_ptr<Lab> Lab::Up(const Description& d, std::string* error) {
  std::string e = d.Check();
  if (e.empty()) {
    if (std::string used = AddressInUse(d, Capture("ip -o address show 2>/dev/null")); !used.empty()) {
      e = "the lab's address " + used + " is in use on this machine; the lab starts only on free addresses";
    }
  }
  if (!e.empty()) {
    if (error) *error = e;
    return nullptr;
  }
  std::unique_ptr<Lab> lab(new Lab());
  lab->d_ = d;
  auto t0 = Clock::now();
  if (!lab->Start(&e)) {
    if (error) *error = e;
    return nullptr;  // the destructor removes what was made
  }
  lab->startSeconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
  return lab;
}

bool Lab::Start(std::string* error) {
  // A TMPDIR longer than /var/tmp would give the service's ssh control
  // sockets paths that no socket address holds.
  std::string parent = LabFolderParent(d_.tmp, d_.appliances.size(), error);
  if (parent.empty()) return false;
  std::string tmpl = parent + kLabFolderTemplate;
  if (!::mkdtemp(tmpl.data())) {
    *error = "cannot make a folder in " + parent;
    return false;
  }
  dir_ = tmpl;
  // The database user reaches the clusters' folders; nobody lists them.
  ::chmod(dir_.c_str(), 0711);
  // What the appliances run of the source tree, copied into the lab's
  // folder: a program run in a guest has the appliance's own /tmp, which
  // hides a checkout there, and the lab's paths hold no blank (environment
  // entries and sshd's settings are split at blanks).
  tree_ = dir_ + "/tree";
  {
    const std::string& src = d_.sourceDir;
    if (Sh("mkdir -p " + Quote(tree_ + "/tests/fakes") + " " + Quote(tree_ + "/tests/lab") + " && cp -RP " +
           Quote(src + "/tests/fakes/bin") + " " + Quote(src + "/tests/fakes/python") + " " +
           Quote(src + "/tests/fakes/zpostgres") + " " + Quote(tree_ + "/tests/fakes") + "/ && cp " +
           Quote(src + "/tests/lab/ssh-command.sh") + " " + Quote(src + "/tests/lab/launcher.sh") + " " +
           Quote(tree_ + "/tests/lab") + "/") != 0) {
      *error = "cannot copy the stand-ins into " + dir_;
      return false;
    }
    d_.standins = tree_ + "/tests/fakes/bin";
  }

  // The watchdog outlives this process: when the pipe closes without the
  // lab having been taken down, it kills the lab's processes, stops the
  // clusters and removes the folder.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  std::string pgctl = "/usr/lib/postgresql/15/bin/pg_ctl";
  std::string script =
      "cat >/dev/null; d=" + Quote(dir_) + "; [ -d \"$d\" ] || exit 0; "
      "for e in $(grep -slxzF \"ZELC_LAB=$d\" /proc/[0-9]*/environ); do q=${e%/environ}; q=${q#/proc/}; "
      "[ \"$q\" = $$ ] || kill -9 $q 2>/dev/null; done; "
      "for c in \"$d\"/*/storage/db/zpostgres; do [ -f \"$c/postmaster.pid\" ] && runuser -u postgres -- " +
      pgctl + " -D \"$c\" -m immediate -w -t 10 stop >/dev/null 2>&1; done; "
      "awk -v p=\"$d/\" 'index($2, p) == 1 {print $2}' /proc/mounts | while read -r m; do umount -l \"$m\"; done; rm -rf \"$d\"";
  pid_t w = ::fork();
  if (w == 0) {
    ::setsid();
    ::dup2(p[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[0]);
  if (w < 0) {
    ::close(p[1]);
    *error = "fork";
    return false;
  }
  watchdog_ = w;
  watchdogPipe_ = p[1];

  // The lab's release CA and signing key (the OVA's), and the trust bundle
  // of the appliances: the machine's roots and the lab's CA.
  std::string pki = Quote(dir_ + "/pki");
  if (Sh("mkdir -m 700 " + pki + " && cd " + pki +
         " && openssl req -x509 -days 2 -subj /CN=zelc-lab-release-ca -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
         ">/dev/null 2>&1 && openssl req -subj /CN=zelc-lab-release -newkey rsa:2048 -nodes -keyout release.key -out "
         "release.csr >/dev/null 2>&1 && openssl x509 -req -days 2 -in release.csr -CA ca.pem -CAkey ca.key "
         "-CAcreateserial -out release.pem >/dev/null 2>&1 && { cat /etc/ssl/certs/ca-certificates.crt 2>/dev/null; "
         "cat ca.pem; } > roots.pem && chmod 644 roots.pem") != 0) {
    *error = "cannot make the lab's release keys";
    return false;
  }
  password_ = RandomHex(16);
  // 8 to 20 characters with a digit, both cases and a special character,
  // as the appliance's password rules ask.
  rootPassword_ = "Lab#9" + RandomHex(5) + "Z";
  serviceAccountPassword_ = "Svc-" + RandomHex(12);
  lan_ = fakes::NetNamespace::New();
  if (!lan_) {
    *error = "no network namespaces here (needs root)";
    return false;
  }
  if (lan_->Run("ip link add br0 type bridge && ip link set br0 up && ip address add " + d_.lanIPv4 +
                "/24 dev br0 && ip address add " + d_.lanIPv6 + "/64 dev br0 nodad") != 0) {
    *error = "cannot make the lan bridge";
    return false;
  }

  // The lan's name server at the bridge's address: every appliance's name
  // and addresses, both ways, and nothing else.
  {
    std::string hosts;
    for (const auto& s : d_.appliances) hosts += s.ipv4 + " " + s.name + "\n" + s.ipv6 + " " + s.name + "\n";
    if (!WriteFile(dir_ + "/hosts", hosts, 0644)) {
      *error = "cannot write the lan's names";
      return false;
    }
    dns_ = lan_->Spawn({"env", "ZELC_LAB=" + dir_, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                        "--no-hosts", "--addn-hosts=" + dir_ + "/hosts", "--listen-address=" + d_.lanIPv4,
                        "--listen-address=" + d_.lanIPv6, "--bind-interfaces", "--user=root", "--pid-file=",
                        "--log-facility=-"},
                       dir_ + "/dns.log");
  }
  // The lan's time server at the bridge's address, which the appliances'
  // time settings name.
  {
    fakes::ThreadIn in(*lan_);
    if (in.ok()) ntp_ = fakes::SntpResponder::Start(d_.lanIPv4, std::chrono::nanoseconds(0));
    if (!ntp_) {
      *error = "cannot start the lan's time server";
      return false;
    }
  }
  // Keys first, for every appliance the lab may hold: each trusts every
  // other's client key and knows every host key (pinned by address and
  // name). A deployed appliance's root is laid out around its keys.
  std::string authorized, known;
  for (const auto& s : d_.appliances) {
    auto a = std::make_unique<Appliance>();
    a->name = s.name;
    a->ipv4 = s.ipv4;
    a->ipv6 = s.ipv6;
    a->mac = MacFor(s.ipv4);
    a->home = dir_ + "/" + s.name;
    // Short: the service's ssh control sockets lie under the root, and their
    // names (hash and temporary suffix included) must fit a socket address.
    a->root = dir_ + "/r" + std::to_string(made_++);
    a->deployable_ = s.deployed;
    a->rootTmpfsMiB_ = s.deployed ? s.rootTmpfsMiB : 0;
    a->zelc_ = s.deployed ? a->root + "/usr/lib/tarvik-zelc/bin/zelc" : d_.zelc;
    std::string h = Quote(a->home), r = Quote(a->root);
    if (Sh("mkdir -p " + h + "/bin " + r + "/etc/ssh " + r + "/root/.ssh && chmod 711 " + h + " && chmod 755 " + r +
           " && chmod 700 " + r + "/root " + r + "/root/.ssh && ssh-keygen -q -t ed25519 -N '' -C host-" + s.name +
           " -f " + r + "/etc/ssh/ssh_host_ed25519_key && ssh-keygen -q -t ed25519 -N '' -C root@" + s.name + " -f " +
           r + "/root/.ssh/id_ed25519") != 0) {
      *error = "cannot make the keys of " + s.name;
      return false;
    }
    authorized += ReadFile(a->root + "/root/.ssh/id_ed25519.pub");
    std::string hostKey = Trim(ReadFile(a->root + "/etc/ssh/ssh_host_ed25519_key.pub"));
    hostKey = hostKey.substr(0, hostKey.rfind(' '));
    known += s.ipv4 + "," + s.ipv6 + "," + s.name + " " + hostKey + "\n";
    apps_.push_back(std::move(a));
  }
  for (auto& a : apps_) {
    if (!WriteFile(a->root + "/root/.ssh/authorized_keys", authorized, 0600) ||
        !WriteFile(a->root + "/root/.ssh/known_hosts", known, 0600)) {
      *error = "cannot write the ssh files of " + a->name;
      return false;
    }
  }

  // Only the slow, fork-free part runs on worker threads: the namespace
  // holders, spawned daemons and watchdogs die with the thread that made
  // them, so those are made on this one.
  std::vector<Appliance*> now;
  for (auto& a : apps_) {
    if (a->deployable_) continue;
    if (!Join(*a, error)) return false;
    now.push_back(a.get());
  }
  std::vector<std::string> errors(now.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < now.size(); ++i) {
    threads.emplace_back([this, i, &now, &errors] { LayOut(*now[i], true, &errors[i]); });
  }
  // The simulator starts meanwhile; it, too, ends with the thread that
  // started it.
  std::string simError;
  bool simOk = !d_.managedServer || StartManagedServer(&simError);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) {
      *error = e;
      return false;
    }
  }
  if (!simOk) {
    *error = simError;
    return false;
  }
  // The appliances' service account (the machine ID is the ktaf-cli
  // stand-in's) is a user of the managed server.
  if (sim_) {
    nlohmann::json u = {{"name", "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local"}, {"password", serviceAccountPassword_}};
    if (auto r = sim_->Control("users", u.dump()); !r) {
      *error = "the managed server did not take the service account: " + r.error().Text();
      return false;
    }
  }
  // The compatibility bundle: the versioning service's stand-in serves the
  // simulator's own. Two supervisors run on the managed server's cluster:
  // the bundle holds the release of the first with the lab's target release
  // and not that of the second.
  if (sim_) {
    if (auto r = sim_->Control("bexim", R"({"bundle":"compatibility_bundle.json"})"); !r) {
      *error = "the managed server did not take the compatibility bundle: " + r.error().Text();
      return false;
    }
    const std::string cluster = std::string("domain-c20:") + kServerInstanceUuid;
    nlohmann::json supervisors = {
        {"properties", {"name", "@modelKey", "clusters", "network_provider", "current_version", "config_status"}},
        {"items",
         {{{"v", {"lab-supervisor-1", "sv-lab-1", {cluster}, "VDS", "v1.30.1-vsc9.0.1", "RUNNING"}}},
          {{"v", {"lab-supervisor-2", "sv-lab-2", {cluster}, "VDS", "v1.29.4-vsc8.0.3", "RUNNING"}}}}}};
    nlohmann::json models = {{"models", {{"com.tarvik.pakra.SupervisorModel", {{"status", 200}, {"body", supervisors}}}}}};
    if (auto r = sim_->Control("resource_models", models.dump()); !r) {
      *error = "the managed server did not take the supervisors: " + r.error().Text();
      return false;
    }
  }
  // The appliances' system names (their names on the lan) are nodes of the
  // managed server's topology, each on its own.
  if (sim_) {
    nlohmann::json nodes = {{"nodes", nlohmann::json::object()}};
    for (const auto& s : d_.appliances) {
      nodes["nodes"][s.name] = {
          {"replication_partners", nlohmann::json::array()}, {"domain", "tarvik.local"}, {"type", "KRSA_EMBEDDED"}};
    }
    if (auto r = sim_->Control("server_facts", nodes.dump()); !r) {
      *error = "the managed server did not take the topology: " + r.error().Text();
      return false;
    }
  }
  // The hosts' management address is the managed server's on the lan: guest
  // file transfers go to a VM's host, which the simulator plays.
  if (sim_) {
    nlohmann::json ip = {{"_type", "HostIpConfig"}, {"dhcp", false}, {"ipAddress", d_.lanIPv4}};
    nlohmann::json nics = {{"_type", "HostVirtualNicManagerInfo"},
                           {"netConfig",
                            {{{"_type", "VirtualNicManagerNetConfig"},
                              {"nicType", "management"},
                              {"multiSelectAllowed", true},
                              {"candidateVnic",
                               {{{"_type", "HostVirtualNic"},
                                 {"device", "vmk0"},
                                 {"key", "management.vmk0"},
                                 {"portgroup", "Management Network"},
                                 {"spec", {{"_type", "HostVirtualNicSpec"}, {"ip", ip}}}}}},
                              {"selectedVnic", {"management.vmk0"}}}}}};
    for (const char* host : {"HostSystem:host-21", "HostSystem:host-22", "HostSystem:host-31"}) {
      nlohmann::json q = {{"obj", host}, {"name", "config.virtualNicManagerInfo"}, {"value", nics}};
      if (auto r = sim_->Control("property", q.dump()); !r) {
        *error = "the managed server did not take the hosts' addresses: " + r.error().Text();
        return false;
      }
    }
  }
  // An appliance finds its own VM by the VM's BIOS UUID (dmidecode).
  for (auto* a : now) {
    for (const auto& s : d_.appliances) {
      if (s.name != a->name || s.vm.empty() || !sim_) continue;
      nlohmann::json q = {{"path", s.vm}, {"name", "config.uuid"}};
      auto r = sim_->Control("get", q.dump());
      nlohmann::json v = r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
      if (v.is_string()) a->biosUuid = v.get<std::string>();
    }
  }
  for (auto* a : now) {
    if (!Prepare(*a, error) || !Launch(*a, error)) return false;
  }
  for (auto* a : now) {
    if (!Await(*a, error)) return false;
  }
  if (sim_) {
    nlohmann::json vms = nlohmann::json::array();
    for (auto* a : now) {
      for (const auto& s : d_.appliances) {
        if (s.name == a->name && !s.vm.empty()) {
          vms.push_back({{"path", s.vm}, {"name", a->name}, {"ipv4", a->ipv4}, {"ipv6", a->ipv6}, {"mac", a->mac}});
        }
      }
    }
    nlohmann::json args = {{"socket", dir_ + "/managed.sock"}, {"vms", vms}};
    if (auto r = sim_->Control("lab", args.dump()); !r) {
      *error = "the managed server did not take the lab's link: " + r.error().Text();
      return false;
    }
  }
  return true;
}

bool Lab::Join(Appliance& a, std::string* error) {
  a.ns_ = fakes::NetNamespace::New();
  std::string veth = "v-" + a.name;
  if (!a.ns_ || !fakes::AddVeth(*a.ns_, "eth0", *lan_, veth, a.mac) || lan_->Run("ip link set " + veth + " master br0") != 0 ||
      a.ns_->Run("ip address add " + a.ipv4 + "/24 dev eth0 && ip address add " + a.ipv6 + "/64 dev eth0 nodad") != 0) {
    *error = a.name + ": cannot join the lan";
    return false;
  }
  return true;
}

bool Lab::LayOut(Appliance& a, bool fromTree, std::string* error) {
  std::string r = a.root;
  testpg::ServerOptions po;
  po.dataDir = r + "/storage/db/zpostgres";
  po.socketDir = r + "/var/run/zpostgres";
  // Every address of the appliance's namespace: after the upgrade moves
  // the source's address to the target, its cluster answers there too.
  po.listen = "*";
  po.netns = a.ns_->Path();
  po.settings = {"password_encryption = 'scram-sha-256'"};
  a.pg_ = std::make_unique<testpg::Server>(po);
  // The cluster first: initdb wants an empty data folder.
  if (!a.pg_->Init()) {
    *error = a.name + ": initdb failed";
    return false;
  }
  if (fromTree && (Sh("bash " + Quote(d_.sourceDir + "/scripts/sandbox.sh") + " " + Quote(r) + " >/dev/null") != 0 ||
                   !SetLabRelease(r, d_.sourceDir, d_.lanIPv4))) {
    *error = a.name + ": scripts/sandbox.sh failed";
    return false;
  }
  return true;
}

// The appliance's services as the service-control stand-in keeps them,
// all running; the database service's hook starts and stops its cluster.
bool Lab::WriteServices(Appliance& a, std::string* error) {
  static const char* kServices[] = {"zelc",        "tarvik-zpostgres", "envoy", "envoy-sidecar", "envoy-system-proxy",
                                    "tarvik-kmon", "krha",             "yultd", "mirvod",        "ktafd",
                                    "sts",         "quall-health",     "lookupsvc",     "edgeproxy"};
  std::string list;
  for (const char* n : kServices) list += std::string(n) + " kmon STARTED AUTOMATIC 0\n";
  // The database's other folders, as the service's environment names them
  // (the write-ahead log's and the tablespaces'), the cluster's user's.
  if (Sh("mkdir -p " + Quote(a.root + "/storage/dblog/zpostgres") + " " + Quote(a.root + "/storage/seat/zpostgres") +
         " && chown postgres: " + Quote(a.root + "/storage/dblog/zpostgres") + " " + Quote(a.root + "/storage/seat/zpostgres") +
         " && chmod 700 " + Quote(a.root + "/storage/dblog/zpostgres") + " " + Quote(a.root + "/storage/seat/zpostgres")) != 0) {
    *error = a.name + ": cannot make the database's folders";
    return false;
  }
  // The database engine as the appliance installs it: its release's folder
  // with the cluster's programs (the machine's), the start and stop scripts
  // and the configuration tool (stand-ins), and "current" linking to it.
  {
    std::string engine = a.root + "/opt/tarvik/zpostgres", rel = engine + "/15";
    std::string standins = tree_ + "/tests/fakes/zpostgres";
    if (Sh("mkdir -p " + Quote(rel + "/bin") + " && for p in " + Quote(a.pg_->options().bin) + "/*; do ln -sfn \"$p\" " +
           Quote(rel + "/bin") + "/; done && cp -r " + Quote(standins + "/scripts") + " " + Quote(standins + "/bin") +
           " " + Quote(rel) + "/ && ln -sfn 15 " + Quote(engine + "/current")) != 0) {
      *error = a.name + ": cannot lay out the database engine";
      return false;
    }
  }
  // The service monitor's configuration of each of its services.
  const std::string kmon = a.root + "/etc/tarvik/tarvik-kmon/svcCfgfiles";
  if (Sh("mkdir -p " + Quote(kmon)) != 0) {
    *error = a.name + ": cannot make the service monitor's configuration";
    return false;
  }
  for (const char* n : kServices) {
    std::string f = kmon + "/" + n + ".json";
    if (::access(f.c_str(), F_OK) != 0 &&
        !WriteFile(f, "{\"Name\": \"" + std::string(n) + "\", \"StartupType\": \"AUTOMATIC\"}\n", 0644)) {
      *error = a.name + ": cannot write " + f;
      return false;
    }
  }
  // The system's own units the upgrade reads (the lab runs sshd itself).
  list += "sshd os STARTED AUTOMATIC 0\nntpd os STARTED AUTOMATIC 0\n";
  const testpg::ServerOptions& po = a.pg_->options();
  std::string data = Quote(po.dataDir), pgctl = Quote(po.bin + "/pg_ctl");
  std::string opts = "-c listen_addresses='*' -c unix_socket_directories='" + po.socketDir + "' -c port=5432";
  std::string hook = "#!/bin/sh\n# The database service of " + a.name +
                     ": its cluster (the stand-in runs in the appliance's namespace).\ncase \"$1\" in\n"
                     "  start) [ -f " + data + "/postmaster.pid ] && exit 0\n"
                     "    exec runuser -u postgres -- " + pgctl + " -D " + data + " -l " + Quote(po.socketDir + "/server.log") +
                     " -w -t 60 -o " + Quote(opts) + " start >/dev/null ;;\n"
                     "  stop) [ -f " + data + "/postmaster.pid ] || exit 0\n"
                     "    exec runuser -u postgres -- " + pgctl + " -D " + data + " -m fast -w -t 60 stop >/dev/null ;;\n"
                     "  *) echo \"usage: $0 start|stop\" >&2; exit 2 ;;\nesac\n";
  if (Sh("mkdir -p " + Quote(a.home + "/hooks")) != 0 || !WriteFile(a.home + "/services", list, 0644) ||
      !WriteFile(a.home + "/hooks/tarvik-zpostgres", hook, 0755) || !WriteFile(a.home + "/features.json", "{}\n", 0644)) {
    *error = a.name + ": cannot write the services of the stand-ins";
    return false;
  }
  // The appliance's machine certificate in the certificate store the
  // stand-in keeps (its key 0600), for its addresses and its name.
  // The certificate names the appliance's system name too.
  // Its system name is its name on the lan, unless its layout gave it one
  // of its own (the sandbox's placeholder is none).
  const std::string systemName = a.root + "/etc/tarvik/systemname_info.json";
  if (ReadFile(systemName).find("appliance.sandbox.local") != std::string::npos &&
      !WriteFile(systemName, nlohmann::json{{"PNID", a.name}}.dump() + "\n", 0644)) {
    *error = a.name + ": cannot write its system name";
    return false;
  }
  std::string pnid;
  {
    nlohmann::json j = nlohmann::json::parse(ReadFile(a.root + "/etc/tarvik/systemname_info.json"), nullptr, false);
    if (j.is_object() && j.contains("PNID") && j["PNID"].is_string()) pnid = j["PNID"].get<std::string>();
    if (pnid.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos) pnid.clear();
  }
  std::string store = a.home + "/lumbo/MACHINE_SSL_CERT";
  if (Sh("mkdir -p " + Quote(store) + " && chmod 700 " + Quote(a.home + "/lumbo") + " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " +
         Quote("/CN=" + a.name) + " -addext " + Quote("subjectAltName=DNS:" + a.name + (pnid.empty() ? "" : ",DNS:" + pnid) + ",IP:" + a.ipv4 + ",IP:" + a.ipv6) +
         " -keyout " + Quote(store + "/__MACHINE_CERT.key") + " -out " + Quote(store + "/__MACHINE_CERT.crt") +
         " >/dev/null 2>&1 && chmod 600 " + Quote(store + "/__MACHINE_CERT.key")) != 0) {
    *error = a.name + ": cannot make its machine certificate";
    return false;
  }
  // The appliance's own release (a deployed one's comes with its OVA): the
  // source runs the release before the lab's.
  std::string update = a.root + "/etc/plomvar/appliance/update.conf";
  if (::access(update.c_str(), F_OK) != 0 &&
      (Sh("mkdir -p " + Quote(a.root + "/etc/plomvar/appliance")) != 0 ||
       !WriteFile(update, "{\"version\":\"9.0.0\",\"build\":\"1000\",\"releasedate\":\"November 02, 2026\"}\n", 0644))) {
    *error = a.name + ": cannot write its release";
    return false;
  }
  // The system's files the appliance starts with, unless its layout has
  // them: host names, time and name servers (the lan's bridge).
  const std::pair<const char*, std::string> system[] = {
      {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n" + a.ipv4 + " " + a.name + "\n" + a.ipv6 + " " + a.name + "\n"},
      {"/etc/ntp.conf", "driftfile /var/lib/ntp/drift\nserver " + d_.lanIPv4 + "\n"},
      {"/etc/systemd/resolved.conf", "[Resolve]\nDNS=" + d_.lanIPv4 + "\n"},
      // The appliance's deployment sizes (CPUs, memory in MiB, disks in GiB).
      {"/usr/lib/tarvik/pqy_upgrade_runner/config/deployment-size-layout.json", kLabLayout},
      // The appliance VM's memory, as its kernel reports it: a tiny one.
      {"/proc/meminfo", "MemTotal:       14680064 kB\nMemFree:        8388608 kB\nMemAvailable:   10485760 kB\n"},
      // No in-place update staged or running.
      {"/etc/plomvar/appliance/software_update_state.conf", "{\"state\": \"UP_TO_DATE\"}\n"},
      // The kernel's parameters, which the network settings rewrite.
      {"/etc/sysctl.d/99-sysctl.conf", "# kernel parameters\n"},
      // The addresses the lab gave its link, as the network daemon keeps them.
      {"/etc/systemd/network/10-eth0.network", "[Match]\nName=eth0\n\n[Network]\nAddress=" + a.ipv4 + "/24\nAddress=" +
                                                   a.ipv6 + "/64\nGateway=" + d_.lanIPv4 + "\nDNS=" + d_.lanIPv4 + "\n"},
  };
  for (const auto& [path, text] : system) {
    std::string f = a.root + path;
    if (::access(f.c_str(), F_OK) == 0) continue;
    if (Sh("mkdir -p " + Quote(f.substr(0, f.rfind('/')))) != 0 || !WriteFile(f, text, 0644)) {
      *error = a.name + ": cannot write " + path;
      return false;
    }
  }
  // The accounts: root, whose password is the lab's, changed today, and
  // the authentication framework's daemon.
  if (::access((a.root + "/etc/shadow").c_str(), F_OK) != 0) {
    std::string hash = Trim(Capture("openssl passwd -6 -stdin <<'EOT'\n" + rootPassword_ + "\nEOT\n"));
    long today = static_cast<long>(::time(nullptr) / 86400);
    if (!hash.starts_with("$6$") ||
        !WriteFile(a.root + "/etc/passwd",
                   "root:x:0:0:root:/root:/bin/bash\nktafd-user:x:990:990::/var/lib/ktafd:/sbin/nologin\n", 0644) ||
        !WriteFile(a.root + "/etc/group", "root:x:0:\nktafd-user:x:990:\n", 0644) ||
        !WriteFile(a.root + "/etc/shadow", "root:" + hash + ":" + std::to_string(today) + ":0:99999:7:::\n", 0600) ||
        !WriteFile(a.root + "/etc/gshadow", "root:*::\n", 0600)) {
      *error = a.name + ": cannot write its accounts";
      return false;
    }
  }
  // The host name the appliance starts with, unless its layout has one.
  if (::access((a.root + "/etc/hostname").c_str(), F_OK) != 0 && !WriteFile(a.root + "/etc/hostname", a.name + "\n", 0644)) {
    *error = a.name + ": cannot write its host name";
    return false;
  }
  return true;
}

bool Lab::Prepare(Appliance& a, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = a.name + ": " + what;
    return false;
  };
  std::string r = a.root;
  const testpg::ServerOptions& po = a.pg_->options();
  // The appliance's own rule, then local trust for the lab, passwords over the lan.
  std::string hba = ReadFile(po.dataDir + "/pg_hba.conf") +
                    "local all all trust\nhost all all 192.0.2.0/24 scram-sha-256\nhost all all 2001:db8::/32 "
                    "scram-sha-256\nhost replication all 192.0.2.0/24 scram-sha-256\nhost replication all 2001:db8::/32 "
                    "scram-sha-256\n";
  if (!WriteFile(po.dataDir + "/pg_hba.conf", hba, 0600) || Sh("chown postgres: " + Quote(po.dataDir + "/pg_hba.conf")) != 0) {
    return fail("cannot write pg_hba.conf");
  }
  // zelc, run as root, is the database's "zelcuser" through the
  // appliance's peer rule.
  std::string ident = ReadFile(po.dataDir + "/pg_ident.conf");
  if (ident.find("\nzelc root zelcuser\n") == std::string::npos) ident += "\nzelc root zelcuser\n";
  if (!WriteFile(po.dataDir + "/pg_ident.conf", ident, 0600) || Sh("chown postgres: " + Quote(po.dataDir + "/pg_ident.conf")) != 0) {
    return fail("cannot write pg_ident.conf");
  }
  std::string pgpass = "*:5432:*:postgres:" + password_ + "\n";
  // ssh and psql in the appliance use the lab's files.
  std::string sshConfig = "IdentityFile " + r + "/root/.ssh/id_ed25519\nUserKnownHostsFile " + r +
                          "/root/.ssh/known_hosts\nGlobalKnownHostsFile /dev/null\nStrictHostKeyChecking yes\n"
                          "BatchMode yes\nConnectTimeout 10\n";
  // No resolver in the lab: appliance names are ssh host aliases.
  for (const auto& s : d_.appliances) sshConfig += "Host " + s.name + "\n  HostName " + s.ipv4 + "\n";
  if (!WriteFile(r + "/etc/ssh/ssh_config", sshConfig, 0644) ||
      !WriteFile(a.home + "/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + Quote(r + "/etc/ssh/ssh_config") + " \"$@\"\n",
                 0755)) {
    return fail("cannot write the ssh client files");
  }
  // The lab's own clients (the writers, the watches) call the server's
  // psql itself: Debian's wrapper is a Perl program whose every start
  // costs some 50 ms of CPU, which at ten calls a second took most of a
  // core from the appliances' shared cores.
  if (Sh("ln -sfn " + Quote(po.bin + "/psql") + " " + Quote(a.home + "/bin/psql")) != 0) return fail("cannot link psql");
  std::string vm;
  for (const auto& s : d_.appliances) {
    if (s.name == a.name) vm = s.vm;
  }
  // The stand-ins act on this appliance: its services file and hooks, the
  // feature-state module, the managed server on the lan, the lab's record
  // of events, the lock a stop of its services waits on while the lab's
  // writer, which stands for them, finishes a write. The temporary folder
  // is the appliance's own, as on an appliance: in the machine's, what a
  // program that the service runs prints (the service keeps it in a file
  // there) is lost, and the program fails without a word, whenever other
  // work fills the machine's disk, even on a target whose root is a
  // file system of its own.
  a.env_ = "ZELC_LAB=" + dir_ + " ZELC_ROOT=" + r + " TMPDIR=" + r + "/tmp PATH=" + a.home + "/bin:" +
           d_.standins + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PGHOST=" + po.socketDir +
           " PGUSER=postgres PGPASSFILE=" + a.home + "/pgpass ZELC_LAB_APPLIANCE=" + a.name + " ZELC_LAB_EVENTS=" + dir_ +
           "/events ZELC_LAB_WRITER_LOCK=" + a.home + "/writer.lock ZELC_FAKE_SERVICES=" + a.home + "/services ZELC_FAKE_SERVICE_HOOKS=" + a.home +
           "/hooks TARVIK_PYTHON_PATH=" + tree_ + "/tests/fakes/python ZELC_FAKE_FEATURE_STATE=" + a.home +
           "/features.json TARVIK_POSTGRES_DATA=/storage/db/zpostgres TARVIK_POSTGRES_XLOG=/storage/dblog/zpostgres "
           "TARVIK_POSTGRES_TBSPACE_SEAT=/storage/seat/zpostgres TARVIK_POSTGRES_OS_ADMIN=postgres ZELC_FAKE_IMPORT_HISTORY_FILE=" + a.home + "/import-history.json SSL_CERT_FILE=" + dir_ + "/pki/roots.pem ZELC_FAKE_INSTALL_PARAMS=" + a.home + "/install-params ZELC_FAKE_LUMBO_DIR=" + a.home + "/lumbo ZELC_FAKE_SVCACCOUNT=" + a.home + "/svcaccount ZELC_SIM_URL=http://" + d_.lanIPv4 + (vm.empty() ? "" : " ZELC_SIM_SELF_VM=" + vm) +
           (a.biosUuid.empty() ? "" : " ZELC_FAKE_BIOS_UUID=" + a.biosUuid);
  // The directory service's modules at their folder under the root: the
  // service's Python programs name the appliance's folder, which is the
  // machine's here.
  a.env_ += " PYTHONPATH=" + r + "/usr/lib/tarvik-mirvo/scripts";
  if (!WriteFile(a.home + "/pgpass", pgpass, 0600)) return fail("cannot write the password file");
  // The appliance's own: the entries its database replication looks up.
  if (!WriteFile(r + "/root/.pgpass",
                 "localhost:5432:replication:postgres:" + password_ + "\nlocalhost:5432:KRDB:postgres:" + password_ + "\n" +
                     pgpass,
                 0600)) {
    return fail("cannot write the appliance's password file");
  }
  // No deferred history import on a fresh appliance.
  if (!WriteFile(a.home + "/import-history.json", R"({"status":"PENDING","in_transition_state":false,"cancelable":false})", 0644)) {
    return fail("cannot write the history import's state");
  }
  // The root password the PAM check's stand-in compares with.
  if (Sh("mkdir -p " + Quote(r + "/etc/tarvik-zelc/fake")) != 0 ||
      !WriteFile(r + "/etc/tarvik-zelc/fake/root_password", rootPassword_, 0600)) {
    return fail("cannot write the root password");
  }
  if (!WriteServices(a, error)) return false;

  // Sessions get the appliance's own home: the shell started for a command
  // then reads no start-up files of the machine's root (which may take
  // seconds, or print into a transfer).
  std::string sshd = "ListenAddress " + a.ipv4 + "\nListenAddress " + a.ipv6 + "\nPort 22\nHostKey " + r +
                     "/etc/ssh/ssh_host_ed25519_key\nAuthorizedKeysFile " + r +
                     "/root/.ssh/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                     "SetEnv ZELC_LAB=" + dir_ + " ZELC_ROOT=" + r + " HOME=" + r +
                     "/root\nForceCommand /usr/bin/env bash " + Quote(tree_ + "/tests/lab/ssh-command.sh") + "\n";
  if (!WriteFile(r + "/etc/ssh/sshd_config", sshd, 0600)) return fail("cannot write sshd_config");
  if (Sh("mkdir -p " + Quote(r + "/tmp") + " " + Quote(r + "/var/tmp") + " && chmod 1777 " + Quote(r + "/tmp") + " " +
         Quote(r + "/var/tmp")) != 0) {
    return fail("cannot make /tmp");
  }
  // The installed release of the service is the operator's baseline, and
  // "current" links to it, as on an appliance with nothing staged.
  std::string op = Quote(r + "/var/lib/tarvik-zelc/operator");
  if (Sh("cd " + op + " && if [ -d current ] && [ ! -L current ]; then mv current baseline && ln -s baseline current; fi") != 0) {
    return fail("cannot lay out the operator's releases");
  }
  // The service account the appliance's token sessions log in with (the
  // managed server knows it), and the install parameters the SSO library
  // reads.
  if (Sh("mkdir -p " + Quote(r + "/var/cache/svcaccounts/zelc") + " && chmod 700 " + Quote(r + "/var/cache/svcaccounts")) != 0 ||
      !WriteFile(r + "/var/cache/svcaccounts/zelc/.zelc", UrlBase64(serviceAccountPassword_), 0600) ||
      // What the managed server hands out when the account is made again.
      !WriteFile(a.home + "/svcaccount", UrlBase64(serviceAccountPassword_), 0600) ||
      !WriteFile(a.home + "/install-params", "mirvo.domain-name=tarvik.local\n", 0644)) {
    return fail("cannot write the service account");
  }
  // The appliance's sidecar proxy is the managed server's stand-in.
  if (Sh("mkdir -p " + Quote(r + "/var/run/envoy-system-proxy") + " && ln -sfn " + Quote(dir_ + "/sidecar.sock") + " " +
         Quote(r + "/var/run/envoy-system-proxy/https_proxy")) != 0) {
    return fail("cannot link the sidecar proxy");
  }
  // The kernel's network settings and state under the root are those of
  // the namespace the reader runs in (zelc, the stand-ins): only the
  // network parts of /proc, never the machine-wide ones.
  if (Sh("mkdir -p " + Quote(r + "/proc/sys") + " && ln -sfn /proc/sys/net " + Quote(r + "/proc/sys/net") +
         " && ln -sfn /proc/self/net " + Quote(r + "/proc/net")) != 0) {
    return fail("cannot link the namespace's network settings");
  }
  return true;
}

bool Lab::StartProcesses(Appliance& a, std::string* error) { return Launch(a, error) && Await(a, error); }

// The cluster (it waits for itself), then sshd and zelc without waiting:
// the lab starts every appliance's before it waits for any.
bool Lab::Launch(Appliance& a, std::string* error) {
  std::string r = a.root;
  const testpg::ServerOptions& po = a.pg_->options();
  if (!a.pg_->Start()) {
    // The folder goes with the lab: the log's end goes into the error.
    std::string log = ReadFile(po.socketDir + "/server.log");
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    *error = a.name + ": PostgreSQL did not start; its log ends:\n" + log;
    return false;
  }
  if (!a.pg_->Exec("postgres", "ALTER ROLE postgres PASSWORD '" + password_ + "'")) {
    *error = a.name + ": cannot set the password";
    return false;
  }
  // The server database and zelc's role in it, as the appliance has them
  // (a cluster that has them already keeps them).
  if (!a.pg_->Exec("postgres", "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zelcuser') THEN "
                               "CREATE ROLE zelcuser LOGIN; END IF; END$$")) {
    *error = a.name + ": cannot make the role zelcuser";
    return false;
  }
  // The service watches the replication's progress (pg_stat_replication's
  // client addresses), as its role on the appliance may.
  if (!a.pg_->Exec("postgres", "GRANT pg_monitor TO zelcuser")) {
    *error = a.name + ": cannot let zelcuser watch the replication";
    return false;
  }
  a.pg_->Exec("postgres", "CREATE DATABASE \"KRDB\" OWNER zelcuser");
  // The cluster serves TLS with the appliance's machine certificate, as the
  // appliance's does: a peer's base backup requires it, and checks the
  // peer's against the appliance's database roots (each machine certificate
  // of the lab is its own authority).
  {
    std::string roots;
    for (const auto& o : apps_) roots += ReadFile(MachineCert(o->home) + ".crt");
    if (Sh("mkdir -p " + Quote(a.root + "/storage/db/zpostgres_ssl")) != 0 ||
        !WriteFile(a.root + "/storage/db/zpostgres_ssl/root_ca.pem", roots, 0644)) {
      *error = a.name + ": cannot write the database's roots";
      return false;
    }
  }
  {
    std::string ssl = a.home + "/pgssl", store = MachineCert(a.home);
    if (Sh("mkdir -p " + Quote(ssl) + " && install -o postgres -m 0600 " + Quote(store + ".crt") + " " +
           Quote(ssl + "/server.crt") + " && install -o postgres -m 0600 " + Quote(store + ".key") + " " +
           Quote(ssl + "/server.key") + " && chown postgres " + Quote(ssl) + " && chmod 700 " + Quote(ssl)) != 0 ||
        !a.pg_->Exec("postgres", "ALTER SYSTEM SET ssl_cert_file = '" + ssl + "/server.crt'") ||
        !a.pg_->Exec("postgres", "ALTER SYSTEM SET ssl_key_file = '" + ssl + "/server.key'") ||
        !a.pg_->Exec("postgres", "ALTER SYSTEM SET ssl = on") || !a.pg_->Exec("postgres", "SELECT pg_reload_conf()")) {
      *error = a.name + ": cannot serve TLS from its cluster";
      return false;
    }
  }
  // The server's inventory tables the upgrade checks read, with the managed
  // server's hosts.
  if (!a.pg_->Exec("KRDB",
                   "CREATE TABLE IF NOT EXISTS YULT_HOST (IP_ADDRESS text, PRODUCT_VERSION text);"
                   "CREATE TABLE IF NOT EXISTS YULT_PROFILE (PROFILE_NAME text, CONFIG_INFO text, TYPE_CODE int);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVS (ID int PRIMARY KEY, NAME text, PRODUCT_VERSION text);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVS_VSPAN_SESSION (DVS_ID int, VSPAN_SESSION_KEY text, NAME text,"
                   " NORMAL_TRAFFIC_ALLOWED int, ENCAPSULATION_VLANID int);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVS_VSPAN_PORTS (DVS_ID int, VSPAN_SESSION_KEY text,"
                   " PORT_IDENTIFIER_TYPE text, PORT_IDENTIFIER_VALUE text, VLAN_ID int);"
                   "CREATE TABLE IF NOT EXISTS YULT_UPLINK_TEAMING (DVS_ID int, UPLINK_NAME text, DVPORT_KEY text,"
                   " DVPORTGROUP_ID int);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVPORTGROUP (ID int, DVS_ID int, DVPORTGROUP_NAME text,"
                   " POLICY_IPFIX_OVERRIDE int, UPLINK_PORTGROUP_FLG int, BACKING_TYPE text);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVPORT_SETTING (DVPORTGROUP_ID int, DVS_ID int, IPFIX_ENABLED int,"
                   " IPFIX_OBJECT_FLG int, VLAN_ID int, PVLAN_ID int);"
                   "CREATE TABLE IF NOT EXISTS YULT_DVPORT_VLAN (DVPORTGROUP_ID int, DVS_ID int, RUNTIMEINFO_FLG int,"
                   " VLAN_ID_START int, VLAN_ID_END int);"
                   "CREATE TABLE IF NOT EXISTS YULT_ENTITY (ID int PRIMARY KEY, NAME text, PARENT_ID int, TYPE_ID int);"
                   "INSERT INTO YULT_HOST SELECT * FROM (VALUES ('host01.sim.local', '9.1.0'), ('host02.sim.local',"
                   " '9.1.0'), ('host03.sim.local', '9.1.0')) v WHERE NOT EXISTS (SELECT FROM YULT_HOST);"
                   "ALTER TABLE YULT_HOST OWNER TO zelcuser")) {
    *error = a.name + ": cannot make the server's inventory tables";
    return false;
  }
  // sshd wants its privilege-separation folder /run/sshd; it gets one in a
  // mount namespace of its own so the machine's /run is left alone. The
  // view its rsync sessions run in is made there once (without it, each
  // session makes its own).
  a.sshd_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "ZELC_ROOT=" + r, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs -o mode=755 lab-run /run && mkdir -m 755 /run/sshd && { bash " +
                              Quote(tree_ + "/tests/lab/ssh-command.sh") +
                              " --make-view /run/lab-view || rm -f /run/lab-view.dirs; } && exec /usr/sbin/sshd -D -e -f " +
                              Quote(r + "/etc/ssh/sshd_config")},
                         a.home + "/sshd.log");
  // The sidecar's port on the appliance's loopback, to the managed
  // server's sidecar stand-in for this appliance.
  a.sidecar_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "socat", "TCP-LISTEN:1080,bind=127.0.0.1,reuseaddr,fork",
                             "UNIX-CONNECT:" + SidecarOf(a)},
                            a.home + "/sidecar.log");
  // The appliance management's port, to the managed server, which plays it.
  a.management_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "socat", "TCP-LISTEN:8201,bind=127.0.0.1,reuseaddr,fork",
                                "TCP:" + d_.lanIPv4 + ":80"},
                               a.home + "/management.log");
  // The appliance management interface (its HTTPS port), which the managed
  // server plays too.
  a.welvi_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "socat", "TCP-LISTEN:5480,pf=ip6,ipv6only=0,reuseaddr,fork",
                           "TCP:" + d_.lanIPv4 + ":443"},
                          a.home + "/welvi.log");
  // The appliance's reverse proxy: its HTTPS port, with the machine
  // certificate, to the service's socket (peers call the service's API
  // there). On every address the appliance holds, the source's too once it
  // has moved.
  {
    std::string store = MachineCert(a.home);
    a.proxy_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "socat",
                             "OPENSSL-LISTEN:443,pf=ip6,ipv6only=0,reuseaddr,fork,verify=0,cert=" + store + ".crt,key=" +
                                 store + ".key",
                             "UNIX-CONNECT:" + r + "/var/lib/tarvik-zelc/operator/current/zelc.socket"},
                            a.home + "/proxy.log");
  }
  ::unlink((r + "/run/lab/zelc.pid").c_str());  // a stopped instance's
  // zelc gets the appliance's environment, as a program in the guest does.
  std::vector<std::string> launch = {"env"};
  std::istringstream words(a.env_);
  for (std::string w; words >> w;) launch.push_back(w);
  // Its log where the appliance keeps it; the upgrade's reports go beside.
  ::mkdir((r + "/var/log").c_str(), 0755);
  ::mkdir((r + "/var/log/zelc").c_str(), 0755);
  // The appliance's log folder of the service's tools (the base backup's
  // progress goes there).
  Sh("mkdir -p " + Quote(r + "/var/log/tarvik/zelc"));
  // The appliance VM has two processors (the smallest deployment size): the
  // service counts the ones it may run on.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        cpus += (n++ ? "," : "") + std::to_string(c);
      }
    }
    if (!cpus.empty()) launch.insert(launch.end(), {"taskset", "-c", cpus});
  }
  launch.insert(launch.end(), {"bash", tree_ + "/tests/lab/launcher.sh", a.zelc_, a.ZelcLog()});
  a.launcher_ = a.ns_->Spawn(launch, a.home + "/launcher.log");
  return true;
}

bool Lab::Await(Appliance& a, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = a.name + ": " + what;
    return false;
  };
  std::string r = a.root;
  pid_t sshdPid = a.sshd_;
  auto listening = [&] { return a.ns_->Listens(22, a.ipv4); };
  if (a.sshd_ < 0 || !WaitFor(d_.startTimeoutMs, listening, [&] { return !Alive(sshdPid) || ::waitpid(sshdPid, nullptr, WNOHANG) == sshdPid; })) {
    return fail("sshd did not start; see " + a.home + "/sshd.log");
  }
  pid_t launcher = a.launcher_;
  std::string pidFile = r + "/run/lab/zelc.pid";
  bool exited = false;
  auto ended = [&] {
    if (!Alive(launcher) || ::waitpid(launcher, nullptr, WNOHANG) == launcher) return exited = true;
    std::string p = Trim(ReadFile(pidFile));
    if (p.empty()) return false;
    int zp = std::atoi(p.c_str());
    return exited = zp > 0 && !Alive(zp);
  };
  // An ended zelc is a zombie until the launcher reaps it; Alive sees it
  // gone once reaped.
  if (a.launcher_ < 0 || !WaitFor(d_.startTimeoutMs, [&] { return a.ZelcAnswers(); }, ended)) {
    std::string why = exited ? " (it ended)" : " within " + std::to_string(d_.startTimeoutMs / 1000) + " s";
    return fail("zelc did not start" + why + "; see " + a.ZelcLog() + " and " + r + "/run/lab/zelc.out");
  }
  a.running_ = true;
  return true;
}

namespace {

// The processes in a network namespace other than its holder: an appliance's
// own, whoever started them.
std::vector<pid_t> ProcessesIn(const fakes::NetNamespace& ns) {
  std::vector<pid_t> out;
  struct stat want {};
  if (::stat(ns.Path().c_str(), &want) != 0) return out;
  for (const auto& e : std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(n));
    struct stat st {};
    if (p == ns.HolderPid() || p == ::getpid() || ::stat(("/proc/" + n + "/ns/net").c_str(), &st) != 0) continue;
    if (st.st_ino != want.st_ino || st.st_dev != want.st_dev) continue;
    // A zombie holds nothing of the appliance any more.
    std::ifstream f("/proc/" + n + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

void Lab::StopProcesses(Appliance& a) {
  for (auto& g : a.guest_) {
    if (g.end < 0) {
      ::kill(g.pid, SIGKILL);
      int st = 0;
      ::waitpid(g.pid, &st, 0);
      g.end = Now();
      g.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
  }
  if (a.ns_ && a.launcher_ > 0) a.ns_->StopSpawned(a.launcher_);
  if (a.ns_ && a.sshd_ > 0) a.ns_->StopSpawned(a.sshd_);
  if (a.ns_ && a.sidecar_ > 0) a.ns_->StopSpawned(a.sidecar_);
  if (a.ns_ && a.management_ > 0) a.ns_->StopSpawned(a.management_);
  if (a.ns_ && a.welvi_ > 0) a.ns_->StopSpawned(a.welvi_);
  if (a.ns_ && a.proxy_ > 0) a.ns_->StopSpawned(a.proxy_);
  a.launcher_ = a.sshd_ = a.sidecar_ = a.management_ = a.welvi_ = a.proxy_ = -1;
  // As the appliance's service manager would, the cluster is given a while
  // and then killed.
  if (a.pg_ && a.pg_->Running()) a.pg_->StopWithin(10);
  // A VM that goes off takes every process in it: what a stopped or killed
  // zelc left behind (its ssh masters, a copy under way) would otherwise
  // hold the appliance's root.
  if (a.ns_) {
    for (int round = 0; round < 50; ++round) {
      std::vector<pid_t> rest = ProcessesIn(*a.ns_);
      if (rest.empty()) break;
      for (pid_t p : rest) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  a.running_ = false;
}

Appliance* Lab::Find(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& a : apps_) {
    if (a->name == name) return a.get();
  }
  return nullptr;
}

std::string Lab::Status() const {
  std::string out = "lan " + d_.lanIPv4 + " " + d_.lanIPv6 + " netns " + (lan_ ? lan_->Path() : "-") + "\n";
  if (sim_) out += "managed server " + sim_->SdkUrl() + " lan https://" + d_.lanIPv4 + "/sdk\n";
  for (const auto& a : apps_) {
    out += a->name + " " + a->ipv4 + " " + a->ipv6 + " root " + a->root + " netns " + (a->ns_ ? a->ns_->Path() : "-") +
           " zelc " + (!a->Present() ? "not deployed" : a->ZelcAnswers() ? "answers" : "silent") + "\n";
  }
  return out;
}

void Lab::Stop() {
  // The simulator first, so no request comes in while the lab goes.
  sim_.reset();
  if (link_.joinable()) {
    char x = 'x';
    (void)!::write(linkStop_[1], &x, 1);
    link_.join();
  }
  for (int fd : {linkFd_, linkStop_[0], linkStop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  linkFd_ = linkStop_[0] = linkStop_[1] = -1;
  for (auto& a : apps_) {
    if (a->ns_) {
      StopProcesses(*a);
      a->pg_.reset();
      a->ns_.reset();
    }
    if (a->mounted_ && UnmountRoot(a->root) == 0) a->mounted_ = false;
  }
  if (lan_ && dns_ > 0) lan_->StopSpawned(dns_);
  dns_ = -1;
  ntp_.reset();
  lan_.reset();
}

Lab::~Lab() {
  Stop();
  if (!dir_.empty()) Sh("rm -rf " + Quote(dir_));
  if (watchdogPipe_ >= 0) ::close(watchdogPipe_);
  if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
}

// ---- The target's OVA ----

std::string Lab::Ova(std::string* error) {
  if (!ova_.empty()) return ova_;
  std::string o = dir_ + "/ova", stage = o + "/stage";
  std::string bin = stage + "/usr/lib/tarvik-zelc/bin";
  // The release's files as an appliance holds them; the binary without its
  // debugging sections, which the appliance does not need.
  if (Sh("mkdir -p " + Quote(bin) + " && bash " + Quote(d_.sourceDir + "/scripts/sandbox.sh") + " " + Quote(stage) +
         " >/dev/null && objcopy --strip-debug " + Quote(d_.zelc) + " " + Quote(bin + "/zelc")) != 0 ||
      !SetLabRelease(stage, d_.sourceDir, d_.lanIPv4)) {
    *error = "cannot stage the release for the OVA";
    return "";
  }
  std::string version = kLabRelease;
  {
    std::istringstream in(ReadFile(stage + "/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VERSION:", 0) == 0) version = Trim(line.substr(8).substr(line.substr(8).find_first_not_of(' ')));
    }
  }
  // The new appliance's release.
  if (Sh("mkdir -p " + Quote(stage + "/etc/plomvar/appliance")) != 0 ||
      !WriteFile(stage + "/etc/plomvar/appliance/update.conf",
                 "{\"version\":\"" + version + "\",\"build\":\"2000\",\"releasedate\":\"December 01, 2026\"}\n", 0644)) {
    *error = "cannot write the release of the OVA";
    return "";
  }
  std::string disk = o + "/" + kOvaDisk;
  if (Sh("tar --format=ustar --owner=0 --group=0 -cf " + Quote(disk) + " -C " + Quote(stage) + " . && rm -rf " +
         Quote(stage)) != 0) {
    *error = "cannot pack the OVA's disk";
    return "";
  }
  struct stat st {};
  ::stat(disk.c_str(), &st);
  std::string ovf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">\n"
      "  <References><File ovf:id=\"file1\" ovf:href=\"" + std::string(kOvaDisk) + "\" ovf:size=\"" +
      std::to_string(st.st_size) + "\"/></References>\n"
      "  <DiskSection><Info>Virtual disks</Info><Disk ovf:diskId=\"disk1\" ovf:fileRef=\"file1\" ovf:capacity=\"" +
      std::to_string((st.st_size + 1048575) / 1048576) + "\" ovf:capacityAllocationUnits=\"byte * 2^20\"/></DiskSection>\n"
      "  <VirtualSystem ovf:id=\"korvane-appliance\">\n"
      "    <Info>The lab's appliance</Info>\n"
      "    <ProductSection><Info>Product</Info><Product>zelc lab appliance</Product><Version>" + version +
      "</Version></ProductSection>\n"
      "  </VirtualSystem>\n"
      "</Envelope>\n";
  // Signed by the lab's release key, whose CA the appliances trust: the
  // certificate file holds the manifest's RSA/SHA-256 signature and the
  // signer's certificate.
  std::string pki = Quote(dir_ + "/pki");
  if (!WriteFile(o + "/zelc.ovf", ovf, 0644) ||
      Sh("cd " + Quote(o) + " && for f in zelc.ovf " + kOvaDisk +
         "; do echo \"SHA256($f)= $(sha256sum \"$f\" | cut -d' ' -f1)\"; done > zelc.mf && "
         "{ printf 'SHA256(zelc.mf)= '; openssl dgst -sha256 -sign " + pki + "/release.key zelc.mf | od -An -v -tx1 | "
         "tr -d ' \\n'; echo; cat " + pki + "/release.pem; } > zelc.cert && tar --format=ustar "
         "--owner=0 --group=0 -cf zelc.ova zelc.ovf zelc.mf zelc.cert " + kOvaDisk + " && rm -f zelc.ovf zelc.mf zelc.cert " +
         kOvaDisk) != 0) {
    *error = "cannot pack the OVA";
    return "";
  }
  ova_ = o + "/zelc.ova";
  return ova_;
}

// ---- The managed server's link ----

bool Lab::StartManagedServer(std::string* error) {
  std::string path = dir_ + "/managed.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = "the lab's folder name is too long for a socket";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  linkFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only root (the simulator runs as the lab's user) may connect. The mode
  // is set between bind and listen, as nobody can connect before listen: a
  // umask would be the whole process's, and the appliances' folders are
  // made on other threads meanwhile (postgres then could not enter them).
  bool bound = linkFd_ >= 0 && ::bind(linkFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::chmod(path.c_str(), 0600) == 0;
  if (!bound || ::listen(linkFd_, 16) != 0 || ::pipe2(linkStop_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make the lab's socket: ") + std::strerror(errno);
    return false;
  }
  // Reached by the tests on loopback and by the appliances at the lan's
  // own address, as an appliance reaches its managed server.
  testsim::SimOptions so;
  // Its sidecar-proxy stand-in is every appliance's sidecar: the managed
  // server is the one remote the appliances call through it.
  so.args = {"--lan-netns", lan_->Path(), "--lan-host", d_.lanIPv4, "--lan-host", d_.lanIPv6,
             "--sidecar-socket", dir_ + "/sidecar.sock"};
  // Each appliance's sidecar port also routes its own "/lcm/" paths to its
  // own service, as the appliance's reverse proxy does.
  for (const auto& a : apps_) {
    so.args.push_back("--appliance-sidecar");
    so.args.push_back(SidecarOf(*a) + "=" + a->SocketPath());
  }
  auto s = testsim::SimServer::Start(so);
  if (!s) {
    *error = "the managed server did not start: " + s.error().Text();
    return false;
  }
  sim_ = std::move(*s);
  link_ = std::thread([this] { Serve(); });
  return true;
}

void Lab::Serve() {
  constexpr size_t kMaxRequest = 96u << 20;
  for (;;) {
    pollfd p[2] = {{linkFd_, POLLIN, 0}, {linkStop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(linkFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[65536];
    bool whole = false;
    while (req.size() <= kMaxRequest) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (req.back() == '\n') {
        whole = true;
        break;
      }
    }
    std::string answer = whole ? Handle(req) : R"({"ok":false,"error":"the request is cut off or too large"})";
    answer += "\n";
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

bool Lab::Deploy(const std::string& payload, const std::string& biosUuid, Appliance** made, std::string* error) {
  Appliance* a = nullptr;
  for (auto& x : apps_) {
    if (x->deployable_ && !x->Present()) {
      a = x.get();
      break;
    }
  }
  if (!a) {
    *error = "the lab has no appliance left to deploy";
    return false;
  }
  // The payload came over the wire: only files and folders that stay in
  // the root, and no more than the listing can show.
  bool cut = false;
  std::string listing = CaptureAll("tar --quoting-style=escape -tvf " + Quote(payload) + " 2>/dev/null", 64u << 20, &cut);
  std::string bad = cut ? "the payload's listing is too long" : CheckPayloadListing(listing);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  a->biosUuid = biosUuid;
  // A root on a tmpfs of its own, laid out around the keys.
  if (a->rootTmpfsMiB_ > 0 && !a->mounted_) {
    std::string r = Quote(a->root), keep = Quote(a->root + ".keys");
    if (Sh("rm -rf " + keep + " && mkdir " + keep + " && mv " + r + "/etc " + r + "/root " + keep + "/ && mount -t tmpfs -o size=" +
           std::to_string(a->rootTmpfsMiB_) + "m,mode=755 lab-root " + r + " && mv " + keep + "/etc " + keep + "/root " + r +
           "/ && rmdir " + keep) != 0) {
      *error = a->name + ": cannot put its root on a tmpfs";
      return false;
    }
    a->mounted_ = true;
  }
  if (!Join(*a, error) || !LayOut(*a, false, error)) {
    a->ns_.reset();
    a->pg_.reset();
    return false;
  }
  // The release's files from the payload, around the cluster and the keys.
  std::string r = a->root;
  if (Sh("tar -xf " + Quote(payload) + " -C " + Quote(r) +
         " --no-same-owner --no-same-permissions --no-overwrite-dir 2>" + Quote(a->home + "/payload.log")) != 0 ||
      ::access(a->zelc_.c_str(), X_OK) != 0) {
    *error = a->name + ": the payload does not lay out an appliance (no " + a->zelc_ + "); see " + a->home + "/payload.log";
    a->ns_.reset();
    a->pg_.reset();
    return false;
  }
  // The one file of the release that names its root.
  std::string conf = r + "/var/lib/tarvik-zelc/operator/current/report_generator.conf";
  std::string text = ReadFile(conf), fixed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    fixed += (line.rfind("dir_path=", 0) == 0 ? "dir_path=" + r + "/storage/lifecycle/zelc/reports" : line) + "\n";
  }
  if (!text.empty() && !WriteFile(conf, fixed, 0644)) {
    *error = a->name + ": cannot write " + conf;
    return false;
  }
  if (!Prepare(*a, error)) return false;
  *made = a;
  return true;
}

std::string Lab::Handle(const std::string& request) {
  using nlohmann::json;
  auto fault = [](const std::string& kind, const std::string& text) {
    return json{{"ok", false}, {"fault", kind}, {"error", text}}.dump();
  };
  auto ok = [](json result) { return json{{"ok", true}, {"result", std::move(result)}}.dump(); };
  json q;
  try {
    q = json::parse(request);
    if (!q.is_object()) return fault("InvalidArgument", "a request is a JSON object");
  } catch (const json::exception&) {
    return fault("InvalidArgument", "the request is not JSON");
  }
  auto str = [&](const char* k) { return q.contains(k) && q[k].is_string() ? q[k].get<std::string>() : std::string(); };
  std::string op = str("op");
  std::lock_guard<std::mutex> l(mu_);
  if (op == "deploy") {
    std::string err;
    Appliance* a = nullptr;
    std::string uuid = str("uuid");
    if (uuid.size() > 64 || uuid.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
      return fault("InvalidArgument", "the VM's BIOS UUID is not one");
    }
    if (!Deploy(str("payload"), uuid, &a, &err)) return fault("SystemError", err);
    return ok({{"name", a->name}, {"ipv4", a->ipv4}, {"ipv6", a->ipv6}, {"hostName", a->name}, {"mac", a->mac}});
  }
  Appliance* a = nullptr;
  for (auto& x : apps_) {
    if (x->name == str("name")) a = x.get();
  }
  if (!a || !a->Present()) return fault("InvalidArgument", "no appliance \"" + str("name") + "\" in the lab");
  if (op == "destroy") {
    // The VM is gone: its appliance stops and its root goes, but for the
    // keys it was laid out around, so the managed server can deploy it
    // again.
    StopProcesses(*a);
    a->pg_.reset();
    a->ns_.reset();
    a->guest_.clear();
    std::string r = Quote(a->root), keep = Quote(a->root + ".keys"), said;
    auto failed = [&](const char* what) {
      std::string w = said;
      while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
      return fault("SystemError", "cannot remove the root of " + a->name + ": " + what + (w.empty() ? "" : ": " + w));
    };
    if (ShSaying("rm -rf " + keep + " && mkdir -p " + keep + "/etc " + keep + "/root && mv " + r + "/etc/ssh " + keep +
                 "/etc/ && mv " + r + "/root/.ssh " + keep + "/root/",
                 &said) != 0) {
      return failed("its keys were not set aside");
    }
    said.clear();
    if (a->mounted_ && UnmountRoot(a->root) != 0) return failed("its tmpfs was not unmounted");
    a->mounted_ = false;
    if (ShSaying("rm -rf " + r + " && mv " + keep + " " + r, &said) != 0) return failed("its files were not removed");
    return ok(nullptr);
  }
  if (op == "power") {
    bool on = q.value("on", false);
    if (on == a->running_) return ok(nullptr);
    std::string err;
    if (on && !StartProcesses(*a, &err)) {
      StopProcesses(*a);
      return fault("SystemError", err);
    }
    if (!on) StopProcesses(*a);
    return ok(nullptr);
  }
  // Guest operations need the guest running, as the guest tools do.
  if (!a->running_) return fault("GuestOperationsUnavailable", "the guest operations agent of " + a->name + " is not running");
  GuestError e;
  std::string path = str("path");
  if (op == "stat" || op == "get") {
    int fd = OpenInRoot(a->root, path, O_RDONLY, 0, &e);
    if (fd < 0) return fault(e.fault, e.text);
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    json r = {{"size", static_cast<int64_t>(st.st_size)}, {"mode", st.st_mode & 07777}};
    if (regular && op == "get") {
      int64_t max = q.value("max", int64_t{64} << 20);
      std::string data;
      if (st.st_size > max) {
        ::close(fd);
        return fault("FileTooLarge", "File " + path + " is larger than " + std::to_string(max) + " bytes");
      }
      bool whole = ReadAll(fd, static_cast<size_t>(st.st_size), &data);
      ::close(fd);
      if (!whole) return fault("GuestPermissionDenied", "File " + path + " could not be read whole");
      r["data"] = Base64(data);
      return ok(r);
    }
    ::close(fd);
    if (!regular) return fault("NotAFile", path + " is not a regular file");
    return ok(r);
  }
  if (op == "check_put" || op == "put" || op == "delete") {
    std::string base;
    int dir = OpenParent(a->root, path, &base, &e);
    if (dir < 0) return fault(e.fault, e.text);
    struct stat st {};
    bool exists = ::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    auto done = [&](std::string answer) {
      ::close(dir);
      return answer;
    };
    if (op == "delete") {
      if (!exists) return done(fault("FileNotFound", "File " + path + " was not found"));
      if (::unlinkat(dir, base.c_str(), 0) != 0) return done(fault("GuestPermissionDenied", path + ": " + std::strerror(errno)));
      return done(ok(nullptr));
    }
    if (exists && !q.value("overwrite", false)) return done(fault("FileAlreadyExists", "File " + path + " already exists"));
    if (exists && !S_ISREG(st.st_mode)) return done(fault("NotAFile", path + " is not a regular file"));
    if (op == "check_put") return done(ok(nullptr));
    std::string data;
    if (!Unbase64(str("data"), &data)) return done(fault("InvalidArgument", "the file's content is not Base64"));
    // Written beside it and renamed, so a failure leaves no half file.
    std::string tmp = "." + base.substr(0, 200) + ".lab-" + RandomHex(6);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return done(fault("GuestPermissionDenied", path + ": " + std::strerror(errno)));
    bool written = WriteAllFd(fd, data) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::renameat(dir, tmp.c_str(), dir, base.c_str()) != 0) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return done(fault("GuestPermissionDenied", path + ": cannot write"));
    }
    return done(ok(nullptr));
  }
  if (op == "run") {
    std::string program = str("program"), arguments = str("arguments"), cwd = str("cwd");
    if (program.empty() || program.find('\0') != std::string::npos) return fault("InvalidArgument", "no program");
    // The appliance's own file first (its layout holds the stand-ins of
    // its programs at their fixed paths), then the stand-in of that name
    // (a guest's systemctl must not reach this machine's), then the
    // machine's program.
    std::string exe = program;
    std::string standIn = d_.standins + "/" + program.substr(program.rfind('/') + 1);
    if (program[0] == '/' && program.find("/..") == std::string::npos && ::access((a->root + program).c_str(), X_OK) == 0) {
      exe = a->root + program;
    } else if (::access(standIn.c_str(), X_OK) == 0) {
      exe = standIn;
    }
    int dir = OpenInRoot(a->root, cwd.empty() ? "/" : cwd, O_PATH | O_DIRECTORY, 0, &e);
    if (dir < 0) return fault(e.fault, e.text);
    std::vector<std::string> args = {"nsenter", "--net=" + a->ns_->Path(), "env"};
    std::istringstream words(a->env_);
    for (std::string w; words >> w;) args.push_back(w);
    if (q.contains("env") && q["env"].is_array()) {
      if (q["env"].size() > 256) {
        ::close(dir);
        return fault("InvalidArgument", "too many environment variables");
      }
      for (const auto& v : q["env"]) {
        if (!v.is_string() || !ValidEnv(v.get<std::string>())) {
          ::close(dir);
          return fault("InvalidArgument", "an environment variable is not NAME=value");
        }
        args.push_back(v.get<std::string>());
      }
    }
    // As the guest tools do: the program and its argument string through
    // the shell, in the appliance's namespace and environment. The
    // appliance's /tmp is the program's (a mount of its own), so what it
    // writes there is what the guest file transfers see; the appliance's
    // other files it finds through ZELC_ROOT, as zelc does.
    args.insert(args.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind " + Quote(a->root + "/tmp") + " /tmp && exec " + Quote(exe) + " " + arguments});
    std::vector<char*> argv;
    for (auto& w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string log = a->home + "/guest.log";
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::fchdir(dir) != 0) ::_exit(127);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(dir);
    if (out >= 0) ::close(out);
    if (pid < 0) return fault("SystemError", "fork");
    // Ended programs' records stay, up to a bound.
    if (a->guest_.size() >= 1000) {
      for (auto it = a->guest_.begin(); it != a->guest_.end(); ++it) {
        if (it->end >= 0) {
          a->guest_.erase(it);
          break;
        }
      }
    }
    a->guest_.push_back({pid, program, program + (arguments.empty() ? "" : " " + arguments), Now()});
    return ok(pid);
  }
  if (op == "procs") {
    std::vector<int64_t> pids;
    if (q.contains("pids") && q["pids"].is_array()) {
      for (const auto& v : q["pids"]) {
        if (v.is_number_integer()) pids.push_back(v.get<int64_t>());
      }
    }
    json list = json::array();
    for (auto& g : a->guest_) {
      int st = 0;
      if (g.end < 0 && ::waitpid(g.pid, &st, WNOHANG) == g.pid) {
        g.end = Now();
        g.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      }
      if (!pids.empty() && std::find(pids.begin(), pids.end(), g.pid) == pids.end()) continue;
      json p = {{"pid", g.pid}, {"name", g.name}, {"cmdLine", g.cmdLine}, {"start", g.start}};
      if (g.end >= 0) {
        p["end"] = g.end;
        p["exitCode"] = g.exitCode;
      }
      list.push_back(p);
    }
    return ok(list);
  }
  return fault("InvalidArgument", "unknown request \"" + op + "\"");
}

}  // namespace zelc::lab
