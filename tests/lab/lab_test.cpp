#include "tests/lab/lab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelc::lab {
namespace {

namespace fs = std::filesystem;

std::string Capture(const std::string& c) {
  std::string out;
  if (FILE* f = ::popen(c.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Processes that carry the lab's marker in their environment.
int LabProcesses(const std::string& dir) {
  std::string cmd = "for e in /proc/[0-9]*/environ; do { tr '\\0' '\\n' < $e; } 2>/dev/null | grep -qxF " +
                    Quote("ZELC_LAB=" + dir) + " && echo x; done | wc -l";
  return std::atoi(Capture(cmd).c_str());
}

template <class F>
bool Eventually(int ms, F ok) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

bool Permitted() { return ::geteuid() == 0 && ::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0; }

TEST(Lab, TwoAppliancesReachEachOtherAndLeaveNothing) {
  if (!Permitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  std::string err;
  auto lab = Lab::Up(Description::Default(), &err);
  ASSERT_TRUE(lab) << err;
  std::printf("lab start-up: %.2f s\n", lab->StartSeconds());
  RecordProperty("start_seconds", std::to_string(lab->StartSeconds()));
  Appliance* src = lab->Find("source");
  Appliance* tgt = lab->Find("target");
  ASSERT_TRUE(src && tgt);

  EXPECT_NE(src->Output("ip -o address show dev eth0").find("inet 192.0.2.101/24"), std::string::npos);
  EXPECT_NE(tgt->Output("ip -o address show dev eth0").find("inet6 2001:db8::102/64"), std::string::npos);
  // The machine's own namespace never gets a lab address.
  EXPECT_EQ(AddressInUse(Description::Default(), Capture("ip -o address show")), "");

  // ssh with the lab's keys and the pinned host keys, both ways and over IPv6.
  EXPECT_EQ(src->Run("ssh root@192.0.2.102 true"), 0);
  EXPECT_EQ(tgt->Run("ssh root@2001:db8::101 true"), 0);
  EXPECT_EQ(src->Output("ssh root@target 'echo $ZELC_ROOT'"), tgt->root + "\n");
  // A host key that is not the pinned one is refused.
  EXPECT_NE(src->Run("ssh -o UserKnownHostsFile=/dev/null root@192.0.2.102 true 2>/dev/null"), 0);

  // Each cluster from the other over the lan, with the password file.
  EXPECT_EQ(src->Output("psql -X -h 192.0.2.102 -d postgres -tAc 'SELECT inet_server_addr()'"), "192.0.2.102\n");
  EXPECT_EQ(tgt->Output("psql -X -h 2001:db8::101 -d postgres -tAc 'SELECT 1'"), "1\n");
  EXPECT_NE(tgt->Run("PGPASSFILE=/dev/null psql -X -w -h 192.0.2.101 -d postgres -c 'SELECT 1' 2>/dev/null"), 0);

  // Secrets stay under the folder, 0600.
  for (const auto& f : {src->home + "/pgpass", src->root + "/root/.ssh/id_ed25519",
                        src->root + "/etc/ssh/ssh_host_ed25519_key"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // zelc answers; the service manager's restart brings up a new instance.
  EXPECT_TRUE(src->ZelcAnswers());
  EXPECT_TRUE(tgt->ZelcAnswers());
  std::ifstream pidIn(tgt->root + "/run/lab/zelc.pid");
  int before = 0;
  pidIn >> before;
  ASSERT_TRUE(tgt->RestartZelc());
  EXPECT_TRUE(Eventually(30000, [&] {
    std::ifstream in(tgt->root + "/run/lab/zelc.pid");
    int now = 0;
    return in >> now && now != before && tgt->ZelcAnswers();
  }));

  std::string dir = lab->Dir();
  std::string lanNs = lab->LanNetnsPath();
  lab.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(lanNs));
  EXPECT_EQ(LabProcesses(dir), 0);
}

TEST(Lab, RefusesToStart) {
  if (!Permitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  struct Case {
    const char* what;
    void (*change)(Description&);
    const char* message;
  } cases[] = {
      {"address outside the documentation range", [](Description& d) { d.appliances[1].ipv4 = "10.0.0.2"; },
       "192.0.2.0/24"},
      {"address twice", [](Description& d) { d.appliances[1].ipv4 = d.appliances[0].ipv4; }, "used twice"},
      {"name with a slash", [](Description& d) { d.appliances[0].name = "a/b"; }, "may hold only"},
      {"no zelc", [](Description& d) { d.zelc = "/nonexistent/zelc"; }, "no zelc binary"},
  };
  for (const auto& c : cases) {
    Description d = Description::Default();
    c.change(d);
    std::string err;
    EXPECT_FALSE(Lab::Up(d, &err)) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

TEST(Lab, RefusesAnAddressInUseOnTheMachine) {
  if (!Permitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  // Seen through this test's own namespace, where the address is in use.
  auto here = fakes::NetNamespace::New();
  ASSERT_TRUE(here);
  ASSERT_EQ(here->Run("ip address add 192.0.2.102/32 dev lo"), 0);
  fakes::ThreadIn in(*here);
  ASSERT_TRUE(in.ok());
  std::string err;
  EXPECT_FALSE(Lab::Up(Description::Default(), &err));
  EXPECT_NE(err.find("192.0.2.102 is in use"), std::string::npos) << err;

  EXPECT_EQ(AddressInUse(Description::Default(),
                         "1: lo    inet6 2001:db8::100/128 scope host\n2: eth0 inet 192.0.2.1/24 brd x\n"),
            "2001:db8::100");
  EXPECT_EQ(AddressInUse(Description::Default(), "2: eth0    inet 192.0.2.10/24 brd 192.0.2.255\n"), "");
}

TEST(Lab, AZelcThatWillNotStartFailsTheStartAndLeavesNothing) {
  if (!Permitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  Description d = Description::Default();
  d.tmp = fs::temp_directory_path() / ("lab-test-" + std::to_string(::getpid()));
  fs::create_directories(d.tmp);
  d.zelc = "/bin/false";
  std::string err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Lab::Up(d, &err));
  EXPECT_NE(err.find("zelc did not start"), std::string::npos) << err;
  // Noticed when the process ended, not at the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(d.startTimeoutMs));
  EXPECT_TRUE(fs::is_empty(d.tmp));
  fs::remove_all(d.tmp);
}

// The command: up, status, exec, and a killed keeper's lab removed by the
// watchdog; then a second up and down.
TEST(LabCommand, UpStatusExecAndTheWatchdogAfterSigkill) {
  if (!Permitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  std::string state = fs::temp_directory_path() / ("lab-state-" + std::to_string(::getpid()));
  std::string lab = std::string(ZELC_LAB_CMD);
  std::string env = "ZELC_LAB_STATE=" + Quote(state) + " ";
  std::string up = Capture(env + lab + " up 2>&1");
  ASSERT_NE(up.find("lab up in "), std::string::npos) << up;
  std::printf("%s", up.c_str());
  std::string status = Capture(env + lab + " status");
  EXPECT_NE(status.find("source 192.0.2.101/24 2001:db8::101/64"), std::string::npos) << status;
  EXPECT_NE(status.find("target 192.0.2.102/24"), std::string::npos) << status;
  EXPECT_EQ(Capture(env + lab + " exec source ssh root@192.0.2.102 echo ok"), "ok\n");
  EXPECT_NE(Capture(env + lab + " exec target psql -X -h 192.0.2.101 -d postgres -tAc 'SELECT 1' 2>&1"), "");
  EXPECT_NE(Capture(env + lab + " up 2>&1").find("up already"), std::string::npos);

  long keeper = 0;
  std::string dir;
  {
    std::ifstream in(state);
    in >> keeper >> dir;
  }
  ASSERT_GT(keeper, 0);
  ASSERT_TRUE(fs::exists(dir));
  ASSERT_EQ(::kill(static_cast<pid_t>(keeper), SIGKILL), 0);
  EXPECT_TRUE(Eventually(10000, [&] { return !fs::exists(dir) && LabProcesses(dir) == 0; }))
      << "left behind: " << LabProcesses(dir) << " processes, folder " << fs::exists(dir);
  EXPECT_NE(Capture(env + lab + " status").find("no lab is up"), std::string::npos);

  up = Capture(env + lab + " up 2>&1");
  ASSERT_NE(up.find("lab up in "), std::string::npos) << up;
  {
    std::ifstream in(state);
    in >> keeper >> dir;
  }
  EXPECT_EQ(Capture(env + lab + " down"), "lab down\n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(LabProcesses(dir), 0);
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace zelc::lab
