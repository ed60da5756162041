#include "tests/lab/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelc::lab {

namespace {

using Clock = std::chrono::steady_clock;

int Status(int rc) { return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc); }
int Sh(const std::string& c) { return Status(std::system(c.c_str())); }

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

}  // namespace

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Description Description::Default() {
  Description d;
  d.appliances = {{"source", "192.0.2.101", "2001:db8::101"}, {"target", "192.0.2.102", "2001:db8::102"}};
#ifdef ZELC_LAB_SOURCE_DIR
  d.sourceDir = ZELC_LAB_SOURCE_DIR;
#endif
#ifdef ZELC_LAB_ZELC
  d.zelc = ZELC_LAB_ZELC;
#endif
  if (const char* s = std::getenv("ZELC_SOURCE_DIR"); s && *s) d.sourceDir = s;
  if (const char* z = std::getenv("ZELC_LAB_ZELC"); z && *z) d.zelc = z;
  if (const char* t = std::getenv("TMPDIR"); t && *t) d.tmp = t;
  d.standins = d.sourceDir + "/tests/fakes/bin";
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
  std::vector<std::string> v = {"nsenter", "--net=" + ns_->Path(), "env"};
  std::istringstream in(env_);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

int Appliance::Run(const std::string& shellCommand) const {
  return Sh("nsenter --net=" + ns_->Path() + " env " + env_ + " sh -c " + Quote(shellCommand));
}

std::string Appliance::Output(const std::string& shellCommand) const {
  return Capture("nsenter --net=" + ns_->Path() + " env " + env_ + " sh -c " + Quote(shellCommand) + " 2>/dev/null");
}

std::string Appliance::SocketPath() const { return root + "/var/lib/tarvik-zelc/operator/current/zelc.socket"; }

bool Appliance::RestartZelc() const { return Alive(launcher_) && ::kill(launcher_, SIGHUP) == 0; }

bool Appliance::ZelcAnswers() const {
  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
      R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  std::string out = Capture("curl -s -m 5 --unix-socket " + Quote(SocketPath()) +
                            " -H 'Content-Type: application/json' http://localhost/lcm/api -d " + Quote(body) +
                            " 2>/dev/null");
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
  std::string tmpl = d_.tmp + "/zelc-lab-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *error = "cannot make a folder in " + d_.tmp;
    return false;
  }
  dir_ = tmpl;
  // The database user reaches the clusters' folders; nobody lists them.
  ::chmod(dir_.c_str(), 0711);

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
      "for e in /proc/[0-9]*/environ; do q=${e%/environ}; q=${q#/proc/}; [ \"$q\" = $$ ] && continue; "
      "{ tr '\\0' '\\n' < $e; } 2>/dev/null | grep -qxF \"ZELC_LAB=$d\" && kill -9 $q 2>/dev/null; done; "
      "for c in \"$d\"/*/root/storage/db/zpostgres; do [ -f \"$c/postmaster.pid\" ] && runuser -u postgres -- " +
      pgctl + " -D \"$c\" -m immediate -w -t 10 stop >/dev/null 2>&1; done; rm -rf \"$d\"";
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

  password_ = RandomHex(16);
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

  // Keys first: every appliance trusts every other's client key and knows
  // every host key (pinned by address and name).
  std::string authorized, known;
  for (const auto& s : d_.appliances) {
    auto a = std::make_unique<Appliance>();
    a->name = s.name;
    a->ipv4 = s.ipv4;
    a->ipv6 = s.ipv6;
    a->home = dir_ + "/" + s.name;
    a->root = a->home + "/root";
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
  for (auto& a : apps_) {
    a->ns_ = fakes::NetNamespace::New();
    std::string veth = "v-" + a->name;
    if (!a->ns_ || !fakes::AddVeth(*a->ns_, "eth0", *lan_, veth) || lan_->Run("ip link set " + veth + " master br0") != 0 ||
        a->ns_->Run("ip address add " + a->ipv4 + "/24 dev eth0 && ip address add " + a->ipv6 + "/64 dev eth0 nodad") !=
            0) {
      *error = a->name + ": cannot join the lan";
      return false;
    }
  }
  std::vector<std::string> errors(apps_.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < apps_.size(); ++i) {
    threads.emplace_back([this, i, &errors] { LayOut(*apps_[i], &errors[i]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) {
      *error = e;
      return false;
    }
  }
  for (auto& a : apps_) {
    if (!StartAppliance(*a, error)) return false;
  }
  return true;
}

bool Lab::LayOut(Appliance& a, std::string* error) {
  std::string r = a.root;
  testpg::ServerOptions po;
  po.dataDir = r + "/storage/db/zpostgres";
  po.socketDir = r + "/var/run/zpostgres";
  po.listen = a.ipv4 + "," + a.ipv6;
  po.netns = a.ns_->Path();
  po.settings = {"password_encryption = 'scram-sha-256'"};
  a.pg_ = std::make_unique<testpg::Server>(po);
  // The cluster first: initdb wants an empty data folder.
  if (!a.pg_->Init()) {
    *error = a.name + ": initdb failed";
    return false;
  }
  if (Sh("bash " + Quote(d_.sourceDir + "/scripts/sandbox.sh") + " " + Quote(r) + " >/dev/null") != 0) {
    *error = a.name + ": scripts/sandbox.sh failed";
    return false;
  }
  return true;
}

bool Lab::StartAppliance(Appliance& a, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = a.name + ": " + what;
    return false;
  };
  std::string r = a.root;
  const testpg::ServerOptions& po = a.pg_->options();
  // The appliance's own rule, then local trust for the lab, passwords over the lan.
  std::string hba = ReadFile(po.dataDir + "/pg_hba.conf") +
                    "local all all trust\nhost all all 192.0.2.0/24 scram-sha-256\nhost all all 2001:db8::/32 "
                    "scram-sha-256\n";
  if (!WriteFile(po.dataDir + "/pg_hba.conf", hba, 0600) || Sh("chown postgres: " + Quote(po.dataDir + "/pg_hba.conf")) != 0) {
    return fail("cannot write pg_hba.conf");
  }
  std::string pgpass = "*:5432:*:postgres:" + password_ + "\n";
  if (!a.pg_->Start()) return fail("PostgreSQL did not start; see " + po.socketDir + "/server.log");
  if (!a.pg_->Exec("postgres", "ALTER ROLE postgres PASSWORD '" + password_ + "'")) return fail("cannot set the password");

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
  a.env_ = "ZELC_LAB=" + dir_ + " ZELC_ROOT=" + r + " ZELC_STANDIN_DIR=" + d_.standins + " PATH=" + a.home + "/bin:" +
           d_.standins + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PGHOST=" + po.socketDir +
           " PGUSER=postgres PGPASSFILE=" + a.home + "/pgpass";
  if (!WriteFile(a.home + "/pgpass", pgpass, 0600)) return fail("cannot write the password file");

  std::string sshd = "ListenAddress " + a.ipv4 + "\nListenAddress " + a.ipv6 + "\nPort 22\nHostKey " + r +
                     "/etc/ssh/ssh_host_ed25519_key\nAuthorizedKeysFile " + r +
                     "/root/.ssh/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                     "SetEnv ZELC_LAB=" + dir_ + " ZELC_ROOT=" + r + " ZELC_STANDIN_DIR=" + d_.standins + "\n";
  if (!WriteFile(r + "/etc/ssh/sshd_config", sshd, 0600)) return fail("cannot write sshd_config");
  // sshd wants its privilege-separation folder /run/sshd; it gets one in a
  // mount namespace of its own so the machine's /run is left alone.
  a.sshd_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs -o mode=755 lab-run /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                              Quote(r + "/etc/ssh/sshd_config")},
                         a.home + "/sshd.log");
  pid_t sshdPid = a.sshd_;
  auto listening = [&] { return a.ns_->Output("ss -Hltn 'sport = :22'").find(a.ipv4 + ":22") != std::string::npos; };
  if (a.sshd_ < 0 || !WaitFor(d_.startTimeoutMs, listening, [&] { return !Alive(sshdPid) || ::waitpid(sshdPid, nullptr, WNOHANG) == sshdPid; })) {
    return fail("sshd did not start; see " + a.home + "/sshd.log");
  }

  a.launcher_ = a.ns_->Spawn({"env", "ZELC_LAB=" + dir_, "ZELC_ROOT=" + r, "ZELC_STANDIN_DIR=" + d_.standins, "bash",
                              d_.sourceDir + "/tests/lab/launcher.sh", d_.zelc, a.home + "/zelc.log"},
                             a.home + "/launcher.log");
  pid_t launcher = a.launcher_;
  std::string pidFile = r + "/run/lab/zelc.pid";
  auto ended = [&] {
    if (!Alive(launcher) || ::waitpid(launcher, nullptr, WNOHANG) == launcher) return true;
    std::string p = Trim(ReadFile(pidFile));
    if (p.empty()) return false;
    int zp = std::atoi(p.c_str());
    return zp > 0 && !Alive(zp);
  };
  // An ended zelc is a zombie until the launcher reaps it; Alive sees it
  // gone once reaped.
  if (a.launcher_ < 0 || !WaitFor(d_.startTimeoutMs, [&] { return a.ZelcAnswers(); }, ended)) {
    return fail("zelc did not start; see " + a.home + "/zelc.log and " + r + "/run/lab/zelc.out");
  }
  return true;
}

Appliance* Lab::Find(const std::string& name) {
  for (auto& a : apps_) {
    if (a->name == name) return a.get();
  }
  return nullptr;
}

std::string Lab::Status() const {
  std::string out = "lan " + d_.lanIPv4 + " " + d_.lanIPv6 + " netns " + (lan_ ? lan_->Path() : "-") + "\n";
  for (const auto& a : apps_) {
    out += a->name + " " + a->ipv4 + " " + a->ipv6 + " root " + a->root + " netns " + (a->ns_ ? a->ns_->Path() : "-") +
           " zelc " + (a->ZelcAnswers() ? "answers" : "silent") + "\n";
  }
  return out;
}

void Lab::Stop() {
  for (auto& a : apps_) {
    if (!a->ns_) continue;
    if (a->launcher_ > 0) a->ns_->StopSpawned(a->launcher_);
    if (a->sshd_ > 0) a->ns_->StopSpawned(a->sshd_);
    a->pg_.reset();  // stops the cluster
    a->ns_.reset();
  }
  lan_.reset();
}

Lab::~Lab() {
  Stop();
  if (!dir_.empty()) Sh("rm -rf " + Quote(dir_));
  if (watchdogPipe_ >= 0) ::close(watchdogPipe_);
  if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
}

}  // namespace zelc::lab
