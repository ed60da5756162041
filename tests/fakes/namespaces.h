// Network namespaces made by a test, for the network component and the lab:
// each is held by a small child process that dies with the test (so a
// killed test leaves nothing behind), joined by veth pairs, and entered by
// one thread at a time. Addresses in them never leave the machine.
//
//   auto lan = zelc::fakes::NetNamespace::New();
//   auto app = zelc::fakes::NetNamespace::New();
//   if (!lan || !app) GTEST_SKIP() << "no network namespaces";
//   zelc::fakes::AddVeth(*app, "eth0", *lan, "p0", "02:00:00:00:01:00");
//   lan->Run("ip address add 192.0.2.99/24 dev p0");
//   { zelc::fakes::ThreadIn in(*app); ... }      // this thread inside app
//   auto tcpdump = lan->Spawn({"tcpdump", "-l", "-n", "-i", "p0", "arp"}, out);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zelc::fakes {

class NetNamespace {
 public:
  // A new namespace with lo up; nullptr when not permitted here.
  static std::unique_ptr<NetNamespace> New();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  pid_t HolderPid() const { return holder_; }
  // "/proc/<holder>/ns/net".
  std::string Path() const;
  // Runs a shell command inside; its exit status (-1 when it did not run).
  int Run(const std::string& shellCommand) const;
  // Runs it and returns standard output (standard error discarded).
  std::string Output(const std::string& shellCommand) const;
  // Whether a TCP socket listens inside on the port (on that IPv4 address
  // when one is given), read from the kernel's socket tables without
  // starting a program: a wait for a server polls it.
  bool Listens(int port, const std::string& ipv4 = "") const;
  // Starts a program inside in the background, output to the file; returns
  // its pid, killed (SIGTERM, then waited for) by StopSpawned or at the end.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile);
  // SIGTERM to a spawned program and wait for it; its exit status.
  int StopSpawned(pid_t pid);

 private:
  explicit NetNamespace(pid_t holder) : holder_(holder) {}
  pid_t holder_;
  std::vector<pid_t> spawned_;
};

// A veth pair: a in ns a (named aName, MAC when given), b in ns b, both up.
bool AddVeth(const NetNamespace& a, const std::string& aName, const NetNamespace& b, const std::string& bName,
             const std::string& aMAC = "");

// Moves the calling thread into a namespace for its lifetime and back.
class ThreadIn {
 public:
  explicit ThreadIn(const NetNamespace& ns);
  ~ThreadIn();
  ThreadIn(const ThreadIn&) = delete;
  ThreadIn& operator=(const ThreadIn&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

}  // namespace zelc::fakes
