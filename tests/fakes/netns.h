// Network test helpers: a private network namespace for the test process,
// and a dnsmasq server on one of its loopback addresses.
//
//   if (!zelc::fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
//   zelc::fakes::Dnsmasq dns("127.0.0.1", {"--host-record=kr.test,10.0.0.5"});
//
// After EnterNetNamespace the calling thread (and every thread and process
// it starts afterwards) sees only its own loopback interface: nothing it
// sends can leave the machine.
//
// The guard: a helper about to send, change addresses or listen beyond
// loopback first asks RefuseMachineNetNamespace, which fails the test when
// the calling thread is still in the namespace the process started in. The
// stand-ins of arping, ip, tcpdump, dnsmasq and the firewall tools
// (tests/fakes/bin/netns-guard) do the same for the code under test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/fakes/mountns.h"

namespace zelc::fakes {

// The name of the network namespace this process started in (the machine's
// own, "net:[...]"), as recorded before any test ran; exported to children
// as ZELC_TEST_MACHINE_NETNS.
std::string MachineNetNamespace();
// Whether the calling thread is in it.
bool InMachineNetNamespace();
// False, after failing the running test with a message naming what, when
// the calling thread is in the machine's own network namespace.
bool RefuseMachineNetNamespace(const std::string& what);

// Moves the calling thread into a new network namespace with lo up; false
// when that is not permitted. Idempotent within a thread.
bool EnterNetNamespace();

// Names of the test's own for the calling thread, for code that resolves
// names: the thread moves into a network namespace of its own (as
// EnterNetNamespace, where it stays) and, for this object's lifetime, a mount
// namespace of its own whose /etc/hosts holds only the given lines. Lookups
// from the thread, and from the programs it starts, find those names; any
// other name goes to the machine's name server, out of reach from there, so
// it fails at once and no query leaves the namespace.
//
//   zelc::fakes::ThreadHosts hosts("127.0.0.1 peer.zelc.test\n");
//   ASSERT_TRUE(hosts.ok()) << "no network or mount namespace";
class ThreadHosts {
 public:
  explicit ThreadHosts(const std::string& lines);
  ThreadHosts(const ThreadHosts&) = delete;
  ThreadHosts& operator=(const ThreadHosts&) = delete;
  bool ok() const { return ok_; }

 private:
  ThreadMountNamespace mount_;
  bool ok_ = false;
};

class Dnsmasq {
 public:
  // Serves only the given records (dnsmasq options) on address:53; waits
  // until it answers. Refused in the machine's own network namespace.
  Dnsmasq(std::string address, std::vector<std::string> options);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace zelc::fakes
