#include "server/component/kr/facts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::component::kr {

namespace {
namespace fs = std::filesystem;

// The tool writes a few short fields; a larger file is not read.
constexpr std::uintmax_t kMaxStatusFile = 64 * 1024;

Status decodeState(const std::string& path, DeferImportState* out) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Fail(fmt::format("stat {}: {}", path, ec.message()));
  if (size > kMaxStatusFile) return Fail(fmt::format("{}: file too large ({} bytes)", path, size));
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail(text->empty() ? "unexpected end of JSON input" : "invalid JSON");
  if (!j.is_object()) return Fail("the defer import status is not a JSON object");
  try {
    if (j.contains("status")) out->Status = j["status"].get<std::string>();
    if (j.contains("in_transition_state")) out->InTransitionState = j["in_transition_state"].get<bool>();
    if (j.contains("cancelable")) out->Cancelable = j["cancelable"].get<bool>();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Ok();
}
}  // namespace

Result<std::string> GetKRHA(const Context& ctx, upgrade::dataproviders::UpgradeContextProvider& store) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kKRHAMarker);
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Error e = Error::FromErrno("stat", path, ec.value());
    log.Errorf("Failed to find krHA configuration file {}: {}",
               logger::Truncated(path), logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  if (!fs::exists(st)) return std::string();
  if (store.Get().UpgradeParameters.KrhaConfiguration) {
    log.Infof("KRHA configuration is manual");
    return std::string("manual");
  }
  log.Infof("KRHA configuration is automatic");
  return std::string("automatic");
}

Result<DeferImportState> GetDeferImportStatus(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Retrieve Defer Import status");
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return Fail(Error::FromErrno("temp dir", "", ec.value()));
  std::string tmpl = (dir / "defer-import-status-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno("create temp file", tmpl, errno));
  if (::close(fd) != 0) log.Warnf("Failed to close temporary file({}) but the operation will continue.",
                                  logger::Truncated(tmpl));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};

  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(kImportHistory), {"status", tmpl});
  if (!r.ok()) return Fail(r.status.error());
  log.Debugf("The defer import status log is: {}", logger::Truncated(r.output));
  DeferImportState state;
  if (auto s = decodeState(tmpl, &state); !s) {
    log.Errorf("Failed to unmarshal the defer import status: log: {}, err: {}",
               logger::Truncated(r.output), logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  log.Infof("Defer Import status: {{Status:{} InTransitionState:{} Cancelable:{}}}", state.Status,
            state.InTransitionState, state.Cancelable);
  return state;
}

std::pair<util::appliance::Version, Status> GetVersion(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get appliance version");
  auto v = util::appliance::GetVersion(ctx);
  if (!v) {
    log.Errorf("Get appliance version failed: {}", logger::TruncatedError(v.error().Text()));
    return {util::appliance::Version{}, Fail(v.error())};
  }
  log.Infof("Get appliance version: [{}]", logger::Truncated(v->String()));
  return {*v, Ok()};
}

}  // namespace zelc::component::kr
