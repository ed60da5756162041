// Installed packages and package files, through the system's rpm program.
//
//   auto pkg = rpm::GetByName(ctx, "zpostgres-upgrade");   // empty Name: not installed
//   auto inst = rpm::Install(ctx, "/storage/x.rpm");        // no-op when installed
//   auto gone = rpm::Uninstall(ctx, *inst);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::rpm {

// One package; an empty Name means that no such package is installed.
// JSON: "name", "version", "release", "arch".
struct RPM {
  std::string Name;
  std::string Version;
  std::string Release;
  std::string Arch;
  friend bool operator==(const RPM&, const RPM&) = default;
};

// With field names: {Name:n Version:v Release:r Arch:a}.
std::string Format(const RPM& r);

void to_json(nlohmann::json& j, const RPM& r);
void from_json(const nlohmann::json& j, RPM& r);

Result<RPM> GetByName(const Context& ctx, const std::string& name);
Result<RPM> GetByPath(const Context& ctx, const std::string& path);
// Installs the file unless a package of its name is installed (whatever
// its version): then the installed record is returned.
Result<RPM> Install(const Context& ctx, const std::string& path);
// Removes the installed package of the record's name; not installed is no
// error (empty record).
Result<RPM> Uninstall(const Context& ctx, const RPM& pkg);

// Reads "rpm -qi" output up to the "Description" field.
RPM ParseInfo(const Context& ctx, std::string_view output);

}  // namespace zelc::util::rpm
