/*
 * Turns the command line into a Settings object and translates database kinds between option
 * names, codes and display names. ParseOptions handles the options in order, stores each value at
 * once and stops at the first one refused, with the error on Err() and the usage on Out().
 * ReadDbTypeFromOdbcIni takes a kind from a configuration file instead, through the same
 * ParseDbType. Parsing runs on getopt's global optind and optarg, so two parses must not overlap.
 */
#include "schemup/options.h"

#include <getopt.h>

#include <cstdlib>
#include <fstream>
#include <ostream>

#include "schemup/base64.h"
#include "schemup/console.h"

namespace schemup {

// The match is exact and case-sensitive. It is not the inverse of DbTypeName: "PostgreSQL" and
// "db2" come out of that function but give kDbNone here.
int ParseDbType(std::string_view name) {
  if (name == "mssql") return kDbMssql;
  if (name == "oracle") return kDbOracle;
  if (name == "postgresql") return kDbPostgres;
  return kDbNone;
}

std::string DbTypeName(int kind) {
  switch (kind) {
    case kDbNone: return "NONE";
    case kDbMssql: return "mssql";
    case kDbOracle: return "oracle";
    case kDbDb2: return "db2";
    case kDbPostgres: return "PostgreSQL";
    default: return "invalid";
  }
}

// Both bounds are inclusive: 600 and 899 pass, 599 and 900 are refused.
bool CheckBaseVersion(int version) {
  if (version >= 600 && version <= 899) return true;
  Err() << "ERROR: Incorrect Database Version: " << version << '\n';
  return false;
}

void PrintUsage() {
  Out() << "Usage: schemup [-p <password>] [-t <DB type>] [-u <user name>] [-d <dsn>] [-y] [-v <warnings output file>]\n"
        << "Usage (build to build mode): schemup [-p <password>] [-t <DB type>] [-u <user name>] [-d <dsn>] [-y] [-s <build tag>]\n"
        << "  Optional parameters:\n"
        << "   -b: KRDB version. Mandatory option, no default value.\n"
        << "   -p: DB password. Default: empty string.\n"
        << "   -t: DB type: mssql|oracle|postgresql\n"
        << "   -u: DB user name. Default: kr\n"
        << "   -d: Data Source Name. Default '" << kDefaultDsn << "'\n"
        << "   -y: Enable non-interactive mode.\n"
        << "   -v: Validate KRDB.\n"
        << "   -e: External KRDB - force DB server version validation.\n"
        << "   -i: Ignore db schema validation.\n"
        << "\n"
        << "Note: <password>, <user name> and <dsn> must be base64-encoded\n";
}

namespace {

constexpr std::string_view kSpaces = " \n\r\t\v\f";

// A Base64 option: the character test over the first 256 characters, then
// the decoding (a failed decoding silently gives an empty value).
bool Base64Option(const char* arg, const std::string& message, std::string* value) {
  std::string_view text(arg);
  if (!IsBase64Text(text, 256)) {
    Err() << message << '\n';
    return false;
  }
  *value = Base64Decode(text);
  return true;
}

}  // namespace

void Trim(std::string& s) {
  auto b = s.find_first_not_of(kSpaces);
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  // A non-blank character exists at this point, so e is found and e >= b. For " x y " b is 1 and e
  // is 3, which keeps 3 characters.
  auto e = s.find_last_not_of(kSpaces);
  s = s.substr(b, e - b + 1);
}

std::string Trimmed(std::string_view s) {
  std::string t(s);
  Trim(t);
  return t;
}

bool ParseOptions(int argc, char** argv, Settings* s) {
  optind = 0;  // full re-initialisation, so the parser can run more than once
  int c;
  // A colon marks an option that takes an argument, delivered in optarg. "s:" is listed although
  // -s is refused below.
  while ((c = getopt(argc, argv, "b:d:p:t:u:v:s:ieym")) != -1) {
    bool ok = true;
    switch (c) {
      case 'b':
        // strtol stops at the first non-digit: "650x" reads as 650, while "abc" reads as 0 and
        // fails the range check.
        s->base_version = static_cast<int>(std::strtol(optarg, nullptr, 10));
        // Stays false when -b is absent, which tells the default 663 from a version really given.
        s->base_version_accepted = CheckBaseVersion(s->base_version);
        ok = s->base_version_accepted;
        break;
      case 'd':
        ok = Base64Option(optarg, "ERROR: DSN is not a valid base64 string: '" + std::string(optarg) + "'", &s->dsn);
        break;
      case 'p':
        // The refused password is never echoed.
        ok = Base64Option(optarg, "ERROR: Password is not a valid base64 string: '*****'", &s->password);
        break;
      case 'u':
        ok = Base64Option(optarg, "ERROR: Username is not a valid base64 string: '" + std::string(optarg) + "'",
                          &s->user);
        break;
      case 't':
        // A repeated -t overwrites the kind, so the last one wins.
        s->db_kind = ParseDbType(optarg);
        if (s->db_kind == kDbNone) {
          Err() << "ERROR: Invalid DB type: '" << optarg << "'\n";
          ok = false;
        }
        break;
      case 'v':
        s->warnings_file = optarg;
        if (s->warnings_file.empty()) {
          Err() << "ERROR: Invalid warnings output file parameter.\n";
          ok = false;
        }
        break;
      case 'e': s->external_db = true; break;
      case 'i': s->ignore_schema = true; break;
      case 'm': s->skip_jobs = true; break;
      case 'y': s->non_interactive = true; break;
      default:  // "-s" (not offered), an unknown option or a missing argument
        Err() << "ERROR: Invalid parameter.\n";
        ok = false;
        break;
    }
    // Values stored before the refused option remain in *s, so after false the settings are only
    // partly filled.
    if (!ok) {
      PrintUsage();
      return false;
    }
  }
  return true;
}

// The first line starting with "Driver" decides, whatever section it is in. The raw value is
// handed back even when its kind is unknown, so that a caller can quote it.
int ReadDbTypeFromOdbcIni(const std::string& path, std::string* value) {
  value->clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Trim(line);
    // Only a line start counts: "Description Driver = x" is skipped.
    if (line.empty() || line.find("Driver") != 0) continue;
    // 6 is the length of "Driver". "Driver   =   oracle" leaves "=   oracle" here and "oracle"
    // after the second trim.
    std::string rest = Trimmed(std::string_view(line).substr(6));
    if (rest.empty() || rest[0] != '=') return kDbNone;
    *value = Trimmed(std::string_view(rest).substr(1));
    return ParseDbType(*value);
  }
  return kDbNone;
}

}  // namespace schemup
