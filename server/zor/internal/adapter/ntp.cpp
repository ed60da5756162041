// The NTP adapter: the time-synchronisation settings carried between the
// appliances.
#include "server/component/ntp/ntp.h"

#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace ntp = component::ntp;
using steps::Done;
using steps::Failed;
using steps::kUR;

struct ntpImpl final : adapter::NTP {
  Step GetNTP(std::string peer) const override {
    return NewStep(kPrefix, "GetNTP", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto n = ntp::GetNTP(ctx);
      if (!n) return Failed(steps::Localized("korvane.deployment.migration_upgrade.get_ntp_error", kUR));
      if (auto s = cfg::NtpNTP.For(peer).Store(ctx, cfg::RawJSON{ntp::config::ToJSON(*n)}); !s)
        return Failed(s.error());
      return Done();
    });
  }
  Step SetNTP(std::string peer) const override {
    return NewStep(kPrefix, "SetNTP", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto failed = [] { return Failed(steps::Localized("korvane.deployment.migration_upgrade.set_ntp_error", kUR)); };
      auto raw = cfg::NtpNTP.For(peer).Load(ctx);
      if (!raw) return Failed(raw.error());
      ntp::NTP n;
      if (!raw->Text.empty() && raw->Text != "null") {
        auto parsed = ntp::config::FromJSON(raw->Text);
        if (!parsed) return failed();
        n = *parsed;
      }
      return ntp::SetNTP(ctx, n) ? Done() : failed();
    });
  }
};

}  // namespace

std::shared_ptr<adapter::NTP> NewNTP() { return std::make_shared<ntpImpl>(); }

}  // namespace zelc::zor::internal::adapter
