/*
 * Runs a real slapd from a throwaway folder: the configuration, schema and LDIF are written there,
 * slapadd loads the database offline, and only then is the server forked. Start polls the port
 * until a connection succeeds, the child ends or 20 seconds pass. The object owns both the folder
 * and the process from the moment each exists, so an early return from Start cleans up through the
 * destructor. The port is fixed, so one network namespace holds one such server at a time.
 */
#include "tests/fakes/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelc::fakes {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// The attribute and the class of the appliance's directory, under an
// arc of their own.
constexpr const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.59999.1.1 NAME 'tvkPlatformServicesControllerVersion'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.59999.2.1 NAME 'computer' SUP top STRUCTURAL
  MAY ( cn $ tvkPlatformServicesControllerVersion $ userPassword $ description ) )
)";

bool Accepts() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(389);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::string Slapd::Computer(const std::string& cn, const std::optional<std::string>& version,
                            const std::optional<std::string>& password, const std::string& container) {
  std::string out = "dn: " + DN(cn, container) + "\nobjectClass: computer\ncn: " + cn + "\n";
  if (version) out += "tvkPlatformServicesControllerVersion: " + *version + "\n";
  if (password) out += "userPassword: " + *password + "\n";
  // The blank line ends the LDIF entry, so results can be joined with +. With cn "kr1", version
  // "9.0.1" and no password, the entry has the lines dn, objectClass, cn and the version, and no
  // userPassword line.
  return out + "\n";
}

Result<std::unique_ptr<Slapd>> Slapd::Start(const std::string& ldif) {
  if (::access(kSlapd, X_OK) != 0) return Fail("slapd is not installed (scripts/deps.sh installs it)");
  std::unique_ptr<Slapd> s(new Slapd());
  char tmpl[] = "/tmp/zelc-slapd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  s->dir_ = tmpl;
  const std::string& d = s->dir_;
  std::filesystem::create_directories(d + "/db");
  std::ofstream(d + "/tarvik.schema") << kSchema;
  std::ofstream(d + "/slapd.conf") << "include /etc/ldap/schema/core.schema\ninclude " << d
                                   << "/tarvik.schema\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\npidfile " << d
                                   << "/slapd.pid\ndatabase mdb\nmaxsize 16777216\nsuffix \"" << kSuffix
                                   << "\"\nrootdn \"cn=admin," << kSuffix << "\"\ndirectory " << d << "/db\n";
  // Parents come before children: the suffix entry, then the two containers, then the caller's
  // entries, which may lie below either of them.
  std::ofstream(d + "/data.ldif") << "dn: " << kSuffix << "\nobjectClass: dcObject\nobjectClass: organization\no: tarvik\n"
                                  << "dc: tarvik\n\ndn: " << kControllers
                                  << "\nobjectClass: organizationalUnit\nou: Domain Controllers\n\ndn: ou=Others,"
                                  << kSuffix << "\nobjectClass: organizationalUnit\nou: Others\n\n"
                                  << ldif;
  // slapadd writes the database files directly, so it has to finish before slapd opens them. Its
  // output goes to a log that becomes the error text when loading fails.
  const std::string add = std::string(kSlapadd) + " -q -f '" + d + "/slapd.conf' -l '" + d + "/data.ldif' > '" + d +
                          "/slapadd.log' 2>&1";
  if (std::system(add.c_str()) != 0) {
    std::ifstream in(d + "/slapadd.log");
    return Fail("slapadd failed: " + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  // The parent-death signal set here stays in force across exec and fires when the thread that
  // forked ends, so Start belongs on a thread that outlives the server. The -d option keeps slapd
  // in the foreground, so the forked pid remains the server's.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string conf = d + "/slapd.conf";
    ::execl(kSlapd, kSlapd, "-f", conf.c_str(), "-h", "ldap://127.0.0.1:389/ ldap://[::1]:389/", "-d", "0",
            static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers copied from the test process,
    // and the parent sees a child that ended before listening.
    _exit(127);
  }
  s->pid_ = pid;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    if (Accepts()) return s;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      return Fail("slapd ended before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("slapd did not listen in time");
}

Slapd::~Slapd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The folder goes only after the server has been waited for, as its database files lie inside.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace zelc::fakes
