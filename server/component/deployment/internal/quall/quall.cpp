/*
 * Finds out how many host failures a datastore's default storage policy tolerates, in a chain
 * where each step needs the one before. The connection settings open a connector, the connector
 * yields the datastore's policy ID, and a separate client built from the caller's API handle
 * fetches the profiles behind that ID. Walk then searches those profiles for the number. The first
 * step that fails ends the chain with -1 and a single error notification, while the details go to
 * the log only.
 */
#include "server/component/deployment/internal/quall/quall.h"

#include "kaltolib/lookup/lookup.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/quarn/sdk/korvane/datastore/default_policy.h"
#include "server/util/kaltoclient/kaltolib/vexo/vexo.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment::internal::quall {
namespace {

using util::message::Definition;
namespace types = kalto::types;

constexpr Definition kPolicyCheck{"korvane.deployment.migration_upgrade.failed_to_verify_policy.error",
                                  "korvane.deployment.migration_upgrade.failed_to_verify_datastore_policy.resolution"};
constexpr Definition kPolicyLookup{"korvane.deployment.migration_upgrade.failed_to_retrieve_datastore_policy.error",
                                   "korvane.deployment.migration_upgrade.failed_to_retrieve_datastore_policy.resolution"};
// Shares its error ID with kPolicyCheck but carries another resolution, so the two cases differ
// for the user only in the advice given.
constexpr Definition kMissingPolicy{"korvane.deployment.migration_upgrade.failed_to_verify_policy.error",
                                    "korvane.deployment.migration_upgrade.quall_policy_id.resolution"};
constexpr Definition kProfile{"korvane.deployment.migration_upgrade.failed_to_retrieve_vexo_profiles.error",
                              "korvane.deployment.migration_upgrade.quall_policy_id.resolution"};

// The first failures-to-tolerate of the profiles' sub-profiles.
std::optional<int32_t> Walk(const Context& ctx, const std::vector<kalto::xml::Poly<types::VexoProfile>>& profiles) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& p : profiles) {
    // As yields null when the object is of another kind, so profiles and constraints without
    // sub-profiles are passed over rather than treated as errors.
    const auto* cap = p.As<types::VexoCapabilityProfile>();
    if (!cap) continue;
    const auto* sub = cap->Constraints.As<types::VexoCapabilitySubProfileConstraints>();
    if (!sub) continue;
    for (const auto& sp : sub->SubProfiles) {
      for (const auto& ci : sp.Capability) {
        // Tested before the capability's own constraints, so this ID wins over a number stated
        // beside it. An earlier capability still comes first: hostFailuresToTolerate = 2 followed
        // by autoManagedRAID gives 2.
        if (ci.Id.Id == "autoManagedRAID") {
          log.Info("Found Auto Managed Raid policy - defaulting to FD number 1");
          return 1;
        }
        for (const auto& con : ci.Constraint)
          for (const auto& pi : con.PropertyInstance) {
            if (pi.Id != "hostFailuresToTolerate") continue;
            // A value that is not a 32-bit integer does not end the search; a later property may
            // still supply the number.
            const auto* v = pi.Value.As<int32_t>();
            if (!v) continue;
            log.Infof("Found policy FD number: {}", *v);
            return *v;
          }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

util::kaltoclient::Connection ConnectionFor(const std::optional<upgrade::datamodels::Connection>& conn) {
  util::kaltoclient::Connection out;
  if (!conn) {
    out.Auth = "token";
    return out;
  }
  out.Auth = "password";
  out.Host = conn->Hostname;
  out.Port = int(conn->HTTPSPort);
  out.Username = conn->Username;
  out.Password = util::crypto::Sensitive(conn->Password);
  // The two flags have opposite senses: SSLVerify true must become InsecureSkipVerify false.
  out.InsecureSkipVerify = !conn->SSLVerify;
  out.Certificate = conn->Certificate;
  return out;
}

std::pair<int32_t, util::notifications::Wrapper> GetDatastoreFDNumber(
    const Context& ctx, const std::optional<upgrade::datamodels::Connection>& conn,
    const kalto::zyvo25::ClientPtr& c, const std::string& datastore) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  auto connector = connector::SessionConnector(ctx, ConnectionFor(conn));
  // The call can fail, or succeed with an empty connector. Both end here, and error() is read only
  // in the first case, since a successful result has no error.
  if (!connector || !*connector) {
    log.Errorf("Failed to create connector for datastore policy client; err: {}",
               connector ? "no connector" : connector.error().Text());
    w.WithError(kPolicyCheck.Notification());
    return {-1, std::move(w)};
  }
  auto policy = zelc::datastore::NewDefaultPolicyClient(*connector)->GetWithContext(ctx, datastore);
  if (!policy) {
    log.Errorf("Failed to retrieve datastore policy ID; err: {}", logger::TruncatedError(policy.error().Text()));
    w.WithError(kPolicyLookup.MsgArgs(datastore).ResArgs(datastore).Notification());
    return {-1, std::move(w)};
  }
  // Here the lookup itself worked but returned no ID. Past this check the double dereference of
  // policy is valid.
  if (!*policy) {
    log.Error("Quall datastore policy is not present");
    w.WithError(kMissingPolicy.Notification());
    return {-1, std::move(w)};
  }
  // A null API handle becomes an ordinary failure, so that *c is evaluated only when there is a
  // client.
  auto pbm = c ? util::kaltoclient::kaltolib::vexo::NewClient(ctx, *c) : Fail("no API client");
  if (!pbm || !*pbm) {
    log.Errorf("Failed to create VEXO Soap client; err: {}",
               logger::TruncatedError(pbm ? "no client" : pbm.error().Text()));
    w.WithError(kPolicyCheck.Notification());
    return {-1, std::move(w)};
  }
  auto profiles = (*pbm)->RetrieveContent(ctx, {**policy});
  if (!profiles) {
    log.Errorf("Failed to retrieve VEXO profiles from policy; err: {}",
               logger::TruncatedError(profiles.error().Text()));
    w.WithError(kProfile.MsgArgs(**policy).Notification());
    return {-1, std::move(w)};
  }
  // A policy without a number gives -1 and no error. Callers must test for it before computing fd
  // + 1, which would otherwise be 0 and wipe out the space needed.
  return {Walk(ctx, *profiles).value_or(-1), std::move(w)};
}

}  // namespace zelc::component::deployment::internal::quall
