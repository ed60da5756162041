// schemup's run settings, command line, database kinds and odbc.ini lookup.
//
//   Settings s;
//   if (!ParseOptions(argc, argv, &s)) return 1;   // messages already printed
#pragma once

#include <string>
#include <string_view>

namespace schemup {

// Database kind codes of this tool.
inline constexpr int kDbNone = 0;
inline constexpr int kDbMssql = 1;
inline constexpr int kDbOracle = 2;
inline constexpr int kDbDb2 = 3;
inline constexpr int kDbPostgres = 4;

inline constexpr char kDefaultDsn[] = "Tarvik KorvaneHub";
inline constexpr char kOdbcIniPath[] = "/etc/odbc.ini";

struct Settings {
  int base_version = 663;
  bool base_version_accepted = false;
  int db_kind = kDbNone;
  std::string dsn;
  std::string user = "kr";
  std::string password;
  std::string warnings_file;
  bool external_db = false;
  bool ignore_schema = false;
  bool skip_jobs = false;
  bool non_interactive = false;
};

int ParseDbType(std::string_view name);
std::string DbTypeName(int kind);
// Prints "ERROR: Incorrect Database Version: N" when outside 600..899.
bool CheckBaseVersion(int version);
void PrintUsage();
// Strips space, LF, CR, TAB, VT and FF from both ends.
void Trim(std::string& s);
std::string Trimmed(std::string_view s);

// Parses with getopt; false after printing the error (and the usage).
bool ParseOptions(int argc, char** argv, Settings* settings);

// The kind named by the first "Driver" line of an odbc.ini; the value seen
// (possibly empty) is returned through value. A file that cannot be opened
// reads as empty.
int ReadDbTypeFromOdbcIni(const std::string& path, std::string* value);

}  // namespace schemup
