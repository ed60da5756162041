/*
 * Checks the arguments, starts the crypto library and the database, and runs the conversions of
 * one release step in a fixed order. Bad arguments end the run before a connection is opened, so
 * they leave the database untouched. The version selects the mapping and, for 600 and 650, one
 * more pass after the common conversions. Handled failures and the normal end both leave through
 * ExitWithStatus, which gives back the repository lock first.
 */
#include "dbupgrade/rowmend/app/rowmend_main.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"
#include "lib/fennix/service.h"
#include "lib/fennix/strutil.h"
#include "lib/fennix/system.h"
#include "lib/kalto/types.h"
#include "dbupgrade/rowmend/app/conversions.h"
#include "dbupgrade/rowmend/app/orm.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/tls_profiles.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "dbupgrade/rowmend/yult_crypt.h"
#include "dbupgrade/rowmend/yultd_log.h"
#include "dbupgrade/rowmend/yultd_vdb.h"

using Fennix::Service::LogInternal;

namespace Rowmend {

namespace {

// The logger is created at the first call and the static reference keeps the returned pointer
// valid.
const Fennix::Service::Logger* Log() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("Rowmend");
  return lg.get();
}

constexpr size_t kBase64CheckLimit = 256;

// Looks at the first 256 characters at most. An argument of 256 times 'A' followed by '*' passes
// here and is refused by Decode.
bool ValidBase64(const char* arg) {
  size_t n = Fennix::Str_Strlen(arg, kBase64CheckLimit);
  return Fennix::Base64_ValidEncoding(std::string_view(arg, n));
}

// Decodes the whole argument; false when the part beyond the checked
// characters is not Base64 either.
bool Decode(const char* arg, std::string& out) {
  try {
    auto bytes = Fennix::StringUtil::Base64Decode(arg);
    // Reached only when decoding did not throw, so out keeps its old value on failure.
    out.assign(bytes.begin(), bytes.end());
    return true;
  } catch (const Fennix::Exception&) {
    return false;
  }
}

// A decimal int as "%d" reads it (white space, sign, digits; the rest is
// ignored), refusing what does not fit.
bool ParseVersion(const char* text, int& version) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // No digits at all leave end at text, as for "x700", while "650abc" gives 650. The int bounds
  // matter where long is wider: 99999999999 fits 64 bits but not an int.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  version = static_cast<int>(v);
  return true;
}

}  // namespace

// Unlocks while the connection still exists, then closes it. Argument errors come here before
// there is an instance, and then only the exit remains. A status of -1 is seen by the parent
// process as 255.
void ExitWithStatus(int status) {
  if (Fennix::Ref<YultdVdb> v = YultdVdb::GetInstance()) {
    v->UnlockRepository();
    v->GetVdb()->Terminate();
  }
  Fennix::QuickExit(status);
}

int RowmendMain(int argc, char** argv) {
  // Fixed paths sit under ZELC_ROOT when it is set (sandboxes and tests).
  const char* rootEnv = std::getenv("ZELC_ROOT");
  // getenv returns null for an unset variable, from which no string may be built. An empty root
  // leaves the fixed paths absolute.
  std::string root = rootEnv ? rootEnv : "";
  YultOsLayer::SetConfigDirectory(root + "/etc/tarvik-yult");
  if (!root.empty()) KrTlsProfiles::SetSettingsDirectory(root + "/var/lib/tls_settings/");
  std::string cfgPath = YultOsLayer::GetConfigPath("yultd.cfg");
  auto scratch = Fennix::Service::CreateScratchConfig();
  scratch->SetString("log/name", "rowmend");
  scratch->SetString("log/directory", YultOsLayer::GetLogDirectory());
  scratch->SetString("fennix/ssl/libraryPath", "/usr/lib/tarvik-yult/");
  Fennix::System::AddThreadEnlistCallbacks(YultdVdb::EnlistThread, YultdVdb::DelistThread);
  InitAppFromConfig(scratch.get(), cfgPath);
  InitSupportLibrary("");
  if (!InitYultdLog("rowmend")) Fennix::Panic("Failed to initialize the Yultd log");
  LogInternal(Log(), 6, "Starting Rowmend");

  // The program name is not counted. With the version alone dsn stays empty, which later selects
  // the Init without arguments.
  int args = argc - 1;
  std::string dsn, user, password;
  if (args == 2) {
    if (!ValidBase64(argv[2]) || !Decode(argv[2], dsn)) {
      LogInternal(Log(), 3, "DSN is not a valid base64 string: '%1'", argv[2]);
      ExitWithStatus(-1);
    }
  } else if (args == 4) {
    struct {
      const char* arg;
      const char* message;
      // What the log shows is kept apart from what is checked, so a mistyped password does not
      // reach the log.
      const char* shown;
    } checks[] = {
        {argv[2], "[Rowmend]: DSN is not a valid base64 string: '%1'", argv[2]},
        {argv[3], "Username is not a valid base64 string: '%1'", argv[3]},
        {argv[4], "Password is not a valid base64 string: '%1'", "*****"},
    };
    // All three are checked before one is decoded. What is wrong only beyond the first 256
    // characters comes up in the second loop, with the same message.
    for (auto& c : checks) {
      if (!ValidBase64(c.arg)) {
        LogInternal(Log(), 3, c.message, c.shown);
        ExitWithStatus(-1);
      }
    }
    std::string* outs[] = {&dsn, &user, &password};
    for (int i = 0; i < 3; ++i) {
      if (!Decode(checks[i].arg, *outs[i])) {
        LogInternal(Log(), 3, checks[i].message, checks[i].shown);
        ExitWithStatus(-1);
      }
    }
  } else if (args != 1) {
    // argv[1] is read below, so a call without arguments has to end here.
    LogInternal(Log(), 3, "Number of arguments expected to be 1, 2 or 4, but actually is %1", args);
    ExitWithStatus(-1);
  }

  int version = 0;
  if (!ParseVersion(argv[1], version)) {
    LogInternal(Log(), 3, "Failed during initialization.");
    ExitWithStatus(-1);
  }
  LogInternal(Log(), 6, "Initial DB version: %1", version);
  bool ready = false;
  try {
    // OPENSSL_init_crypto returns 1 on success. The && keeps Crypter::Init from running after a
    // failure, and the database is opened only when both worked, so an unusable key file stops the
    // run before the login.
    ready = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                    OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                nullptr) == 1 &&
            Yultd::Crypter::Init();
    if (ready) {
      YultdVdb::SetPostgresLogin();
      ready = dsn.empty() ? YultdVdb::Init() : YultdVdb::Init(false, false, dsn.c_str());
    }
  } catch (const Fennix::Exception& e) {
    // The named statements could not be loaded.
    LogInternal(Log(), 3, "%1", e.GetMessage());
    ready = false;
  }
  if (!ready) {
    LogInternal(Log(), 3, "Failed during initialization.");
    ExitWithStatus(-1);
  }

  try {
    CreateVmTableDefs();
    LogInternal(Log(), 5, "Creating event_arg and task table definitions");
    // The inner handler names the failed step and rethrows; the outer one then logs the error
    // again and ends with -1.
    try {
      CreateEventTaskTableDefs();
    } catch (const ZyvoVdb::VdbError& e) {
      LogInternal(Log(), 3, "Failed to init tableDef: %1", e.ToString());
      throw;
    }
    LogInternal(Log(), 5, "Created event_arg and task table definitions");
    Kalto::InitializeStaticTypes();
    Yultd::DbHelper::LoadOrmMapping(version);
    CreateClobTableDefs();
    LogInternal(Log(), 5, "Upgrading the VM clobs....");
    ConvertTemplateDatastorePaths();
    LogInternal(Log(), 6, "Updating Events and Tasks maxAge");
    UpdateEventTaskMaxAge();
    // Other versions, such as 700, get the common conversions only.
    if (version == 600) PopulateDevicesTables();
    else if (version == 650) PopulateFileLayoutTables();
  } catch (const ZyvoVdb::VdbError& e) {
    LogInternal(Log(), 3, "Failed to upgrade the database: %1", e.ToString());
    ExitWithStatus(-1);
  } catch (const std::exception& e) {
    LogInternal(Log(), 3, "Failed to upgrade the database: %1", e.what());
    ExitWithStatus(-1);
  }
  LogInternal(Log(), 6, "Stopping Rowmend");
  ExitWithStatus(0);
}

}  // namespace Rowmend
