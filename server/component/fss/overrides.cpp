#include "server/component/fss/overrides.h"

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/cfgfile/cfgfile.h"
#include "server/util/file/file.h"

namespace zelc::component::fss {

namespace file = util::file;

namespace {

Result<std::optional<Overrides>> readOverrides(const std::string& path) {
  auto text = file::ReadBytes(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return std::optional<Overrides>{};
    return Fail(text.error());
  }
  if (text->size() > kMaxOverridesBytes)
    return Fail(fmt::format("{} is larger than {} bytes", path, kMaxOverridesBytes));
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in " + path);
  if (j.is_null()) return std::optional<Overrides>{};
  if (!j.is_object()) return Fail(path + " is not a JSON object");
  Overrides out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_boolean()) return Fail("value of " + it.key() + " in " + path + " is not a boolean");
    out[it.key()] = it.value().get<bool>();
  }
  return std::optional<Overrides>(std::move(out));
}

// A switch name becomes a key of the features file: one that holds "=", a
// bracket, a line break or another control character would end the key early
// or start a section or a line of its own there.
Status checkNames(const Overrides& o) {
  for (const auto& [name, on] : o) {
    (void)on;
    bool bad = name.empty();
    for (unsigned char c : name) bad = bad || c == '=' || c == '[' || c == ']' || c < 0x20 || c == 0x7f;
    if (bad) return Fail(fmt::format("feature switch name {} cannot be a key of the features file",
                                     nlohmann::json(name).dump()));
  }
  return Ok();
}

}  // namespace

Result<std::optional<Overrides>> GetOverrides(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = file::Name(kOverridesFile);
  log.Infof("Get FSS overrides {}", path);
  auto o = readOverrides(path);
  if (!o) {
    log.Errorf("Get FSS overrides failed: {}", o.error().Text());
    return Fail(o.error());
  }
  if (*o) {
    log.Infof("Get FSS overrides completed (count:{})", (*o)->size());
  } else {
    log.Info("Get FSS overrides completed (file not exists)");
  }
  return o;
}

Status SetOverrides(const Context& ctx, const std::optional<Overrides>& o) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = file::Name(kOverridesFile);
  log.Infof("Set FSS overrides {}", path);
  if (!o) {
    if (auto r = file::Remove(path); !r) {
      log.Errorf("Set FSS overrides failed (remove file): {}", r.error().Text());
      return Fail(r.error());
    }
    log.Info("Set FSS overrides completed (remove file)");
    return Ok();
  }
  if (auto s = checkNames(*o); !s) {
    log.Errorf("Set FSS overrides failed: {}", s.error().Text());
    return s;
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, on] : *o) j[name] = on;
  const std::string text = j.dump() + "\n";
  if (auto s = file::WriteWithCallback(path, 0644, [&](file::File& f) { return f.Write(text); }); !s) {
    log.Errorf("Set FSS overrides failed: {}", s.error().Text());
    return s;
  }
  log.Infof("Set FSS overrides completed (count:{})", o->size());
  return Ok();
}

Status ApplyOverrides(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Apply FSS overrides");
  auto o = readOverrides(file::Name(kOverridesFile));
  if (!o) {
    log.Errorf("Apply FSS overrides failed (read file): {}", o.error().Text());
    return Fail(o.error());
  }
  if (!*o || (*o)->empty()) {
    log.Info("Apply FSS overrides completed (no overrides)");
    return Ok();
  }
  if (auto s = checkNames(**o); !s) {
    log.Errorf("Apply FSS overrides failed: {}", s.error().Text());
    return s;
  }
  auto cfg = util::cfgfile::NewFromName(file::Name(kFeaturesFile));
  cfg.PrettySection = false;
  cfg.PrettyFormat = true;
  auto loaded = cfg.Load();
  if (!loaded) {
    log.Errorf("Apply FSS overrides failed (read config file): {}", loaded.error().Text());
    return Fail(loaded.error());
  }
  if (!*loaded) {
    log.Info("Apply FSS overrides completed (no config file)");
    return Ok();
  }
  // A std::map walks the names in byte order.
  for (const auto& [name, on] : **o) cfg.Set("", name, on ? "enabled" : "disabled");
  if (auto s = cfg.Write(); !s) {
    log.Errorf("Apply FSS overrides failed (write config file): {}", s.error().Text());
    return s;
  }
  log.Infof("Apply FSS overrides completed (count:{}, overrides:{})", cfg.Keys("").size(), (*o)->size());
  return Ok();
}

}  // namespace zelc::component::fss
