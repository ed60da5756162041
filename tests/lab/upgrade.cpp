#include "tests/lab/upgrade.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <memory>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <string_view>

namespace zelc::lab {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBase = "http://localhost/lcm/rest";
constexpr const char* kUpgrade = "/korvane/lcm/deployment/migration-upgrade";
constexpr const char* kSimUser = "administrator@tarvik.local";
constexpr const char* kSimPassword = "Sim-Admin-1!";
// The replicated folder the lab's backup manifest names, and the table the
// writer fills (in the server database, which the upgrade moves).
constexpr const char* kFiles = "/storage/lab-files";
constexpr const char* kDatabase = "KRDB";
constexpr const char* kTable = "lab_writes";

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string RunOut(const std::string& c, size_t limit = 4u << 20) {
  std::string out;
  if (FILE* f = ::popen(c.c_str(), "r")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      if (out.size() < limit) out.append(buf, std::min(n, limit - out.size()));
    }
    ::pclose(f);
  }
  return out;
}

std::string ReadText(const std::string& path, size_t limit = 64u << 20) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  char buf[65536];
  while (in && s.size() < limit) {
    in.read(buf, sizeof buf);
    s.append(buf, static_cast<size_t>(in.gcount()));
  }
  return s;
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

std::string Strip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

std::string Fixed(double v, int digits = 1) {
  if (v < 0) return "not seen";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f s", digits, v);
  return b;
}

// RFC 3339 ("2026-12-17T10:00:00.123456789Z" or with an offset) to
// seconds since the epoch; negative for the zero time or no time.
double ParseTime(const std::string& t) {
  int y, mo, d, h, mi, s;
  if (t.size() < 20 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6 || y < 1971) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  double v = static_cast<double>(::timegm(&tm));
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    double scale = 0.1;
    for (++at; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])); ++at, scale /= 10) v += (t[at] - '0') * scale;
  }
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + at + 1, "%2d:%2d", &oh, &om) == 2) v -= (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  }
  return v;
}

// A call of the API over the appliance's socket with curl. The session and
// the password go through a curl configuration file of mode 0600, never on
// a command line that any user can read. A session the service no longer
// knows (it restarted) is made again once, from the credentials.
class Api {
 public:
  Api(std::string socket, std::string dir) : socket_(std::move(socket)), dir_(std::move(dir)) {
    static std::atomic<int> made{0};
    tag_ = std::to_string(::getpid()) + "." + std::to_string(++made);
  }

  struct Reply {
    int status = 0;
    std::string body;
  };

  // A session for root with that password; false and why when none is made.
  bool Login(const std::string& user, const std::string& password, std::string* why) {
    user_ = user;
    password_ = password;
    return Relogin(why);
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "", int seconds = 60) {
    Reply r = Once(method, path, body, seconds);
    if (r.status == 401 && !user_.empty()) {
      std::string why;
      if (Relogin(&why)) r = Once(method, path, body, seconds);
    }
    return r;
  }

 private:
  bool Relogin(std::string* why) {
    auth_ = "user = \"" + Escape(user_ + ":" + password_) + "\"\n";
    Reply login = Once("POST", "/session", "", 60);
    auto id = json::parse(login.body, nullptr, false);
    if (login.status != 201 || !id.is_string()) {
      *why = "POST /lcm/rest/session answered " + std::to_string(login.status) + " " +
             (login.body.size() > 300 ? login.body.substr(0, 300) + "..." : login.body);
      return false;
    }
    auth_ = "header = \"tarvik-api-session-id: " + Escape(id.get<std::string>()) + "\"\n";
    return true;
  }

  Reply Once(const std::string& method, const std::string& path, const std::string& body, int seconds) const {
    std::string cfg = dir_ + "/curl." + tag_ + ".cfg", in = dir_ + "/curl." + tag_ + ".in", out = dir_ + "/curl." + tag_ + ".out";
    std::string text = auth_ + "request = \"" + method + "\"\nurl = \"" + Escape(std::string(kBase) + path) +
                       "\"\nunix-socket = \"" + Escape(socket_) + "\"\nmax-time = " + std::to_string(seconds) +
                       "\nsilent\noutput = \"" + Escape(out) + "\"\nwrite-out = \"%{http_code}\"\n";
    if (!body.empty()) {
      text += "header = \"Content-Type: application/json\"\ndata-binary = \"@" + Escape(in) + "\"\n";
      if (!WriteText(in, body, 0600)) return {};
    }
    Reply r;
    if (!WriteText(cfg, text, 0600)) return r;
    ::unlink(out.c_str());
    std::string code = RunOut("curl -K " + Quote(cfg) + " 2>/dev/null");
    r.status = std::atoi(code.c_str());
    r.body = ReadText(out, 8u << 20);
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    ::unlink(cfg.c_str());
    return r;
  }

  static std::string Escape(const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o;
  }
  std::string socket_, dir_, auth_, tag_, user_, password_;
};

std::string Short(const std::string& s) { return s.size() > 600 ? s.substr(0, 600) + "..." : s; }

std::string MessageText(const json& m) {
  if (!m.is_object()) return "";
  if (m.contains("default_message") && m["default_message"].is_string()) return m["default_message"].get<std::string>();
  if (m.contains("id") && m["id"].is_string()) return m["id"].get<std::string>();
  return "";
}

// The error texts of a status or a task: every message found below it.
void Messages(const json& j, std::vector<std::string>* out, int depth = 0) {
  if (depth > 12 || out->size() > 20) return;
  if (j.is_object()) {
    if (j.contains("default_message") && j["default_message"].is_string()) {
      out->push_back(j["default_message"].get<std::string>());
      return;
    }
    for (const auto& [k, v] : j.items()) Messages(v, out, depth + 1);
  } else if (j.is_array()) {
    for (const auto& v : j) Messages(v, out, depth + 1);
  }
}

std::string ErrorsOf(const json& j) {
  std::vector<std::string> m;
  Messages(j, &m);
  std::string s;
  std::vector<std::string> seen;
  for (const auto& x : m) {
    if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
    seen.push_back(x);
    s += (s.empty() ? "" : "; ") + x;
  }
  return s;
}

// The failure of a FAILED status: the messages of its error, else of its
// subtasks' errors (the notifications' warnings are not the failure).
std::string FailureOf(const json& status) {
  auto messages = [](const json& e) {
    std::string s;
    if (!e.is_object() || !e.contains("messages") || !e["messages"].is_array()) return s;
    for (const auto& m : e["messages"]) {
      std::string t = MessageText(m);
      if (!t.empty()) s += (s.empty() ? "" : "; ") + t;
    }
    return s;
  };
  if (!status.is_object()) return "no status";
  std::string s = messages(status.value("error", json()));
  if (s.empty() && status.contains("subtasks") && status["subtasks"].is_object()) {
    for (const auto& [k, v] : status["subtasks"].items()) {
      std::string t = v.is_object() ? messages(v.value("error", json())) : "";
      if (!t.empty()) s += (s.empty() ? "" : "; ") + t;
    }
  }
  if (status.contains("notifications") && status["notifications"].is_object() &&
      status["notifications"].contains("errors")) {
    std::string t = ErrorsOf(status["notifications"]["errors"]);
    if (!t.empty()) s += (s.empty() ? "" : "; ") + t;
  }
  return s.empty() ? "a failure without a message" : s;
}

std::string Sha256(const std::string& path) {
  std::string out = RunOut("sha256sum " + Quote(path) + " 2>/dev/null");
  return out.substr(0, std::min<size_t>(64, out.find(' ')));
}

// The events the stand-ins recorded ("SECONDS APPLIANCE WHAT REST").
struct Event {
  double at;
  std::string appliance, what, rest;
};

std::vector<Event> EventsOf(const std::string& text) {
  std::vector<Event> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line) && v.size() < 100000;) {
    std::istringstream w(line);
    Event e;
    if (!(w >> e.at >> e.appliance >> e.what)) continue;
    std::getline(w >> std::ws, e.rest);
    v.push_back(e);
  }
  return v;
}

std::vector<Event> Events(const std::string& file) { return EventsOf(ReadText(file)); }

// The interoperability precheck's judgement of each supervisor, from the
// source's log: "NAME VERSION compatible|incompatible|unknown", in the
// log's order, or why there is none.
std::vector<std::string> InteropRows(const std::string& log) {
  static const std::regex judged(
      R"(Component type \{.*\} with name (\S*) on version (\S*) is (compatible|incompatible) with the t[ea]rget Korvane version)");
  static const std::regex unknown(
      R"(There is no information in the BEXIM bundle if component \{.*\} with name (\S*) on version (\S*) is compatible)");
  std::vector<std::string> rows;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, judged)) {
      rows.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    } else if (std::regex_search(line, m, unknown)) {
      rows.push_back(m[1].str() + " " + m[2].str() + " unknown");
    } else if (line.find("There are no incompatible components with the target Korvane version") != std::string::npos) {
      rows.push_back("no incompatible or unknown component");
    } else if (line.find("InteropValidator]") != std::string::npos && line.find(" ERROR ") != std::string::npos) {
      // Its failure to run, with the error that the log gives.
      const size_t at = line.find("InteropValidator] ");
      rows.push_back("not run: " + line.substr(at + 18));
    }
  }
  return rows;
}

}  // namespace

PsqlSession::PsqlSession(std::string psql, std::string socketDir, std::string database, std::string user)
    : psql_(std::move(psql)), socketDir_(std::move(socketDir)), database_(std::move(database)), user_(std::move(user)) {}

PsqlSession::~PsqlSession() { End(); }

std::optional<std::string> PsqlSession::Query(const std::string& statement, int timeoutMs) {
  if (pid_ < 0 && !Start()) return std::nullopt;
  const std::string marker = "@@lab-end-" + std::to_string(++count_) + "@@";
  const std::string text = statement + ";\n\\echo " + marker + " :ERROR\n";
  if (!WriteAll(text)) {
    End();
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t at = buffer_.find(marker + " ");
    if (at != std::string::npos) {
      const size_t eol = buffer_.find('\n', at);
      if (eol != std::string::npos) {
        const bool failed = buffer_.compare(at + marker.size() + 1, eol - at - marker.size() - 1, "false") != 0;
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, eol + 1);
        if (failed) return std::nullopt;
        return out;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || buffer_.size() > (1u << 20)) {
      End();
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      End();
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void PsqlSession::End() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  buffer_.clear();
}

bool PsqlSession::Start() {
  // One socket for both ways: a write to a psql that has gone fails
  // without a SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // All the child needs, made before the fork.
  std::vector<std::string> args = {psql_, "-X", "-qtA", "-d", database_};
  std::vector<std::string> env = {"PGHOST=" + socketDir_, "PGUSER=" + user_};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("PGHOST=") && !v.starts_with("PGUSER=")) env.emplace_back(v);
  }
  std::vector<char*> argv, envp;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : env) envp.push_back(x.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return false;
  }
  pid_ = pid;
  fd_ = sv[0];
  return true;
}

bool PsqlSession::WriteAll(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The upgrade repository of the lab's release, a local folder: its RPM
// manifest and manifest (each proved by a ".sha256" beside it, which the
// signature check's stand-in reads as the file's SHA-256), and the
// upgrade-scripts package with the patch-script stand-in and what its
// phases report ("plan.json").
bool MakeLabRepository(const std::string& dir, const std::string& version, std::string* error) {
  const std::string standInScripts = Description::Default().sourceDir + "/tests/fakes/python";
  const std::string pkg = dir + "/package-pool", man = dir + "/manifest", build = dir + "/build";
  // Discovery and validation report no question and no mismatch; the
  // other phases succeed with nothing to report.
  const json nothing = {{"requirements", {{"questions", json::array()}}},
                        {"mismatches", json::array()},
                        {"replicationConfig", json::object()}};
  json plan = {{"discovery", {{"output", nothing}, {"marker", true}}}, {"validate", {{"output", nothing}}}};
  if (::system(("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(pkg) + " " + Quote(man) + " " +
                Quote(build + "/scripts/patches") + " && cp " + Quote(standInScripts + "/PatchRunner.py") + " " +
                Quote(build + "/scripts/patches/"))
                   .c_str()) != 0 ||
      !WriteText(build + "/scripts/patches/plan.json", plan.dump() + "\n", 0644) ||
      ::system(("mkdir -p " + Quote(build + "/scripts/patches/payload/components-script/hardware_component/config")).c_str()) != 0 ||
      !WriteText(build + "/scripts/patches/payload/components-script/hardware_component/config/layout.json", kLabLayout, 0644) ||
      ::system(("cd " + Quote(build) + " && python3 -c " +
                Quote("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                      "import os\nfor d, _, fs in os.walk('scripts'):\n    for f in fs: z.write(os.path.join(d, f))\nz.close()\n") +
                " " + Quote(pkg + "/patch-metadata-scripts.zip"))
                   .c_str()) != 0) {
    *error = "cannot pack the upgrade-scripts package";
    return false;
  }
  json rpm = {{"files", json::object()},
              {"header",
               {{"buildnumber", "1"},
                {"changesetnumber", "1"},
                {"name", "zelc"},
                {"releasedate", "December 01, 2026"},
                {"version", version},
                {"version_upgrade_supported", json::array({version})},
                {"supported_major_versions", json::array({version.substr(0, version.find('.'))})},
                {"productname", "zelc lab appliance"},
                {"vendor", "lab"},
                {"type", "upgrade"}}}};
  std::string zipSum = Sha256(pkg + "/patch-metadata-scripts.zip");
  std::string xml = "<update><version>" + version + "</version><product>zelc</product><fullVersion>" + version +
                    "</fullVersion><buildNumber>1</buildNumber><releaseDate>December 01, 2026</releaseDate>"
                    "<packageGroups><group><package name=\"patch-metadata-scripts\" version=\"" + version +
                    "\"><location>package-pool/patch-metadata-scripts.zip</location><checksum256>" + zipSum +
                    "</checksum256></package></group></packageGroups></update>\n";
  if (zipSum.size() != 64 || !WriteText(pkg + "/rpm-manifest.json", rpm.dump(2) + "\n", 0644) ||
      !WriteText(man + "/manifest-latest.xml", xml, 0644) ||
      !WriteText(pkg + "/rpm-manifest.json.sha256", Sha256(pkg + "/rpm-manifest.json") + "\n", 0644) ||
      !WriteText(man + "/manifest-latest.xml.sha256", Sha256(man + "/manifest-latest.xml") + "\n", 0644)) {
    *error = "cannot write the repository's manifests";
    return false;
  }
  return true;
}

bool UpgradeReport::AllChecksPass() const {
  return !checks.empty() && std::all_of(checks.begin(), checks.end(), [](const UpgradeCheck& c) { return c.ok; });
}

std::string UpgradeReport::Figures() const {
  auto ratio = [](double a, double b) {
    if (a < 0 || b <= 0) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.2fx)", a / b);
    return std::string(buf);
  };
  std::string s;
  if (seeding >= 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "seeded: %.2f GB of database, %.2f GB in %lld files, in %.1f s\n", databaseBytes / 1073741824.0,
                  fileBytes / 1073741824.0, static_cast<long long>(fileCount), seeding);
    s += buf;
  }
  s += "switchover downtime: " + Fixed(downtime) + " (goal <= 3.7 s, and at a real size no more than at the lab's): service stop " +
       Fixed(serviceStop) + ", address move " + Fixed(addressMove) + ", service start " + Fixed(serviceStart) + "\n";
  s += "database catch-up: " + Fixed(dbCatchUp) + (dbCatchUp < 0 && !dbCatchUpWhy.empty() ? " (" + dbCatchUpWhy + ")" : "") +
       (dbCatchUp >= 0 && !dbCatchUpBy.empty() ? " (seen by " + dbCatchUpBy + ")" : "") +
       ", pg_basebackup of the same data as the replication runs it: " + Fixed(basebackup) + ratio(dbCatchUp, basebackup) +
       (basebackupPlain >= 0 ? ", with its own defaults: " + Fixed(basebackupPlain) : std::string()) + "\n";
  s += "file catch-up: " + Fixed(fileCatchUp) + ", rsync -a over the same ssh: " + Fixed(rsync) +
       ratio(fileCatchUp, rsync) + "\n";
  s += "catch-up of both: " + Fixed(bothCatchUp) + ", pg_basebackup and rsync -a side by side: " + Fixed(sideBySide) +
       ratio(bothCatchUp, sideBySide) + "\n";
  if (sideBySideIdle >= 0) {
    s += "the plain tools side by side above ran beside the busy database; on the idle database: " + Fixed(sideBySideIdle) +
         ratio(bothCatchUp, sideBySideIdle) + "\n";
  }
  s += "switchover ready: " + Fixed(switchoverReady) + " after the catch-up\n";
  s += "upgrade: " + Fixed(upgradeSeconds) + " from apply to UPGRADED\n";
  s += "goals: catch-up of both within 1.15x of the plain tools side by side (never above 1.3x), switchover ready within 1 s\n";
  s += "time per state:";
  for (const auto& [k, v] : states) s += " " + k + " " + Fixed(v);
  s += "\ntotal: " + Fixed(totalSeconds) + "\n";
  return s;
}

std::string LabUpgradeSpec(const Lab& lab, const std::string& ovaPath, const std::string& repository,
                           const std::string& version, const std::string& rootPassword) {
  const testsim::SimInfo& sim = lab.ManagedServer()->Info();
  std::string lanHost = "192.0.2.100";
  json server = {{"hostname", lanHost},        {"username", kSimUser},    {"password", kSimPassword},
                 {"https_port", 443},          {"ssl_verify", true},      {"certificate", sim.certPem}};
  json spec = {
      {"deployment",
       {{"source_container", server},
        {"appliance",
         {{"name", "korvane-target"},
          {"size", "TINY"},
          {"disk_size", "REGULAR"},
          {"thin_disk_mode", true},
          {"ceip_enabled", false},
          {"root_password", rootPassword},
          // The target's own address while both run; the source's comes
          // to it at the switchover.
          {"network_settings",
           {{"ip_family", "IPV4"},
            {"mode", "STATIC"},
            {"ip", "192.0.2.102"},
            {"prefix", 24},
            {"gateway", lanHost},
            {"dns_servers", json::array({lanHost})},
            {"hostname", "target"}}},
          {"ova_info", {{"location", "file://" + ovaPath}, {"ssl_verify", true}}}}},
        {"location",
         {{"korvane",
           {{"connection", server},
            {"placement_config",
             {{"vm_folder_path", "/dc1/vm/infra"},
              {"cluster_path", "/dc1/host/cluster1"},
              {"datastore_name", "datastore1"},
              {"network_name", "VM Network"}}}}}}}}},
      {"version", version},
      {"repository", {{"address", "file://" + repository}}},
      {"source_shutdown_policy", "DURING_UPGRADE"},
      {"cancellation_policy", {{"automatic", false}, {"method", json::array({"CLEAN_UP"})}}}};
  return spec.dump();
}

std::string ProgressLine(const std::string& statusJson) {
  json j = json::parse(statusJson, nullptr, false);
  if (!j.is_object() || !j.contains("status")) return "";
  std::string state = j.value("current_state", std::string("-"));
  std::string status = j["status"].is_string() ? j["status"].get<std::string>() : "?";
  std::string percent = "-", message;
  if (j.contains("progress") && j["progress"].is_object()) {
    const json& p = j["progress"];
    int64_t total = p.value("total", int64_t{0}), done = p.value("completed", int64_t{0});
    if (total > 0) percent = std::to_string(std::clamp<int64_t>(done * 100 / total, 0, 100)) + "%";
    if (p.contains("message")) message = MessageText(p["message"]);
  }
  return state + " " + percent + " " + status + (message.empty() ? "" : " " + message);
}

std::vector<std::pair<std::string, double>> StateSeconds(const std::string& contextJson) {
  std::vector<std::tuple<double, std::string, double>> seen;
  json j = json::parse(contextJson, nullptr, false);
  const json* subs = nullptr;
  if (j.is_object() && j.contains("CombinedStatus") && j["CombinedStatus"].is_object() &&
      j["CombinedStatus"].contains("SubStatus") && j["CombinedStatus"]["SubStatus"].is_array()) {
    subs = &j["CombinedStatus"]["SubStatus"];
  }
  if (!subs) return {};
  for (const auto& s : *subs) {
    if (!s.is_object() || !s.contains("Key") || !s["Key"].is_string()) continue;
    double a = s.contains("StartTime") && s["StartTime"].is_string() ? ParseTime(s["StartTime"].get<std::string>()) : -1;
    double b = s.contains("EndTime") && s["EndTime"].is_string() ? ParseTime(s["EndTime"].get<std::string>()) : -1;
    if (a < 0) continue;
    seen.emplace_back(a, s["Key"].get<std::string>(), b < a ? -1 : b - a);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, double>> out;
  for (auto& [a, k, d] : seen) out.emplace_back(k, d);
  return out;
}

namespace {
// The time of the first line from *at on that holds `text` and is stamped
// at or after `since`; *at moves past it. Negative if none.
double NextLineTime(const std::string& log, size_t* at, std::string_view text, double since) {
  while (*at < log.size()) {
    size_t end = log.find('\n', *at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + *at, end - *at);
    *at = end + 1;
    if (line.find(text) == std::string_view::npos) continue;
    double t = ParseTime(std::string(line.substr(0, line.find(' '))));
    if (t >= 0 && t >= since) return t;
  }
  return -1;
}
}  // namespace

double LogSpan(const std::string& log, const std::string& from, const std::string& to) {
  size_t at = 0;
  double start = NextLineTime(log, &at, from, 0);
  if (start < 0) return -1;
  double end = NextLineTime(log, &at, to, 0);
  return end < 0 ? -1 : end - start;
}

double LogTimeAfter(const std::string& log, double since, const std::string& text) {
  size_t at = 0;
  return NextLineTime(log, &at, text, since);
}

double StateStart(const std::string& contextJson, const std::string& key) {
  json j = json::parse(contextJson, nullptr, false);
  if (!j.is_object() || !j.contains("CombinedStatus") || !j["CombinedStatus"].is_object()) return -1;
  const json& c = j["CombinedStatus"];
  if (!c.contains("SubStatus") || !c["SubStatus"].is_array()) return -1;
  for (const auto& s : c["SubStatus"]) {
    if (s.is_object() && s.value("Key", std::string()) == key && s.contains("StartTime") && s["StartTime"].is_string()) {
      return ParseTime(s["StartTime"].get<std::string>());
    }
  }
  return -1;
}

double StateEnd(const std::string& contextJson, const std::string& key) {
  json j = json::parse(contextJson, nullptr, false);
  if (!j.is_object() || !j.contains("CombinedStatus") || !j["CombinedStatus"].is_object()) return -1;
  const json& c = j["CombinedStatus"];
  if (!c.contains("SubStatus") || !c["SubStatus"].is_array()) return -1;
  for (const auto& s : c["SubStatus"]) {
    if (s.is_object() && s.value("Key", std::string()) == key && s.contains("EndTime") && s["EndTime"].is_string()) {
      return ParseTime(s["EndTime"].get<std::string>());
    }
  }
  return -1;
}

bool StateSucceeded(const std::string& contextJson, const std::string& key) {
  json j = json::parse(contextJson, nullptr, false);
  if (!j.is_object() || !j.contains("CombinedStatus") || !j["CombinedStatus"].is_object()) return false;
  const json& c = j["CombinedStatus"];
  if (!c.contains("SubStatus") || !c["SubStatus"].is_array()) return false;
  for (const auto& s : c["SubStatus"]) {
    if (!s.is_object() || s.value("Key", std::string()) != key) continue;
    bool ended = s.contains("EndTime") && s["EndTime"].is_string() && ParseTime(s["EndTime"].get<std::string>()) > 0;
    bool failed = s.contains("FailureError") && !s["FailureError"].is_null();
    return ended && !failed && s.value("Progress", 0) == 100;
  }
  return false;
}

void AddSteps(std::string_view lines, double since, std::set<std::string>* ids) {
  static constexpr std::string_view kTag = "[ObjectID=";
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    const size_t tag = line.find(kTag);
    if (tag == std::string_view::npos) continue;
    const double t = ParseTime(std::string(line.substr(0, line.find(' '))));
    if (t < 0 || t < since) continue;
    // An ID may hold brackets ("116[1].4"): it ends at a blank or at "] ".
    std::string_view rest = line.substr(tag + kTag.size());
    const size_t stop = std::min(rest.find(' '), rest.find("] "));
    std::string_view id = rest.substr(0, stop);
    if (stop == std::string_view::npos && id.ends_with(']')) id.remove_suffix(1);
    if (!id.empty()) ids->emplace(id);
  }
}

bool SlotEndingWithItsSession(const std::string& row, const std::string& sourceLog) {
  std::istringstream w(row);
  std::string name, kind, wait, addr, more;
  if (!(w >> name >> kind >> wait >> addr) || (w >> more)) return false;
  return kind == "temporary" && wait == "ClientWrite" && addr != "-" &&
         sourceLog.find("Ending the database sessions from " + addr) != std::string::npos;
}

KillSpacing::Verdict KillSpacing::May(const std::string& appliance, double now, bool answered) const {
  auto it = kills_.find(appliance);
  if (it == kills_.end()) return Verdict::kStrike;
  const int recent = static_cast<int>(
      std::count_if(it->second.begin(), it->second.end(), [&](double t) { return now - t < kWindowSeconds; }));
  if (recent >= kMostWithin) return Verdict::kOwnRun;
  return answered ? Verdict::kStrike : Verdict::kWait;
}

void KillSpacing::Struck(const std::string& appliance, double now, int kills) {
  for (int i = 0; i < kills; ++i) kills_[appliance].push_back(now);
}

double CatchUpSeconds(double prepareStart, double logged, double watched) {
  double first = -1;
  for (double t : {logged, watched}) {
    if (t >= prepareStart && (first < 0 || t < first)) first = t;
  }
  return first < 0 ? -1 : first - prepareStart;
}

double SecondsAfter(double from, double to) {
  if (from < 0 || to < 0) return -1;
  return std::max(0.0, to - from);
}

double BothCaughtUpSeconds(double start, double dbAt, double filesAt) {
  if (start < 0 || dbAt < start || filesAt < start) return -1;
  return std::max(dbAt, filesAt) - start;
}

void CatchUpWatch::Add(const Look& look) {
  if (at_ >= 0) return;
  if (look.copying) {
    // A copy made again starts its mark again.
    sawCopy_ = true;
    mark_ = -1;
    markAt_ = -1;
    return;
  }
  if (mark_ < 0 && (sawCopy_ || look.standby)) {
    mark_ = look.position;
    markAt_ = look.at;
  }
  if (mark_ >= 0 && look.standby && look.replayed >= mark_) at_ = look.at;
}

double SideBySide(const std::function<bool()>& first, const std::function<bool()>& second) {
  const auto a = Clock::now();
  std::atomic<double> ended{-1};
  auto run = [&](const std::function<bool()>& job) {
    const bool ok = job();
    const double t = std::chrono::duration<double>(Clock::now() - a).count();
    for (double e = ended.load(); e < t && !ended.compare_exchange_weak(e, t);) {
    }
    return ok;
  };
  bool firstOk = false;
  std::thread other([&] { firstOk = run(first); });
  const bool secondOk = run(second);
  other.join();
  return firstOk && secondOk ? ended.load() : -1.0;
}

int64_t SeedPlan::FileBytes() const {
  int64_t n = 0;
  for (int64_t b : files) n += b;
  return n;
}

SeedPlan PlanSeed(double gb) {
  SeedPlan p;
  if (!(gb > 0)) return p;
  constexpr double kGiB = 1073741824.0;
  // Each table's share of the database and its bytes per row on disk
  // (heap and indexes), as a seed of these shapes measures them.
  for (const auto& [name, share, bytesPerRow] : {std::tuple{"lab_big", 0.5, 965.0}, std::tuple{"lab_events", 0.25, 555.0},
                                                 std::tuple{"lab_docs", 0.25, 2100.0}}) {
    p.tables.push_back({name, std::max<int64_t>(1000, std::llround(gb * kGiB * share / bytesPerRow))});
  }
  // A fixed draw: the same files for every run of a size.
  std::mt19937_64 draw(148);
  auto unit = [&] { return static_cast<double>(draw() >> 11) / 9007199254740992.0; };
  const int64_t small = std::llround(2000 * gb);
  int64_t left = std::llround(gb * kGiB / 2);
  for (int64_t i = 0; i < small; ++i) {
    const int64_t b = (4 << 10) + static_cast<int64_t>(unit() * (60 << 10));
    p.files.push_back(b);
    left -= b;
  }
  // The rest in files of 1-10 MB, more of them small than large.
  while (left > 0) {
    const double u = unit();
    const int64_t b = std::min<int64_t>(left, (1 << 20) + static_cast<int64_t>(u * u * (9 << 20)));
    p.files.push_back(std::max<int64_t>(b, 1 << 20));
    left -= b;
  }
  return p;
}

double ServicesStoppedAt(const std::string& eventsText, const std::string& appliance) {
  double stopped = -1;
  for (const Event& e : EventsOf(eventsText)) {
    if (e.appliance != appliance) continue;
    if (e.what == "service-stop") stopped = e.at;
    if (e.what == "service-start") stopped = -1;
  }
  return stopped;
}

namespace {

// The context's record of a state: when it started (seconds since the
// epoch; negative: not yet).
double StateStart(const json& ctx, const std::string& key) {
  if (!ctx.is_object() || !ctx.contains("CombinedStatus") || !ctx["CombinedStatus"].is_object()) return -1;
  const json& c = ctx["CombinedStatus"];
  if (!c.contains("SubStatus") || !c["SubStatus"].is_array()) return -1;
  for (const auto& s : c["SubStatus"]) {
    if (!s.is_object() || s.value("Key", std::string()) != key) continue;
    return s.contains("StartTime") && s["StartTime"].is_string() ? ParseTime(s["StartTime"].get<std::string>()) : -1;
  }
  return -1;
}

// The states' starts as a service log tells them ("Execute state: Stage",
// "Re-execute state: ..."), read as the log grows from where it stood when
// the watch began: the line comes just before the state's record is
// written. The first start of each state counts.
class StateLines {
 public:
  explicit StateLines(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    at_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  }

  void Poll() {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff size = in.tellg();
    if (size < at_) at_ = 0;  // a new file
    if (size == at_) return;
    in.seekg(at_);
    std::string more(static_cast<size_t>(std::min<std::streamoff>(size - at_, 8 << 20)), '\0');
    in.read(more.data(), static_cast<std::streamsize>(more.size()));
    more.resize(static_cast<size_t>(in.gcount()));
    const size_t whole = more.rfind('\n');
    if (whole == std::string::npos) return;
    at_ += static_cast<std::streamoff>(whole + 1);
    std::istringstream lines(more.substr(0, whole + 1));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("xecute state: ");
      if (at == std::string::npos) continue;
      const double t = ParseTime(line.substr(0, line.find(' ')));
      if (t > 0) started_.emplace(Strip(line.substr(at + 14)), t);
    }
  }

  // From the file's beginning: a log that is the run's own.
  void Restart() { at_ = 0; }

  // When the state started by the log; negative: not yet.
  double Start(const std::string& key) const {
    auto it = started_.find(key);
    return it == started_.end() ? -1 : it->second;
  }

 private:
  std::string path_;
  std::streamoff at_ = 0;
  std::map<std::string, double> started_;
};

// The addresses of an appliance's eth0 but its link-local one, sorted.
std::string Addresses(const Appliance& a) {
  std::istringstream in(a.Output("ip -o address show dev eth0"));
  std::vector<std::string> v;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(w), std::istream_iterator<std::string>()};
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if ((words[i] == "inet" || words[i] == "inet6") && words[i + 1].rfind("fe80:", 0) != 0) v.push_back(words[i + 1]);
    }
  }
  std::sort(v.begin(), v.end());
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Rows acknowledged by the writer: closed ranges of ids, merged.
class Acked {
 public:
  void Add(int64_t a, int64_t b) {
    std::lock_guard l(mu_);
    if (!r_.empty() && r_.back().second + 1 == a) {
      r_.back().second = b;
    } else {
      r_.emplace_back(a, b);
    }
  }
  int64_t Count() const {
    std::lock_guard l(mu_);
    int64_t n = 0;
    for (auto& [a, b] : r_) n += b - a + 1;
    return n;
  }
  // The rows of these ranges that a cluster holds whole, as SQL.
  std::string WholeQuery(const std::string& table) const {
    std::lock_guard l(mu_);
    if (r_.empty()) return "SELECT 0";
    std::string v;
    for (auto& [a, b] : r_) v += (v.empty() ? "" : ",") + ("(" + std::to_string(a) + "," + std::to_string(b) + ")");
    return "SELECT count(*) FROM (VALUES " + v + ") r(a, b) JOIN " + table +
           " w ON w.id BETWEEN r.a AND r.b WHERE w.payload = 'row ' || w.id || ' ' || md5(w.id::text)";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> r_;
};

// ---- The appliance at a real size.

// Runs the jobs at once, one thread each; whether all succeeded.
bool AllAtOnce(const std::vector<std::function<bool()>>& jobs) {
  std::vector<char> ok(jobs.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < jobs.size(); ++i) ts.emplace_back([&, i] { ok[i] = jobs[i]() ? 1 : 0; });
  for (auto& t : ts) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Rows of a table of the plan, ids a to b: a random part in hex and a part
// of text such as a service keeps, about 2:1 to a compressor as real data
// is, each row below the size at which the database would compress it.
std::string SeedRows(const std::string& table, int64_t a, int64_t b) {
  const std::string hex = "encode(sha512(random()::text::bytea), 'hex')";
  auto hexes = [&](int n) {
    std::string s = "encode(sha512(int8send(i)), 'hex')";
    for (int k = 1; k < n; ++k) s += " || " + hex;
    return s;
  };
  const std::string text =
      "' host=node-' || (i % 997) || '.lab.example owner=user' || (i % 89) || ' state=' || "
      "(ARRAY['active','retired','pending','failed'])[1 + i % 4] || ' path=/storage/data/' || (i % 1013) || '/' || i || "
      "'.dat note=the record as written by the service, kept for the audit of the appliance'";
  const std::string range = " FROM generate_series(" + std::to_string(a) + ", " + std::to_string(b) + ") i";
  if (table == "lab_big") {
    return "INSERT INTO lab_big SELECT i, now() - i * interval '1 s', i % 100, 0, " + hexes(5) + " || " + text + range;
  }
  if (table == "lab_events") {
    return "INSERT INTO lab_events SELECT i, now() - i * interval '10 ms', 'node-' || (i % 997), " + hexes(2) + " || " + text + range;
  }
  return "INSERT INTO lab_docs SELECT i, 'doc-' || i, " + hexes(10) + " || " + text + " || " + text + range;
}

// A file of `bytes` in hex of a random stream: about 2:1 to a compressor.
bool WriteSeedFile(const std::string& path, int64_t bytes, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string buf(1 << 20, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  bool ok = true;
  for (int64_t left = bytes; left > 0 && ok;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; i += 16) {
      // splitmix64: fast, and enough for content no compressor finds a pattern in.
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (size_t k = 0; k < 16 && i + k < n; ++k) buf[i + k] = kHex[(z >> (4 * k)) & 15];
    }
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    left -= static_cast<int64_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

struct Seeded {
  double seconds = -1;
  int64_t databaseBytes = 0, fileBytes = 0, fileCount = 0;
  int64_t bigRows = 0;
  std::string error;
};

// The source at `gb` GB: the plan's tables in the server database (each
// filled by sessions of its own, then indexed and vacuumed, as a database
// that has run for a while is) and its files under `folder/bulk`, all at
// once. A source seeded by an earlier run on the lab keeps its data.
Seeded SeedAtSize(const Appliance& src, const std::string& database, const std::string& folder, double gb,
                  const std::function<void(const std::string&)>& print) {
  Seeded r;
  const SeedPlan plan = PlanSeed(gb);
  const auto a = Clock::now();
  auto psql = [&](const std::vector<std::string>& statements) {
    std::string c = "timeout 1800 psql -X -qtA -v ON_ERROR_STOP=1 -d " + database;
    for (const auto& s : statements) c += " -c " + Quote(s);
    return src.Run(c + " >/dev/null") == 0;
  };
  const std::string bulk = folder + "/bulk";
  const bool dbKept = Strip(src.Output("psql -X -qtA -d " + database + " -c \"SELECT to_regclass('lab_big') IS NOT NULL\"")) == "t";
  const std::string seededMark = src.home + "/files.seeded";
  const bool filesKept = ::access(seededMark.c_str(), F_OK) == 0 && ::access(bulk.c_str(), F_OK) == 0;
  for (const auto& t : plan.tables) {
    if (t.name == "lab_big") r.bigRows = t.rows;
  }
  std::vector<std::function<bool()>> jobs;
  if (!dbKept) {
    jobs.push_back([&] {
      // The big table is vacuumed as a big one is set to be (at 1% of its
      // rows changed) and as slowly as one of hundreds of GB is; none is
      // vacuumed while it is filled.
      if (!psql({"SET client_min_messages = warning; "
                 "CREATE TABLE lab_big (id bigint NOT NULL, at timestamptz NOT NULL, kind integer NOT NULL, n integer NOT NULL, v text NOT NULL) "
                 "WITH (autovacuum_enabled = false, autovacuum_vacuum_scale_factor = 0.01, autovacuum_vacuum_cost_delay = 20, "
                 "autovacuum_vacuum_cost_limit = 50); "
                 "CREATE TABLE lab_events (id bigint NOT NULL, at timestamptz NOT NULL, host text NOT NULL, v text NOT NULL) WITH (autovacuum_enabled = false); "
                 "CREATE TABLE lab_docs (id bigint NOT NULL, name text NOT NULL, v text NOT NULL) WITH (autovacuum_enabled = false)"})) {
        return false;
      }
      std::vector<std::function<bool()>> fill;
      for (const auto& t : plan.tables) {
        // The big table in two sessions, so that no session fills more than a quarter.
        const int parts = t.name == "lab_big" ? 2 : 1;
        for (int k = 0; k < parts; ++k) {
          const int64_t from = 1 + t.rows * k / parts, to = t.rows * (k + 1) / parts;
          fill.push_back([&psql, name = t.name, from, to] { return psql({SeedRows(name, from, to)}); });
        }
      }
      if (!AllAtOnce(fill)) return false;
      std::vector<std::function<bool()>> index;
      for (const auto& q : {"CREATE UNIQUE INDEX lab_big_pk ON lab_big (id)", "CREATE INDEX lab_big_kind_at ON lab_big (kind, at)",
                            "CREATE UNIQUE INDEX lab_events_pk ON lab_events (id)", "CREATE INDEX lab_events_at ON lab_events (at)",
                            "CREATE UNIQUE INDEX lab_docs_pk ON lab_docs (id)", "CREATE UNIQUE INDEX lab_docs_name ON lab_docs (name)"}) {
        index.push_back([&psql, q] {
          return psql({std::string("SET maintenance_work_mem = '256MB'; SET max_parallel_maintenance_workers = 0; ") + q});
        });
      }
      if (!AllAtOnce(index)) return false;
      std::vector<std::function<bool()>> settle;
      for (const auto& t : plan.tables) {
        settle.push_back([&psql, name = t.name] {
          return psql({"ALTER TABLE " + name + " ADD PRIMARY KEY USING INDEX " + name + "_pk, SET (autovacuum_enabled = true)",
                       "VACUUM (ANALYZE) " + name});
        });
      }
      // Autovacuum looks at the tables every 2 s, not every minute: the
      // lab's database is small, and a big table's vacuum must come within
      // the replication, as it would on a database of hundreds of GB.
      // The checkpoint lets the WAL of the fill go (gigabytes at a real
      // size), before the copies that would hold it beside theirs.
      return AllAtOnce(settle) && psql({"ALTER SYSTEM SET autovacuum_naptime = '2s'", "SELECT pg_reload_conf()", "CHECKPOINT"});
    });
  }
  if (!filesKept) {
    // Files in four threads, each every fourth of the plan.
    if (::system(("rm -rf " + Quote(bulk) + " && mkdir -p " + Quote(bulk)).c_str()) != 0) {
      r.error = "cannot make " + bulk;
      return r;
    }
    constexpr int kWriters = 4;
    for (int w = 0; w < kWriters; ++w) {
      jobs.push_back([&, w] {
        for (size_t i = static_cast<size_t>(w); i < plan.files.size(); i += kWriters) {
          const std::string name = (plan.files[i] >= (1 << 20) ? "/m" : "/s") + std::to_string(i);
          if (!WriteSeedFile(bulk + name, plan.files[i], i + 1)) return false;
        }
        return true;
      });
    }
  }
  if (dbKept || filesKept) print(std::string("the source's ") + (dbKept && filesKept ? "database and files" : dbKept ? "database" : "files") +
                                 " at size are kept from an earlier run on this lab");
  if (!AllAtOnce(jobs)) {
    r.error = "the seeding failed (see the source's database log)";
    return r;
  }
  if (!filesKept && !WriteText(seededMark, "", 0644)) {
    r.error = "cannot mark " + bulk + " seeded";
    return r;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - a).count();
  r.databaseBytes = std::atoll(Strip(src.Output("psql -X -qtA -d " + database + " -c \"SELECT pg_database_size(current_database())\"")).c_str());
  r.fileBytes = plan.FileBytes();
  r.fileCount = static_cast<int64_t>(plan.files.size());
  return r;
}

}  // namespace

UpgradeReport RunUpgrade(Lab& lab, const UpgradeOptions& o) {
  UpgradeReport r;
  std::mutex printMu;
  auto print = [&](const std::string& line) {
    std::lock_guard l(printMu);
    if (o.print) o.print(line);
  };
  auto t0 = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto stamp = [&](const std::string& line) {
    char at[32];
    std::snprintf(at, sizeof at, "[%7.1f s] ", elapsed());
    print(at + line);
  };
  Appliance* src = lab.Find("source");
  Appliance* tgt = lab.Find("target");
  if (!src || !tgt || !src->Running() || !lab.ManagedServer() || tgt->Present()) {
    r.error = "the lab has no running source, no target left to deploy or no managed server";
    return r;
  }
  auto fail = [&](const std::string& why) {
    r.error = why;
    r.totalSeconds = elapsed();
    print("FAILED: " + why);
    return r;
  };
  const std::string work = lab.Dir() + "/upgrade";
  if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make " + work);
  auto sql = [&](const Appliance& a, const std::string& q) {
    return Strip(a.Output("timeout 120 psql -X -qtA -v ON_ERROR_STOP=1 -d " + std::string(kDatabase) + " -c " + Quote(q)));
  };

  // ---- The source's data: the server database and a replicated folder
  // (kept from an earlier run on the same lab).
  print("preparing the source's data");
  if (src->Run("timeout 120 psql -X -qtA -d postgres -c 'CREATE DATABASE \"" + std::string(kDatabase) + "\"' >/dev/null 2>&1; timeout 120 psql -X -qtA -v ON_ERROR_STOP=1 -d " +
               kDatabase + " -c " +
               Quote("SET client_min_messages = warning; CREATE TABLE IF NOT EXISTS lab_bulk AS SELECT i, md5(i::text) || repeat('x', 400) AS v FROM "
                     "generate_series(1, 100000) i; CREATE TABLE IF NOT EXISTS " + std::string(kTable) +
                     " (id integer PRIMARY KEY, payload text NOT NULL)") +
               " >/dev/null") != 0) {
    return fail("cannot make the writer's table on the source");
  }
  const int64_t firstId = std::atoll(sql(*src, "SELECT coalesce(max(id), 0) + 1 FROM " + std::string(kTable)).c_str());
  if (firstId <= 0) return fail("cannot read the writer's table on the source");
  const std::string files = src->root + kFiles;
  // The folder is the one the release's backup manifest names.
  if (src->Run("mkdir -p " + Quote(files) + " && cd " + Quote(files) + " && for i in $(seq 1 " +
               std::to_string(o.files) + "); do head -c 65536 /dev/urandom > f$i; done") != 0) {
    return fail("cannot make the replicated files on the source");
  }
  int64_t bigRows = 0;
  if (o.sizeGB > 0) {
    // At its peak the lab's folder holds the source's data twice (the plain
    // tools' copies, then the target's) and WAL beside it: a disk that
    // cannot take that fails every other run on the machine too.
    struct statvfs fsInfo {};
    if (::statvfs(lab.Dir().c_str(), &fsInfo) == 0) {
      const double freeGB = static_cast<double>(fsInfo.f_bavail) * fsInfo.f_frsize / 1073741824.0;
      const double needGB = o.sizeGB * 3.3 + 2;
      if (freeGB < needGB) {
        char why[200];
        std::snprintf(why, sizeof why, "a run at --size %.2f needs about %.0f GB free on the disk of %s; it has %.1f GB", o.sizeGB, needGB,
                      lab.Dir().c_str(), freeGB);
        return fail(why);
      }
    }
    char what[96];
    std::snprintf(what, sizeof what, "seeding the source at %.2f GB of database and %.2f GB of files", o.sizeGB, o.sizeGB / 2);
    print(what);
    const Seeded sd = SeedAtSize(*src, kDatabase, files, o.sizeGB, print);
    if (!sd.error.empty()) return fail(sd.error);
    r.seeding = sd.seconds;
    r.databaseBytes = sd.databaseBytes;
    r.fileBytes = sd.fileBytes;
    r.fileCount = sd.fileCount;
    bigRows = sd.bigRows;
    std::snprintf(what, sizeof what, "seeding: %.1f s (database %.2f GB, files %.2f GB in %lld)", sd.seconds, sd.databaseBytes / 1073741824.0,
                  sd.fileBytes / 1073741824.0, static_cast<long long>(sd.fileCount));
    print(what);
  }

  // At a real size each measured copy starts from a settled disk: what the
  // seeding, or the copy before, left unwritten in the page cache would be
  // written back during the next copy and charged to it (the machine may
  // keep dirty pages for minutes).
  auto settle = [&] {
    if (o.sizeGB <= 0) return;
    const int fd = ::open(lab.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
  };

  // ---- The plain tools on the same data, same lan and same ssh, all before
  // the upgrade is applied: beside it they would slow its copies and it
  // theirs, and the status would go unwatched while they run. The target
  // is deployed by the upgrade, so they copy within the source, to its own
  // lan address. pg_basebackup runs as the replication runs it (TLS,
  // --progress, no manifest, the WAL in a folder of its own); its own
  // defaults once more, for what the flags cost.
  const std::string productFlags = " --dbname " + Quote("host=" + src->ipv4 + " user=postgres sslmode=require") +
                                   " --checkpoint fast --wal-method stream --progress --no-manifest -w";
  auto basebackup = [&](const std::string& dir, bool asProduct) {
    const std::string flags = asProduct ? productFlags + " --waldir " + Quote(dir + "-wal")
                                        : " -h " + src->ipv4 + " -U postgres -X stream -c fast -w";
    const int rc = src->Run("rm -rf " + Quote(dir) + " " + Quote(dir + "-wal") + " && timeout 1200 pg_basebackup -D " +
                            Quote(dir) + flags + " >/dev/null 2>>" + Quote(work + "/basebackup.log"));
    return rc == 0;
  };
  // Each copy goes once it is measured.
  auto removeCopy = [&](const std::string& dir) { src->Run("rm -rf " + Quote(dir) + " " + Quote(dir + "-wal")); };
  for (const bool asProduct : {true, false}) {
    settle();
    const auto a = Clock::now();
    const bool ok = basebackup(work + "/basebackup", asProduct);
    const double took = ok ? std::chrono::duration<double>(Clock::now() - a).count() : -1;
    removeCopy(work + "/basebackup");
    (asProduct ? r.basebackup : r.basebackupPlain) = took;
    print(std::string(asProduct ? "pg_basebackup of the source's cluster over the lan, as the replication runs it: "
                                : "pg_basebackup with its own defaults (a manifest, no progress): ") +
          Fixed(took, 2));
  }
  // The receiving side names the appliance's paths, as the replication's
  // does: a folder of the source's that nothing replicates.
  auto rsyncTo = [&](const std::string& dir) {
    const int rc = src->Run("timeout 1200 rsync -a " + Quote(files + "/") + " root@" + src->ipv4 + ":" + Quote(dir + "/") + " 2>>" +
                            Quote(work + "/rsync.log"));
    return rc == 0;
  };
  {
    settle();
    const auto a = Clock::now();
    r.rsync = rsyncTo("/storage/lab-rsync-reference") ? std::chrono::duration<double>(Clock::now() - a).count() : -1;
    removeCopy(src->root + "/storage/lab-rsync-reference");
    print("rsync -a of the replicated files over ssh: " + Fixed(r.rsync, 2));
  }
  // Both at once, as the upgrade replicates them: until the later ends.
  auto sideBySide = [&] {
    settle();
    const double took = SideBySide([&] { return basebackup(work + "/basebackup-both", true); },
                                   [&] { return rsyncTo("/storage/lab-rsync-both"); });
    removeCopy(work + "/basebackup-both");
    removeCopy(src->root + "/storage/lab-rsync-both");
    return took;
  };
  r.sideBySide = sideBySide();
  print("pg_basebackup and rsync -a side by side: " + Fixed(r.sideBySide, 2));

  // ---- What the source's services and housekeeping write: the lab's events,
  // its own sessions, the services' stop lock.
  const std::string events = lab.Dir() + "/events";
  std::atomic<bool> stopWriter{false};
  // The source's database, for the lab's own sessions (one per thread).
  std::string sourceSocket;
  for (const auto& w : src->Enter()) {
    if (w.starts_with("PGHOST=")) sourceSocket = w.substr(7);
  }
  auto session = [&] { return std::make_unique<PsqlSession>(src->home + "/bin/psql", sourceSocket, kDatabase); };
  // The writer stands for the source's services: it writes under their
  // stop's lock and only while they run (the switchover stops them before
  // its last replication, and a cancel starts them again), so that a stop
  // waits for the write in flight and no write comes after it.
  const std::string writerLock = src->home + "/writer.lock";
  auto servicesStopped = [&, seen = size_t{0}, stopped = false]() mutable {
    auto ev = Events(events);
    for (; seen < ev.size(); ++seen) {
      const Event& e = ev[seen];
      if (e.appliance == "source" && e.what == "service-stop") stopped = true;
      if (e.appliance == "source" && e.what == "service-start") stopped = false;
    }
    return stopped;
  };
  // Runs `write` under the lock unless the services are stopped; false
  // when they are.
  auto whileRunning = [&](const std::function<void()>& write) {
    int fd = ::open(writerLock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    const bool stopped = servicesStopped();
    if (!stopped) write();
    if (fd >= 0) ::close(fd);
    return !stopped;
  };

  // ---- A busy database at a real size, from the replication's start: the
  // big table updated while the services run (their own work, under their
  // stop's lock), so that autovacuum works on it as they stop; and
  // housekeeping that their stop does not end, a session writing WAL
  // without pause (no rows the checks count) until the source's database
  // stops and ends its connection.
  std::thread updater, housekeeping;
  std::atomic<bool> stopBusy{false}, housekeepingDone{false};
  // Set while the busy database runs beside the plain tools' reference.
  std::atomic<bool> busyForReference{false};
  std::atomic<int64_t> updatedRows{0};
  const std::string housekeepingPid = src->home + "/housekeeping.pid", housekeepingLog = src->home + "/housekeeping.log";
  auto startBusy = [&] {
    if (o.sizeGB <= 0 || bigRows <= 0 || updater.joinable()) return;
    updater = std::thread([&] {
      auto db = session();
      constexpr int64_t kBatch = 500;
      const int64_t blocks = std::max<int64_t>(1, bigRows / kBatch);
      for (int64_t block = 0; !stopBusy && !stopWriter;) {
        // Blocks far apart, so that the changed rows lie all over the table.
        block = (block + 7919) % blocks;
        const std::string q = "UPDATE lab_big SET n = n + 1, at = now() WHERE id BETWEEN " + std::to_string(block * kBatch + 1) +
                              " AND " + std::to_string((block + 1) * kBatch);
        bool ok = false;
        if (!whileRunning([&] { ok = db->Query(q, 20000).has_value(); })) {
          break;
        }
        if (ok) updatedRows += kBatch;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    housekeeping = std::thread([&] {
      const double from = WallNow();
      const std::string q = "SELECT pg_logical_emit_message(false, 'lab', repeat(md5(random()::text), 32)) FROM pg_sleep(0.01);";
      // The shell's "Terminated", when the run ends the session, is none of the run's output.
      src->Run("yes " + Quote(q) + " | PGAPPNAME=lab-housekeeping timeout 7200 psql -X -q -d " + std::string(kDatabase) +
               " >/dev/null 2>" + Quote(housekeepingLog) + " & echo $! > " + Quote(housekeepingPid) + "; wait $! 2>/dev/null");
      housekeepingDone = true;
      const std::string said = ReadText(housekeepingLog, 1 << 16);
      const bool terminated = said.find("terminating connection") != std::string::npos ||
                              said.find("server closed the connection") != std::string::npos ||
                              said.find("connection to server was lost") != std::string::npos;
      stamp("the housekeeping session wrote WAL for " + Fixed(WallNow() - from, 1) + " and ended " +
            (stopBusy && !terminated ? std::string(busyForReference ? "with the plain tools' reference" : "with the run")
             : terminated            ? std::string("as the source's database stopped and ended its connection (as it should)")
                                     : "by itself: " + Strip(said.substr(0, 300))));
    });
  };
  auto endBusy = [&] {
    stopBusy = true;
    if (updater.joinable()) updater.join();
    if (!housekeeping.joinable()) return;
    // Still writing (the source's database runs on, a cancelled run): its
    // own process is ended.
    if (!housekeepingDone) {
      const pid_t pid = static_cast<pid_t>(std::atoi(ReadText(housekeepingPid).c_str()));
      if (pid > 1 && !housekeepingDone) ::kill(pid, SIGTERM);
    }
    housekeeping.join();
    if (updatedRows > 0) {
      print("the big table: " + std::to_string(updatedRows.load()) + " rows updated during " +
            (busyForReference ? "the plain tools' reference" : "the replication"));
    }
  };
  // The plain tools side by side once more, beside the same busy database
  // that the replication copies (its updates, autovacuum, housekeeping):
  // what that load costs any copy is not the upgrade's, so its catch-up is
  // measured against this; the idle figure is kept beside it.
  if (o.sizeGB > 0 && bigRows > 0 && r.sideBySide >= 0) {
    busyForReference = true;
    startBusy();
    const double busy = sideBySide();
    endBusy();
    busyForReference = false;
    stopBusy = false;
    housekeepingDone = false;
    updatedRows = 0;
    r.sideBySideIdle = r.sideBySide;
    r.sideBySide = busy;
    print("pg_basebackup and rsync -a side by side, beside the busy database: " + Fixed(busy, 2));
  }
  settle();

  // ---- The release to upgrade to.
  std::string err;
  std::string ova = lab.Ova(&err);
  if (ova.empty()) return fail("no OVA: " + err);
  std::string version = o.version;
  if (version.empty()) {
    std::string v = RunOut("tar -xOf " + Quote(ova) + " zelc.ovf 2>/dev/null");
    size_t a = v.find("<Version>"), b = v.find("</Version>");
    if (a != std::string::npos && b != std::string::npos && b > a) version = v.substr(a + 9, b - a - 9);
  }
  std::string password = o.rootPassword.empty() ? lab.RootPassword() : o.rootPassword;
  const std::string repository = work + "/repository";
  if (!MakeLabRepository(repository, version, &err)) {
    return fail(err);
  }

  // ---- The source as it is before the upgrade, for a cancel's checks.
  const std::string baseAddresses = Addresses(*src);
  const std::string baseHost = Strip(src->Output("hostnamectl status | head -1"));
  const std::string servicesOf = "awk '{print $1, $3}' \"$ZELC_FAKE_SERVICES\"";
  const std::string baseServices = src->Output(servicesOf);

  // ---- A session on the source's API.
  Api api(src->SocketPath(), work);
  if (std::string why; !api.Login("root", password, &why)) return fail("no session on the source: " + why);
  print("session made on the source");

  // The target's management interface, which the simulator plays behind the
  // target's port 5480: configured at once, for the target's root.
  {
    json states = {{"states", json::array({"CONFIGURED"})}, {"user", "root"}, {"password", password}};
    if (auto r = lab.ManagedServer()->Control("deployment_states", states.dump()); !r) {
      return fail("the managed server did not take the target's management states: " + r.error().Text());
    }
  }

  // The check of the upgrade that was set (no spec of its own): false and
  // why when it does not succeed or reports errors.
  auto check = [&](Api& on, std::string* why) {
    auto c = on.Call("POST", std::string(kUpgrade) + "?action=check&tvk-task=true");
    json task = json::parse(c.body, nullptr, false);
    if (c.status != 202 || !task.is_string()) {
      *why = "check answered " + std::to_string(c.status) + " " + Short(c.body);
      return false;
    }
    std::string taskStatus;
    json taskInfo;
    for (auto end = Clock::now() + std::chrono::minutes(20); Clock::now() < end;) {
      auto t = on.Call("GET", "/pqy/tasks/" + task.get<std::string>());
      taskInfo = json::parse(t.body, nullptr, false);
      if (t.status == 200 && taskInfo.is_object()) taskStatus = taskInfo.value("status", std::string());
      if (taskStatus == "SUCCEEDED" || taskStatus == "FAILED" || taskStatus == "CANCELED") break;
      if (t.status != 200 && t.status != 0) {
        *why = "the check task answered " + std::to_string(t.status) + " " + Short(t.body);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (taskStatus != "SUCCEEDED") {
      *why = "the check ended " + (taskStatus.empty() ? "not at all" : taskStatus) + ": " + ErrorsOf(taskInfo);
      return false;
    }
    json errors = json::array();
    if (taskInfo.contains("result") && taskInfo["result"].is_object()) {
      const json& n = taskInfo["result"].value("notifications", json::object());
      if (n.is_object() && n.contains("errors")) errors = n["errors"];
    }
    if (errors.is_array() && !errors.empty()) {
      *why = "the check reports errors: " + ErrorsOf(errors);
      return false;
    }
    return true;
  };

  // ---- The spec: set, checked, applied.
  std::string spec = LabUpgradeSpec(lab, ova, repository, version, password);
  auto set = api.Call("PUT", kUpgrade, spec);
  if (set.status != 204) return fail("set answered " + std::to_string(set.status) + " " + Short(set.body));
  print("upgrade spec set (version " + version + ")");
  // The source's log before the check: a lab a cancelled run left holds
  // that run's lines too.
  const std::string srcLogFile = src->root + "/var/log/zelc/zelc.log";
  const size_t logBefore = ReadText(srcLogFile).size();
  if (std::string why; !check(api, &why)) return fail(why);
  print("upgrade checked: no errors");
  // The interoperability precheck of that check, over the validation the
  // source serves from the lab's bundle.
  const std::string logNow = ReadText(srcLogFile);
  const std::vector<std::string> interopRows =
      InteropRows(logNow.size() >= logBefore ? logNow.substr(logBefore) : logNow);
  for (const auto& row : interopRows) print("interoperability precheck: " + row);
  const double appliedAt = WallNow();
  auto apply = api.Call("POST", std::string(kUpgrade) + "?action=apply", "{}");
  if (apply.status != 204) return fail("apply answered " + std::to_string(apply.status) + " " + Short(apply.body));
  print("upgrade applied");

  // ---- The writer: rows in batches, files changed. During replication
  // only (o.rows rows), or from now to the end of the run.
  std::atomic<int> committed{0};
  std::atomic<bool> writerCut{false};  // the services stopped before the writer was done
  Acked acked;
  std::atomic<int64_t> ambiguous{0};
  std::mutex changedMu;
  std::map<std::string, std::string> changed;  // path below the folder -> sha256
  std::thread writer;
  auto changeFile = [&](int index) {
    std::string name = index % 2 == 0 ? "f" + std::to_string(index / 2 + 1) : "new" + std::to_string(index);
    std::string path = files + "/" + name;
    if (src->Run("head -c 32768 /dev/urandom > " + Quote(path + ".w") + " && mv " + Quote(path + ".w") + " " + Quote(path)) == 0) {
      std::lock_guard l(changedMu);
      changed[name] = Sha256(path);
    }
  };
  std::unique_ptr<PsqlSession> writerSession = session();  // the writer's thread only
  auto insert = [&](int64_t first, int64_t last) {
    std::string q = "INSERT INTO " + std::string(kTable) + " SELECT i, 'row ' || i || ' ' || md5(i::text) FROM generate_series(" +
                    std::to_string(first) + ", " + std::to_string(last) + ") i";
    return writerSession->Query(q, 20000).has_value();
  };
  auto startWriter = [&] {
    writer = std::thread([&] {
      if (!o.writeThroughout) {
        const int batch = 100;
        int changedSoFar = 0;
        for (int first = 1; first <= o.rows && !stopWriter; first += batch) {
          int last = std::min(o.rows, first + batch - 1);
          bool ok = false;
          if ((writerCut = !whileRunning([&] {
                if (!(ok = insert(firstId + first - 1, firstId + last - 1))) return;
                acked.Add(firstId + first - 1, firstId + last - 1);
                committed = last;
                // A changed file and a new one every few batches.
                int want = static_cast<int>(static_cast<int64_t>(o.changedFiles) * last / std::max(1, o.rows));
                for (; changedSoFar < want; ++changedSoFar) changeFile(changedSoFar);
              })) ||
              !ok) {
            break;
          }
        }
        return;
      }
      // Throughout: a batch of 50 every 100 ms while the services run; a
      // failed batch (the database stopped, or the insert's fate unknown)
      // is not counted and its ids are not used again.
      int64_t next = firstId;
      int batches = 0, changedSoFar = 0;
      while (!stopWriter) {
        bool failed = false;
        whileRunning([&] {
          const int64_t first = next, last = next + 49;
          next += 50;
          if (insert(first, last)) {
            acked.Add(first, last);
            committed += 50;
          } else {
            ++ambiguous;
            failed = true;
          }
          if (++batches % 5 == 0 && changedSoFar < o.changedFiles) changeFile(changedSoFar++);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(failed ? 500 : 100));
      }
    });
  };
  if (o.writeThroughout) startWriter();

  // ---- The hooks, on a watcher thread of their own.
  std::mutex hookMu;  // r.hooks and the hooks' API
  for (const auto& h : o.hooks) r.hooks.push_back({h.name, h.state});
  std::atomic<bool> followTarget{false}, stopHooks{false};
  // A cancel is under way: no later hook fires.
  std::atomic<bool> canceling{false};
  std::unique_ptr<Api> hookSrc, hookTgt;
  std::mutex hookApiMu;  // the hooks' sessions, for acts and heals on their two threads
  auto hookCall = [&](const std::string& method, const std::string& path) {
    std::lock_guard apiLock(hookApiMu);
    std::unique_ptr<Api>& a = followTarget ? hookTgt : hookSrc;
    Appliance* on = followTarget ? tgt : src;
    if (!a) {
      a = std::make_unique<Api>(on->SocketPath(), work);
      std::string why;
      if (!a->Login("root", password, &why)) {
        a.reset();
        return 0;
      }
    }
    return a->Call(method, std::string(kUpgrade) + path, method == "POST" ? "{}" : "").status;
  };
  // The run's kills, per appliance, and the instance each struck last.
  KillSpacing spacing;
  std::map<std::string, pid_t> killedLast;
  auto recoveredAll = [&](size_t before) {
    for (size_t j = 0; j < before; ++j) {
      if (o.hooks[j].resumes && r.hooks[j].fired && r.hooks[j].recovered < 0) return false;
    }
    return true;
  };
  // Heals a fired fault once its time is up (or at the end).
  std::vector<char> healed(o.hooks.size(), 0);
  auto healDue = [&](size_t i, bool end) {
    const UpgradeHook& h = o.hooks[i];
    double at;
    {
      std::lock_guard l(hookMu);
      if (!h.heal || healed[i] || !r.hooks[i].fired || r.hooks[i].note == "nothing to act on" || r.hooks[i].note.empty()) return;
      at = r.hooks[i].at;
    }
    if (!end && elapsed() < at + h.lasting) return;
    healed[i] = 1;
    HookContext ctx{lab, elapsed(), hookCall, 0, src, tgt};
    std::string note = h.heal(ctx);
    stamp("hook " + h.name + " heals: " + (note.empty() ? "nothing to heal" : note));
  };
  std::thread watcher;
  if (!o.hooks.empty()) {
    watcher = std::thread([&] {
      // The source's log from this run on; the target's is its own (a new
      // appliance each run).
      StateLines srcLines(src->root + "/var/log/zelc/zelc.log");
      std::optional<StateLines> tgtLines;
      // Whether a hook's event was looked for and had not come since the
      // last strike of an earlier hook: one that has come by the first look
      // after such a strike (whose act, recovery or spacing kept the hook
      // from looking) came while it could not strike.
      std::vector<char> notYet(o.hooks.size(), 0);
      double lastStrike = -1;  // seconds since the epoch
      while (!stopHooks) {
        // A state's log line seen before its record: the record comes
        // within moments.
        bool soon = false;
        json sc = json::parse(ReadText(src->root + "/var/lib/tarvik-zelc/zor.json"), nullptr, false);
        json tc = tgt->Present() ? json::parse(ReadText(tgt->root + "/var/lib/tarvik-zelc/zor.json"), nullptr, false) : json();
        srcLines.Poll();
        if (tgt->Present()) {
          if (!tgtLines) {
            tgtLines.emplace(tgt->root + "/var/log/zelc/zelc.log");
            tgtLines->Restart();
          }
          tgtLines->Poll();
        }
        for (size_t i = 0; i < o.hooks.size(); ++i) {
          const UpgradeHook& h = o.hooks[i];
          bool waiting;
          {
            std::lock_guard l(hookMu);
            if (r.hooks[i].fired || r.hooks[i].passed || !r.hooks[i].spaced.empty() || canceling) continue;
            waiting = !recoveredAll(i);
          }
          // A point in time waits for the hooks before it to recover; an
          // event is watched meanwhile, and one that comes then has passed.
          if (waiting && !h.due) continue;
          // A state has started once its record shows it, on either
          // appliance: the service then knows it began and resumes it after
          // a crash (struck between its log line and its record, it would
          // find the state never begun). Its log line, which comes just
          // before, has the watch look again at once.
          double start = -1;
          for (double t : {StateStart(sc, h.state), StateStart(tc, h.state)}) {
            if (t > 0 && (start <= 0 || t < start)) start = t;
          }
          if (start <= 0 && (srcLines.Start(h.state) > 0 || (tgtLines && tgtLines->Start(h.state) > 0))) soon = true;
          if (start <= 0 || WallNow() < start + h.after) continue;
          HookContext ctx{lab, elapsed(), hookCall, start, src, tgt};
          if (h.due && !h.due(ctx)) {
            notYet[i] = 1;
            continue;
          }
          if (h.due && !notYet[i] && lastStrike >= start) waiting = true;
          if (waiting) {
            std::lock_guard l(hookMu);
            r.hooks[i].passed = true;
            stamp("hook " + h.name + ": its point came while it waited for the case before it to recover; it runs on its own");
            continue;
          }
          // Its moment came, but the upgrade has ended since (the hook
          // waited for one before it): nothing of the upgrade to strike.
          auto ended = [](const json& c) {
            const std::string st = c.is_object() ? c.value("StatusState", std::string()) : "";
            return st == "UPGRADED" || st == "CANCELED";
          };
          if (ended(tc) || (ended(sc) && !tgt->Present())) {
            std::lock_guard l(hookMu);
            if (!r.hooks[i].afterEnd) stamp("hook " + h.name + ": its point came after the upgrade ended");
            r.hooks[i].afterEnd = true;
            continue;
          }
          // A kill waits for the instance struck last to answer, and one
          // that would pass the service manager's restart limit strikes in
          // a run of its own.
          const bool isKill = h.resumes && (h.appliance == "source" || h.appliance == "target");
          if (isKill) {
            Appliance* a = h.appliance == "source" ? src : tgt;
            const bool answered = !spacing.Struck(h.appliance) ||
                                  (a->Present() && a->ZelcPid() != killedLast[h.appliance] && a->ZelcAnswers());
            const KillSpacing::Verdict v = spacing.May(h.appliance, WallNow(), answered);
            if (v == KillSpacing::Verdict::kWait) {
              // The event stays come: it is no longer "not yet".
              notYet[i] = 0;
              continue;
            }
            if (v == KillSpacing::Verdict::kOwnRun) {
              std::lock_guard l(hookMu);
              r.hooks[i].spaced = "its point came as the " + std::to_string(KillSpacing::kMostWithin + 1) + "th kill of the " +
                                  h.appliance + "'s zelc within ten seconds, past its service manager's restart limit";
              stamp("hook " + h.name + ": not struck, " + r.hooks[i].spaced + "; it runs on its own");
              continue;
            }
          }
          ctx.runSeconds = elapsed();
          std::string note;
          {
            std::lock_guard l(hookMu);
            r.hooks[i].fired = true;
            r.hooks[i].at = elapsed();
            // An event is seen as it comes: no point in time to be late for.
            r.hooks[i].late = h.due ? 0.0 : std::max(0.0, WallNow() - (start + h.after));
          }
          note = h.act ? h.act(ctx) : "";
          const bool struck = !note.empty() && !note.starts_with(kNotStruck);
          if (struck) {
            lastStrike = WallNow();
            std::fill(notYet.begin() + static_cast<std::ptrdiff_t>(i) + 1, notYet.end(), 0);
          }
          if (isKill && struck) {
            // Each "of zelc PID" in its note is a kill; the last names the
            // instance struck last.
            int kills = 0;
            pid_t last = 0;
            for (size_t at = note.find("of zelc "); at != std::string::npos; at = note.find("of zelc ", at + 1)) {
              ++kills;
              last = static_cast<pid_t>(std::atoi(note.c_str() + at + 8));
            }
            spacing.Struck(h.appliance, WallNow(), std::max(kills, 1));
            killedLast[h.appliance] = last;
          }
          {
            std::lock_guard l(hookMu);
            // An act may wait for its moment: the fault begins when it acts.
            r.hooks[i].at = elapsed();
            r.hooks[i].wall = WallNow();
            r.hooks[i].note = note.empty() ? "nothing to act on" : note;
            r.hooks[i].step = struck ? ctx.step : -1;
            // A hook that found nothing to act on waits for nothing.
            if (!struck) r.hooks[i].recovered = 0;
          }
          char since[64];
          std::snprintf(since, sizeof since, " (%.2f s after %s began)", WallNow() - start, h.state.c_str());
          stamp("hook " + h.name + ": " + (note.empty() ? "nothing to act on" : note) + since);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(soon ? 2 : 20));
      }
    });
  }
  // Faults heal on a thread of their own: an act may wait a while for its
  // moment (a cut waiting for the database's copy), and a fault due to heal
  // meanwhile must not last longer for it.
  std::thread healer;
  if (std::any_of(o.hooks.begin(), o.hooks.end(), [](const UpgradeHook& h) { return static_cast<bool>(h.heal); })) {
    healer = std::thread([&] {
      while (!stopHooks) {
        for (size_t i = 0; i < o.hooks.size(); ++i) healDue(i, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The database's catch-up, watched on the source itself: the service's
  // own line ("Remaining data to be replicated is 0, state:streaming")
  // comes from a poll every 10 s that sees the lag of that instant, which
  // the busy database (its updates, the housekeeping's WAL) may never leave
  // at 0. So the lab reads every 100 ms from Prepare's start until the
  // switchover begins where the target's copy and standby stand
  // (CatchUpWatch): caught up once the standby has replayed past the
  // source's position as the copy ended.
  std::atomic<double> streamingAt{-1};
  std::atomic<bool> stopStreamWatch{false};
  std::thread streamWatch([&] {
    auto db = std::make_unique<PsqlSession>(src->home + "/bin/psql", sourceSocket, "postgres");
    const double since = WallNow();
    const std::string target = "host(client_addr) IN ('" + tgt->ipv4 + "', '" + tgt->ipv6 + "')";
    const std::string q =
        "SELECT (SELECT count(*) FROM pg_stat_replication WHERE application_name = 'pg_basebackup' AND " + target +
        ") || ' ' || (SELECT count(*) || ' ' || coalesce(max(pg_wal_lsn_diff(replay_lsn, '0/0'))::bigint, 0) FROM "
        "pg_stat_replication WHERE coalesce(application_name, '') <> 'pg_basebackup' AND pid NOT IN (SELECT active_pid FROM "
        "pg_replication_slots WHERE slot_type = 'logical' AND active_pid IS NOT NULL) AND " + target +
        ") || ' ' || pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint";
    CatchUpWatch watch;
    while (!stopStreamWatch) {
      const std::string context = ReadText(src->root + "/var/lib/tarvik-zelc/zor.json");
      const double prepare = StateStart(context, "Prepare");
      if (StateStart(context, "Switchover") >= since) break;
      if (prepare >= since - 1 && src->Running()) {
        const double asked = WallNow();
        std::istringstream row(db->Query(q, 5000).value_or(""));
        int64_t copies = 0, standbys = 0;
        CatchUpWatch::Look look;
        look.at = asked;
        if (row >> copies >> standbys >> look.replayed >> look.position) {
          look.copying = copies > 0;
          look.standby = standbys > 0;
          watch.Add(look);
          if (watch.At() >= 0) {
            streamingAt = watch.At();
            char seen[200];
            std::snprintf(seen, sizeof seen,
                          "the lab's watch: the target's base copy ended %.1f s after Prepare's start, its standby replayed past the "
                          "source's position then %.1f s later",
                          watch.MarkAt() - prepare, watch.At() - watch.MarkAt());
            stamp(seen);
            break;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto endThreads = [&] {
    stopHooks = true;
    stopStreamWatch = true;
    if (streamWatch.joinable()) streamWatch.join();
    if (watcher.joinable()) watcher.join();
    if (healer.joinable()) healer.join();
    for (size_t i = 0; i < o.hooks.size(); ++i) healDue(i, true);
    stopWriter = true;
    if (writer.joinable()) writer.join();
    endBusy();
  };

  // ---- Progress until the upgrade ends; the switchover's downtime.
  std::string last, state;
  std::map<std::string, double> firstSeen;
  std::vector<std::string> order;
  std::string finalBody;
  double answeredAt = -1;
  double endedAt = -1;  // when the status showed the end
  auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
  std::optional<Clock::time_point> cancelDeadline;
  int failures = 0;
  std::unique_ptr<Api> onTarget;
  // Hooks that resumed the upgrade: each gets at most two resumes.
  std::map<size_t, int> resumesOf;
  int resumesDone = 0;
  // The target holds the upgrade from WaitForSourceShutdown on.
  auto handedOver = [&] {
    if (!tgt->Present()) return false;
    json tc = json::parse(ReadText(tgt->root + "/var/lib/tarvik-zelc/zor.json"), nullptr, false);
    return StateStart(tc, "WaitForSourceShutdown") > 0;
  };
  // A FAILED status: resumed (checked and applied again) when a resuming
  // hook explains it, else cancelled or the end. True: the run goes on.
  static std::atomic<int> failedSeen{0};
  // The failed status a resume answered: the status may show it a moment
  // longer, until the resumed states run.
  std::string resumedEnd;
  // For a moment only: a state that fails again at once may keep the end
  // time the status showed.
  Clock::time_point resumedAt{};
  // A request the service could not answer because it was down at that
  // instant (no answer at all, or the start gate's 503) is sent again once
  // it answers, as a user would: at most four times within three minutes.
  auto send = [&](Api& where, Appliance* on, const std::string& method, const std::string& path) {
    Api::Reply a = where.Call(method, path, method == "POST" ? "{}" : "");
    for (int tries = 1; tries < 5 && (a.status == 0 || a.status == 503); ++tries) {
      stamp(method + " " + path + " got no answer (" + std::to_string(a.status) + "); sent again once the " + on->name + " answers");
      for (auto end = Clock::now() + std::chrono::seconds(45); Clock::now() < end;) {
        if (!on->Present() || !on->Running() || on->ZelcAnswers()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      a = where.Call(method, path, method == "POST" ? "{}" : "");
    }
    return a;
  };
  auto onFailed = [&](Api& where, const json& status) {
    // Each failed status is kept beside the run's files for people.
    WriteText(work + "/failed-" + std::to_string(++failedSeen) + ".json", status.dump(2) + "\n", 0600);
    std::string why = FailureOf(status);
    if (why.size() > 300) why = why.substr(0, 300) + "...";
    std::string cs = status.value("current_state", std::string());
    if (cs == "CANCELING" || cs == "CANCELED") return false;  // the cancel itself failed
    std::optional<size_t> cause;
    {
      std::lock_guard l(hookMu);
      // The resuming hook that struck last: hooks fire in their order, but
      // a late one waits for the one before it to recover.
      std::optional<size_t> last;
      for (size_t i = 0; i < r.hooks.size(); ++i) {
        if (o.hooks[i].resumes && r.hooks[i].fired && !r.hooks[i].note.empty() && r.hooks[i].note != "nothing to act on" &&
            !r.hooks[i].note.starts_with(kNotStruck) &&
            (!last || r.hooks[i].at >= r.hooks[*last].at)) {
          last = i;
        }
      }
      // A failure may surface a while after the struck appliance is back
      // (a request sent while it was down).
      if (last && resumesOf[*last] < 2 && (r.hooks[*last].recovered < 0 || elapsed() - r.hooks[*last].at < 60)) cause = last;
      // The latest hook that fired is the failure's time, whatever
      // caused it (a fault's hook resumes nothing).
      std::optional<size_t> fired;
      for (size_t i = 0; i < r.hooks.size(); ++i) {
        if (r.hooks[i].fired && (!fired || r.hooks[i].at >= r.hooks[*fired].at)) fired = i;
      }
      if (fired) {
        if (r.hooks[*fired].failedAt < 0) r.hooks[*fired].failedAt = elapsed();
        if (r.hooks[*fired].failure.empty()) r.hooks[*fired].failure = why;
      }
      if (cause) {
        r.hooks[*cause].failed = true;
        if (r.hooks[*cause].failure.empty()) r.hooks[*cause].failure = why;
      }
    }
    // The appliances still show what the failure met (the cancel removes
    // the target).
    for (size_t i = 0; i < o.hooks.size(); ++i) {
      bool ask;
      double acted;
      {
        std::lock_guard l(hookMu);
        ask = o.hooks[i].explain && r.hooks[i].fired && r.hooks[i].cause.empty();
        acted = r.hooks[i].wall;
      }
      if (!ask) continue;
      HookContext ctx{lab, elapsed(), hookCall, acted, src, tgt};
      std::string found = o.hooks[i].explain(ctx);
      std::lock_guard l(hookMu);
      r.hooks[i].cause = found;
    }
    if (cause && resumesDone < o.resumes) {
      ++resumesOf[*cause];
      ++resumesDone;
      resumedEnd = status.value("end_time", std::string());
      resumedAt = Clock::now();
      stamp("resuming after " + o.hooks[*cause].name + " (" + why + ")");
      // As a user would, once the appliance the hook struck answers again.
      const std::string& who = o.hooks[*cause].appliance;
      Appliance* struck = who == "source" ? src : who == "target" ? tgt : nullptr;
      for (auto end = Clock::now() + std::chrono::seconds(180); struck && Clock::now() < end;) {
        if (!struck->Present() || !struck->Running() || struck->ZelcAnswers()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::string checked;
      // Where the hook asks for it: on the target, which holds the upgrade
      // once it has taken it over.
      Api* on = &where;
      std::unique_ptr<Api> resumeApi;
      if (o.hooks[*cause].resumeOn == "target" && &where != onTarget.get() && tgt->Present()) {
        resumeApi = std::make_unique<Api>(tgt->SocketPath(), work);
        if (std::string why; resumeApi->Login("root", password, &why)) {
          on = resumeApi.get();
          stamp("applying again on the target");
        } else {
          stamp("no session on the target (" + why + "): applying again where the run follows");
        }
      }
      // As a user would: check, then apply again. A check the upgrade's
      // state does not allow (during the switchover) is skipped.
      if (!check(*on, &checked)) stamp("the check before the resume: " + checked);
      auto a = send(*on, on == resumeApi.get() || on == onTarget.get() ? tgt : src, "POST", std::string(kUpgrade) + "?action=apply");
      stamp("apply again answered " + std::to_string(a.status) + (a.status == 204 ? "" : " " + Short(a.body)));
      {
        std::lock_guard l(hookMu);
        r.hooks[*cause].resumed++;
        r.hooks[*cause].recovered = -1;  // measured again, to this resume's end
      }
      if (a.status == 204) return true;
    }
    if (r.failure.empty()) r.failure = why;
    if (o.cancelOnFailure && !cancelDeadline) {
      auto c = send(where, &where == onTarget.get() ? tgt : src, "POST", std::string(kUpgrade) + "?action=cancel");
      canceling = true;
      stamp("cancel requested after the failure (" + why + "): " + std::to_string(c.status));
      cancelDeadline = Clock::now() + std::chrono::seconds(o.cancelTimeoutSeconds);
      return c.status == 204;
    }
    return false;
  };
  for (;;) {
    if (Clock::now() > deadline || (cancelDeadline && Clock::now() > *cancelDeadline)) {
      endThreads();
      return fail("the upgrade did not end within " +
                  (cancelDeadline && Clock::now() > *cancelDeadline ? std::to_string(o.cancelTimeoutSeconds) + " s of its cancel"
                                                                    : std::to_string(o.timeoutSeconds) + " s") +
                  " (last: " + last + ")");
    }
    // The source answers until it is shut down; from then on the target
    // (on the source's address by then) tells how the upgrade ends.
    Api& active = onTarget ? *onTarget : api;
    auto s = active.Call("GET", std::string(kUpgrade) + "/status", "", 20);
    // The run follows the appliance that holds the upgrade, as a user
    // would: the source until the target has taken over; the source again
    // when the target is gone (a cancel removed it).
    if (onTarget && (!tgt->Present() || !tgt->Running()) && src->Running()) {
      onTarget.reset();
      followTarget = false;
      print("following the upgrade on the source again (" + Fixed(elapsed(), 1) + ")");
      continue;
    }
    if (!onTarget && (!src->Running() || handedOver()) && tgt->Present() && tgt->Running() && tgt->ZelcAnswers()) {
      onTarget = std::make_unique<Api>(tgt->SocketPath(), work);
      if (std::string why; !onTarget->Login("root", password, &why)) {
        onTarget.reset();
        print("no session on the target yet (" + Fixed(elapsed(), 1) + "): " + why);
      } else {
        followTarget = true;
        print("following the upgrade on the target (" + Fixed(elapsed(), 1) + ")");
        continue;
      }
    }
    std::string st;
    if (s.status != 200) {
      if (++failures > 2400) {
        endThreads();
        return fail("the status is gone: " + std::to_string(s.status) + " " + Short(s.body));
      }
    } else {
      failures = 0;
      std::string line = ProgressLine(s.body);
      json j = json::parse(s.body, nullptr, false);
      state = j.is_object() ? j.value("current_state", std::string()) : "";
      if (!state.empty() && !firstSeen.count(state)) {
        firstSeen[state] = elapsed();
        order.push_back(state);
      }
      if (line != last) {
        stamp(line);
        last = line;
      }
      // Replication runs from the preparation to the switchover.
      if ((state == "PREPARING" || state == "PREPARED") && !writer.joinable()) startWriter();
      if (state == "PREPARING" || state == "PREPARED") startBusy();
      st = j.is_object() ? j.value("status", std::string()) : "";
      if (state == "CANCELING" || state == "CANCELED") canceling = true;
      if (st == "SUCCEEDED" || st == "CANCELED") {
        endedAt = WallNow();
        r.finalStatus = st;
        finalBody = s.body;
        break;
      }
      if (st == "FAILED" && !resumedEnd.empty() && j.value("end_time", std::string()) == resumedEnd &&
          Clock::now() - resumedAt < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      if (st == "FAILED") {
        if (onFailed(active, j)) {
          last.clear();
          continue;
        }
        r.finalStatus = st;
        finalBody = s.body;
        break;
      }
      // Hooks whose effect has passed: the upgrade runs and their
      // appliance answers again.
      if (st == "RUNNING") {
        std::lock_guard l(hookMu);
        for (size_t i = 0; i < r.hooks.size(); ++i) {
          HookRecord& h = r.hooks[i];
          if (!h.fired || h.recovered >= 0 || !o.hooks[i].resumes) continue;
          const std::string& who = o.hooks[i].appliance;
          Appliance* a = who == "source" ? src : who == "target" ? tgt : nullptr;
          bool back = !a || (a->Present() && a->ZelcAnswers()) || (a == src && !src->Running());
          if (back) h.recovered = elapsed() - h.at;
        }
      }
    }
    // The downtime ends when the target answers its API and its database
    // on the source's address.
    if (answeredAt < 0) {
      auto ev = Events(events);
      bool stopped = std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.appliance == "source" && e.what == "service-stop"; });
      if (stopped && tgt->Present() && tgt->ZelcAnswers() &&
          tgt->Output("ip -o address show dev eth0").find("inet " + src->ipv4 + "/") != std::string::npos &&
          tgt->Run("PGCONNECT_TIMEOUT=5 timeout 10 psql -X -qtA -w -h " + src->ipv4 + " -d postgres -c 'SELECT 1' >/dev/null 2>&1") == 0) {
        answeredAt = WallNow();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  endThreads();
  r.totalSeconds = elapsed();
  r.completed = r.finalStatus == "SUCCEEDED";
  // A hook that struck only as the upgrade ended (its wait for an earlier
  // one, or its own, let the end pass) struck nothing of the upgrade,
  // whatever the service did after it.
  if (r.completed && tgt->Present()) {
    const double end = StateEnd(ReadText(tgt->root + "/var/lib/tarvik-zelc/zor.json"), "PostUpgrade");
    for (auto& h : r.hooks) {
      if (h.fired && end > 0 && h.wall >= end - 0.1) h.afterEnd = true;
    }
  }
  r.canceled = r.finalStatus == "CANCELED";
  if (r.completed) {
    print("COMPLETED");
  } else if (r.canceled) {
    print("CANCELED" + (r.failure.empty() ? std::string() : " after: " + r.failure));
  } else {
    r.error = "the upgrade ended " + r.finalStatus + ": " + ErrorsOf(json::parse(finalBody, nullptr, false));
    print("FAILED: " + r.error);
  }
  // A cancel on the target reports CANCELED once the source has its
  // PHASE:Cancel(FromTarget); the source's own cancel (the target's support
  // bundle, the replication settings, then the target VM's removal) runs on
  // for seconds. The source is judged once its own status has ended it.
  std::string sourceCancel;  // what the source's status showed when the wait ended
  bool sourceCancelEnded = true;
  if (r.canceled && src->Running()) {
    constexpr int kSourceCancelSeconds = 300;
    const double from = elapsed();
    sourceCancelEnded = false;
    for (auto end = Clock::now() + std::chrono::seconds(kSourceCancelSeconds);;) {
      auto s = api.Call("GET", std::string(kUpgrade) + "/status", "", 20);
      json j = json::parse(s.body, nullptr, false);
      const std::string st = j.is_object() ? j.value("status", std::string()) : "";
      const std::string cs = j.is_object() ? j.value("current_state", std::string()) : "";
      sourceCancel = s.status == 200 ? cs + " " + st : "HTTP " + std::to_string(s.status);
      // Ended: cancelled, or its cancel failed (the checks then show what
      // it left). The context's record of the Cancel state has its end too.
      const std::string context = ReadText(src->root + "/var/lib/tarvik-zelc/zor.json");
      const bool recorded = StateStart(context, "Cancel") <= 0 || StateEnd(context, "Cancel") > 0;
      if (recorded && (st == "CANCELED" || (st == "FAILED" && (cs == "CANCELING" || cs == "CANCELED")))) {
        sourceCancelEnded = true;
        break;
      }
      if (Clock::now() > end) {
        sourceCancel = "waited " + std::to_string(kSourceCancelSeconds) + " s for the source to end its cancel; its status: " + sourceCancel;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (sourceCancelEnded && elapsed() - from > 1) print("the source ended its own cancel " + Fixed(elapsed() - from, 1) + " later");
  }

  // ---- Figures.
  std::string srcContext = ReadText(src->root + "/var/lib/tarvik-zelc/zor.json");
  std::string tgtContext = tgt->Present() ? ReadText(tgt->root + "/var/lib/tarvik-zelc/zor.json") : "";
  r.states = StateSeconds(tgtContext.empty() || r.canceled ? srcContext : tgtContext);
  if (r.states.empty()) {
    for (size_t i = 0; i < order.size(); ++i) {
      double next = i + 1 < order.size() ? firstSeen[order[i + 1]] : r.totalSeconds;
      r.states.emplace_back(order[i], next - firstSeen[order[i]]);
    }
  }
  const std::string srcLog = ReadText(src->root + "/var/log/zelc/zelc.log");
  // The database's catch-up: from the start of Prepare, which copies it,
  // to the source's first sight of the target's standby streaming with
  // nothing left to send; the state itself lasts until the switchover.
  // Whichever saw it first: the service's poll or the lab's watch.
  if (double a = StateStart(srcContext, "Prepare"); a >= 0) {
    const double logged = LogTimeAfter(srcLog, a, "] Remaining data to be replicated is 0, state:streaming");
    r.dbCatchUp = CatchUpSeconds(a, logged, streamingAt);
    if (r.dbCatchUp >= 0) {
      r.dbCatchUpBy = CatchUpSeconds(a, logged, -1) == r.dbCatchUp ? "the service's log" : "the lab's watch of the source";
    } else {
      r.dbCatchUpWhy = "the target's standby did not replay past the source's position at the copy's end between Prepare's start and the switchover";
    }
  } else {
    r.dbCatchUpWhy = "Prepare did not start";
  }
  // The file catch-up is the initial copy: from the replication's start to
  // its end marker on the source (its first run, should it run again).
  r.fileCatchUp = LogSpan(srcLog, "] Starting file replication", "] Initial replication is complete.");
  {
    // Both replications from the start of the first of their states to the
    // later catch-up, then to the switchover's start (the schedule lets it
    // start at once).
    const double prepare = StateStart(srcContext, "Prepare");
    double start = -1;
    for (double t : {prepare, StateStart(srcContext, "FileReplicate")}) {
      if (t > 0 && (start < 0 || t < start)) start = t;
    }
    const double dbAt = r.dbCatchUp >= 0 ? prepare + r.dbCatchUp : -1;
    const double filesAt = start > 0 ? LogTimeAfter(srcLog, start, "] Initial replication is complete.") : -1;
    r.bothCatchUp = BothCaughtUpSeconds(start, dbAt, filesAt);
    r.switchoverReady = r.bothCatchUp >= 0 ? SecondsAfter(start + r.bothCatchUp, StateStart(srcContext, "Switchover")) : -1;
    // UPGRADED: the end of the target's last state, else the status's end.
    const double upgraded = StateEnd(tgtContext, "PostUpgrade");
    if (r.completed) r.upgradeSeconds = SecondsAfter(appliedAt, upgraded > 0 ? upgraded : endedAt);
  }
  {
    double stopBegin = -1, stopEnd = -1, moved = -1;
    for (const auto& e : Events(events)) {
      // "service-stop" lines carry the start of the stop as their first word.
      if (e.appliance == "source" && e.what == "service-stop" && stopBegin < 0) {
        stopEnd = e.at;
        stopBegin = std::atof(e.rest.c_str()) > 0 ? std::atof(e.rest.c_str()) : e.at;
      }
      if (e.appliance == "target" && e.what == "network-apply" && moved < 0 && stopEnd > 0 &&
          (" " + e.rest).find(" " + src->ipv4 + "/") != std::string::npos) {
        moved = e.at;
      }
    }
    if (stopBegin > 0 && answeredAt > 0) {
      r.downtime = answeredAt - stopBegin;
      r.serviceStop = stopEnd - stopBegin;
      if (moved > 0) {
        r.addressMove = moved - stopEnd;
        r.serviceStart = answeredAt - moved;
      }
    }
  }

  // ---- What done must show.
  auto add = [&](const std::string& name, bool ok, const std::string& detail) { r.checks.push_back({name, ok, detail}); };
  const Appliance* serving = r.canceled ? src : tgt;
  r.acknowledged = acked.Count();
  {
    const std::vector<std::string> want = {"lab-supervisor-1 v1.30.1-vsc9.0.1 compatible",
                                           "lab-supervisor-2 v1.29.4-vsc8.0.3 unknown"};
    std::string seen;
    for (const auto& row : interopRows) seen += (seen.empty() ? "" : "; ") + row;
    add("the interoperability precheck judged the supervisors from the lab's bundle", interopRows == want,
        seen.empty() ? "nothing in the source's log" : seen);
  }
  if (r.canceled) {
    // The source is as before the upgrade.
    add("the upgrade's status", true, "CANCELED" + (r.failure.empty() ? std::string() : " after: " + r.failure));
    add("the source ended its cancel", sourceCancelEnded, sourceCancel);
    std::string addresses = Addresses(*src);
    add("the source holds its addresses", addresses == baseAddresses, addresses + (addresses == baseAddresses ? "" : ", before: " + baseAddresses));
    std::string host = Strip(src->Output("hostnamectl status | head -1"));
    add("the source keeps its host name", !host.empty() && host == baseHost, host);
    std::string services = src->Output(servicesOf);
    add("the source's services run as before", services == baseServices, Strip(services == baseServices ? "all as before" : services));
    std::string probe = sql(*src, "CREATE TABLE IF NOT EXISTS lab_probe (at timestamptz); INSERT INTO lab_probe VALUES (now()); SELECT 'written'");
    add("the source's database is writable", probe == "written", probe.empty() ? "the insert failed" : probe);
    {
      // A copy's temporary slot goes with its session, a moment after the
      // cancel told it to end.
      const std::string q =
          "SELECT s.slot_name || ' ' || CASE WHEN s.temporary THEN 'temporary' ELSE 'kept' END || ' ' || "
          "coalesce(a.wait_event, '-') || ' ' || coalesce(host(a.client_addr), '-') FROM pg_replication_slots s "
          "LEFT JOIN pg_stat_activity a ON a.pid = s.active_pid UNION ALL SELECT 'publication ' || pubname || ' kept - -' "
          "FROM pg_publication UNION ALL SELECT 'read'";
      std::string left = sql(*src, q);
      for (int i = 0; i < 30 && left != "read"; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        left = sql(*src, q);
      }
      bool ok = left.find("read") != std::string::npos;
      std::string detail = ok ? "" : "unreadable";
      std::istringstream rows(left);
      for (std::string row; std::getline(rows, row);) {
        if (row == "read") continue;
        const bool ending = SlotEndingWithItsSession(row, srcLog);
        ok = ok && ending;
        detail += (detail.empty() ? "" : "; ") + row + (ending ? " (told to end, its peer gone)" : "");
      }
      if (ok && !detail.empty()) print("  the database still ends a session the cancel told to end: " + detail);
      add("no replication slot or publication is left on the source", ok, detail.empty() ? "none" : detail);
    }
    auto vm = lab.ManagedServer()->Control("lookup", R"({"path":"/dc1/vm/infra/korvane-target"})");
    const bool gone = vm && Strip(*vm) == "null" && !tgt->Present();
    std::string why;
    if (!gone) {
      // The service's own word on a failed removal, so one failed run tells.
      const size_t at = srcLog.rfind("Failed to destroy ");
      if (at != std::string::npos) why = "; the source logged: " + srcLog.substr(at, srcLog.find('\n', at) - at);
    }
    add("the target VM is gone from the managed server", gone,
        (vm ? Strip(*vm) : vm.error().Text()) + (tgt->Present() ? ", its appliance is still laid out" : "") + why);
    auto self = lab.ManagedServer()->Control("lookup", R"({"path":"/dc1/vm/infra/korvane-src"})");
    add("the source VM keeps its name", self && Strip(*self) != "null", self ? Strip(*self) : self.error().Text());
    add("the source answers its API", src->Running() && src->ZelcAnswers(), src->Running() ? "" : "powered off");
  } else {
    add("the upgrade's status", r.completed, r.finalStatus + (r.error.empty() ? "" : ": " + r.error));
    std::string addr = tgt->Present() ? tgt->Output("ip -o address show dev eth0") : "";
    add("the target holds the source's address", addr.find("inet " + src->ipv4 + "/") != std::string::npos, Strip(addr));
    std::string srcName = Strip(ReadText(src->root + "/etc/hostname"));
    std::string host = tgt->Present() ? tgt->Output("hostnamectl status") : "";
    add("the target has the source's host name", !srcName.empty() && host.find("Static hostname: " + srcName + "\n") != std::string::npos,
        "source " + srcName + ", target: " + Strip(host.substr(0, host.find('\n'))));
    // The source shuts itself down once it has handed over: the upgrade may
    // end on the target first.
    std::string ps;
    for (auto end = Clock::now() + std::chrono::seconds(120);;) {
      auto power = lab.ManagedServer()->Control("get", R"({"path":"/dc1/vm/infra/korvane-src","name":"runtime.powerState"})");
      ps = power ? *power : power.error().Text();
      if (ps.find("poweredOff") != std::string::npos || !r.completed || Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    add("the source VM is powered off", ps.find("poweredOff") != std::string::npos, ps);
    // The switchover itself must have stopped them (the writer writes on
    // until it does): a powered-off source says nothing of what ran until
    // the power-off, after the last catch-up.
    const bool down = !src->Running() || src->Output("awk '$1==\"tarvik-zpostgres\"{print $3}' \"$ZELC_FAKE_SERVICES\"") == "STOPPED\n";
    const bool switchedOff = ServicesStoppedAt(ReadText(events), "source") > 0;
    add("the source's services stopped", down && switchedOff,
        !switchedOff ? "the switchover stopped none of them (no stop of the source's services in the lab's events)"
                     : src->Running() ? "the source still runs" : "stopped by the switchover, then powered off");
    if (!o.writeThroughout) {
      std::string want = "SELECT count(*) || ' ' || md5(coalesce(string_agg(id || ':' || payload, ',' ORDER BY id), '')) FROM " +
                         std::string(kTable) + " WHERE id >= " + std::to_string(firstId);
      std::string rowsOnTarget = tgt->Present() && tgt->Running() ? sql(*tgt, want) : "";
      // The expected checksum: the same aggregate over the rows the writer
      // meant to commit, computed by the target's own server so both sides
      // use the same md5 and collation.
      std::string reference = tgt->Present() && tgt->Running()
                                  ? sql(*tgt, "SELECT count(*) || ' ' || md5(coalesce(string_agg(i || ':' || ('row ' || i || ' ' || md5(i::text)), ',' ORDER BY i), '')) FROM generate_series(" +
                                                  std::to_string(firstId) + ", " + std::to_string(firstId + committed.load() - 1) + ") i")
                                  : "";
      // A slow machine may reach the switchover first: the rows up to the
      // services' stop count.
      add("the writer committed its rows during replication", committed > 0 && (committed == o.rows || writerCut),
          std::to_string(committed.load()) + " of " + std::to_string(o.rows) +
              (writerCut ? ", the rest not written: the services stopped" : ""));
      add("the rows are whole on the target", !rowsOnTarget.empty() && rowsOnTarget == reference,
          "target " + (rowsOnTarget.empty() ? std::string("unreachable") : rowsOnTarget) + ", written " + reference);
    }
    int same = 0;
    std::string differ;
    for (const auto& [name, sum] : changed) {
      std::string got = tgt->Present() ? Sha256(tgt->root + kFiles + "/" + name) : "";
      if (!sum.empty() && got == sum) {
        ++same;
      } else if (differ.size() < 200) {
        differ += " " + name;
      }
    }
    add("the files changed during replication are on the target", !changed.empty() && same == static_cast<int>(changed.size()),
        std::to_string(same) + " of " + std::to_string(changed.size()) + (differ.empty() ? "" : ", differ:" + differ));
    add("the target's context ends PostUpgrade succeeded", StateSucceeded(tgtContext, "PostUpgrade"),
        tgtContext.empty() ? "no context on the target" : "StatusState " + json::parse(tgtContext, nullptr, false).value("StatusState", std::string("?")));
  }
  if (o.writeThroughout || r.canceled) {
    // Every acknowledged row on the appliance that serves.
    std::string whole = serving->Present() && serving->Running() ? sql(*serving, acked.WholeQuery(kTable)) : "";
    r.found = whole.empty() ? -1 : std::atoll(whole.c_str());
    add("every acknowledged row is on the " + serving->name, r.acknowledged > 0 && r.found == r.acknowledged,
        (whole.empty() ? std::string("unreachable") : std::to_string(r.found)) + " of " + std::to_string(r.acknowledged) +
            " acknowledged rows (" + std::to_string(ambiguous.load()) + " batches unacknowledged)");
  }
  // The spec's secrets (the root password, the managed server's password)
  // in no log of either appliance and in no file other users can read.
  std::string leaks;
  for (const Appliance* a : {src, tgt}) {
    if (!a->Present()) continue;
    for (const std::string& secret : {password, std::string(kSimPassword)}) {
      std::string found = RunOut("grep -rlsF -- " + Quote(secret) + " " + Quote(a->root) + " " + Quote(a->home) +
                                 " 2>/dev/null | while read -r f; do case \"$f\" in */etc/tarvik-zelc/fake/root_password) ;; "
                                 "*) if [ -n \"$(find \"$f\" -maxdepth 0 -perm -o=r)\" ] || case \"$f\" in *.log|*log*) true;; *) false;; esac; "
                                 "then echo \"$f\"; fi ;; esac; done | head -5");
      if (!found.empty()) leaks += (leaks.empty() ? "" : "; ") + Strip(found);
    }
  }
  add("no secret of the spec in a log or a world-readable file", leaks.empty(), leaks.empty() ? "none found" : leaks);
  return r;
}

}  // namespace zelc::lab
