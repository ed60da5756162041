#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "kaltolib/guest/guest.h"
#include "kaltolib/object/common.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/retry/retry.h"

namespace zelc::component::vm {

namespace types = kalto::types;
namespace file = util::file;
using namespace std::chrono_literals;

namespace {

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += "'\"'\"'";
    else out += ch;
  }
  return out + "'";
}

std::string Masked(const kalto::soap::URLParts& u) {
  auto parsed = util::quarnurl::Uri::Parse(u.String());
  return parsed ? util::quarnurl::Redact(*parsed) : u.String();
}

// A folder only this process's user can enter, removed with what it holds.
class PrivateDir {
 public:
  static Result<PrivateDir> Make() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zelc-guest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
    return PrivateDir(tmpl);  // mkdtemp makes it 0700
  }
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit PrivateDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

struct GuestContext {
  const kalto::object::VirtualMachine& vm;
  const Connection& conn;
  std::optional<kalto::guest::FileManager> fm;
  std::optional<kalto::guest::ProcessManager> pm;
  kalto::guest::Auth auth;

  std::string Ref() const { return vm.Reference().String(); }
};

Result<GuestContext> NewGuestContext(const Context& ctx, const kalto::object::VirtualMachine& vm, const Connection& conn,
                                     bool wantFile, bool wantProcess, const Reference& ref) {
  GuestContext g{vm, conn, std::nullopt, std::nullopt, {}};
  kalto::guest::OperationsManager om(vm.Client(), vm.Reference());
  if (wantFile) {
    auto fm = om.FileManager(ctx);
    if (!fm) return Fail(fm.error());
    g.fm = std::move(*fm);
  }
  if (wantProcess) {
    auto pm = om.ProcessManager(ctx);
    if (!pm) return Fail(pm.error());
    g.pm = std::move(*pm);
  }
  types::NamePasswordAuthentication a;
  a.Username = ref.Username;
  a.Password = ref.Password.Value();
  a.InteractiveSession = false;
  g.auth = kalto::guest::Auth(std::move(a));
  return g;
}

// The URL the server gave, then the same by the host's name. The first
// one's failure is the caller's error: without it there is nothing to try.
Result<std::vector<kalto::soap::URLParts>> TransferURLs(const Context& ctx, GuestContext& g, const std::string& text) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<kalto::soap::URLParts> out;
  auto first = g.fm->TransferURL(ctx, text);
  if (!first) return Fail(first.error());
  out.push_back(*first);
  std::string host = first->Hostname();
  sockaddr_storage ss{};
  socklen_t len = 0;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &ai);
  if (rc == 0 && ai) {
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    len = ai->ai_addrlen;
    ::freeaddrinfo(ai);
    char name[NI_MAXHOST];
    rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    if (rc == 0) {
      std::string n = name;
      while (!n.empty() && n.back() == '.') n.pop_back();
      auto c = *first;
      c.Host = n.find(':') != std::string::npos ? "[" + n + "]" : n;
      out.push_back(c);
    }
  }
  if (rc != 0) log.Warnf("Failed to get DNS for the host IP '{}': {}",
                         logger::Truncated(host), logger::Truncated(gai_strerror(rc)));
  auto ref = util::quarnurl::Uri::Parse(g.vm.Client()->SoapClient->URL().String());
  for (auto& c : out) {
    auto u = util::quarnurl::Uri::Parse(c.String());
    if (!u || !ref) continue;
    auto a = util::quarnurl::ExternalProxyTPNodrAware(ctx, *u, *ref, "");
    if (!a) {
      log.Warnf("Failed to adapt [{}] for envoy services: {}",
                logger::Truncated(Masked(c)), logger::TruncatedError(a.error().Text()));
      continue;
    }
    if (auto p = kalto::soap::ParseURLParts(a->String())) c = *p;
  }
  return out;
}

// A fresh client for one transfer URL: not logged in, the host checked
// against the thumbprint the server's client pinned for it, else against the
// connection's certificate.
Result<kalto::soap::ClientPtr> TransferClient(const Context& ctx, const GuestContext& g,
                                              const kalto::soap::URLParts& u) {
  Connection c;
  c.Host = g.conn.Host;
  c.Port = g.conn.Port;
  c.Auth = "password";
  c.Certificate = g.conn.Certificate;
  auto sc = util::kaltoclient::NewSoapClient(ctx, u.String(), c);
  if (!sc) return Fail(sc.error());
  std::string tp = g.vm.Client()->SoapClient->Thumbprint(u.HostPort());
  if (!tp.empty()) (*sc)->SetThumbprint(u.HostPort(), tp);
  return sc;
}

Status DownloadGuest(const Context& ctx, GuestContext& g, const std::string& local, const std::string& guest,
                     file::Mode mode) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Download file [{}] from {}", logger::Truncated(guest), logger::Truncated(g.vm.String()));
  if (auto st = file::WriteWithCallback(local, mode, [](file::File&) -> Status { return Ok(); }); !st) return st;
  auto info = g.fm->InitiateFileTransferFromGuest(ctx, g.auth, guest);
  if (!info) return Fail(info.error());
  log.Infof("Download file [{}] from {}: initiate file transfer via [{}]",
            logger::Truncated(guest), logger::Truncated(g.Ref()), logger::Truncated(info->Url));
  auto found = TransferURLs(ctx, g, info->Url);
  if (!found) return Fail(ErrDownloadGuestFile().Wrap(found.error()).Msg("no transfer URL").Param("file", guest));
  const auto& urls = *found;
  std::optional<Error> last;
  for (const auto& u : urls) {
    log.Infof("Download file [{}] from {} via [{}]",
              logger::Truncated(guest), logger::Truncated(g.Ref()), logger::Truncated(Masked(u)));
    Status st = [&]() -> Status {
      auto sc = TransferClient(ctx, g, u);
      if (!sc) return Fail(sc.error());
      kalto::soap::DownloadParams p;
      p.Close = true;
      return (*sc)->DownloadFile(ctx, local, u, &p);
    }();
    if (st) {
      last.reset();
      break;
    }
    Error e = ErrDownloadGuestFile().Wrap(st.error()).Msg(fmt::format("failed for URL [{}]", Masked(u))).Param("file", guest);
    log.Warnf("Download file from {} failed: {}", logger::Truncated(g.Ref()), logger::TruncatedError(e.Text()));
    last = std::move(e);
  }
  if (last) return Fail(*last);
  log.Infof("Download file [{}] from {} completed", logger::Truncated(guest), logger::Truncated(g.Ref()));
  return Ok();
}

Status UploadGuest(const Context& ctx, GuestContext& g, const std::string& local, const std::string& guest) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Upload file [{}] to {}", logger::Truncated(local), logger::Truncated(g.vm.String()));
  struct stat sb;
  if (::stat(local.c_str(), &sb) != 0) return Fail(Error::FromErrno("stat", local, errno));
  types::GuestPosixFileAttributes attrs;
  attrs.ModificationTime = kalto::xml::Time::FromUnix(sb.st_mtim.tv_sec, static_cast<int32_t>(sb.st_mtim.tv_nsec));
  attrs.Permissions = static_cast<int64_t>(sb.st_mode & 07777);
  auto url = g.fm->InitiateFileTransferToGuest(ctx, g.auth, guest,
                                               kalto::xml::Poly<types::GuestFileAttributes>(std::move(attrs)),
                                               static_cast<int64_t>(sb.st_size), true);
  if (!url) return Fail(url.error());
  log.Infof("Upload file [{}] to {}: initiate file transfer via [{}]",
            logger::Truncated(local), logger::Truncated(g.Ref()), logger::Truncated(*url));
  auto found = TransferURLs(ctx, g, *url);
  if (!found) return Fail(ErrUploadGuestFile().Wrap(found.error()).Msg("no transfer URL").Param("file", local));
  const auto& urls = *found;
  std::optional<Error> last;
  for (const auto& u : urls) {
    log.Infof("Upload file [{}] to {} via [{}]",
              logger::Truncated(local), logger::Truncated(g.Ref()), logger::Truncated(Masked(u)));
    Status st = [&]() -> Status {
      auto sc = TransferClient(ctx, g, u);
      if (!sc) return Fail(sc.error());
      kalto::soap::UploadParams p;
      p.Method = "PUT";
      p.Type = "application/octet-stream";
      p.ContentLength = sb.st_size;
      p.Close = true;
      return (*sc)->UploadFile(ctx, local, u, &p);
    }();
    if (st) {
      last.reset();
      break;
    }
    Error e = ErrUploadGuestFile().Wrap(st.error()).Msg(fmt::format("failed for URL [{}]", Masked(u))).Param("file", local);
    log.Warnf("Upload file from {} failed: {}", logger::Truncated(g.Ref()), logger::TruncatedError(e.Text()));
    last = std::move(e);
  }
  if (last) return Fail(*last);
  log.Infof("Upload file [{}] to {} completed", logger::Truncated(local), logger::Truncated(g.Ref()));
  return Ok();
}

// A program's output file read back through a private folder (0700, the
// copy 0600) and deleted in the guest on every path.
Result<std::string> ProgramOutput(const Context& ctx, GuestContext& g, const PrivateDir& dir, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  std::string local = dir.Path() + "/" + std::filesystem::path(path).filename().string() + ".0";
  Status dl = DownloadGuest(ctx, g, local, path, 0600);
  if (!dl) dl = Fail(ErrDownloadGuestFile().Wrap(dl.error()).Param("file", path));
  log.Infof("Delete file [{}] on {}", logger::Truncated(path), logger::Truncated(g.vm.String()));
  if (auto st = g.fm->DeleteFile(ctx, g.auth, path); !st)
    log.Warnf("Delete file [{}] on {} failed: {}",
              logger::Truncated(path), logger::Truncated(g.Ref()), logger::TruncatedError(st.error().Text()));
  else
    log.Infof("Delete file [{}] on {} completed", logger::Truncated(path), logger::Truncated(g.vm.String()));
  std::string text;
  if (dl) {
    auto b = file::ReadBytes(local);
    if (!b) dl = Fail(b.error());
    else text = std::move(*b);
  }
  log.Infof("Delete file [{}]", logger::Truncated(local));
  if (auto r = file::Remove(local); !r) log.Warnf("Delete file [{}] failed: {}",
                                                  logger::Truncated(local), logger::TruncatedError(r.error().Text()));
  else log.Infof("Delete file [{}] completed", logger::Truncated(local));
  if (!dl) return Fail(dl.error());
  return text;
}

struct Run {
  int exit = 0;
  std::string out, err;
};

Result<Run> StartInGuest(const Context& ctx, GuestContext& g, const std::string& program,
                         const std::vector<util::exec::Arg>& args) {
  auto log = logger::WithCtxOpID(ctx);
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  ProgramArgs pa = MakeProgramArgs(args, now.count());
  auto dir = PrivateDir::Make();
  if (!dir) return Fail(dir.error());
  log.Infof("Run command {} [{}] in {}",
            logger::Truncated(program), logger::Truncated(pa.logged), logger::Truncated(g.Ref()));
  types::GuestProgramSpec spec;
  spec.ProgramPath = program;
  spec.Arguments = pa.arguments;
  auto pid = g.pm->StartProgram(ctx, g.auth, kalto::xml::Poly<types::GuestProgramSpec>(std::move(spec)));
  if (!pid) return Fail(pid.error());
  Run run;
  auto st = util::retry::Until(ctx, 1s, 0, std::chrono::nanoseconds(0), [&]() -> util::retry::Attempt {
    auto procs = g.pm->ListProcesses(ctx, g.auth, {*pid});
    if (!procs) return util::retry::Done(procs.error());
    if (procs->empty())
      return util::retry::Done(ErrStartGuestProgram().Wrap().Msg("qolotoolsd did not list started guest process"));
    const auto& p = procs->front();
    if (!p.EndTime) return util::retry::Again();
    run.exit = p.ExitCode.value_or(0);
    return util::retry::Done();
  });
  if (!st) return Fail(st.error());
  auto out = ProgramOutput(ctx, g, *dir, pa.stdoutPath);
  auto err = ProgramOutput(ctx, g, *dir, pa.stderrPath);
  if (!out) return Fail(out.error());
  if (!err) log.Warnf("Ignore failure to read stderr file from guest: {}", logger::TruncatedError(err.error().Text()));
  run.out = std::move(*out);
  if (err) run.err = std::move(*err);
  return run;
}

}  // namespace

ProgramArgs MakeProgramArgs(const std::vector<util::exec::Arg>& args, int64_t clockNanos) {
  ProgramArgs pa;
  auto [texts, logged] = util::exec::CmdAndLogArgs(args);
  pa.stdoutPath = fmt::format("/tmp/guestcmd.{}.stdout", clockNanos);
  pa.stderrPath = fmt::format("/tmp/guestcmd.{}.stderr", clockNanos);
  std::vector<std::string> tokens;
  for (const auto& t : texts) tokens.push_back(Quote(t));
  for (auto t : {std::string("1>"), pa.stdoutPath, std::string("2>"), pa.stderrPath}) tokens.push_back(t);
  pa.arguments = fmt::format("{}", fmt::join(tokens, " "));
  pa.logged = fmt::format("{}", fmt::join(logged, " "));
  return pa;
}

Result<std::pair<std::string, std::string>> StartProgram(const Context& ctx, const std::string& program,
                                                         const std::vector<util::exec::Arg>& args,
                                                         const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Run command [{}] in {} @ {}",
            logger::Truncated(program), logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  Run run;
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto g = NewGuestContext(c, vm, conn, true, true, ref);
    if (!g) return Fail(g.error());
    auto r = StartInGuest(c, *g, program, args);
    if (!r) return Fail(r.error());
    run = std::move(*r);
    return Ok();
  }, conn);
  if (!st) {
    Error e = ErrStartGuestProgram().Wrap(st.error());
    log.Errorf("Run command [{}] in {} @ {} failed: {}",
               logger::Truncated(program), logger::Truncated(ref.String()), logger::Truncated(conn.String()),
               logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  if (run.exit != 0) {
    auto b = ErrStartGuestProgram().Wrap();
    if (!run.err.empty()) b.Msg(run.err);
    Error e = b;
    logger::LogOutputAndError(log, pkg::logger::Level::Error, run.out, &e,
                              fmt::format("Run command [{}] in {} failed with exit code {}", program, ref.String(), run.exit));
    return Fail(std::move(e));
  }
  log.Infof("Run command {} in {} completed", logger::Truncated(program), logger::Truncated(ref.String()));
  return std::pair{std::move(run.out), std::move(run.err)};
}

Status UploadFile(const Context& ctx, const std::string& localIn, const std::string& guest, const Connection& conn,
                  const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  std::string local = file::Name(localIn);
  log.Infof("Upload file local:[{}], guest:[{}] to {} @ {}",
            logger::Truncated(local), logger::Truncated(guest), logger::Truncated(ref.String()),
            logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto g = NewGuestContext(c, vm, conn, true, false, ref);
    if (!g) return Fail(g.error());
    return UploadGuest(c, *g, local, guest);
  }, conn);
  if (!st) {
    Error e = ErrUploadGuestFile().Wrap(st.error()).Param("file", local);
    log.Errorf("Upload file to {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Upload file [{}] to {} completed", logger::Truncated(local), logger::Truncated(ref.String()));
  return Ok();
}

Status DownloadFile(const Context& ctx, const std::string& localIn, const std::string& guest, const Connection& conn,
                    const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  std::string local = file::Name(localIn);
  log.Infof("Download file guest:[{}], local:[{}] from {} @ {}",
            logger::Truncated(guest), logger::Truncated(local), logger::Truncated(ref.String()),
            logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto g = NewGuestContext(c, vm, conn, true, false, ref);
    if (!g) return Fail(g.error());
    return DownloadGuest(c, *g, local, guest, 0644);
  }, conn);
  if (!st) {
    log.Errorf("Download file from {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()),
               logger::TruncatedError(st.error().Text()));
    if (auto r = file::Remove(local); !r)
      log.Warnf("Download file [{}] from {} failed to remove local file [{}]: {}", guest, ref.String(), local,
                r.error().Text());
    return Fail(ErrDownloadGuestFile().Wrap(st.error()).Param("file", guest));
  }
  log.Infof("Download file [{}] from {} completed", logger::Truncated(guest), logger::Truncated(ref.String()));
  return Ok();
}

}  // namespace zelc::component::vm
