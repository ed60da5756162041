/*
 * Runs the rpm program for each query or change and turns its "-qi" text into records. Install and
 * Uninstall first query what is there through GetByPath and GetByName, and run the changing
 * command only when that answer calls for it. No state is kept between calls, so the package
 * database is asked afresh each time. A failed command comes back as an error, except that a name
 * query for a missing package gives an empty record.
 */
#include "server/util/rpm/rpm.h"

#include <nlohmann/json.hpp>

#include <map>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::util::rpm {
namespace {

// Returns a view into s, valid only as long as the text behind it; blank input gives an empty
// view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The arguments are passed as separate items, so a path or name with spaces needs no quoting here.
exec::RunResult RpmCmd(const Context& ctx, std::vector<exec::Arg> args) {
  return exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/rpm"), std::move(args));
}

}  // namespace

std::string Format(const RPM& r) {
  return "{Name:" + r.Name + " Version:" + r.Version + " Release:" + r.Release + " Arch:" + r.Arch + "}";
}

void to_json(nlohmann::json& j, const RPM& r) {
  j = {{"name", r.Name}, {"version", r.Version}, {"release", r.Release}, {"arch", r.Arch}};
}

// Resets r first, so keys absent from the JSON end up empty instead of keeping old values. A value
// that is not a string makes get_to throw.
void from_json(const nlohmann::json& j, RPM& r) {
  r = RPM{};
  if (auto it = j.find("name"); it != j.end()) it->get_to(r.Name);
  if (auto it = j.find("version"); it != j.end()) it->get_to(r.Version);
  if (auto it = j.find("release"); it != j.end()) it->get_to(r.Release);
  if (auto it = j.find("arch"); it != j.end()) it->get_to(r.Arch);
}

// Splits each line at its first colon, so "Release: 7 : x" gives "7 : x". A repeated field keeps
// its last value and a missing one becomes an empty string; a line without a colon is logged and
// skipped.
RPM ParseInfo(const Context& ctx, std::string_view output) {
  // The transparent std::less<> lets get look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> fields;
  size_t pos = 0;
  // A last line without a newline is still read: nl becomes output.size(), and pos then passes the
  // end and stops the loop.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = Trim(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      logger::WithCtxOpID(ctx).Warnf("Parse RPM info: invalid format: '{}'", line);
      continue;
    }
    std::string name(Trim(line.substr(0, colon)));
    // Without this stop, a description line such as "Name: x" would overwrite the real field.
    if (name == "Description") break;  // free text follows
    fields[name] = std::string(Trim(line.substr(colon + 1)));
  }
  auto get = [&](std::string_view k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  };
  return RPM{get("Name"), get("Version"), get("Release"), get("Architecture")};
}

Result<RPM> GetByName(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("RPM(info): byName [{}]", name);
  auto r = RpmCmd(ctx, {"-qi", name});
  if (!r.ok()) {
    // A missing package also makes the command fail, so only this text in the output tells it
    // apart from a real error.
    if (r.output.find("is not installed") != std::string::npos) {
      log.Infof("RPM(info): byName [{}] not installed", name);
      return RPM{};
    }
    log.Errorf("RPM(info): byName [{}] failed: {}", name, r.status.error().Text());
    return Fail(r.status.error());
  }
  RPM pkg = ParseInfo(ctx, r.output);
  log.Infof("RPM(info): byName {}", Format(pkg));
  return pkg;
}

Result<RPM> GetByPath(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("RPM(info): byPath [{}]", path);
  auto r = RpmCmd(ctx, {"-qip", path});
  if (!r.ok()) {
    log.Errorf("RPM(info): byPath [{}] failed: {}", path, r.status.error().Text());
    return Fail(r.status.error());
  }
  RPM pkg = ParseInfo(ctx, r.output);
  log.Infof("RPM(info): byPath {}", Format(pkg));
  return pkg;
}

Result<RPM> Install(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("RPM(install): {}", path);
  auto file = GetByPath(ctx, path);
  if (!file) {
    log.Errorf("RPM(install): {} failed", path);
    return Fail(file.error());
  }
  // The lookup needs the name stored in the package, which may differ from the file's name; that
  // is why the file is queried first.
  auto installed = GetByName(ctx, file->Name);
  if (!installed) {
    log.Errorf("RPM(install): {} failed", path);
    return Fail(installed.error());
  }
  if (!installed->Name.empty()) {
    log.Infof("RPM(install): {} already installed as {}", path, Format(*installed));
    return *installed;
  }
  auto r = RpmCmd(ctx, {"-iv", path});
  if (!r.ok()) {
    log.Errorf("RPM(install): {} failed: err: {}, out: {}", path, r.status.error().Text(), r.output);
    return Fail(r.status.error());
  }
  log.Infof("RPM(install): {} installed as {}", path, Format(*file));
  // This record was read from the file before installing; the database is not queried again.
  return *file;
}

Result<RPM> Uninstall(const Context& ctx, const RPM& pkg) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("RPM(uninstall): {}", Format(pkg));
  auto installed = GetByName(ctx, pkg.Name);
  if (!installed) {
    log.Infof("RPM(uninstall): {} failed", Format(pkg));
    return Fail(installed.error());
  }
  if (installed->Name.empty()) {
    log.Infof("RPM(uninstall): {} not installed", Format(pkg));
    return RPM{};
  }
  // Removes by bare name, so the version in the caller's record plays no part; the record returned
  // is the one found installed.
  auto r = RpmCmd(ctx, {"-ev", installed->Name});
  if (!r.ok()) {
    log.Errorf("RPM(uninstall): {} failed: err: {}, out: {}", Format(pkg), r.status.error().Text(), r.output);
    return Fail(r.status.error());
  }
  log.Infof("RPM(uninstall): {} uninstalled", Format(*installed));
  return *installed;
}

}  // namespace zelc::util::rpm
