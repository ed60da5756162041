// The whole run of schemup: options, database kind, confirmation, the
// connected phase (validation or release steps) and the exit status.
//
//   return schemup::Main(argc, argv, schemup::DefaultEnvironment());
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "schemup/odbc.h"
#include "schemup/steps.h"

namespace schemup {

// Opens the run's connection; nullptr after the failure was reported.
using Connector =
    std::function<std::unique_ptr<Connection>(const std::string& dsn, const std::string& user, const std::string& password)>;

struct Environment {
  std::string odbc_ini;  // where the kind is read when -t is absent
  Connector connect;
  ShellRunner shell;     // starts rowmend; returns the raw wait status
};

// "/etc/odbc.ini", the unixODBC connection and system().
Environment DefaultEnvironment();

int Main(int argc, char** argv, const Environment& env);

}  // namespace schemup
