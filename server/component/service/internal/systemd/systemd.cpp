#include "server/component/service/internal/systemd/systemd.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"

namespace zelc::component::service::internal::systemd {

namespace exec = util::exec;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = std::chrono::duration_cast<serviceconfig::Duration>(20min);

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The program ran to an exit: its status is the answer.
bool Exited(const exec::RunResult& r) { return r.ok() || exec::GetExitStatus(r.status.error()) != nullptr; }

Status WithTimeout(const Context& ctx, std::string_view key, std::string_view verb,
                   const std::vector<config::Service>& services) {
  auto [c, cancel] = zelc::WithTimeout(ctx, serviceconfig::GetTimeout(ctx, std::string(key), kDefaultTimeout));
  Status s = systemctl(c, verb, services);
  cancel();
  return s;
}

}  // namespace

Status systemctl(const Context& ctx, std::string_view verb, const std::vector<config::Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = config::CheckNames(services); !s) {
    log.Errorf("systemctl failed, err: {}", s.error().Text());
    return s;
  }
  std::vector<exec::Arg> args{verb};
  for (const auto& s : services) args.emplace_back(s.Name);
  auto r = exec::RunOptions(ctx, {.UseContext = true}, exec::Program(kSystemctl), std::move(args));
  if (!r.ok()) {
    log.Errorf("systemctl failed, err: {}", r.status.error().Text());
    log.Errorf("systemctl failed, out: {}", r.output);
  }
  return r.status;
}

Status Start(const Context& ctx, const std::vector<config::Service>& services) {
  return WithTimeout(ctx, "services-startup", "start", services);
}

Status Stop(const Context& ctx, const std::vector<config::Service>& services) {
  return WithTimeout(ctx, "services-stop", "stop", services);
}

Result<config::Service> Get(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting configuration for {}", name);
  if (auto s = config::CheckName(name); !s) return Fail(s.error());

  auto en = exec::RunOptions(ctx, {}, exec::Program(kSystemctl), {"is-enabled", name});
  if (!Exited(en)) {
    log.Errorf("Failed to run systemctl is-enabled {}: {}", name, en.status.error().Text());
    log.Errorf("Output: {}", en.output);
    return Fail(en.status.error());
  }
  config::StartType startType;
  const std::string word = TrimSpace(en.output);
  if (en.ok()) {
    startType = config::kAutomatic;
  } else if (EqualFold(word, "disabled")) {
    startType = config::kManual;
  } else if (EqualFold(word, "masked")) {
    startType = config::kDisabled;
  } else {
    log.Errorf("Unknown start type: {}", word);
    return Fail("unknown start type: " + word);
  }

  auto act = exec::RunOptions(ctx, {}, exec::Program(kSystemctl), {"is-active", name});
  if (!Exited(act)) {
    log.Errorf("Failed to run systemctl is-active {}: {}", name, act.status.error().Text());
    log.Errorf("Output: {}", TrimSpace(act.output));
    return Fail(act.status.error());
  }
  return config::Service{.Name = name,
                         .Type = config::Type::kOS,
                         .Running = act.ok(),
                         .StartType = startType,
                         .DefaultStartType = {},
                         .MainProcessId = 0};
}

}  // namespace zelc::component::service::internal::systemd
