// lab up|down|status|exec NAME CMD...|upgrade|soak: the lab for people. `up` leaves a
// keeper process holding the lab until `down` (or its watchdog, should the
// keeper be killed); the keeper's pid and folder are in the state file
// (ZELC_LAB_STATE, default /tmp/zelc-lab.state). `upgrade` holds a lab of
// its own in the foreground: up with the target left to the managed
// server, the whole upgrade over the source's API with its progress, the
// checks and the figures, and the lab down again; its exit status is 0
// only when the upgrade completed and every check holds; with --size GB the
// source holds about that many GB of database and half as much of files,
// and its database is busy (a benchmark). `soak` runs the
// upgrade killed, cancelled and faulted (tests/lab/soak.h) on labs of its
// own and prints the table: the whole matrix, or with --sample the
// rotating sample of the test runs; --seed N chooses the random points and
// the sample (default: from the clock, printed), --only TEXT the cases
// whose name holds it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/soak.h"
#include "tests/lab/upgrade.h"

namespace {

std::string StateFile() {
  const char* s = std::getenv("ZELC_LAB_STATE");
  return s && *s ? s : "/tmp/zelc-lab.state";
}

struct State {
  pid_t pid = -1;
  std::string dir;
};

// A killed keeper may stay a zombie for a while when nobody reaps it.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// A state whose keeper is gone counts as no lab.
bool ReadState(State* st) {
  std::ifstream in(StateFile());
  long pid = 0;
  if (!(in >> pid >> st->dir) || pid <= 0 || pid > 1 << 22) return false;
  st->pid = static_cast<pid_t>(pid);
  return Alive(st->pid) && ::access(st->dir.c_str(), F_OK) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Usage() {
  std::fprintf(stderr, "usage: lab up | down | status | exec NAME CMD... | upgrade [--size GB] [--timeout S] | soak [--sample] [--seed N] [--only TEXT]\n");
  return 2;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int Up() {
  State st;
  if (ReadState(&st)) {
    std::fprintf(stderr, "a lab is up already (keeper %d, %s)\n", st.pid, st.dir.c_str());
    return 1;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(p[0]);
    ::setsid();
    // The lab's processes keep none of the caller's output open.
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::string err;
    auto lab = zelc::lab::Lab::Up(zelc::lab::Description::Default(), &err);
    if (!lab) {
      WriteAll(p[1], "error " + err + "\n");
      ::_exit(1);
    }
    std::string enter;
    for (const auto& a : lab->Appliances()) {
      if (!a->Present()) continue;
      std::ofstream f(lab->Dir() + "/" + a->name + ".enter");
      for (const auto& w : a->Enter()) f << w << '\n';
    }
    if (auto* sim = lab->ManagedServer()) {
      std::ofstream f(lab->Dir() + "/managed-server");
      f << "managed server " << sim->SdkUrl() << " lan https://" << zelc::lab::Description::Default().lanIPv4
        << "/sdk control " << sim->Info().httpUrl << "/_sim/ pid " << sim->Pid() << "\n";
    }
    {
      std::ofstream f(StateFile() + ".tmp");
      f << ::getpid() << "\n" << lab->Dir() << "\n";
    }
    std::rename((StateFile() + ".tmp").c_str(), StateFile().c_str());
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2f", lab->StartSeconds());
    WriteAll(p[1], "ok " + std::string(secs) + "\n" + lab->Status());
    // Blocked only now: the lab's processes inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::close(p[1]);
    int sig = 0;
    sigwait(&set, &sig);
    lab.reset();
    ::unlink(StateFile().c_str());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (out.rfind("ok ", 0) != 0) {
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "lab up failed: %s", out.empty() ? "the keeper ended\n" : out.substr(6).c_str());
    return 1;
  }
  size_t nl = out.find('\n');
  std::printf("lab up in %s s (keeper %d)\n%s", out.substr(3, nl - 3).c_str(), pid, out.substr(nl + 1).c_str());
  return 0;
}

int Down() {
  State st;
  if (!ReadState(&st)) {
    ::unlink(StateFile().c_str());
    std::printf("no lab is up\n");
    return 0;
  }
  ::kill(st.pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Alive(st.pid)) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "the keeper %d did not end\n", st.pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("lab down\n");
  return 0;
}

int Status() {
  State st;
  if (!ReadState(&st)) {
    std::printf("no lab is up\n");
    return 3;
  }
  std::printf("keeper %d folder %s\n", st.pid, st.dir.c_str());
  std::printf("%s", Read(st.dir + "/managed-server").c_str());
  std::string cmd = "ls " + zelc::lab::Quote(st.dir) + "/*.enter 2>/dev/null";
  // Each appliance: its addresses as its own namespace shows them.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
      std::string path(line);
      path.pop_back();
      std::string name = path.substr(path.rfind('/') + 1);
      name.resize(name.size() - 6);
      std::istringstream in(Read(path));
      std::string w, net;
      while (std::getline(in, w)) {
        if (w.rfind("--net=", 0) == 0) net = w.substr(6);
      }
      std::string addrs = "nsenter --net=" + zelc::lab::Quote(net) +
                          " ip -o address show dev eth0 | awk '{print $4}' | tr '\\n' ' '";
      std::string out;
      if (FILE* g = ::popen(addrs.c_str(), "r")) {
        char b[1024];
        while (std::fgets(b, sizeof b, g)) out += b;
        ::pclose(g);
      }
      std::printf("%s %s root %s/%s/root\n", name.c_str(), out.c_str(), st.dir.c_str(), name.c_str());
    }
    ::pclose(f);
  }
  return 0;
}

int Exec(int argc, char** argv) {
  State st;
  if (!ReadState(&st)) {
    std::fprintf(stderr, "no lab is up\n");
    return 1;
  }
  std::string name = argv[2];
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return Usage();
  std::ifstream in(st.dir + "/" + name + ".enter");
  if (!in) {
    std::fprintf(stderr, "no appliance %s in the lab\n", name.c_str());
    return 1;
  }
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w) && words.size() < 64;) words.push_back(w);
  for (int i = 3; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::perror("nsenter");
  return 127;
}

int Upgrade(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zelc::lab::UpgradeOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      // GB of server database; the files get half as much.
      char* end = nullptr;
      const double gb = std::strtod(argv[++i], &end);
      if (!end || *end || !(gb > 0) || gb > 64) {
        std::fprintf(stderr, "--size takes the GB of database, more than 0 and at most 64\n");
        return 2;
      }
      o.sizeGB = gb;
    } else if (a == "--timeout" && i + 1 < argc) {
      // A bound on the whole upgrade, for a release whose upgrade may not
      // end (its run then reports where it stood).
      char* end = nullptr;
      const long s = std::strtol(argv[++i], &end, 10);
      if (!end || *end || s < 60 || s > 86400) {
        std::fprintf(stderr, "--timeout takes the seconds the upgrade may take, 60 to 86400\n");
        return 2;
      }
      o.timeoutSeconds = static_cast<int>(s);
    } else {
      return Usage();
    }
  }
  std::string err;
  std::printf("lab: bringing up the source and the managed server\n");
  auto lab = zelc::lab::Lab::Up(zelc::lab::Description::Deployment(), &err);
  if (!lab) {
    std::fprintf(stderr, "lab up failed: %s\n", err.c_str());
    return 1;
  }
  std::printf("lab up in %.2f s (folder %s)\n", lab->StartSeconds(), lab->Dir().c_str());
  o.print = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  zelc::lab::UpgradeReport r = zelc::lab::RunUpgrade(*lab, o);
  // The run printed "COMPLETED" itself as the upgrade ended; anything else
  // gets a verdict line here, since a run that stopped early printed none.
  if (!r.completed) std::printf("NOT COMPLETED\n");
  std::printf("%s", r.Figures().c_str());
  for (const auto& c : r.checks) std::printf("%s %s: %s\n", c.ok ? "ok  " : "FAIL", c.name.c_str(), c.detail.c_str());
  std::string dir = lab->Dir();
  // The appliances' logs outlive the lab when ZELC_LAB_LOGS names a folder.
  if (const char* keep = std::getenv("ZELC_LAB_LOGS"); keep && *keep) {
    for (const auto& a : lab->Appliances()) {
      if (!a->Present()) continue;
      std::string to = std::string(keep) + "/" + a->name;
      std::string c = "mkdir -p " + zelc::lab::Quote(to) + " && cp " + zelc::lab::Quote(a->home) + "/*.log " +
                      zelc::lab::Quote(to) + "/ 2>/dev/null; cp -r " + zelc::lab::Quote(a->root + "/var/log") + " " +
                      zelc::lab::Quote(a->root + "/storage/log") + " " + zelc::lab::Quote(to) + "/ 2>/dev/null; cp " +
                      zelc::lab::Quote(a->root + "/var/lib/tarvik-zelc/zor.json") + " " + zelc::lab::Quote(to) +
                      "/ 2>/dev/null; cp " + zelc::lab::Quote(a->root + "/var/run/zpostgres/server.log") + " " +
                      zelc::lab::Quote(to + "/postgresql.log") + " 2>/dev/null; cp -r " +
                      zelc::lab::Quote(a->root + "/storage/lifecycle/zelc/upgrade/db") + " " + zelc::lab::Quote(to + "/upgrade-db") +
                      " 2>/dev/null";
      if (std::system(c.c_str()) != 0) std::fprintf(stderr, "some logs of %s were not kept\n", a->name.c_str());
    }
    std::printf("logs kept in %s\n", keep);
  }
  std::vector<std::pair<std::string, std::string>> namespaces = {{lab->LanNetnsPath(), ""}};
  for (const auto& a : lab->Appliances()) {
    if (a->Present()) namespaces.push_back({a->NetnsPath(), ""});
  }
  for (auto& [path, id] : namespaces) id = zelc::lab::NamespaceIdentity(path);
  lab.reset();
  // Nothing of the lab stays: its folder, its namespaces, and no process
  // carries its mark.
  int left = 0;
  if (FILE* f = ::popen(("grep -slxzF " + zelc::lab::Quote("ZELC_LAB=" + dir) + " /proc/[0-9]*/environ | wc -l").c_str(), "r")) {
    if (std::fscanf(f, "%d", &left) != 1) left = -1;
    ::pclose(f);
  }
  for (const auto& [path, id] : namespaces) {
    if (!id.empty() && zelc::lab::NamespaceIdentity(path) == id) left = left < 0 ? left : left + 1;
  }
  bool clean = ::access(dir.c_str(), F_OK) != 0 && left == 0;
  std::printf("lab down%s\n", clean ? ", nothing left" : (", but left: folder " + dir + " or " + std::to_string(left) + " processes and namespaces").c_str());
  return r.completed && r.AllChecksPass() && clean ? 0 : 1;
}

int Soak(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zelc::lab::SoakOptions o;
  o.seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sample") {
      o.sample = true;
    } else if (a == "--seed" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || v > 0xffffffffUL) return Usage();
      o.seed = static_cast<unsigned>(v);
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      return Usage();
    }
  }
  if (const char* keep = std::getenv("ZELC_LAB_LOGS"); keep && *keep) o.keepLogs = keep;
  o.print = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  zelc::lab::SoakReport r = zelc::lab::RunSoak(o);
  std::printf("%s", r.Table().c_str());
  return r.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  if (verb == "up" && argc == 2) return Up();
  if (verb == "down" && argc == 2) return Down();
  if (verb == "status" && argc == 2) return Status();
  if (verb == "exec" && argc >= 4) return Exec(argc, argv);
  if (verb == "upgrade") return Upgrade(argc, argv);
  if (verb == "soak") return Soak(argc, argv);
  return Usage();
}
