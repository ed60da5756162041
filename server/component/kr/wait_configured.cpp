#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/component/kr/kr.h"
#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "server/util/http/http.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/retry/retry.h"

namespace zelc::component::kr {

using namespace std::chrono_literals;
namespace netcfg = network::config;

#define ZELC_KR_KIND(fn, text)                                 \
  const errorx::ErrorKind& fn() {                              \
    static const errorx::ErrorKind& k = errorx::New(text);     \
    return k;                                                  \
  }
ZELC_KR_KIND(ErrWaitConfigured, "waitConfigured")
ZELC_KR_KIND(ErrCanceled, "canceled")
ZELC_KR_KIND(ErrTimeout, "timeout")
ZELC_KR_KIND(ErrUnreachable, "unreachable")
#undef ZELC_KR_KIND

namespace {

constexpr int kFailureBudget = 10;

class ApplianceDeployment {
 public:
  ApplianceDeployment(netcfg::Address a, Connection c, Reference r, int port)
      : address_(std::move(a)), conn_(std::move(c)), ref_(std::move(r)), port_(port) {}

  void SetVM(kalto::object::VirtualMachine vm) { vm_ = std::move(vm); }
  const netcfg::Address& Address() const { return address_; }

  // The last state read, or the error of the wait.
  Result<std::string> WaitFor(const Context& ctx, const std::string& want, util::retry::Duration interval,
                              util::retry::Duration timeout) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Appliance deployment: wait for {}", logger::Truncated(want));
    interval_ = interval;
    std::string last;
    int failed = 0;
    bool spent = false;
    auto st = util::retry::Until(ctx, interval, 0, timeout, [&]() -> util::retry::Attempt {
      auto fail = [&](Error e) {
        if (++failed >= kFailureBudget) {
          spent = true;
          return util::retry::Done(std::move(e));
        }
        return util::retry::Again(std::move(e));
      };
      if (cert_.empty()) {
        if (auto t = EstablishTrust(ctx); !t) {
          log.Warnf("Appliance deployment: failed to establish trust, will retry: {}",
                    logger::TruncatedError(t.error().Text()));
          return fail(t.error());
        }
      }
      auto state = GetState(ctx);
      last = state ? *state : std::string();
      if (!state) {
        log.Warnf("Appliance deployment: {}", logger::TruncatedError(state.error().Text()));
        log.Warnf("Will try to refresh trust and connection on next retry");
        cert_.clear();
        return fail(state.error());
      }
      log.Infof("Appliance deployment state: {}", logger::Truncated(last.empty() ? "n/a" : last));
      if (last.empty() || last == "FAILED") return fail(Error(util::retry::ErrLimitReached));
      failed = 0;
      if (last == want || last == "CONFIGURED") return util::retry::Done();
      return util::retry::Again();
    });
    if (!st) {
      Error e = st.error();
      // The loop hands back the last attempt's error when the time runs
      // out: a wait that neither spent its budget nor was cancelled ended by
      // its time-out.
      bool cancelled = ctx.Err().has_value() && !e.Is(ErrWaitConfigured().Kind());
      if (cancelled) e = ErrCanceled().Wrap(ctx.Err().value_or(e));
      else if (!spent && (e.Is(util::retry::ErrTimeoutReached) || !e.Is(ErrCanceled_())))
        e = ErrTimeout().Wrap(Error(util::retry::ErrTimeoutReached));
      else if (!e.Is(ErrWaitConfigured().Kind())) e = ErrWaitConfigured().Wrap(e);
      log.Errorf("Appliance deployment: wait for {} failed (last state is {}): {}.", want, last.empty() ? "n/a" : last,
                 e.Text());
      return Fail(std::move(e));
    }
    log.Infof("Appliance deployment: wait for {} completed, state is {}",
              logger::Truncated(want), logger::Truncated(last));
    return last;
  }

 private:
  static const zelc::ErrorKind& ErrCanceled_() { return zelc::ErrCanceled; }

  Status EstablishTrust(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Appliance deployment: establishing TLS trust with WELVI on port {}", port_);
    auto every = serviceconfig::GetTimeout(ctx, "korvane-trust-interval", 10s);
    auto limit = serviceconfig::GetTimeout(ctx, "korvane-trust-timeout", 60s);
    auto st = util::retry::Until(ctx, every, 0, limit, [&]() -> util::retry::Attempt {
      auto pem = GetWelviServingCertViaGuestOps(ctx, conn_, ref_, port_);
      if (!pem) {
        log.Warnf("Appliance deployment: failed to fetch WELVI serving cert, will retry: {}",
                  logger::TruncatedError(pem.error().Text()));
        return util::retry::Again(pem.error());
      }
      if (auto t = SetTrust(ctx, *pem); !t) {
        log.Warnf("Appliance deployment: invalid cert from WELVI, will retry: {}",
                  logger::TruncatedError(t.error().Text()));
        return util::retry::Again(t.error());
      }
      return util::retry::Done();
    });
    if (!st) return Fail(ErrWaitConfigured().Wrap(st.error()).Msg("failed to establish TLS trust with WELVI"));
    log.Infof("Appliance deployment: TLS trust established with WELVI");
    return Ok();
  }

  Status SetTrust(const Context& ctx, const std::string& pem) {
    if (auto c = util::certificates::Parse(pem); !c)
      return Fail(Error::Wrap(c.error(), "invalid certificate from WELVI"));
    cert_ = pem;
    util::http::ClientOptions o;
    o.NoProxy = true;
    // Each status request is bounded (the check interval, at least
    // "korvane-request-timeout", 5 s): a management interface that accepts
    // and never answers would otherwise hold the wait past its own time-out.
    auto least = serviceconfig::GetTimeout(ctx, "korvane-request-timeout", 5s);
    o.Timeout = std::chrono::duration_cast<util::http::Duration>(std::max<util::retry::Duration>(interval_, least));
    util::tls::Settings s;
    s.InsecureSkipVerify = true;
    auto log = logger::WithCtxOpID(ctx);
    s.VerifyConnection = [ctx, pem, log](const helper::ConnectionState& st) -> Status {
      auto ok = helper::VerifyConnection(ctx, pem, st);
      if (!ok) log.Warnf("Appliance deployment error on verify connection: {}",
                         logger::TruncatedError(ok.error().Text()));
      return ok;
    };
    o.TLS = std::move(s);
    http_ = util::http::NewClient(ctx, o);
    // Through the sidecar the request itself names the certificate the
    // appliance must present.
    roundTrip_ = util::quarnurl::CertRoundTripper(
        ctx, [c = http_](const Context& rc, util::http::Request r) { return c->Do(rc, std::move(r)); }, pem);
    return Ok();
  }

  Result<std::string> GetAddress(const Context& ctx) {
    if (!address_.Address.Empty()) return address_.Address.String();
    auto log = logger::WithCtxOpID(ctx);
    auto [wctx, cancel] = WithTimeout(ctx, 5s);
    auto ip = vm_->WaitForIP(wctx, address_.Family == netcfg::kInet);
    cancel();
    if (!ip) return Fail(ErrWaitConfigured().Wrap(ip.error()).Msg(fmt::format("failed to get guest.ipAddress of [{}]", vm_->String())));
    auto parsed = netcfg::ParseCIDR(*ip);
    if (!parsed)
      return Fail(ErrWaitConfigured().Wrap(parsed.error()).Msg(fmt::format("failed to parse guest.ipAddress of [{}]", vm_->String())));
    log.Infof("Appliance deployment: guest.ipAddress of [{}] is {}",
              logger::Truncated(vm_->String()), logger::Truncated(*ip));
    learnt_ = parsed->Address;
    return parsed->Address.String();
  }

  Result<std::string> GetState(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Appliance deployment status...");
    auto ip = GetAddress(ctx);
    if (!ip) return Fail(ip.error());
    auto url = util::quarnurl::URL(*ip, port_ > 0 ? port_ : 5480, "/rest/korvane/deployment");
    if (!url) return Fail(ErrUnreachable().Wrap(url.error()).Msg("failed to prepare request for " + *ip));
    auto ext = util::quarnurl::ExternalCert(ctx, *url);
    if (!ext) return Fail(ErrUnreachable().Wrap(ext.error()).Msg("failed to prepare request for " + url->String()));
    std::string shown = ext->String();  // carries no credentials: they go in the header only
    util::http::Request req;
    req.URL = shown;
    req.Headers.Set("Content-Type", "application/json");
    std::string user = ref_.Username + ":" + ref_.Password.Value();
    req.Headers.Set("Authorization", "Basic " + util::crypto::Base64Encode(user));
    auto resp = roundTrip_(ctx, std::move(req));
    if (!resp) return Fail(ErrUnreachable().Wrap(resp.error()).Msg("failed to send request to " + shown));
    if (resp->StatusCode < 200 || resp->StatusCode > 299)
      return Fail(ErrWaitConfigured().Wrap().Msg(fmt::format("unexpected status code '{}'", resp->Status)));
    auto body = resp->ReadAll(1 << 20);
    if (!body) return Fail(ErrWaitConfigured().Wrap(body.error()).Msg("failed to read response body"));
    if (address_.Address.Empty() && learnt_) address_.Address = *learnt_;
    log.Infof("Appliance deployment status '{}'", logger::Truncated(*body));
    try {
      auto j = nlohmann::json::parse(*body);
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      auto it = j.find("state");
      return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
    } catch (const std::exception& e) {
      return Fail(ErrWaitConfigured().Wrap(Error(e.what())).Msg("failed to unmarshal deployment info"));
    }
  }

  netcfg::Address address_;
  Connection conn_;
  Reference ref_;
  int port_ = 0;
  std::optional<kalto::object::VirtualMachine> vm_;
  std::string cert_;
  util::http::ClientPtr http_;
  util::quarnurl::RoundTripFunc roundTrip_;
  std::optional<netcfg::IP> learnt_;
  util::retry::Duration interval_{30s};
};

}  // namespace

std::pair<netcfg::Address, Status> WaitConfigured(const Context& ctx, int port, const Connection& conn,
                                                  const Reference& ref, netcfg::Address address) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Wait configure {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  ApplianceDeployment d(address, conn, ref, port);
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto interval = serviceconfig::GetTimeout(c, "korvane-check-interval", 30s);
    auto inProgress = serviceconfig::GetTimeout(c, "korvane-in-progress-timeout", 30min);
    auto total = serviceconfig::GetTimeout(c, "korvane-timeout", 60min);
    d.SetVM(vm);
    auto s = d.WaitFor(c, "CONFIG_IN_PROGRESS", interval, inProgress);
    if (!s) return Fail(s.error());
    if (*s == "CONFIGURED") return Ok();
    auto s2 = d.WaitFor(c, "CONFIGURED", interval, total);
    if (!s2) return Fail(s2.error());
    return Ok();
  }, conn);
  if (!st) {
    Error e = ErrWaitConfigured().Wrap(st.error());
    log.Errorf("Wait configure failed: {}", logger::TruncatedError(e.Text()));
    return {std::move(address), Fail(std::move(e))};
  }
  log.Infof("Wait configure {} @ {} completed", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return {d.Address(), Ok()};
}

}  // namespace zelc::component::kr
