// The database engine upgrade adapter: engine releases, the package of the
// source's older release on the target, and the engine's own operations.
#include <fmt/format.h>
#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "server/component/dbupgrade/dbupgrade.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/rpm/rpm.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace dbu = component::dbupgrade;
using steps::Done;
using steps::ExecResult;
using steps::Failed;

Result<dbu::Version> LoadVersion(const Context& ctx, const std::string& peer) {
  auto raw = cfg::DbUpgradeVersion.For(peer).Load(ctx);
  if (!raw) return Fail(raw.error());
  dbu::Version v;
  if (raw->Text.empty() || raw->Text == "null") return v;
  auto j = nlohmann::json::parse(raw->Text, nullptr, false);
  if (!j.is_object() || !j.value("Major", nlohmann::json(0)).is_number_integer() ||
      !j.value("Patch", nlohmann::json(0)).is_number_integer())
    return Fail("the stored database engine release is not a record");
  v.Major = j.value("Major", std::int64_t{0});
  v.Patch = j.value("Patch", std::int64_t{0});
  return v;
}

// A step that calls one engine operation and fails with the general error.
Step Engine(const char* method, std::vector<std::string> params, std::function<Status(const Context&)> call) {
  return NewStep(DBUpgrade::kPrefix, method, std::move(params), [call](const Context& ctx) -> ExecResult {
    return call(ctx) ? Done() : Failed(GeneralError());
  });
}

}  // namespace

Result<std::string> expandPackagePath(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.find_first_of("*?[") == std::string::npos) return path;
  if (dir.find_first_of("*?[") != std::string::npos) return Fail("only the file name of a package path may hold a pattern");
  std::error_code ec;
  std::vector<std::string> found;
  std::filesystem::directory_iterator it(util::file::Name(dir), ec), end;
  if (ec) return Fail(fmt::format("cannot list {}: {}", dir, ec.message()));
  // The folder is a mounted image: bound what is looked at.
  for (std::size_t seen = 0; it != end && seen < 10000; it.increment(ec), ++seen) {
    if (ec) return Fail(fmt::format("cannot list {}: {}", dir, ec.message()));
    std::string name = it->path().filename().string();
    if (fnmatch(base.c_str(), name.c_str(), FNM_PERIOD) == 0) found.push_back(dir + "/" + name);
  }
  if (found.size() != 1)
    return Fail(fmt::format("{} matches {} files, not one", path, found.size()));
  return found.front();
}

dbupgradeImpl::dbupgradeImpl()
    : install([](const Context& ctx, const std::string& path) { return util::rpm::Install(ctx, path); }),
      uninstall([](const Context& ctx, const util::rpm::RPM& pkg) { return util::rpm::Uninstall(ctx, pkg); }) {}

Step dbupgradeImpl::GetVersion(std::string peer) const {
  return NewStep(kPrefix, "GetVersion", {peer}, [peer](const Context& ctx) -> ExecResult {
    auto failed = [] {
      util::message::Definition d{"korvane.deployment.migration_upgrade.initialize.database.version.error",
                                  "korvane.deployment.migration_upgrade.initialize.database.version.resolution"};
      return Failed(util::message::Builder(d).InvalidArgumentErr());
    };
    auto v = dbu::GetVersion(ctx);
    if (!v) return failed();
    nlohmann::json j{{"Major", v->Major}, {"Patch", v->Patch}};
    if (auto s = cfg::DbUpgradeVersion.For(peer).Store(ctx, cfg::RawJSON{j.dump()}); !s) return Failed(s.error());
    return Done(v->String());
  });
}

Step dbupgradeImpl::GetPackageName(std::string a, std::string b) const {
  return steps::Supporting(NewStep(kPrefix, "GetPackageName", {a, b}, [a, b](const Context& ctx) -> ExecResult {
    auto va = LoadVersion(ctx, a), vb = LoadVersion(ctx, b);
    if (!va || !vb) return Failed(GeneralError());
    std::string name = dbu::GetPackageName(*va, *vb);
    if (name.empty()) return Done();
    auto mounts = cfg::DbUpgradeRpmMount.Load(ctx);
    // Without a mount there is no place to find the package in.
    if (!mounts || mounts->empty() || mounts->front().Target.empty()) return Failed(GeneralError());
    std::string dir = mounts->front().Target;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (auto s = cfg::DbUpgradePackagePath.Store(ctx, dir + "/" + name); !s) return Failed(s.error());
    return Done(name);
  }));
}

Step dbupgradeImpl::InstallUpgradeBinary(Var<std::string> path, Var<util::rpm::RPM> pkg) const {
  return NewStep(kPrefix, "InstallUpgradeBinary", {}, [inst = install, path, pkg](const Context& ctx) -> ExecResult {
    auto p = path.Load(ctx);
    std::string shown = p ? *p : std::string();
    auto failed = [&] {
      return Failed(steps::Localized("korvane.deployment.migration_upgrade.database.upgrade_binaries_installation",
                                     "korvane.deployment.migration_upgrade.database.upgrade_binaries_installation.resolution",
                                     {}, {shown}));
    };
    if (!p || p->empty()) return failed();
    // The stored path keeps its pattern; the package utility gets the one
    // file it names.
    auto file = expandPackagePath(*p);
    if (!file) return failed();
    auto r = inst(ctx, *file);
    if (!r) return failed();
    if (auto s = pkg.Store(ctx, *r); !s) return Failed(s.error());
    return Done(util::rpm::Format(*r));
  });
}

Step dbupgradeImpl::RemoveUpgradeBinary(Var<util::rpm::RPM> pkg) const {
  return NewStep(kPrefix, "RemoveUpgradeBinary", {}, [un = uninstall, pkg](const Context& ctx) -> ExecResult {
    auto w = pkg.Load(ctx);
    util::rpm::RPM want = w ? *w : util::rpm::RPM{};
    auto failed = [&] {
      return Failed(steps::Localized("korvane.deployment.migration_upgrade.database.upgrade_binaries_removal",
                                     "korvane.deployment.migration_upgrade.database.upgrade_binaries_removal.resolution",
                                     {}, {want.Name}));
    };
    if (!w || want.Name.empty()) return failed();
    auto r = un(ctx, want);
    if (!r) return failed();
    if (r->Name.empty()) return Done("not installed: " + util::rpm::Format(want));
    return Done(util::rpm::Format(*r));
  });
}

Step dbupgradeImpl::StartDatabase(std::string peer) const {
  return Engine("StartDatabase", {peer}, [peer](const Context& ctx) -> Status {
    auto v = LoadVersion(ctx, peer);
    if (!v) return Fail(v.error());
    return dbu::StartDatabase(ctx, *v);
  });
}
Step dbupgradeImpl::StopDatabase(std::string peer) const {
  return Engine("StopDatabase", {peer}, [peer](const Context& ctx) -> Status {
    auto v = LoadVersion(ctx, peer);
    if (!v) return Fail(v.error());
    return dbu::StopDatabase(ctx, *v);
  });
}
Step dbupgradeImpl::Upgrade() const { return Engine("Upgrade", {}, dbu::Upgrade); }
Step dbupgradeImpl::BackupConfigFiles() const { return Engine("BackupConfigFiles", {}, dbu::BackupConfigFiles); }
Step dbupgradeImpl::RestoreConfigFiles() const { return Engine("RestoreConfigFiles", {}, dbu::RestoreConfigFiles); }

}  // namespace zelc::zor::internal::adapter
