/*
 * Turns the command line into one run against one connection and maps how it ends to exit status 0
 * or 1. Run settles the settings and asks for consent before it connects, then hands the open
 * connection to Connected, which either validates or walks the release steps. Errors and
 * exceptions from that phase are folded into one result, so the recovery mode is put back and the
 * connection closed before they are reported. Environment supplies the connector, the shell and
 * the odbc.ini path, which lets tests replace them.
 */
#include "schemup/schemup.h"

#include <cstdlib>
#include <exception>
#include <istream>
#include <ostream>

#include "schemup/console.h"
#include "schemup/options.h"
#include "schemup/validate.h"

namespace schemup {
namespace {

// Steps 8 to 11 of the run; an error here ends the run with status 1 and
// the closing line.
zelc::Status Connected(const Settings& s, Connection& conn, RecoveryModeGuard& guard, const Environment& env,
                       int* status, bool* missing_version) {
  if (auto b = guard.Begin(); !b) return b;
  // The missing version goes out through the flag with an Ok status, so Run ends with 1 but prints
  // no closing line.
  if (!s.base_version_accepted) {
    Err() << "ERROR: Version option is mandatory!\n";
    PrintUsage();
    *missing_version = true;
    return zelc::Ok();
  }
  if (!s.warnings_file.empty()) {
    return RunDBValidate(conn, s.db_kind, s.base_version, s.ignore_schema, s.external_db, s.skip_jobs,
                         s.warnings_file);
  }
  for (int step : kReleaseSteps) {
    // A base version of 670 skips 600 and 650 and runs 670, 700 and 800.
    if (step < s.base_version) continue;
    auto outcome = RunReleaseStep(step, s.db_kind, conn, s.dsn, s.user, s.password, env.shell);
    if (!outcome) return zelc::Fail(outcome.error());
    // A failed rowmend is no error result: the loop stops, but the metadata is still cleared
    // below.
    if (outcome->rowmend_failed) {
      *status = 1;
      break;
    }
  }
  return ClearSchemaMetadata(conn);
}

int Run(int argc, char** argv, const Environment& env) {
  Out() << "Parsing command line arguments...\n";
  Settings s;
  if (!ParseOptions(argc, argv, &s)) return 1;
  Out() << "Command line arguments parsed.\n";
  if (s.dsn.empty()) s.dsn = kDefaultDsn;
  if (s.db_kind == kDbNone) {
    std::string value;
    s.db_kind = ReadDbTypeFromOdbcIni(env.odbc_ini, &value);
    if (s.db_kind == kDbNone) {
      Err() << "ERROR: Invalid DB type in configuration: '" << value << "'\n";
      PrintUsage();
      return 1;
    }
  }
  Out() << "DB type: '" << DbTypeName(s.db_kind) << "'\n"
        << "DB user name: '" << s.user << "'\n"
        << "Data Source Name: '" << s.dsn << "'\n"
        << "yultd base version : '" << s.base_version << "'\n";
  if (!s.non_interactive) {
    Out() << "The yultd service will be stopped. Continue? [y/N]:";
    Out().flush();
    std::string answer;
    // End of input, an empty line or another first letter aborts; only the first character counts,
    // so "yes" passes.
    if (!std::getline(In(), answer) || answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
      Out() << "Aborting...\n";
      return 1;
    }
  }

  std::unique_ptr<Connection> conn = env.connect(s.dsn, s.user, s.password);
  if (!conn) return 1;
  RecoveryModeGuard guard(*conn, s.db_kind, s.warnings_file.empty());
  int status = 0;
  bool missing_version = false;
  zelc::Status result = zelc::Ok();
  try {
    result = Connected(s, *conn, guard, env, &status, &missing_version);
  } catch (const std::exception& e) {
    result = zelc::Fail(e.what());
  }
  // The guard holds a reference to *conn, so End must come before the reset. It also runs after an
  // error or exception in Connected, and restores nothing if no switch was made.
  guard.End();
  conn.reset();  // disconnect, then free the connection and environment handles
  if (missing_version) return 1;
  if (!result) {
    Err() << "ERROR: " << result.error().Text() << '\n';
    status = 1;
  }
  Out() << "Exiting. Status=" << status << '\n';
  return status;
}

}  // namespace

Environment DefaultEnvironment() {
  Environment env;
  env.odbc_ini = kOdbcIniPath;
  env.connect = [](const std::string& dsn, const std::string& user,
                   const std::string& password) -> std::unique_ptr<Connection> {
    auto conn = std::make_unique<OdbcConnection>();
    if (ConnectDatabase(dsn, user, password, conn.get()) != 0) return nullptr;
    return conn;
  };
  env.shell = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  return env;
}

int Main(int argc, char** argv, const Environment& env) {
  try {
    int status = Run(argc, argv, env);
    FlushConsole();
    return status;
  } catch (const std::exception& e) {
    // Outside the connected phase: still a failed run.
    Err() << "ERROR: An application exception occured: " << e.what() << '\n';
    FlushConsole();
    return 1;
  }
}

}  // namespace schemup
