#include "server/component/service/service.h"

#include <signal.h>

#include <cerrno>
#include <map>

#include "server/component/service/internal/kmon/kmon.h"
#include "server/component/service/internal/servicecontrol/servicecontrol.h"
#include "server/component/service/internal/systemd/systemd.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::component::service {

namespace kmon = internal::kmon;
namespace servicecontrol = internal::servicecontrol;
namespace systemd = internal::systemd;
namespace file = util::file;
namespace notifications = util::notifications;

namespace {

constexpr util::message::Definition kUnreadable{
    "korvane.deployment.migration_upgrade.unable_to_get_service_status.error",
    "com.tarvik.korvane.zelc.general_resolution"};
constexpr util::message::Definition kNotRunning{
    "korvane.deployment.migration_upgrade.services_are_not_running.error",
    "korvane.deployment.migration_upgrade.services_are_not_running.resolution"};

// A list split by the mechanism that acts on each service, the caller's
// order kept within a group.
struct Groups {
  std::vector<Service> monitor;  // type kmon, unset or unknown
  std::vector<Service> systemd;  // listed by the service-control tool
  std::vector<Service> os;       // reached only through systemctl

  std::vector<Service> MonitorThenSystemd() const {
    std::vector<Service> out = monitor;
    out.insert(out.end(), systemd.begin(), systemd.end());
    return out;
  }
  std::vector<Service> SystemdThenOS() const {
    std::vector<Service> out = systemd;
    out.insert(out.end(), os.begin(), os.end());
    return out;
  }
};

Groups Split(const std::vector<Service>& list) {
  Groups g;
  for (const auto& s : list) {
    switch (s.Type) {
      case config::Type::kSystemd:
        g.systemd.push_back(s);
        break;
      case config::Type::kOS:
        g.os.push_back(s);
        break;
      default:
        g.monitor.push_back(s);
    }
  }
  return g;
}

std::string Joined(const std::vector<Service>& list) { return config::Names(list, ","); }

std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + "]";
}

}  // namespace

Result<std::vector<Service>> List(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieve all TarVik services");
  auto names = servicecontrol::List(ctx);
  if (!names) {
    log.Errorf("Failed to list TarVik services via service-control: {}", names.error().Text());
    return Fail(names.error());
  }
  auto monitored = kmon::List(ctx);
  if (!monitored) {
    log.Errorf("Failed to list KMon services: {}", monitored.error().Text());
    return Fail(monitored.error());
  }
  std::vector<Service> out;
  for (const auto& name : *names) {
    if (monitored->contains(name)) {
      auto s = kmon::Get(ctx, name);
      if (!s) {
        log.Errorf("Failed to get KMon service configuration for '{}': {}", name, s.error().Text());
        return Fail(s.error());
      }
      out.push_back(std::move(*s));
      continue;
    }
    auto s = systemd::Get(ctx, name);
    if (!s) {
      log.Errorf("Failed to get systemd service configuration for '{}': {}", name, s.error().Text());
      return Fail(s.error());
    }
    s->Type = config::Type::kSystemd;
    out.push_back(std::move(*s));
  }
  log.Infof("Successfully retrieved all TarVik services [{}]", config::Format(out));
  return out;
}

Result<Service> Get(const Context& ctx, const std::string& name) {
  if (auto s = kmon::Get(ctx, name); s) return s;
  return systemd::Get(ctx, name);
}

Status Set(const Context& ctx, const Service& s) {
  if (s.StartType == config::kDisabled) {
    if (auto st = Stop(ctx, {s}); !st) return st;
    return Disable(ctx, {s});
  }
  if (auto st = Enable(ctx, {s}); !st) return st;
  if (s.StartType == config::kAutomatic) return Start(ctx, {s});
  return Ok();
}

Status Enable(const Context& ctx, const std::vector<Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Enable services [{}]", config::Format(services));
  const Groups g = Split(services);
  if (!g.monitor.empty()) {
    if (auto s = kmon::Enable(ctx, g.monitor); !s) {
      log.Errorf("Failed to enable KMon services [{}]: {}", Joined(g.monitor), s.error().Text());
      return s;
    }
  }
  if (auto units = g.SystemdThenOS(); !units.empty()) {
    if (auto s = systemd::systemctl(ctx, "unmask", units); !s) {
      log.Errorf("Failed to unmask systemd services [{}]: {}", Joined(units), s.error().Text());
      return s;
    }
  }
  log.Info("Enable services completed");
  return Ok();
}

Status Disable(const Context& ctx, const std::vector<Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Disable services [{}]", config::Format(services));
  const Groups g = Split(services);
  if (!g.monitor.empty()) {
    if (auto s = kmon::Disable(ctx, g.monitor); !s) {
      log.Errorf("Failed to disable KMon services [{}]: {}", Joined(g.monitor), s.error().Text());
      return s;
    }
  }
  if (auto units = g.SystemdThenOS(); !units.empty()) {
    if (auto s = systemd::systemctl(ctx, "mask", units); !s) {
      log.Errorf("Failed to mask systemd services [{}]: {}", Joined(units), s.error().Text());
      return s;
    }
  }
  log.Info("Disable services completed");
  return Ok();
}

Status Start(const Context& ctx, const std::vector<Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  if (services.empty()) {
    log.Info("Start all TarVik services");
    if (auto s = servicecontrol::Start(ctx, {}); !s) {
      log.Errorf("Failed to start all TarVik services via service-control: {}", s.error().Text());
      return s;
    }
    log.Info("Start all TarVik services completed");
    return Ok();
  }
  log.Infof("Start services [{}]", config::Format(services));
  const Groups g = Split(services);
  if (!g.os.empty()) {
    if (auto s = systemd::Start(ctx, g.os); !s) {
      log.Errorf("Failed to start Vardel systemd services [{}]: {}", Joined(g.os), s.error().Text());
      return s;
    }
  }
  // An empty list would mean every service to the tool.
  if (auto rest = g.MonitorThenSystemd(); !rest.empty()) {
    if (auto s = servicecontrol::Start(ctx, rest); !s) {
      log.Errorf("Failed to start TarVik services [{}] via service-control: {}", Joined(rest), s.error().Text());
      return s;
    }
  }
  log.Info("Start services completed");
  return Ok();
}

Status Stop(const Context& ctx, const std::vector<Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  if (services.empty()) {
    log.Info("Stop all TarVik services");
    if (auto s = servicecontrol::Stop(ctx, {}); !s) {
      log.Errorf("Failed to stop all TarVik services via service-control: {}", s.error().Text());
      return s;
    }
    log.Info("Stop all TarVik services completed");
    return Ok();
  }
  log.Infof("Stop services [{}]", config::Format(services));
  const Groups g = Split(services);
  if (auto rest = g.MonitorThenSystemd(); !rest.empty()) {
    if (auto s = servicecontrol::Stop(ctx, rest); !s) {
      log.Errorf("Failed to stop TarVik services [{}] via service-control: {}", Joined(rest), s.error().Text());
      return s;
    }
  }
  if (!g.os.empty()) {
    if (auto s = systemd::Stop(ctx, g.os); !s) {
      log.Errorf("Failed to stop Vardel systemd services [{}]: {}", Joined(g.os), s.error().Text());
      return s;
    }
  }
  log.Info("Stop services completed");
  return Ok();
}

Status SendSIGHUP(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  auto s = kmon::Get(ctx, name);
  if (!s) {
    log.Errorf("Failed to get service configuration for {}: {}", name, s.error().Text());
    return Fail(s.error());
  }
  log.Infof("Sending [{}] to process [{}] ({})", "hangup", name, s->MainProcessId);
  if (s->MainProcessId <= 0) return Ok();
  if (::kill(s->MainProcessId, SIGHUP) != 0) {
    Error err = Error::FromErrno("kill", "", errno);
    log.Errorf("Could not send SIGHUP signal: {}", err.Text());
    return Fail(err);
  }
  return Ok();
}

Status PreStart(const Context& ctx, const std::string& listFile, const std::vector<Service>& services) {
  auto log = logger::WithCtxOpID(ctx);
  auto lines = file::ReadWithFilter(file::Name(listFile));
  if (!lines) {
    log.Errorf("Reading file with list of pre-startable services failed with: {}", lines.error().Text());
    return Fail(lines.error());
  }
  if (lines->empty()) return Ok();
  std::map<std::string, const Service*> byName;
  for (const auto& s : services) byName[s.Name] = &s;
  std::vector<Service> preStart, stop;
  for (const auto& line : *lines) {
    auto it = byName.find(line);
    if (it == byName.end()) continue;
    preStart.push_back(*it->second);
    if (it->second->Running) stop.push_back(*it->second);
  }
  // Start of an empty list would start every service of the appliance.
  if (preStart.empty()) {
    log.Info("No pre-startable services among the given ones");
    return Ok();
  }
  if (!stop.empty()) {
    if (auto s = Stop(ctx, stop); !s) return s;
  }
  for (auto& s : preStart) s.StartType = config::kManual;
  if (auto s = Enable(ctx, preStart); !s) return s;
  return Start(ctx, preStart);
}

notifications::Wrapper ValidateHealth(const Context& ctx, const std::vector<std::string>& names) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Validating service health");
  std::vector<std::string> unreadable, notRunning;
  for (const auto& name : names) {
    auto s = Get(ctx, name);
    if (!s) {
      unreadable.push_back(name);
    } else if (!s->Running) {
      notRunning.push_back(name);
    }
  }
  auto w = notifications::NewWrapper();
  if (!unreadable.empty()) w.WithError(kUnreadable.MsgArgs(Bracketed(unreadable)).Notification());
  if (!notRunning.empty()) w.WithError(kNotRunning.MsgArgs(Bracketed(notRunning)).Notification());
  notifications::Log(ctx, "ValidateServiceHealth", &w);
  return w;
}

}  // namespace zelc::component::service
