#include "server/discovery/updateprovider/internal/rpm/rpm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::discovery::updateprovider::rpm {

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<std::string> ReadTrusted(const Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    logger::WithCtxOpID(ctx).Warnf("Refusing the reboot list {}: it may be written by others than its owner, or "
                                   "its owner is neither root nor this service",
                                   path);
    return Fail(fmt::format("{}: refused, writable by others than root", path));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxRebootListBytes)
    return Fail(fmt::format("{}: larger than {} bytes", path, kMaxRebootListBytes));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxRebootListBytes) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxRebootListBytes));
  }
  return out;
}

Result<std::vector<RebootRPM>> Decode(const std::string& path, const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("{}: not JSON", path));
  if (!j.is_array()) return Fail(fmt::format("{}: not a JSON array", path));
  if (j.size() > kMaxRebootListEntries) return Fail(fmt::format("{}: more than {} entries", path, kMaxRebootListEntries));
  std::vector<RebootRPM> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(fmt::format("{}: an entry is not an object", path));
    RebootRPM r;
    if (auto n = e.find("rpm_name"); n != e.end() && !n->is_null()) {
      if (!n->is_string()) return Fail(fmt::format("{}: \"rpm_name\" is not a string", path));
      r.RPMName = n->get<std::string>();
    }
    if (auto c = e.find("command"); c != e.end() && !c->is_null()) {
      if (!c->is_array()) return Fail(fmt::format("{}: \"command\" is not a list", path));
      for (const auto& a : *c) {
        if (!a.is_string()) return Fail(fmt::format("{}: \"command\" holds a value that is not a string", path));
        r.Command.push_back(a.get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool IsCurrentInstallationConsistent(const Context& ctx, const std::string& rpmName, const std::string& installed) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Tool("/usr/bin/rpm"), {"-qa", rpmName});
  if (!r.ok()) {
    log.Warnf("failed to fetch {} rpm installedVersion: {}", rpmName, r.status.error().Text());
    return false;
  }
  const std::string_view out = Trim(r.output);
  log.Infof("{} RPM installed is {}", rpmName, out);
  if (out.find(installed) != std::string_view::npos) {
    log.Infof("{} installedVersion consistent with installed rpm", rpmName);
    return true;
  }
  log.Infof("{} installedVersion is not consistent with installed rpm", rpmName);
  return false;
}

}  // namespace

std::string ParseVersionFromRPMCommandOutput(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  size_t sp = line.rfind(' ');
  if (sp != std::string_view::npos) line = line.substr(sp + 1);
  return std::string(Trim(line));
}

Result<std::vector<RebootRPM>> GetRebootRPMs(const Context& ctx) {
  const std::string path = util::file::Name(kRebootListFile);
  auto text = ReadTrusted(ctx, path);
  Result<std::vector<RebootRPM>> list = text ? Decode(path, *text) : Result<std::vector<RebootRPM>>(Fail(text.error()));
  if (!list) logger::WithCtxOpID(ctx).Errorf("Failed to get the rpms from file {} : {} ", kRebootListFile, list.error().Text());
  return list;
}

Result<bool> RequiresRebootOnUpdate(const Context& ctx, std::string_view targetVersion, const std::string& rpmName,
                                    const std::vector<std::string>& command) {
  auto log = logger::WithCtxOpID(ctx);
  if (command.empty() || command.front().empty()) return Fail(fmt::format("no version command for rpm {}", rpmName));
  std::vector<util::exec::Arg> args(command.begin() + 1, command.end());
  auto r = util::exec::RunOptions(ctx, {.UseContext = true}, command.front(), std::move(args));
  if (!r.ok()) return Fail(r.status.error());
  const std::string installed = ParseVersionFromRPMCommandOutput(r.output);
  if (targetVersion.empty()) return !IsCurrentInstallationConsistent(ctx, rpmName, installed);
  log.Infof("{} rpm to be installed is {}", rpmName, targetVersion);
  const bool need = installed != targetVersion;
  log.Infof("reboot required is {} for updating from source version {} to targetVersion {} for RPM {}", need,
            installed, targetVersion, rpmName);
  return need;
}

}  // namespace zelc::discovery::updateprovider::rpm
