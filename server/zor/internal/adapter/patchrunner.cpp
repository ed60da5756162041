// The patch runner adapter: where the release's upgrade hooks are, their
// discovery (questions and mismatches) and one hook phase, run with the
// user's answers. Answers are secret: they reach the component and never a
// log line.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "server/component/upgradeprecheck/upgradeprecheck.h"
#include "server/logger/logger.h"
#include "server/testability/testability.h"
#include "server/util/file/file.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace pr = component::patchrunner;

namespace {

// Stored as the package name whether or not a local package file is found.
constexpr const char* kPrPackage = "patch-metadata-scripts";

// The default text goes out under the key "translatable". "localized" is present only when the
// component supplied such a text, so a reader must treat it as optional.
nlohmann::json prMessage(const pr::config::LocalizableMessage& m) {
  nlohmann::json j{{"id", m.ID}, {"translatable", m.DefaultMessage}, {"args", m.Args}};
  if (m.Localized) j["localized"] = *m.Localized;
  return j;
}

// The answers of the upgrade context for a hook, with the execution's ID.
pr::Answers prAnswers(const Context& ctx, const Provider& ucp) {
  // Without an execution ID the map stays empty: "upgradeUUID" is left out and not passed as an
  // empty text.
  std::map<std::string, std::string> system;
  if (std::string id = cfg::ExecutionID(ctx); !id.empty()) system["upgradeUUID"] = id;
  return ucp->Get().UpgradeParameters.GetAnswersWithSpecInfo(ctx, system);
}

// The failure text for an operation that is not set. The steps test for this first, because
// calling an empty std::function throws.
std::string prUnset(const char* what) { return std::string("the patch runner operation ") + what + " is not available"; }

}  // namespace

// Builds the record that the Discovery step stores. "requirements", "mismatches" and
// "replicationConfig" are present even for an empty Found, while "defaultAnswer" and "resolution"
// appear only where there is a value.
std::string DiscoveryJSON(const pr::Found& f) {
  // Made an array explicitly: a default json value is null, and having no questions would then be
  // written as null and not as [].
  nlohmann::json qs = nlohmann::json::array();
  for (const auto& q : f.Questions) {
    nlohmann::json j{{"userDataId", q.DataItem},
                     {"text", prMessage(q.Text)},
                     {"description", prMessage(q.Description)},
                     {"kind", q.Type},
                     {"allowedValues", q.AllowedValues}};
    if (q.DefaultAnswer) j["defaultAnswer"] = *q.DefaultAnswer;
    qs.push_back(std::move(j));
  }
  nlohmann::json ms = nlohmann::json::array();
  for (const auto& m : f.MisMatches) {
    nlohmann::json j{{"problemId", m.ID},
                     {"relatedUserDataId", m.RelatedUserID},
                     {"text", prMessage(m.Message)},
                     {"severity", m.Severity}};
    if (m.Resolution) j["resolution"] = prMessage(*m.Resolution);
    ms.push_back(std::move(j));
  }
  nlohmann::json out{{"requirements", {{"questions", qs}}}, {"mismatches", ms}};
  out["replicationConfig"] = f.ReplicationConfig;
  return out.dump();
}

// Ties the steps to the real component; they reach it only through these functions. scriptsPackage
// is not set here and keeps the default of its type.
patchRunnerOps PatchRunnerComponentOps() {
  patchRunnerOps o;
  o.disabledPrecheckIDs = component::upgradeprecheck::GetDisabledPrecheckIDs;
  // The caller chooses the folder, the answers and the IDs to skip; the other arguments are the
  // same for every discovery.
  o.discovery = [](const Context& ctx, const std::string& dir, const patchRunnerOps::Answers& answers,
                   const std::vector<std::string>& skip) {
    // The stage folder is the appliance's: the scripts run under the file root.
    return pr::Discovery(ctx, util::file::Name(dir), answers, "nondisruptive", "en", {}, skip);
  };
  // Only the status of the component's result is passed on.
  o.run = [](const Context& ctx, const std::string& phase, const std::string& dir,
             const patchRunnerOps::Answers& answers) { return pr::Run(ctx, phase, util::file::Name(dir), answers, {}).status; };
  return o;
}

std::shared_ptr<PatchRunner> NewPatchRunner() {
  auto p = std::make_shared<patchRunnerImpl>();
  p->ops = PatchRunnerComponentOps();
  return p;
}

// Stores where the hooks are. Discovery and Run load PatchRunnerDir and fail when that load fails,
// so this step belongs before them. The package path is copied into the step, which therefore does
// not refer back to this object.
Step patchRunnerImpl::SetUpgradeSpec(Provider ucp) const {
  const std::string package = ops.scriptsPackage;
  return NewStep(kPrefix, "SetUpgradeSpec", {}, [package, ucp](const Context& ctx) -> steps::ExecResult {
    cfg::File f;
    f.PackageName = kPrPackage;
    struct stat st {};
    // The file is looked for under the file root, but the path stored is the appliance's own. A
    // missing package is no error: LocalPath just keeps its default.
    if (::stat(util::file::Name(package).c_str(), &st) == 0) f.LocalPath = package;
    const std::string dir = ucp->Get().UpgradeParameters.ScriptsLocation.LocalPath;
    if (auto s = cfg::PatchRunnerDir.Store(ctx, dir); !s) return steps::Failed(s.error());
    if (auto s = cfg::PatchRunnerPackage.Store(ctx, f); !s) return steps::Failed(s.error());
    return steps::Done(dir);
  });
}

Step patchRunnerImpl::Discovery(Provider ucp, std::vector<std::string> skip) const {
  auto o = ops;
  std::vector<std::string> params;
  if (!skip.empty()) {
    std::string p = "SKIP:";
    // Skipping "a" and "b" gives the parameter "SKIP:a,b"; with nothing to skip the step has no
    // parameter.
    for (std::size_t i = 0; i < skip.size(); ++i) p += (i ? "," : "") + skip[i];
    params.push_back(std::move(p));
  }
  return NewStep(kPrefix, "Discovery", std::move(params), [o, ucp, skip](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    auto dir = cfg::PatchRunnerDir.Load(ctx);
    if (!dir) return steps::Failed(dir.error());
    const pr::Answers answers = prAnswers(ctx, ucp);
    // A failure here returns before the hooks are asked and before the record is written, so an
    // earlier record stays as it was.
    auto disabled = o.disabledPrecheckIDs ? o.disabledPrecheckIDs(ctx)
                                          : Result<std::map<std::string, bool>>(Fail(prUnset("GetDisabledPrecheckIDs")));
    if (!disabled) {
      log.Errorf("Failed to read the disabled prechecks: {}", logger::TruncatedError(disabled.error().Text()));
      return steps::Failed(GeneralError());
    }
    std::vector<std::string> skipped;
    for (const auto& [id, off] : *disabled) skipped.push_back(id);
    skipped.insert(skipped.end(), skip.begin(), skip.end());
    auto found = o.discovery ? o.discovery(ctx, *dir, answers, skipped) : Result<pr::Found>(Fail(prUnset("Discovery")));
    // The record is kept also after a failure, then empty.
    const std::string text = DiscoveryJSON(found ? *found : pr::Found{});
    // Stored before the result is judged. If storing fails as well, that error is the one
    // returned.
    if (auto s = cfg::PatchRunnerHookDiscovery.Store(ctx, cfg::RawJSON{text}); !s) return steps::Failed(s.error());
    if (!found) {
      log.Errorf("The hooks' discovery failed: {}", logger::TruncatedError(found.error().Text()));
      // Best effort: a failure to clear is logged, and the step still reports the failed
      // discovery.
      if (auto s = ucp->UpdateNotifications(ctx, std::nullopt); !s)
        log.Errorf("Failed to clear the notifications: {}", logger::TruncatedError(s.error().Text()));
      return steps::Failed(GeneralError());
    }
    return steps::Done();
  });
}

Step patchRunnerImpl::Run(std::string phase, Provider ucp) const {
  auto o = ops;
  return NewStep(kPrefix, "Run", {phase}, [o, phase, ucp](const Context& ctx) -> steps::ExecResult {
    auto dir = cfg::PatchRunnerDir.Load(ctx);
    if (!dir) return steps::Failed(dir.error());
    // Two phases have a point for a simulated failure, and "switchover" goes by the name "upgrade"
    // there. Any other phase gives nullptr and goes straight on. The check comes before the hooks,
    // so a simulated failure leaves them unrun.
    const char* point = phase == "expand" ? "expand" : phase == "switchover" ? "upgrade" : nullptr;
    if (point) {
      if (auto s = testability::SimulateFailureAt(ctx, point); !s) return steps::Failed(s.error(), "Simulated failure");
    }
    // Fetched when the step runs and not when it is built, so answers changed in between count.
    const pr::Answers answers = prAnswers(ctx, ucp);
    Status s = o.run ? o.run(ctx, phase, *dir, answers) : Fail(prUnset("Run"));
    // The component has logged its failure and the script's output.
    if (!s) return steps::Failed(BareError());
    return steps::Done();
  });
}

}  // namespace zelc::zor::internal::adapter
