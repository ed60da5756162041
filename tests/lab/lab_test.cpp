#include "tests/lab/lab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/util/crypto/crypto.h"
#include "tests/fakes/mountns.h"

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
  std::string cmd = "grep -slxzF " + Quote("ZELC_LAB=" + dir) + " /proc/[0-9]*/environ | wc -l";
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Alive(pid_t p) { return p > 0 && ::kill(p, 0) == 0; }

// Gone, or a zombie nobody reaped yet (a killed keeper's children are
// inherited by whichever process reaps orphans here).
bool Ended(pid_t p) {
  if (!Alive(p)) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The keeper's watchdog: its child running the clean-up script.
pid_t WatchdogOf(pid_t keeper) {
  std::istringstream children(ReadFile("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children"));
  for (pid_t c; children >> c;) {
    if (ReadFile("/proc/" + std::to_string(c) + "/cmdline").find("cat >/dev/null; d=") != std::string::npos) return c;
  }
  return -1;
}

using testsim::HttpReply;

TEST(Lab, TwoAppliancesReachEachOtherAndLeaveNothing) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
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
  // rsync's server names the appliance's paths: in the view its sshd made,
  // and in one of the session's own once the root has a top folder the
  // view lacks.
  ASSERT_EQ(src->Run("echo one > \"$ZELC_ROOT/etc/lab-rsync\" && rsync -a \"$ZELC_ROOT/etc/lab-rsync\" root@target:/etc/lab-rsync"), 0);
  EXPECT_EQ(ReadFile(tgt->root + "/etc/lab-rsync"), "one\n");
  ASSERT_EQ(::mkdir((tgt->root + "/lab-new").c_str(), 0755), 0);
  ASSERT_EQ(src->Run("rsync -a \"$ZELC_ROOT/etc/lab-rsync\" root@target:/lab-new/copy"), 0);
  EXPECT_EQ(ReadFile(tgt->root + "/lab-new/copy"), "one\n");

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
  std::string lanId = NamespaceIdentity(lanNs);
  ASSERT_FALSE(lanId.empty()) << lanNs;
  lab.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(NamespaceIdentity(lanNs), lanId) << lanNs;
  EXPECT_EQ(LabProcesses(dir), 0);
}

TEST(Lab, RefusesToStart) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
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
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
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
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  Description d = Description::Default();
  d.tmp = fs::temp_directory_path() / ("lab-test-" + std::to_string(::getpid()));
  fs::create_directories(d.tmp);
  d.zelc = "/bin/false";
  std::string err;
  EXPECT_FALSE(Lab::Up(d, &err));
  // Noticed when the process ended, not at the time-out (the whole start,
  // clusters included, may take longer than that on a loaded machine).
  EXPECT_NE(err.find("zelc did not start (it ended)"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(d.tmp));
  fs::remove_all(d.tmp);
}

// The service keeps what a program it runs prints in a file of its
// temporary folder. On an appliance that folder is the appliance's; in the
// lab it must be too: once other work had filled the machine's disk, the
// machine certificate tool's whole output was lost there, and the tool
// failed without a word (its error message went the same way).
TEST(Lab, AFullTemporaryFolderOfTheMachineCostsTheServiceNoOutput) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  fakes::ThreadMountNamespace mounts;
  if (!mounts.ok()) GTEST_SKIP() << "no mount namespaces";
  // A checkout under /tmp (its tree, its build) stays in sight: each folder
  // of /tmp that holds one is bound again onto the new /tmp.
  const Description d = Description::Default();
  struct Kept {
    std::vector<std::pair<std::string, int>> dirs;
    ~Kept() {
      for (auto& [path, fd] : dirs) ::close(fd);
    }
  } kept;
  for (const std::string& p : {d.sourceDir, d.zelc}) {
    if (!p.starts_with("/tmp/")) continue;
    const std::string top = p.substr(0, p.find('/', 5));
    if (std::any_of(kept.dirs.begin(), kept.dirs.end(), [&](const auto& k) { return k.first == top; })) continue;
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << top << ": " << std::strerror(errno);
    kept.dirs.emplace_back(top, fd);
  }
  // The machine's /tmp as this thread and what it starts see it: a small
  // file system of its own, filled once the lab is up.
  ASSERT_EQ(::mount("lab-test-tmp", "/tmp", "tmpfs", 0, "size=16m,mode=1777"), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() { ::umount2("/tmp", MNT_DETACH); }
  } unmount;
  for (const auto& [top, fd] : kept.dirs) {
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top << ": " << std::strerror(errno);
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(::mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << top << ": " << std::strerror(errno);
  }
  std::string err;
  auto lab = Lab::Up(d, &err);
  ASSERT_TRUE(lab) << err;
  Appliance* tgt = lab->Find("target");
  ASSERT_TRUE(tgt);
  pid_t before = tgt->ZelcPid();
  ASSERT_GT(before, 0);
  ASSERT_NE(std::system("dd if=/dev/zero of=/tmp/fill bs=64k 2>/dev/null"), 0);
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/tmp", &st), 0);
  ASSERT_EQ(st.f_bavail, 0u);

  // A program on the appliance makes its temporary files there.
  EXPECT_EQ(tgt->Output("mktemp").rfind(tgt->root + "/tmp/", 0), 0u);
  // A new instance of the service registers its web-client plugin at its
  // start, with the machine certificate the tool prints.
  ASSERT_TRUE(tgt->RestartZelc());
  pid_t now = -1;
  ASSERT_TRUE(Eventually(120000, [&] {
    now = tgt->ZelcPid();
    return now > 0 && now != before && tgt->ZelcAnswers();
  })) << "no new instance";
  const std::string mine = " zelc " + std::to_string(now) + " ";
  const std::string call = "lumbo-cli entry getcert --store MACHINE_SSL_CERT --alias __MACHINE_CERT]";
  std::string line;
  EXPECT_TRUE(Eventually(120000, [&] {
    std::istringstream log(ReadFile(tgt->ZelcLog()));
    for (std::string l; std::getline(log, l);) {
      if (l.find(mine) != std::string::npos && l.find(call) != std::string::npos) {
        line = l;
        return true;
      }
    }
    return false;
  })) << "the new instance did not run the tool; the log's end:\n" << [&] {
    std::string log = ReadFile(tgt->ZelcLog());
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }();
  EXPECT_NE(line.find(call + " (duration: "), std::string::npos) << line;

  fs::remove("/tmp/fill");
  lab.reset();
}

// ---- The managed server ----

std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// The text of the first element with that local name, or empty.
std::string Element(const std::string& xml, const std::string& name) {
  size_t at = xml.find("<" + name);
  while (at != std::string::npos && xml[at + 1 + name.size()] != '>' && xml[at + 1 + name.size()] != ' ') {
    at = xml.find("<" + name, at + 1);
  }
  if (at == std::string::npos) return "";
  size_t open = xml.find('>', at);
  size_t close = xml.find("</" + name + ">", open);
  return open == std::string::npos || close == std::string::npos ? "" : xml.substr(open + 1, close - open - 1);
}

// A logged-in SOAP session with the simulator over its plain-HTTP port.
class Soap {
 public:
  explicit Soap(const testsim::SimServer& sim) : sim_(sim) {
    std::string r = Call("Login", R"(<_this type="SessionManager">SessionManager</_this>)"
                                  "<userName>administrator@tarvik.local</userName><password>Sim-Admin-1!</password>");
    EXPECT_NE(r.find("LoginResponse"), std::string::npos) << r;
  }
  // The answer's body; a fault's text starts with "fault:".
  std::string Call(const std::string& method, const std::string& inner) {
    std::string env = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><Body><" + method +
                      " xmlns=\"urn:zyvo25\">" + inner + "</" + method + "></Body></Envelope>";
    std::vector<std::string> h = {"Content-Type: text/xml; charset=utf-8", "SOAPAction: urn:zyvo25/9.1.0.0"};
    if (!cookie_.empty()) h.push_back("Cookie: tarvik_soap_session=" + cookie_);
    auto r = sim_.Http("POST", "/sdk", env, h);
    if (!r) return "fault: " + r.error().Text();
    if (size_t c = r->headers.find("tarvik_soap_session="); c != std::string::npos) {
      c += 20;
      cookie_ = r->headers.substr(c, r->headers.find(';', c) - c);
    }
    if (r->status != 200) return "fault: " + Element(r->body, "faultstring");
    return r->body;
  }
  // A property of an object in the simulator's JSON form, through its control.
  std::string Get(const std::string& obj, const std::string& name) {
    auto r = sim_.Control("get", R"({"obj":")" + obj + R"(","name":")" + name + "\"}");
    return r ? *r : "error: " + r.error().Text();
  }
  std::string WaitTask(const std::string& answer) {
    std::string task = Element(answer, "returnval");
    std::string state;
    Eventually(120000, [&] {
      state = Get("Task:" + task, "info.state");
      return state.find("success") != std::string::npos || state.find("error") != std::string::npos;
    });
    return state.find("success") != std::string::npos ? "success" : Get("Task:" + task, "info.error");
  }
  HttpReply Transfer(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::vector<std::string>& headers = {}) {
    std::string path = url.substr(url.find('/', url.find("//") + 2));
    for (size_t a; (a = path.find("&amp;")) != std::string::npos;) path.replace(a, 5, "&");
    auto r = sim_.Http(method, path, body, headers);
    return r ? *r : HttpReply{};
  }

 private:
  const testsim::SimServer& sim_;
  std::string cookie_;
};

std::string Auth() {
  return "<auth xsi:type=\"NamePasswordAuthentication\"><interactiveSession>false</interactiveSession>"
         "<username>root</username><password>lab</password></auth>";
}

std::string Vm(const std::string& id) {
  return "<_this type=\"GuestProcessManager\">guestOperationsProcessManager</_this><vm type=\"VirtualMachine\">" + id + "</vm>" +
         Auth();
}

std::string FileVm(const std::string& id) {
  return "<_this type=\"GuestFileManager\">guestOperationsFileManager</_this><vm type=\"VirtualMachine\">" + id + "</vm>" +
         Auth();
}

// Imports a disk as the OVA's through the simulator: the lease, its upload
// and its completion; the completion's answer and the VM's id.
std::pair<std::string, std::string> Import(Soap& soap, testsim::SimServer& sim, const std::string& vmName,
                                           const std::string& disk) {
  std::string lease = Element(soap.Call("ImportVApp", R"(<_this type="ResourcePool">resgroup-23</_this>)"
                                                      R"(<spec xsi:type="VirtualMachineImportSpec"><configSpec><name>)" +
                                                          vmName + R"(</name></configSpec></spec><folder type="Folder">group-v40</folder>)"),
                              "returnval");
  EXPECT_FALSE(lease.empty());
  EXPECT_TRUE(Eventually(30000, [&] { return soap.Get("HttpNuvkLease:" + lease, "state").find("ready") != std::string::npos; }));
  std::string info = soap.Get("HttpNuvkLease:" + lease, "info");
  size_t u = info.find("/nuvk/");
  EXPECT_NE(u, std::string::npos) << info;
  std::string url = "https://*" + info.substr(u, info.find('"', u) - u);
  size_t v = info.find("VirtualMachine:");
  std::string vm = v == std::string::npos ? "" : info.substr(v + 15, info.find('"', v) - v - 15);
  EXPECT_EQ(soap.Transfer("PUT", url, disk, {"Overwrite: t"}).status, 201);
  (void)sim;
  return {soap.Call("HttpNuvkLeaseComplete", "<_this type=\"HttpNuvkLease\">" + lease + "</_this>"), vm};
}

// The simulator's import of the lab's OVA lays out the target; power on
// starts it (its zelc answers); guest operations act in its root and
// namespace; power off stops it; and nothing stays.
TEST(Lab, TheManagedServerDeploysTheTargetFromItsOva) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  std::string err;
  auto lab = Lab::Up(Description::Deployment(), &err);
  ASSERT_TRUE(lab) << err;
  std::printf("lab start-up with the managed server: %.2f s\n", lab->StartSeconds());
  testsim::SimServer* sim = lab->ManagedServer();
  ASSERT_TRUE(sim);
  Appliance* src = lab->Find("source");
  Appliance* tgt = lab->Find("target");
  ASSERT_TRUE(src && tgt);
  EXPECT_FALSE(tgt->Present());
  Soap soap(*sim);

  // The appliances reach the managed server on the lan.
  EXPECT_NE(src->Output("curl -sk -m 10 https://192.0.2.100/sdk/zyvoServiceVersions.xml").find("urn:zyvo25"),
            std::string::npos);
  EXPECT_NE(src->Output("curl -s -m 10 'http://[2001:db8::100]/sdk/zyvoServiceVersions.xml'").find("urn:zyvo25"),
            std::string::npos);
  // The source VM is the source appliance.
  EXPECT_NE(soap.Get("VirtualMachine:vm-41", "guest.ipAddress").find("192.0.2.101"), std::string::npos);
  std::string started = soap.Call("StartProgramInGuest", Vm("vm-41") + "<spec xsi:type=\"GuestProgramSpec\"><programPath>/bin/sh</programPath>"
                                  "<arguments>" + Xml("-c 'echo $ZELC_ROOT > /tmp/who'") + "</arguments></spec>");
  ASSERT_FALSE(Element(started, "returnval").empty()) << started;
  EXPECT_TRUE(Eventually(10000, [&] { return Trim(ReadFile(src->root + "/tmp/who")) == src->root; }));

  auto t0 = std::chrono::steady_clock::now();
  std::string ova = lab->Ova(&err);
  ASSERT_FALSE(ova.empty()) << err;
  std::printf("OVA built in %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::string unpack = lab->Dir() + "/unpack";
  ASSERT_EQ(std::system(("mkdir -p " + Quote(unpack) + " && tar -xf " + Quote(ova) + " -C " + Quote(unpack)).c_str()), 0);
  EXPECT_NE(ReadFile(unpack + "/zelc.mf").find("SHA256(zelc.ovf)= "), std::string::npos);
  EXPECT_NE(ReadFile(unpack + "/zelc.ovf").find("<Version>9.0.1.00100</Version>"), std::string::npos);
  std::string disk = ReadFile(unpack + "/" + Lab::kOvaDisk);
  ASSERT_GT(disk.size(), 1u << 20);

  // A payload with a link out of the root is refused and lays out nothing.
  std::string bad = lab->Dir() + "/bad";
  ASSERT_EQ(std::system(("mkdir -p " + Quote(bad) + "/etc && ln -s /etc/passwd " + Quote(bad) + "/etc/x && tar -cf " +
                         Quote(bad + ".tar") + " -C " + Quote(bad) + " .").c_str()),
            0);
  auto [refused, badVm] = Import(soap, *sim, "korvane-bad", ReadFile(bad + ".tar"));
  EXPECT_NE(refused.find("neither a file nor a folder"), std::string::npos) << refused;
  EXPECT_FALSE(tgt->Present());

  t0 = std::chrono::steady_clock::now();
  auto [completed, vm] = Import(soap, *sim, "korvane-target", disk);
  disk.clear();
  ASSERT_EQ(completed.find("fault:"), std::string::npos) << completed;
  ASSERT_TRUE(tgt->Present());
  EXPECT_FALSE(tgt->Running());
  EXPECT_TRUE(fs::exists(tgt->root + "/usr/lib/tarvik-zelc/bin/zelc"));
  EXPECT_TRUE(fs::exists(tgt->root + "/var/lib/tarvik-zelc/operator/current/locale/ja/zelc.kelmsg"));
  EXPECT_EQ(soap.Get("VirtualMachine:" + vm, "runtime.powerState").find("poweredOn"), std::string::npos);
  EXPECT_EQ(soap.Get("VirtualMachine:" + vm, "guest.ipAddress"), "null");

  EXPECT_EQ(soap.WaitTask(soap.Call("PowerOnVM_Task", "<_this type=\"VirtualMachine\">" + vm + "</_this>")), "success");
  std::printf("target imported and powered on in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_TRUE(tgt->Running());
  EXPECT_TRUE(tgt->ZelcAnswers());
  EXPECT_NE(soap.Get("VirtualMachine:" + vm, "guest.ipAddress").find("192.0.2.102"), std::string::npos);
  EXPECT_NE(soap.Get("VirtualMachine:" + vm, "guest.net").find("2001:db8::102"), std::string::npos);
  // The target joins the lan like the others: the source reaches it.
  EXPECT_EQ(src->Run("ssh root@target true"), 0);
  EXPECT_EQ(src->Output("psql -X -h 192.0.2.102 -d postgres -tAc 'SELECT 1'"), "1\n");

  // A program in the guest runs in the target's namespace; its output
  // comes back through a guest file transfer.
  started = soap.Call("StartProgramInGuest", Vm(vm) + "<spec xsi:type=\"GuestProgramSpec\"><programPath>/bin/sh</programPath>"
                      "<arguments>" + Xml("-c 'ip -o addr > /tmp/addr; exit 3'") + "</arguments></spec>");
  std::string pid = Element(started, "returnval");
  ASSERT_FALSE(pid.empty()) << started;
  std::string listed;
  EXPECT_TRUE(Eventually(30000, [&] {
    listed = soap.Call("ListProcessesInGuest", Vm(vm) + "<pids>" + pid + "</pids>");
    return !Element(listed, "endTime").empty();
  }));
  EXPECT_EQ(Element(listed, "exitCode"), "3") << listed;
  EXPECT_NE(Element(listed, "cmdLine").find("ip -o addr"), std::string::npos) << listed;
  std::string from = soap.Call("InitiateFileTransferFromGuest", FileVm(vm) + "<guestFilePath>/tmp/addr</guestFilePath>");
  std::string url = Element(from, "url");
  ASSERT_FALSE(url.empty()) << from;
  HttpReply got = soap.Transfer("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("inet 192.0.2.102/24"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("192.0.2.101"), std::string::npos) << got.body;
  // A transfer URL serves once.
  EXPECT_EQ(soap.Transfer("GET", url).status, 404);

  // Into the guest: the file lands under the target's root.
  std::string to = Element(soap.Call("InitiateFileTransferToGuest", FileVm(vm) + "<guestFilePath>/tmp/in</guestFilePath>"
                                     "<fileAttributes xsi:type=\"GuestPosixFileAttributes\"/><fileSize>5</fileSize>"
                                     "<overwrite>false</overwrite>"),
                           "returnval");
  ASSERT_FALSE(to.empty());
  EXPECT_EQ(soap.Transfer("PUT", to, "hello").status, 200);
  EXPECT_EQ(ReadFile(tgt->root + "/tmp/in"), "hello");
  EXPECT_NE(soap.Call("InitiateFileTransferToGuest", FileVm(vm) + "<guestFilePath>/tmp/in</guestFilePath>"
                      "<fileAttributes xsi:type=\"GuestPosixFileAttributes\"/><fileSize>5</fileSize><overwrite>false</overwrite>")
                .find("already exists"),
            std::string::npos);
  // Guest paths stay inside the root, through ".." and links alike (the
  // machine has /etc/os-release, the root has none).
  ASSERT_TRUE(fs::exists("/etc/os-release"));
  ASSERT_FALSE(fs::exists(tgt->root + "/etc/os-release"));
  fs::create_symlink("/etc/os-release", tgt->root + "/tmp/out");
  for (const char* path : {"/tmp/out", "/../../../../etc/os-release"}) {
    std::string answer = soap.Call("InitiateFileTransferFromGuest", FileVm(vm) + "<guestFilePath>" + path + "</guestFilePath>");
    EXPECT_NE(answer.find("fault:"), std::string::npos) << path << ": " << answer;
  }

  // Power off stops the target's processes.
  pid_t launcher = tgt->LauncherPid();
  EXPECT_EQ(soap.WaitTask(soap.Call("PowerOffVM_Task", "<_this type=\"VirtualMachine\">" + vm + "</_this>")), "success");
  EXPECT_FALSE(tgt->Running());
  EXPECT_FALSE(Alive(launcher));
  EXPECT_EQ(src->Run("psql -X -w -h 192.0.2.102 -d postgres -c 'SELECT 1' >/dev/null 2>&1"), 2);
  EXPECT_EQ(soap.Get("VirtualMachine:" + vm, "guest.ipAddress"), "null");
  EXPECT_NE(soap.Call("StartProgramInGuest", Vm(vm) + "<spec><programPath>/bin/true</programPath></spec>").find("fault:"),
            std::string::npos);

  std::string dir = lab->Dir();
  lab.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(LabProcesses(dir), 0);
}

TEST(Lab, PayloadListings) {
  struct Case {
    const char* listing;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"drwxr-xr-x 0/0 0 2026-12-15 13:00 ./\n-rw-r--r-- 0/0 59 2026-12-15 13:00 ./etc/a b\n", ""},
      {"lrwxrwxrwx 0/0 0 2026-12-15 13:00 ./etc/x -> /etc/passwd\n", "neither a file nor a folder"},
      {"hrw-r--r-- 0/0 0 2026-12-15 13:00 ./a link to ./b\n", "neither a file nor a folder"},
      {"crw-r--r-- 0/0 1,3 2026-12-15 13:00 ./dev/null\n", "neither a file nor a folder"},
      {"-rw-r--r-- 0/0 1 2026-12-15 13:00 /etc/passwd\n", "absolute"},
      {"-rw-r--r-- 0/0 1 2026-12-15 13:00 ./a/../../etc/passwd\n", "leaves its folder"},
      {"-rw-r--r-- 0/0 1 2026-12-15 13:00 ..\n", "leaves its folder"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    std::string got = CheckPayloadListing(c.listing);
    if (*c.refusal == '\0') {
      EXPECT_EQ(got, "") << c.listing;
    } else {
      EXPECT_NE(got.find(c.refusal), std::string::npos) << c.listing << ": " << got;
    }
  }
}

// The lab's folder goes where the service's ssh control sockets under its
// roots fit a socket address: /var/tmp, the default, is exactly at the limit.
TEST(Lab, FolderWhereTheControlSocketsFit) {
  const std::string atLimit = "/srv/abc";  // as long as /var/tmp
  const std::string over = "/srv/abcd";
  const std::string longTmp = "/var/tmp/a folder much longer than the default one";
  struct Case {
    std::string tmp;
    size_t appliances;
    std::string parent;  // empty: refused
  } cases[] = {
      {"/var/tmp", 2, "/var/tmp"},
      {atLimit, 2, atLimit},
      {atLimit, 10, atLimit},
      {over, 2, "/var/tmp"},
      {longTmp, 2, "/var/tmp"},
      {"/var", 11, "/var"},
      // Roots r10 and on are one byte longer: /var/tmp holds them no more.
      {atLimit, 11, ""},
      {longTmp, 16, ""},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(LabFolderParent(c.tmp, c.appliances, &why), c.parent) << c.tmp << ", " << c.appliances;
    if (c.parent.empty()) {
      EXPECT_NE(why.find("107"), std::string::npos) << why;
      EXPECT_NE(why.find(c.tmp), std::string::npos) << why;
    }
  }
}

// Started under nohup, the launcher begins with HUP ignored, which its trap
// cannot take over: a restart request must still restart the instance.
TEST(LabLauncher, RestartsOnHupWhenStartedWithHupIgnored) {
  char tmpl[] = "/tmp/zelc-launcher-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, zelc = dir + "/zelc", run = dir + "/root/run/lab";
  {
    std::ofstream(zelc) << "#!/bin/sh\ncat >/dev/null\n";  // ends when its input closes
  }
  ASSERT_EQ(::chmod(zelc.c_str(), 0755), 0);
  const std::string script = Description::Default().sourceDir + "/tests/lab/launcher.sh";
  const std::string root = "ZELC_ROOT=" + dir + "/root", path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string log = dir + "/zelc.log", out = dir + "/launcher.out";
  char* env[] = {const_cast<char*>(root.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::signal(SIGHUP, SIG_IGN);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execle("/bin/bash", "bash", script.c_str(), zelc.c_str(), log.c_str(), static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  auto pidIn = [](const std::string& file) { return std::atoi(ReadFile(file).c_str()); };
  ASSERT_TRUE(Eventually(30000, [&] { return pidIn(run + "/launcher.pid") == launcher; })) << ReadFile(out);
  const int first = pidIn(run + "/zelc.pid");
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(launcher, SIGHUP), 0);
  EXPECT_TRUE(Eventually(30000, [&] {
    int now = pidIn(run + "/zelc.pid");
    return now > 0 && now != first;
  })) << "the restart request was lost: " << ReadFile(out);
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(launcher, &st, 0), launcher);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  fs::remove_all(dir);
}

// The service manager's restart on failure: a killed instance is started
// again; one that ends with status 0 is not.
TEST(LabLauncher, StartsAKilledInstanceAgainButNotOneThatEndedCleanly) {
  char tmpl[] = "/tmp/zelc-launcher-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, zelc = dir + "/zelc", run = dir + "/root/run/lab";
  {
    std::ofstream(zelc) << "#!/bin/sh\n[ -e " + dir + "/clean ] && exit 0\ncat >/dev/null\n";
  }
  ASSERT_EQ(::chmod(zelc.c_str(), 0755), 0);
  const std::string script = Description::Default().sourceDir + "/tests/lab/launcher.sh";
  const std::string root = "ZELC_ROOT=" + dir + "/root", path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::string log = dir + "/zelc.log", out = dir + "/launcher.out";
  char* env[] = {const_cast<char*>(root.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execle("/bin/bash", "bash", script.c_str(), zelc.c_str(), log.c_str(), static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  auto pidIn = [](const std::string& file) { return std::atoi(ReadFile(file).c_str()); };
  ASSERT_TRUE(Eventually(30000, [&] { return pidIn(run + "/launcher.pid") == launcher; })) << ReadFile(out);
  const int first = pidIn(run + "/zelc.pid");
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int second = 0;
  ASSERT_TRUE(Eventually(30000, [&] {
    second = pidIn(run + "/zelc.pid");
    return second > 0 && second != first;
  })) << "the killed instance was not started again: " << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("zelc " + std::to_string(first) + " ended with status 137; starting it again"), std::string::npos)
      << ReadFile(out);
  std::ofstream(dir + "/clean") << "";
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  // The third ends at once with status 0 and stays ended.
  int third = 0;
  ASSERT_TRUE(Eventually(30000, [&] {
    third = pidIn(run + "/zelc.pid");
    return third > 0 && third != second && ReadFile(out).find("zelc " + std::to_string(third) + " ended with status 0\n") != std::string::npos;
  })) << ReadFile(out);
  EXPECT_EQ(pidIn(run + "/zelc.pid"), third);
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(launcher, &st, 0), launcher);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  fs::remove_all(dir);
}

// The command: up, status, exec, and a killed keeper's lab removed by the
// watchdog; then a second up and down.
TEST(LabCommand, UpStatusExecAndTheWatchdogAfterSigkill) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  std::string state = fs::temp_directory_path() / ("lab-state-" + std::to_string(::getpid()));
  std::string lab = Quote(ZELC_LAB_CMD);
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
  size_t simAt = status.find("managed server https://127.0.0.1:");
  ASSERT_NE(simAt, std::string::npos) << status;
  pid_t simPid = std::atoi(status.c_str() + status.find(" pid ", simAt) + 5);
  ASSERT_TRUE(Alive(simPid)) << status;

  long keeper = 0;
  std::string dir;
  {
    std::ifstream in(state);
    in >> keeper >> dir;
  }
  ASSERT_GT(keeper, 0);
  ASSERT_TRUE(fs::exists(dir));
  pid_t watchdog = WatchdogOf(static_cast<pid_t>(keeper));
  ASSERT_GT(watchdog, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(keeper), SIGKILL), 0);
  // The watchdog kills the lab's processes, stops the two clusters (pg_ctl
  // gives up after 10 s each) and removes the folder, then ends: the wait is
  // for that end, bounded by those two stops and a margin for the kills and
  // the removal on a loaded machine.
  EXPECT_TRUE(Eventually(2 * 10000 + 20000, [&] { return Ended(watchdog); })) << "the watchdog still runs";
  EXPECT_TRUE(Eventually(5000, [&] { return !fs::exists(dir) && LabProcesses(dir) == 0 && Ended(simPid); }))
      << "left behind: " << LabProcesses(dir) << " processes, folder " << fs::exists(dir) << ", simulator "
      << Alive(simPid);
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

// A connection to an appliance's API socket, blocking; -1 when none.
int DialApi(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a stuck answer fails the test rather than hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a request and reads its answer, head and the body its length names;
// what came when the connection ended or went quiet for 30 s otherwise.
std::string Exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buf[8192];
  for (size_t want = std::string::npos; want == std::string::npos || got.size() < want;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (const size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
      const size_t cl = got.find("Content-Length: ");
      want = end + 4 + (cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0);
    }
  }
  return got;
}

// A session on the API for that user and password; empty when refused,
// the service's answer then in *answer when given.
std::string SessionOn(const std::string& socket, const std::string& user, const std::string& password,
                      std::string* answer = nullptr) {
  const int fd = DialApi(socket);
  if (fd < 0) return "";
  const std::string got = Exchange(fd, "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: Basic " +
                                           util::crypto::Base64Encode(user + ":" + password) + "\r\nContent-Length: 0\r\n\r\n");
  ::close(fd);
  if (answer != nullptr) *answer = got;
  const size_t q = got.find("\r\n\r\n\"");
  if (got.rfind("HTTP/1.1 201 ", 0) != 0 || q == std::string::npos) return "";
  return got.substr(q + 5, got.find('"', q + 5) - q - 5);
}

// Connections the service closed (readable without a request: the end).
size_t ClosedOf(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  ::poll(p.data(), p.size(), 0);
  return static_cast<size_t>(std::count_if(p.begin(), p.end(), [](const pollfd& x) { return x.revents != 0; }));
}

// At the cap (4,096 connections, 3,968 of them seats once a head is whole),
// a user of the managed server's whose upgrade privilege the authorization
// filter confirmed keeps its connections as root does: alice's new
// requests past the seats take her own quietest. A user the server refused
// it is only signed in, one caller of the rest beside alice, and gives
// those past its share. Each holder keeps 2,600 connections, each heard
// once; alice then asks 1,700 times, 332 past the seats.
TEST(LabCallers, AUserTheServerConfirmedKeepsItsConnectionsAtTheCapAsRootDoes) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 6000) GTEST_SKIP() << "needs 6,000 descriptors";
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr size_t kHeld = 2600, kAsked = 1700, kPast = kHeld + kAsked - (4096 - 4096 / 32);
  struct Row {
    const char* holder;
    bool keeps;
  } rows[] = {{"root", true}, {"administrator@tarvik.local", true}, {"bob@tarvik.local", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    std::string err;
    auto lab = Lab::Up(Description::Default(), &err);
    ASSERT_TRUE(lab) << err;
    testsim::SimServer* sim = lab->ManagedServer();
    ASSERT_TRUE(sim);
    for (const char* u : {"alice@tarvik.local", "bob@tarvik.local"}) {
      ASSERT_TRUE(sim->Control("users", std::string("{\"name\":\"") + u + "\",\"password\":\"Pw-1!\"}"));
    }
    ASSERT_TRUE(sim->Control("privileges", R"({"user":"bob@tarvik.local","deny":["KrLifecycle.Upgrade"]})"));
    const std::string socket = lab->Find("source")->SocketPath();
    std::string holderSaid, aliceSaid;
    const std::string holder =
        row.holder == std::string("root")               ? SessionOn(socket, "root", lab->RootPassword(), &holderSaid)
        : row.holder == std::string("bob@tarvik.local") ? SessionOn(socket, row.holder, "Pw-1!", &holderSaid)
                                                        : SessionOn(socket, row.holder, "Sim-Admin-1!", &holderSaid);
    const std::string alice = SessionOn(socket, "alice@tarvik.local", "Pw-1!", &aliceSaid);
    // A refused login says why: the answer and the service's log.
    const auto why = [&](const std::string& said) {
      const std::string log = ReadFile(lab->Find("source")->ZelcLog());
      return said.substr(0, 1024) + "\n--- the service's log, its end:\n" +
             log.substr(log.size() > 8192 ? log.size() - 8192 : 0);
    };
    ASSERT_FALSE(holder.empty()) << why(holderSaid);
    ASSERT_FALSE(alice.empty()) << why(aliceSaid);
    // The upgrade's interface asks the managed server of the privilege:
    // "no upgrade" once it is granted, 403 once it is refused.
    if (const int fd = DialApi(socket); fd >= 0) {
      const std::string got = Exchange(fd, "GET /lcm/rest/korvane/lcm/deployment/migration-upgrade HTTP/1.1\r\nHost: localhost\r\n"
                                           "Connection: close\r\ntarvik-api-session-id: " + holder + "\r\n\r\n");
      ::close(fd);
      EXPECT_EQ(got.rfind(row.keeps ? "HTTP/1.1 404 " : "HTTP/1.1 403 ", 0), 0u) << got.substr(0, 400);
    }
    const auto hold = [&](const std::string& session, size_t count, std::vector<int>* fds) {
      const std::string request = "GET /lcm/rest/nothing-here HTTP/1.1\r\nHost: localhost\r\ntarvik-api-session-id: " + session + "\r\n\r\n";
      size_t answered = 0;
      for (size_t i = 0; i < count; ++i) {
        const int fd = DialApi(socket);
        if (fd < 0) continue;
        fds->push_back(fd);
        answered += Exchange(fd, request).rfind("HTTP/1.1 404 ", 0) == 0;
      }
      return answered;
    };
    std::vector<int> held, asked;
    EXPECT_EQ(hold(holder, kHeld, &held), kHeld);
    EXPECT_EQ(hold(alice, kAsked, &asked), kAsked) << "some of alice's requests were refused";
    // The places given are closed by the service's loops: wait for the
    // ones the rule chose, then look at the other side.
    std::vector<int>& giving = row.keeps ? asked : held;
    std::vector<int>& keeping = row.keeps ? held : asked;
    EXPECT_TRUE(Eventually(30000, [&] { return ClosedOf(giving) >= kPast; })) << ClosedOf(giving);
    EXPECT_EQ(ClosedOf(giving), kPast);
    EXPECT_EQ(ClosedOf(keeping), 0u);
    for (int fd : held) ::close(fd);
    for (int fd : asked) ::close(fd);
  }
}

}  // namespace
}  // namespace zelc::lab
