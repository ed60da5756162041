// The payload stage manager: stages one upgrade payload, from the ISO image
// in the appliance's CD-ROM drive (mounted read-only, checked by the
// validator, its patcher repository linked into the web-client root and the
// update policy pointed at it), from an online repository or from the depot,
// and records it in "/var/tarvik-zelc/stage_details.json"; Unstage undoes it.
//
//   auto m = iso::NewManager();
//   auto out = m->Stage(ctx, "ISO", std::nullopt);   // out.Details, or out.Err
//   if (auto* e = iso::StageErrorOf(*out.Err)) ...    // e->Code 1..9
//   m->RestoreSoftwarePolicyFile(ctx);                // the draft's hand-back
//
// Each manager serialises its calls with one mutex held for the whole call.
// The service builds one and hands it to every caller, so that the draft's
// policy restore never runs beside a stage.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/quarn/sdk/appliance/update/policy.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/iso/stats/stats.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace kalto::object {
class VirtualMachine;
}
namespace zelc::krlib {
class VMClient;
}
namespace zelc::upgrade::manifest {
class Reader;
}
namespace zelc::discovery::node {
class Finder;
}

namespace zelc::upgrade::iso {

inline constexpr std::string_view kStageDetailsFile = "/var/tarvik-zelc/stage_details.json";
inline constexpr std::string_view kPolicyFile = "/etc/plomvar/appliance/software_update_policy.conf";
inline constexpr std::string_view kPolicyBackupFile = "/etc/plomvar/appliance/software_update_policy.conf.bkp";
inline constexpr std::string_view kWebRoot = "/var/lib/tarvik-zelc/operator/current/htdocs/webapp";
inline constexpr std::string_view kSymLink = "/var/lib/tarvik-zelc/operator/current/htdocs/webapp/repos";
inline constexpr std::string_view kWorkDir = "/storage/lifecycle/zelc";
inline constexpr std::string_view kMountPrefix = "krsa-iso-";
inline constexpr std::string_view kWorkManifest = "/storage/lifecycle/zelc/rpm-manifest.json";
inline constexpr std::string_view kISOManifest = "iso-manifest.json";
inline constexpr std::string_view kKRHAAware = "/etc/tarvik-krha/krha.aware";
inline constexpr std::string_view kRepoTypeISO = "ISO";
inline constexpr std::string_view kRepoTypeUpdateRepo = "UPDATE_REPO";
inline constexpr std::string_view kSudo = "/usr/bin/sudo";
inline constexpr std::string_view kKRHAManualSwitch = "RDU_KRHA_MANUAL";
inline constexpr std::string_view kPVCPath = "/metadata/productVersionCatalog/v1/productVersionCatalog.json";
inline constexpr std::string_view kOVAPattern = "Tarvik-Korvane-Server-Appliance-*.ova";
// Longest wait of one repository or OVA request, and of the catalogue
// download, when the request's own deadline is not earlier.
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::chrono::seconds kDownloadTimeout{300};
// Files read whole: the stage record, the image's manifest, "krha.aware".
inline constexpr size_t kMaxSmallFile = 1u << 20;

// The stage record; one JSON object of all ten keys in this order.
struct StageDetails {
  std::string Version;           // "version"
  std::string Build;             // "build"
  std::string MountPoint;        // "mount_point"
  std::string OvaPath;           // "ova_path"
  std::string UpgradeRepo;       // "upgrade_repo"
  std::string PatcherRepo;       // "patcher_repo"
  bool IsPolicyPresent = false;  // "is_policy_present"
  bool IsPolicyCleanedUp = false;  // "is_policy_cleaned_up"
  std::string SymLink;           // "sym_link"
  std::string RepoType;          // "repo_type"
  friend bool operator==(const StageDetails&, const StageDetails&) = default;
};

// One line of compact JSON and a line feed; "<", ">" and "&" as they are.
std::string EncodeStageDetails(const StageDetails& d);
// Unknown keys are ignored, missing ones left empty; keys matched exactly,
// else without regard to case.
Result<StageDetails> DecodeStageDetails(std::string_view text);

// Staging failures with a code.
using ErrorCode = int;
inline constexpr ErrorCode ErrStagedISOChanged = 1;
inline constexpr ErrorCode ErrMultipleISOs = 2;
inline constexpr ErrorCode ErrNoISO = 3;
inline constexpr ErrorCode ErrInvalidRPMManifest = 4;
inline constexpr ErrorCode ErrInvalidISO = 5;
inline constexpr ErrorCode ErrUnsupportedUpgrade = 6;
inline constexpr ErrorCode ErrInvalidDevice = 7;
inline constexpr ErrorCode ErrBlockedTopology = 8;
inline constexpr ErrorCode ErrInvalidOVAPath = 9;

struct StageError {
  ErrorCode Code = 0;
  std::string Message;
};
// Text "error_code: <code> error_message: <message>".
zelc::Error NewError(ErrorCode code, std::string message);
// The staging error err itself is (not one it wraps), or null.
const StageError* StageErrorOf(const zelc::Error& err);

struct ValidationResult {
  bool IsValid = false;
  std::string IsoVersion, IsoBuild;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // A freshly mounted image; fills the record as it goes.
  virtual Result<ValidationResult> ValidateAttached(const Context& ctx, const std::string& mountPoint,
                                                    stats::StageTelemetryData& t) = 0;
  // The attached image against the record, mounted at its mount point
  // when that is empty; not valid: another image (unmounted again).
  virtual Result<ValidationResult> ValidateStaged(const Context& ctx, const StageDetails& staged) = 0;
};

inline constexpr zelc::ErrorKind kUnknownPayloadType{"unknown payload type"};

struct StageOutcome {
  std::optional<StageDetails> Details;
  std::optional<stats::StageTelemetryData> Telemetry;
  std::optional<zelc::Error> Err;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Puts the update policy back after an ISO stage; fails without a record.
  virtual Status RestoreSoftwarePolicyFile(const Context& ctx) = 0;
  // "UPDATE_REPO" with a version: online repository or depot; "ISO": the
  // attached ISO (the version ignored); any other kind fails with
  // kUnknownPayloadType and nothing is touched.
  virtual StageOutcome Stage(const Context& ctx, const std::string& repoType,
                             const std::optional<std::string>& version) = 0;
  // Succeeds when nothing is staged.
  virtual Status Unstage(const Context& ctx) = 0;
};

// Every outside effect of the manager and its validator; NewManager fills
// each with the service's own, a test replaces what it cannot have.
struct Hooks {
  // MountISO (mount point or empty) -> the mount point used.
  std::function<Result<std::string>(const Context&, const std::string&)> mountISO;
  std::function<Status(const Context&, const std::string&)> execUmount;
  std::function<std::string()> pnid;
  std::function<Result<std::string>(const Context&)> getEdgeProxyPort;
  std::function<Result<update::PolicyClientPtr>(const Context&)> getPolicyClient;
  // The status of one GET or HEAD (bounded by kRequestTimeout).
  std::function<Result<int>(const Context&, const std::string& method, const std::string& url)> httpStatus;
  std::function<Result<serviceconfig::PolicyConfig>(const Context&)> getPolicyConfig;
  std::function<Result<serviceconfig::UpdateConfig>(const Context&)> getUpdateConfig;
  std::function<Result<bool>(const Context&)> preldSupported;
  std::function<std::pair<component::upgraderepo::config::File, Status>(
      const Context&, const std::string&, const component::upgraderepo::config::Repository&,
      component::upgraderepo::config::File)>
      downloadManifest;
  std::function<component::upgraderepo::config::Repository()> getDepot;
  // The external form of a URL through the sidecar proxy where there is one.
  std::function<Result<std::string>(const Context&, const std::string&)> externalURL;

  // The validator's.
  std::shared_ptr<manifest::Reader> manifestReader;
  std::shared_ptr<discovery::node::Finder> nodeFinder;
  std::function<Result<bool>(const Context&, const std::string&)> featureEnabled;
  // A pooled client of the appliance's own server, given back by release.
  std::function<Result<util::kaltoclient::ClientPtr>(const Context&)> createClient;
  std::function<void(const Context&, const util::kaltoclient::ClientPtr&)> release;
  std::function<Result<std::optional<kalto::object::VirtualMachine>>(const Context&, const util::kaltoclient::ClientPtr&)>
      findVM;
  std::function<Result<std::vector<component::network::config::Interface>>(const Context&)> getInterfaces;
  // Whether the VM's card of eth0 carries addresses of two families.
  std::function<Result<bool>(const Context&, const util::kaltoclient::ClientPtr&, const kalto::object::VirtualMachine&,
                             const component::network::config::Interface&)>
      isDualStack;
};

// The service's own effects.
Hooks DefaultHooks();
// Empty members of hooks take the service's own.
std::shared_ptr<Manager> NewManager(Hooks hooks = {});
std::shared_ptr<Validator> NewValidator(Hooks hooks);

// The mounting steps as the service runs them ("/bin/mount -o ro", "/bin/umount").
Result<std::string> MountISO(const Context& ctx, const std::string& mountPoint);
Status ExecMount(const Context& ctx, const std::string& mountPoint, const std::string& device);
Status ExecUmount(const Context& ctx, const std::string& mountPoint);

namespace internal {
// The repository URL for a version: the last element replaced when it is
// a semantic version, else the version appended.
std::string getUpgradeRepoPath(std::string_view url, std::string_view version);
// url without its last n path elements ("://" kept).
std::string DropElements(std::string_view url, int n);
// Whether path is a mount point folder of the manager's own.
bool IsOwnMountPoint(const std::string& path);
}  // namespace internal

// Whether a resolved path lies in a mount point folder of the manager's
// own (the web client serves the staged repositories from there).
bool IsInStagedPayload(const std::string& realPath);

}  // namespace zelc::upgrade::iso
