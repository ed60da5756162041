#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "server/component/upgradeprecheck/config/source_state.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::component::upgradeprecheck::config {

namespace yiq_impl {
using util::message::Definition;
constexpr Definition kUndetected{"korvane.deployment.migration_upgrade.unable_to_detect_yiq.error",
                                 "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kLinked{"korvane.deployment.migration_upgrade.yiq_setup.warning",
                             "korvane.deployment.migration_upgrade.yiq_setup.backup_kb"};
constexpr Definition kNotNormal{"korvane.deployment.migration_upgrade.mirvo_state.error",
                                "korvane.deployment.migration_upgrade.mirvo_state.resolution"};
constexpr Definition kStateUnknown{"korvane.deployment.migration_upgrade.failed_to_validate_mirvo.error",
                                   "korvane.deployment.migration_upgrade.mirvo_state.resolution"};

std::string Trim(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open", path, errno));
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return Fail(Error::FromErrno("read", path, errno));
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > limit) return Fail(fmt::format("{}: larger than {} bytes", path, limit));
  return out;
}
}  // namespace yiq_impl
using namespace yiq_impl;

Result<topology::NodesClientPtr> nodesYiqClient(const Context& ctx) {
  auto url = util::quarnurl::Local(ctx, "/api");
  Result<quarn::protocol::client::ConnectorPtr> c = url ? connector::LocalSAMLConnector(ctx, *url)
                                                        : Result<quarn::protocol::client::ConnectorPtr>(Fail(url.error()));
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed to create KR connector: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return topology::NewNodesClient(*c);
}

Outcome YIQValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = validateImpl(ctx);
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

Wrapper YIQValidator::validateImpl(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking if it is YIQ environment");
  Wrapper w = util::notifications::NewWrapper();
  auto linked = isYiq(ctx, pnid());
  if (!linked) {
    log.Errorf("Cannot determine if the KR is in an YIQ setup or not: {}",
               logger::TruncatedError(linked.error().Text()));
    w.WithError(kUndetected.Notification());
    return w;
  }
  if (!*linked) {
    log.Info("Environment is not YIQ.");
    return w;
  }
  log.Warn("A backup of the whole YIQ environment (all KRs) is needed before starting the upgrade.");
  w.WithWarning(kLinked.Notification());
  log.Info("Validating Mirvo service state");
  auto [found, err] = checkMirvoState(ctx);
  if (found) w.Append(*found);
  if (err) {
    w.WithError(kStateUnknown.Notification());
    log.Error("Failed to validate Mirvo service state in YIQ environment");
  }
  return w;
}

Result<bool> YIQValidator::isYiq(const Context& ctx, const std::string& node) const {
  auto log = logger::WithCtxOpID(ctx);
  auto client = nodesYiqClient(ctx);
  if (!client || !*client) {
    log.Error("Failed to create YIQ client");
    return Fail(client ? Error("no YIQ client") : client.error());
  }
  auto info = (*client)->GetWithContext(ctx, node);
  if (!info) {
    log.Errorf("Failed to get YIQ nodes information from node {}: {}",
               logger::Truncated(node), logger::TruncatedError(info.error().Text()));
    return Fail(info.error());
  }
  if (topology::Linked(*info)) return true;
  log.Info("The KR is not in an YIQ setup. Precheck not needed.");
  return false;
}

std::pair<std::optional<Wrapper>, std::optional<Error>> YIQValidator::checkMirvoState(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  std::string path = util::file::Name(stateDir, "yiqStatus-XXXXXX");
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    Error e = Error::FromErrno("create", path, errno);
    log.Errorf("Failed to create Mirvo state file: {}", logger::TruncatedError(e.Text()));
    return {std::nullopt, e};
  }
  ::close(fd);
  struct Remove {
    const std::string& path;
    const logger::Logger& log;
    ~Remove() {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log.Warnf("Failed to remove Mirvo state file {}: {}",
                  logger::Truncated(path), logger::TruncatedError(Error::FromErrno("unlink", path, errno).Text()));
    }
  } remove{path, log};

  // Bound to the request: an ended request stops the script.
  auto r = util::exec::RunOptions(ctx, {.UseContext = true}, util::exec::Program(python),
                                  {util::file::Name(stateScript), "get", "--outputFile", path});
  if (!r.ok()) {
    const Error e = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &e, "Failed to run mirvo_state_wrapper.py");
    return {std::nullopt, e};
  }
  auto content = ReadBounded(path, kMaxStateBytes);
  if (!content) {
    log.Errorf("Failed to read Mirvo state file {}: {}",
               logger::Truncated(path), logger::TruncatedError(content.error().Text()));
    return {std::nullopt, content.error()};
  }
  std::string state = Trim(*content);
  std::string lower = state;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "normal") {
    log.Info("Mirvo service state is in normal mode");
    return {std::nullopt, std::nullopt};
  }
  log.Errorf("Expected Mirvo service state to be in normal mode. It is in {} mode.", logger::Truncated(state));
  Wrapper w = util::notifications::NewWrapper();
  w.WithError(kNotNormal.Notification());
  return {std::move(w), std::nullopt};
}

}  // namespace zelc::component::upgradeprecheck::config
