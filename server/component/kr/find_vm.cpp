#include <fmt/format.h>
#include <uuid/uuid.h>

#include <cctype>

#include "kaltolib/client.h"
#include "kaltolib/property/property.h"
#include "server/component/kr/kr.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::component::kr {

namespace types = kalto::types;

namespace {

std::string Trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

Result<std::string> DmidecodeSystemUuid(const Context& ctx) {
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program("/usr/sbin/dmidecode"), {"-s", "system-uuid"});
  if (!r.ok()) return Fail(r.status.error());
  return Trim(r.output);
}

Status SetExtraConfig(const Context& ctx, const kalto::object::VirtualMachine& vm, const std::string& key,
                      const std::string& value) {
  types::VirtualMachineConfigSpec spec;
  types::OptionValue o;
  o.Key = key;
  o.Value = kalto::xml::Any::Of(value);
  spec.ExtraConfig.emplace_back(std::move(o));
  return util::kaltovm::Reconfigure(ctx, vm, std::move(spec));
}

// Whether this appliance's guest tools see the key.
Result<bool> QolotoolsdInfo(const Context& ctx, const std::string& key) {
  auto r = util::exec::RunOptions(ctx, {.WarnOnFailure = true}, util::exec::Program("/usr/bin/qolotoolsd"),
                                  {"--cmd", "info-get " + key});
  if (r.ok()) return true;
  if (Trim(r.output) == "No value found") return false;
  return Fail(r.status.error());
}

Result<std::string> NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text);
}

Result<bool> CheckVM(const Context& ctx, const kalto::object::VirtualMachine& vm) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string name = vm.Reference().String();
  auto state = vm.PowerState(ctx);
  if (!state) {
    log.Errorf("Check VM({}): failed to get VM's power state: {}",
               logger::Truncated(name), logger::TruncatedError(state.error().Text()));
    return Fail(state.error());
  }
  if (*state != "poweredOn") {
    log.Infof("Check VM({}): VM is powered off", logger::Truncated(name));
    return false;
  }
  auto id = NewUUID();
  if (!id) {
    log.Errorf("Failed to generate UUID: {}", logger::TruncatedError(id.error().Text()));
    return Fail(id.error());
  }
  std::string key = std::string(kProbePrefix) + *id;
  log.Infof("Check VM({}): set extraConfig {}", logger::Truncated(name), logger::Truncated(key));
  if (auto st = SetExtraConfig(ctx, vm, key, std::string(kProbeValue)); !st) {
    log.Errorf("Check VM({}): failed to set extraConfig: {}",
               logger::Truncated(name), logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  auto seen = QolotoolsdInfo(ctx, key);
  if (!seen) log.Errorf("Check VM({}): failed to get extraConfig via VM tools: {}",
                        logger::Truncated(name), logger::TruncatedError(seen.error().Text()));
  // Cleared on every path: a probe left behind would make a later search of
  // another appliance with this UUID take this VM for its own.
  if (auto st = SetExtraConfig(ctx, vm, key, ""); !st) {
    log.Errorf("Check VM({}): failed to clear extraConfig: {}",
               logger::Truncated(name), logger::TruncatedError(st.error().Text()));
    return Fail(seen ? st.error() : seen.error());
  }
  if (!seen) return Fail(seen.error());
  if (!*seen) log.Infof("Check VM({}): not the appliance VM", logger::Truncated(name));
  return *seen;
}

Result<std::optional<kalto::object::VirtualMachine>> Search(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                                            const std::string& uuid) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find appliance VM: BIOS UUID: {}", logger::Truncated(uuid));
  kalto::object::SearchIndex si(c);
  auto found = si.FindAllByUuid(ctx, nullptr, uuid, true, false);
  if (!found) {
    log.Errorf("Find appliance VM: SearchIndex.FindAllByUuid({}) failed: {}",
               logger::Truncated(uuid), logger::TruncatedError(found.error().Text()));
    return Fail(found.error());
  }
  log.Infof("Find appliance VM: {} VMs with BIOS UUID '{}'", found->size(), logger::Truncated(uuid));
  for (const auto& cand : *found) {
    kalto::object::VirtualMachine vm(c, cand->Reference());
    auto mine = CheckVM(ctx, vm);
    if (!mine) {
      log.Errorf("Find appliance VM: failed");
      return Fail(mine.error());
    }
    if (*mine) {
      log.Infof("Found appliance VM: {} with BIOS UUID {}", logger::Truncated(vm.String()), logger::Truncated(uuid));
      return std::optional<kalto::object::VirtualMachine>(vm);
    }
  }
  log.Infof("Find appliance VM: no VM was found with BIOS UUID {}", logger::Truncated(uuid));
  return std::optional<kalto::object::VirtualMachine>();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string SwitchBiosUuidEndianness(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return "";
      if (!dash) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return "";
  }
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) {
    int hi = Hex(digits[2 * i]), lo = Hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return "";
    b[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<std::optional<kalto::object::VirtualMachine>> FindVirtualMachineZyvo(const Context& ctx,
                                                                            const kalto::zyvo25::ClientPtr& c) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find appliance VM");
  auto bios = DmidecodeSystemUuid(ctx);
  if (!bios) {
    log.Errorf("Find appliance VM: failed to get bios UUID: {}", logger::TruncatedError(bios.error().Text()));
    return Fail(bios.error());
  }
  auto first = Search(ctx, c, *bios);
  if (!first || *first) return first;
  std::string other = SwitchBiosUuidEndianness(*bios);
  if (other.empty()) {
    log.Warnf("Find appliance VM: can't change UUID endianness (unknown format)");
    return std::optional<kalto::object::VirtualMachine>();
  }
  return Search(ctx, c, other);
}

Result<Reference> FindVirtualMachine(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find appliance VM @ {}", logger::Truncated(conn.String()));
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Find appliance VM @ {} failed to connect: {}",
               logger::Truncated(conn.String()), logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  struct Releaser {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } releaser{ctx, *c};
  auto vm = FindVirtualMachineZyvo(ctx, (*c)->API());
  if (!vm) {
    log.Errorf("Find appliance VM @ {} failed: {}",
               logger::Truncated(conn.String()), logger::TruncatedError(vm.error().Text()));
    return Fail(vm.error());
  }
  if (!*vm) {
    log.Infof("Find appliance VM @ {}: no VM was found", logger::Truncated(conn.String()));
    return Reference{};
  }
  std::vector<types::ObjectContent> out;
  auto st = kalto::property::DefaultCollector((*c)->API())
                ->Retrieve(ctx, {(*vm)->Reference()}, {"name", "config.instanceUuid"}, &out);
  Reference ref;
  if (st) {
    for (const auto& oc : out)
      for (const auto& p : oc.PropSet) {
        if (const auto* s = p.Val.As<std::string>(); s && p.Name == "name") ref.Name = *s;
        if (const auto* s = p.Val.As<std::string>(); s && p.Name == "config.instanceUuid") ref.UUID = *s;
      }
  }
  if (!st || ref.UUID.empty()) {
    Error e = st ? Error("config.instanceUuid is missing") : st.error();
    log.Errorf("Find appliance VM @ {}: failed to get config.instanceUuid: {}",
               logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Find appliance VM @ {}: {}", logger::Truncated(conn.String()), logger::Truncated(ref.String()));
  return ref;
}

const errorx::ErrorKind& ErrRemoveSensitiveConfig() {
  static const errorx::ErrorKind& k = errorx::New("removeSensitiveConfig");
  return k;
}

Status RemoveSensitiveConfig(const Context& ctx, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Remove sensitive config from {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    types::VirtualMachineConfigSpec spec;
    for (auto key : {"guestinfo.pqy.appliance.root.passwd", "guestinfo.pqy.mirvo.password"}) {
      types::OptionValue o;
      o.Key = key;
      o.Value = kalto::xml::Any::Of(std::string());
      spec.ExtraConfig.emplace_back(std::move(o));
    }
    return util::kaltovm::Reconfigure(c, vm, std::move(spec));
  }, conn);
  if (!st) {
    Error e = ErrRemoveSensitiveConfig().Wrap(st.error());
    log.Errorf("Remove sensitive config failed: {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Remove sensitive config from {} @ {} completed",
            logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return Ok();
}

}  // namespace zelc::component::kr
