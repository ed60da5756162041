#include "server/component/network/internal/systemd/systemd.h"
#include "server/logger/logger.h"

namespace zelc::component::network::internal::systemd {

namespace {
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

Result<std::string> GetHostName(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Get systemd host name");
  auto out = hostnamectlStatus(ctx);
  if (!out) {
    log.Errorf("Failed to get host name: {}", logger::TruncatedError(out.error().Text()));
    return Fail(out.error());
  }
  std::string name;
  std::string_view text = *out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("Static hostname:")) {
      name = std::string(Trim(line.substr(16)));
      break;
    }
  }
  log.Infof("Get systemd host name: '{}'", logger::Truncated(name));
  if (name == "n/a") name.clear();
  return name;
}

Status SetHostName(const Context& ctx, std::string_view name) {
  logger::WithCtxOpID(ctx).Info("Update systemd host name");
  return hostnamectlSetHostName(ctx, name.empty() ? std::string_view("localhost") : name);
}

}  // namespace zelc::component::network::internal::systemd
