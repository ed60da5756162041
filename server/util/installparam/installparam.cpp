#include "server/util/installparam/installparam.h"

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::util::installparam {

Result<std::string> Get(const Context& ctx, const std::string& name) {
  if (name.empty()) return std::string();
  // Exit status 1 is the tool's answer "not set".
  auto r = exec::RunOptions(ctx, {.AnswerExitCodes = {1}}, exec::Program(kInstallParameter), {name});
  if (r.ok()) {
    size_t b = r.output.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string();
    size_t e = r.output.find_last_not_of(" \t\r\n\f\v");
    return r.output.substr(b, e - b + 1);
  }
  if (r.ExitCode() == 1) return std::string();  // not set
  Error err = r.status.error();
  logger::LogOutputAndError(logger::WithCtxOpID(ctx), pkg::logger::Level::Error, r.output, &err,
                            "Failed to get install-parameter " + name);
  return Fail(err);
}

}  // namespace zelc::util::installparam
