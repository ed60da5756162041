// The lab: appliances on this machine, each a network namespace joined to a
// lan bridge by a veth pair, with a root folder laid out by
// scripts/sandbox.sh, its own PostgreSQL cluster, sshd and zelc under a
// launcher. Everything lives under one temporary folder and in namespaces
// the lab made; it is removed when the Lab goes, and by a watchdog when the
// process holding it is killed. Addresses come from 192.0.2.0/24 and
// 2001:db8::/32 and exist only inside the lab's namespaces. Make and drop a
// Lab on one thread that outlives it (a test's main thread): its helper
// processes end with the thread that started them.
//
//   std::string err;
//   auto lab = zelc::lab::Lab::Up(zelc::lab::Description::Default(), &err);
//   if (!lab) GTEST_SKIP() << err;
//   auto* src = lab->Find("source");
//   src->Run("ssh root@" + lab->Find("target")->ipv4 + " true");   // 0
//   src->Output("psql -h 192.0.2.102 -U postgres -tAc 'SELECT 1'"); // "1\n"
//
// The managed-server simulator (tests/sim) runs beside it: its VM
// "/dc1/vm/infra/korvane-src" is the source appliance, and with
// Description::Deployment() the target is not started at Up but laid out
// when the simulator imports the lab's OVA (Lab::Ova) and started and
// stopped by the VM's power on and off; guest operations on those VMs act
// inside the appliance's root and namespace.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/namespaces.h"
#include "tests/fakes/sntp.h"
#include "tests/pg/server.h"
#include "tests/sim/sim_server.h"

namespace zelc::lab {

// The deployment sizes of the lab's appliances and of its release (CPUs,
// memory in MiB, disks in GiB).
inline constexpr const char* kLabLayout =
    R"({"tiny": {"cpu": 2, "memory": 14336, "disk-root": "50", "disk-seat": "25"},)"
    R"( "small": {"cpu": 4, "memory": 21504, "disk-root": "50", "disk-seat": "50"}})"
    "\n";

struct ApplianceSpec {
  std::string name;  // [a-z0-9-], at most 15 characters
  std::string ipv4;  // in 192.0.2.0/24
  std::string ipv6;  // in 2001:db8::/32
  // Laid out and started by the managed server when it imports the OVA,
  // not at Up.
  bool deployed = false;
  // Inventory path of the simulator's VM whose guest this appliance is.
  std::string vm;
  // A deployed appliance's root on a tmpfs of that many MiB (0: on the
  // lab's folder), so a test can make its disk full (Appliance::FillDisk).
  int rootTmpfsMiB = 0;
};

// The one description of the lab, used by the fixture and the command.
struct Description {
  std::string lanIPv4 = "192.0.2.100";  // the bridge's own address
  std::string lanIPv6 = "2001:db8::100";
  std::vector<ApplianceSpec> appliances;
  std::string sourceDir;  // the source tree (scripts/sandbox.sh, launcher)
  std::string zelc;       // the built zelc binary
  // The stand-in folder: the source tree's tests/fakes/bin, and, once the
  // lab is up, its copy in the lab's folder.
  std::string standins;
  // The folder the lab's temporary folder is made in.
  std::string tmp = "/var/tmp";
  // Whole-lab wait for any one process to answer: a bound for a loaded
  // two-core machine running sanitizer builds, not an expected time.
  int startTimeoutMs = 120000;
  // Runs the managed-server simulator linked to the lab.
  bool managedServer = true;

  // "source" 192.0.2.101 (the simulator's VM "/dc1/vm/infra/korvane-src")
  // and "target" 192.0.2.102, paths from the build.
  static Description Default();
  // The same with the target left for the managed server to deploy.
  static Description Deployment();
  // A clear reason when the description is not usable, else empty.
  std::string Check() const;
};

class Lab;

class Appliance {
 public:
  std::string name, ipv4, ipv6;
  std::string root;  // ZELC_ROOT
  std::string home;  // the lab's files of this appliance (keys, logs)
  std::string mac;   // of its eth0
  std::string biosUuid;  // of the simulator's VM that plays it, when known

  // Runs a shell command inside the appliance (its namespace, ZELC_ROOT,
  // stand-ins and the lab's ssh and psql settings); the exit status.
  int Run(const std::string& shellCommand) const;
  std::string Output(const std::string& shellCommand) const;
  // The command prefix Run uses, for callers that exec themselves.
  std::vector<std::string> Enter() const;
  std::string NetnsPath() const { return ns_->Path(); }
  pid_t LauncherPid() const { return launcher_; }
  std::string SocketPath() const;
  // zelc's log, under the root as on an appliance.
  std::string ZelcLog() const { return root + "/var/log/zelc/zelc.log"; }
  // Requests the service manager's restart of zelc, and its stop.
  bool RestartZelc() const;
  // The running zelc's process id (the launcher's pid file), or -1; and a
  // signal sent to it (false when none runs).
  pid_t ZelcPid() const;
  bool SignalZelc(int signal) const;
  // Shrinks a root on a tmpfs to what it holds and `headroomMiB` more;
  // false when the root is not on one.
  bool FillDisk(int headroomMiB) const;
  bool ZelcAnswers() const;
  // Laid out (at Up, or by the managed server's import), and its processes
  // running (at Up, or after the VM's power on).
  bool Present() const { return ns_ != nullptr; }
  bool Running() const { return running_; }

 private:
  friend class Lab;
  struct GuestProcess {
    pid_t pid;
    std::string name, cmdLine;
    double start, end = -1;
    int exitCode = 0;
  };
  std::unique_ptr<fakes::NetNamespace> ns_;
  std::unique_ptr<testpg::Server> pg_;
  pid_t sshd_ = -1;
  pid_t launcher_ = -1;
  pid_t sidecar_ = -1;
  pid_t management_ = -1;
  pid_t welvi_ = -1;
  pid_t proxy_ = -1;
  bool deployable_ = false;
  bool running_ = false;
  int rootTmpfsMiB_ = 0;
  bool mounted_ = false;
  std::string zelc_;  // the binary the launcher runs
  std::string env_;
  std::vector<GuestProcess> guest_;
};

class Lab {
 public:
  // Makes and starts the whole lab; nullptr and the reason when it cannot.
  static std::unique_ptr<Lab> Up(const Description& d, std::string* error);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  Appliance* Find(const std::string& name);
  // The managed-server simulator, or nullptr without one: on loopback for
  // the tests, and on the lan's addresses (ports 443 and 80) for the
  // appliances.
  testsim::SimServer* ManagedServer() const { return sim_.get(); }
  // The target's OVA, built once from the built release: a descriptor, a
  // manifest and one disk, an uncompressed tarball of the appliance's root
  // files (zelc, configuration, metadata, message bundles). Empty and the
  // reason when it cannot be built.
  std::string Ova(std::string* error);
  // The OVA's disk member name.
  static constexpr const char* kOvaDisk = "zelc-disk1.kvd";
  const std::vector<std::unique_ptr<Appliance>>& Appliances() const { return apps_; }
  const std::string& Dir() const { return dir_; }
  std::string LanNetnsPath() const { return lan_->Path(); }
  double StartSeconds() const { return startSeconds_; }
  // The appliances' root password (0600 in each root, where the PAM
  // check's stand-in reads it).
  const std::string& RootPassword() const { return rootPassword_; }
  // One line per appliance: name, addresses, root, process ids.
  std::string Status() const;

 private:
  Lab() = default;
  bool Start(std::string* error);
  bool Join(Appliance& a, std::string* error);
  bool LayOut(Appliance& a, bool fromTree, std::string* error);
  bool Prepare(Appliance& a, std::string* error);
  bool WriteServices(Appliance& a, std::string* error);
  bool StartProcesses(Appliance& a, std::string* error);
  bool Launch(Appliance& a, std::string* error);
  bool Await(Appliance& a, std::string* error);
  void StopProcesses(Appliance& a);
  void Stop();
  // The managed server's link: requests of the simulator on a unix socket,
  // served on a thread of the lab's own that outlives what it starts.
  bool StartManagedServer(std::string* error);
  // The socket of the managed server's sidecar stand-in for this appliance.
  std::string SidecarOf(const Appliance& a) const { return dir_ + "/sidecar-" + a.name + ".sock"; }
  void Serve();
  std::string Handle(const std::string& request);
  bool Deploy(const std::string& payload, const std::string& biosUuid, Appliance** made, std::string* error);

  Description d_;
  std::string dir_;
  // The copy of the source tree's files the appliances run (stand-ins, the
  // session and launcher scripts) in the lab's folder.
  std::string tree_;
  int made_ = 0;  // appliances laid out so far (their root folders are numbered)
  std::unique_ptr<fakes::NetNamespace> lan_;
  pid_t dns_ = -1;
  std::unique_ptr<fakes::SntpResponder> ntp_;  // the lan's time server
  std::vector<std::unique_ptr<Appliance>> apps_;
  pid_t watchdog_ = -1;
  int watchdogPipe_ = -1;
  double startSeconds_ = 0;
  std::string password_;
  std::string rootPassword_;
  std::string serviceAccountPassword_;
  std::unique_ptr<testsim::SimServer> sim_;
  std::mutex mu_;  // the appliances, against the link's thread
  std::thread link_;
  int linkFd_ = -1;
  int linkStop_[2] = {-1, -1};
  std::string ova_;
};

// Whether a payload's member listing (`tar -tv`) holds only regular files and
// folders with relative names that stay inside the folder; else the reason.
std::string CheckPayloadListing(const std::string& tarListing);

// The first lab address that the `ip -o address` listing shows, or empty.
std::string AddressInUse(const Description& d, const std::string& ipAddrOutput);

// The longest path a unix socket address holds (sun_path less its NUL).
inline constexpr size_t kSocketPathLimit = 107;
// The folder to make the lab's folder in: `tmp` when the service's ssh
// control sockets under the roots of a lab of `appliances` made there fit a
// socket address, else /var/tmp when they fit there; empty, with the reason
// in *why, when they fit in neither.
std::string LabFolderParent(const std::string& tmp, size_t appliances, std::string* why);

// Shell quoting for one argument.
std::string Quote(const std::string& s);

// The namespace a `/proc/<pid>/ns/net` path names ("net:[inode]"), or empty
// when the path names none. A namespace is gone when its path names another
// one or none: the holder's pid may be reused by then on a busy machine.
std::string NamespaceIdentity(const std::string& nsPath);

// Whether a lab can be brought up here: root, and PostgreSQL 15's programs.
bool LabPermitted();

}  // namespace zelc::lab
