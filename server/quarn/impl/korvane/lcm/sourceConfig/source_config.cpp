/*
 * Answers two questions about the server it runs beside: whether it is self-managed, and which
 * kind of KRHA set-up it has. Get opens a client, searches for the VM, asks the feature switch and
 * only then lets isKrhaManual look at the marker file. A failed connection or an unreadable marker
 * fails the call, while a failed search or switch query is logged and leaves its answer at false
 * or unset. NewSourceConfigImpl fills in the collaborators that the caller left empty.
 */
#include "server/quarn/impl/korvane/lcm/sourceConfig/source_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "server/component/kr/facts.h"
#include "server/component/kr/kr.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"

namespace zelc::quarnimpl::korvane::lcm::source_config {

namespace {

// Text of nothing but white space gives an empty string. For " \tauto \n", b is 2 and the last
// kept index is 5, so 4 characters are copied.
std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class sourceConfigImpl final : public SourceConfigProvider {
 public:
  explicit sourceConfigImpl(Deps d) : d_(std::move(d)) {}

  Result<SourceConfigSourceKRConfig> Get(ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Connecting to the container host");
    auto made = d_.createClient(ctx, std::nullopt);
    // A null client without an error also counts as a failure, since the client is dereferenced
    // below.
    if (made.Err || !made.Client) {
      Error e = made.Err ? *made.Err : Error("no managed-object client");
      log.Errorf("Failed to connect to source container with error:{}", logger::TruncatedError(e.Text()));
      return Fail(std::move(e));
    }
    // Releases the client on every return from here on. It holds references, so it must be
    // declared after `made`, which then outlives it.
    struct Held {
      const Deps& d;
      const Context& ctx;
      const util::kaltoclient::ClientPtr& c;
      ~Held() { d.release(ctx, c); }
    } held{d_, ctx, made.Client};

    SourceConfigSourceKRConfig out;
    auto vm = d_.findVM(ctx, made.Client->Client_);
    if (!vm) log.Errorf("Error finding VM: {}", logger::TruncatedError(vm.error().Text()));
    // True only when the search succeeded and its optional holds a VM; a failed search reads as
    // false.
    out.SelfManaged = vm && *vm;
    log.Info(out.SelfManaged ? "This is a self-managed KR" : "Source is not self-managed");

    // Asked before the marker is touched, so with the switch off an unreadable marker cannot fail
    // the call.
    auto on = d_.featureEnabled(ctx, std::string(kKrhaManualSwitch));
    if (!on) {
      log.Error("Error while getting the FSS state for krha manual support");
      return out;
    }
    if (!*on) {
      log.Info("KRHA Manual FSS is disabled");
      return out;
    }
    auto manual = isKrhaManual(ctx, d_.marker);
    if (!manual) return Fail(manual.error());
    out.KrhaManual = *manual;
    return out;
  }

 private:
  Deps d_;
};

}  // namespace

Result<std::optional<bool>> isKrhaManual(const Context& ctx, const std::string& marker) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Starting validation for KRHA-Manual topology");
  struct stat st{};
  // Only a query that says "no such file" counts as absent.
  if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) {
    log.Info("KRHA is not enabled");
    return std::optional<bool>();
  }
  log.Info("KRHA is enabled on source. Checking if it is manual or automatic setup");
  auto text = util::file::ReadBytes(marker);
  if (!text) {
    log.Errorf("Failed to open file path: {} with error  {}",
               logger::Truncated(marker), logger::TruncatedError(text.error().Text()));
    return Fail(std::string(kKrhaManualError));
  }
  // The comparison is exact: "AUTO", "automatic" and an empty file all end up as manual.
  if (Trim(*text) == "auto") {
    log.Info("Source korvane server is khra enabled automatic");
    return std::optional<bool>(false);
  }
  log.Info("KRHA is set manually");
  return std::optional<bool>(true);
}

std::shared_ptr<SourceConfigProvider> NewSourceConfigImpl(Deps d) {
  if (!d.createClient) d.createClient = &upgrade::zor::client::CreateClient;
  if (!d.release) d.release = &util::kaltoclient::Release;
  if (!d.findVM) d.findVM = &component::kr::FindVirtualMachineZyvo;
  if (!d.featureEnabled) d.featureEnabled = &util::fss::Enabled;
  if (d.marker.empty()) d.marker = util::file::Name(component::kr::kKRHAMarker);
  return std::make_shared<sourceConfigImpl>(std::move(d));
}

}  // namespace zelc::quarnimpl::korvane::lcm::source_config
