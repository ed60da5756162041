#include "server/component/service/internal/servicecontrol/servicecontrol.h"

#include <cctype>
#include <chrono>
#include <string_view>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"

namespace zelc::component::service::internal::servicecontrol {

namespace exec = util::exec;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = std::chrono::duration_cast<serviceconfig::Duration>(20min);

std::string_view FirstWord(std::string_view line) {
  size_t b = 0;
  while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  size_t e = b;
  while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e]))) ++e;
  return line.substr(b, e - b);
}

void LogFailure(const Context& ctx, const exec::RunResult& r) {
  logger::LogOutputAndError(logger::WithCtxOpID(ctx), pkg::logger::Level::Error, r.output, &r.status.error(),
                            "service-control failed");
}

Status serviceControl(const Context& ctx, serviceconfig::Duration timeout, std::string_view verb,
                      const std::vector<config::Service>& services) {
  if (auto s = config::CheckNames(services); !s) return s;
  std::vector<exec::Arg> args{verb};
  if (services.empty()) {
    args.emplace_back("--all");
  } else {
    for (const auto& s : services) args.emplace_back(s.Name);
  }
  auto [c, cancel] = WithTimeout(ctx, timeout);
  auto r = exec::RunOptions(c, {.UseContext = true}, exec::Program(kServiceControl), std::move(args));
  cancel();
  if (!r.ok()) LogFailure(ctx, r);
  return r.status;
}

}  // namespace

Status Start(const Context& ctx, const std::vector<config::Service>& services) {
  return serviceControl(ctx, serviceconfig::GetTimeout(ctx, "services-startup", kDefaultTimeout), "--start",
                        services);
}

Status Stop(const Context& ctx, const std::vector<config::Service>& services) {
  return serviceControl(ctx, serviceconfig::GetTimeout(ctx, "services-stop", kDefaultTimeout), "--stop",
                        services);
}

Result<std::vector<std::string>> List(const Context& ctx) {
  auto r = exec::RunOptions(ctx, {}, exec::Program(kServiceControl), {"--list-services"});
  if (!r.ok()) {
    LogFailure(ctx, r);
    return Fail(r.status.error());
  }
  std::vector<std::string> names;
  std::string_view out = r.output;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (auto w = FirstWord(line); !w.empty()) names.emplace_back(w);
  }
  return names;
}

}  // namespace zelc::component::service::internal::servicecontrol
