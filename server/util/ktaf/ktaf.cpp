#include "server/util/ktaf/ktaf.h"

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::util::ktaf {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> KtafCLI(const Context& ctx, const std::string& command) {
  auto r = exec::RunOptions(ctx, {}, exec::Program(kKtafCLI), {command, "--server-name", "localhost"});
  if (!r.ok()) {
    Error err = r.status.error();
    logger::LogOutputAndError(logger::WithCtxOpID(ctx), pkg::logger::Level::Error, r.output, &err,
                              "Failed to run ktaf '" + command + "' command");
    return Fail(err);
  }
  return Trim(r.output);
}

Result<std::string> GetMachineID(const Context& ctx) { return KtafCLI(ctx, "get-machine-id"); }
Result<std::string> GetDomainName(const Context& ctx) { return KtafCLI(ctx, "get-domain-name"); }
Result<std::string> GetDomainID(const Context& ctx) { return KtafCLI(ctx, "get-domain-id"); }
Result<std::string> GetEdgeProxyPort(const Context& ctx) { return KtafCLI(ctx, "get-edgeproxy-port"); }

}  // namespace zelc::util::ktaf
