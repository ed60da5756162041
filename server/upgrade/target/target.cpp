/*
 * Checks a target location in a fixed order: log in, compare the version, tell the kind from the
 * product name, fetch the certificate. Each step runs only when the one before it passed. A server
 * that is too old is a successful result that carries notifications, while a failure to find out
 * is an error. The collaborators come in through Deps, where NewTargetContainer fills empty slots,
 * and the session from the login goes back through the same Deps.
 */
#include "server/upgrade/target/target.h"

#include "quarnrt/common/std_errors.h"
#include "server/component/kr/version_validation.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/util/appliance/version.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::target {

namespace {

// A standard error of type "ERROR" with its one message, in the default
// language.
Error OneMessage(std::string_view id) {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum(std::string("ERROR"));
  e.Messages = {localization::NewMessage(id)};
  return e.ToError();
}

// Keeps only the collaborators and nothing between calls; each call takes and returns its own
// session.
class targetContainer final : public TargetDeployment {
 public:
  explicit targetContainer(Deps d) : d_(std::move(d)) {}

  Result<TargetLocationConfig> ConnectToTargetContainer(const std::optional<Connection>& location,
                                                        ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Connecting To Target Container");
    log.Info("Connecting to the container");
    auto made = d_.createClient(ctx, ToUpgradeConnection(ctx, location));
    // A null client without an error counts as a failure too, because the code below dereferences
    // it.
    if (made.Err || !made.Client) {
      Error e = made.Err ? *made.Err : Error("no managed-object client");
      log.Errorf("Failed to connect to target container: {}", logger::TruncatedError(e.Text()));
      log.Errorf("Could not connect to target container due to: {}", logger::TruncatedError(e.Text()));
      // The login's own error reaches the caller as it is. The later steps log their cause and
      // return one general message instead.
      return Fail(std::move(e));
    }
    // Handed back on every way out.
    struct Held {
      // All three are references. The guard is declared after ctx and made, so it is destroyed
      // first and release still sees both alive.
      const Deps& d;
      const Context& ctx;
      const util::kaltoclient::ClientPtr& c;
      ~Held() { d.release(ctx, c); }
    } held{d_, ctx, made.Client};
    const auto& about = made.Client->Client_->ServiceContent.About;

    auto notes = d_.validateVersion(ctx, about.Version);
    if (!notes) {
      log.Errorf("Failed to validate container version with error {}", logger::TruncatedError(notes.error().Text()));
      return Fail(OneMessage(kUnableToConnect));
    }
    // Too old: only the notifications are filled in, and kind, certificate and thumbprint keep
    // their defaults. As this comes before the kind, an old server of an unknown product is
    // reported for its version.
    if (*notes != Notifications{}) return TargetLocationConfig{.Notifications = std::move(*notes)};

    TargetLocationConfig out;
    // The whole name must match; a name one letter short ends in kNodrNotSupported.
    if (about.Name == kKorvaneProduct) {
      log.Info("Target Container is a KR");
      out.HostType = quarnapi::korvane::lcm::deployment::target::TargetHostTypeEnum{"KORVANE"};
    } else if (about.Name == kNodriProduct) {
      log.Info("Target Container is a Host");
      out.HostType = quarnapi::korvane::lcm::deployment::target::TargetHostTypeEnum{"NODR"};
    } else {
      log.Error("Couldn't find target container type");
      return Fail(OneMessage(kNodrNotSupported));
    }
    // Built from the location as the caller gave it, not from the logged-in client. Filling in a
    // missing port is left to container::Address.
    const std::string address = location ? container::Address(location->Hostname, location->HttpsPort)
                                         : container::Address("", std::nullopt);
    auto cert = container::FetchWithin(ctx, address, d_.certDeadline, d_.fetchCert);
    if (!cert) {
      log.Errorf("Error while getting certificate of host location: {}", logger::TruncatedError(cert.error().Text()));
      return Fail(OneMessage(kUnableToConnect));
    }
    out.Certificate = std::move(cert->first);
    out.ThumbPrint = std::move(cert->second);
    return out;
  }

 private:
  Deps d_;
};

}  // namespace

// Unset options become plain values: port 0, no verification, no certificate. A certificate
// outranks the flag, so SslVerify false together with a certificate gives SSLVerify true.
// SslVerify true without a certificate stays on and logs no warning.
datamodels::Connection ToUpgradeConnection(const Context& ctx, const std::optional<Connection>& location) {
  datamodels::Connection c;
  if (!location) return c;
  c.Hostname = location->Hostname;
  c.Username = location->Username;
  c.Password = location->Password;
  c.HTTPSPort = location->HttpsPort.value_or(0);
  c.SSLVerify = location->SslVerify.value_or(false);
  c.Certificate = location->Certificate.value_or("");
  if (!c.Certificate.empty()) {
    // The password goes only to a peer that shows the certificate given.
    c.SSLVerify = true;
  } else if (!c.SSLVerify) {
    // The host name is the caller's and may be of any length, so the log gets it cut; the returned
    // connection keeps it whole.
    logger::WithCtxOpID(ctx).Warnf(
        "The target container {} is logged in to without verifying its certificate: none was given",
        logger::Truncated(c.Hostname));
  }
  return c;
}

// The minimum is read before the reported version is parsed, so a missing minimum fails whatever
// the server says. Both failures are errors and not notifications, since nothing was compared.
Result<Notifications> validateTargetContainerVersion(const Context& ctx, const std::string& reported) {
  auto log = logger::WithCtxOpID(ctx);
  auto min = component::kr::GetMinimumDeploymentContainerVersion(ctx);
  if (!min) {
    log.Errorf("Error in getting minimum target container version: {}", logger::TruncatedError(min.error().Text()));
    return Fail(min.error());
  }
  auto have = util::appliance::ParseVersion(reported);
  if (!have) {
    log.Errorf("Error in checking version compatibility of target container: {}",
               logger::TruncatedError(have.error().Text()));
    return Fail(have.error());
  }
  // The minimum itself passes: against 8.0.0, a server at 8.0.0 compares as 0 and is accepted,
  // while 7.9.9 compares below 0 and goes on to the notification.
  if (util::appliance::CompareVersions(*have, *min) >= 0) return Notifications{};
  const std::string minText = component::kr::FormatVersion(*min);
  log.Errorf("Target KRSA container version {} is incompatible for upgrade. You need to upgrade the KRSA to version {} "
             "or newer",
             reported, minText);
  Notifications out;
  out.Errors = std::vector<quarnapi::notifications::Notification>{
      util::message::Definition{kIncompatibleVersion, kIncompatibleVersionResolution}
          .MsgArgs(reported)
          .ResArgs(minText)
          .Notification()};
  return out;
}

// Fills the empty slots before the object exists, so the connect method can call them without a
// test. A deadline of zero or less becomes the default. An empty fetchCert is left empty and
// handed on to container::FetchWithin.
std::shared_ptr<TargetDeployment> NewTargetContainer(Deps d) {
  if (!d.validateVersion) d.validateVersion = &validateTargetContainerVersion;
  if (!d.createClient) d.createClient = &zor::client::CreateClient;
  if (!d.release) d.release = &util::kaltoclient::Release;
  if (d.certDeadline <= std::chrono::nanoseconds::zero()) d.certDeadline = container::kCertFetchDeadline;
  return std::make_shared<targetContainer>(std::move(d));
}

}  // namespace zelc::upgrade::target
