#include "server/component/patchrunner/patchrunner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/message/message.h"

namespace zelc::component::patchrunner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pkg::logger::Level;

inline constexpr util::message::Definition kVerificationFailed{
    "korvane.deployment.migration_upgrade.services_extended_verification_failed",
    "korvane.deployment.migration_upgrade.services_extended_verification_failed.resolution"};

std::string Under(const std::string& dir, std::string_view rel) { return (fs::path(dir) / rel).string(); }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Answers whose name marks them as secret, however short.
bool SecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"password", "passwd", "pwd", "secret", "token"})
    if (key.find(w) != std::string::npos) return true;
  return false;
}

// The script's output may echo the answers it was given, and answers are
// secret (passwords among them): every answer of some length, and any of a
// secret-named key, is masked.
std::string MaskSecrets(std::string text, const std::optional<Answers>& userData) {
  if (!userData) return text;
  std::vector<std::string> secrets;
  for (const auto& [k, v] : *userData) {
    if (!v.empty() && (v.size() >= 4 || SecretKey(k))) secrets.push_back(v);
    // An answer holding a JSON object (the endpoints' "optional" entry)
    // carries passwords of its own: each is masked, also in JSON-escaped form.
    if (v.empty() || v.front() != '{') continue;
    auto obj = nlohmann::json::parse(v, nullptr, false);
    if (!obj.is_object()) continue;
    for (const auto& [mk, mv] : obj.items()) {
      if (!mv.is_string() || !SecretKey(mk)) continue;
      const auto& text = mv.get_ref<const std::string&>();
      if (text.empty()) continue;
      secrets.push_back(text);
      std::string escaped = nlohmann::json(text).dump();
      escaped = escaped.substr(1, escaped.size() - 2);
      if (escaped != text) secrets.push_back(escaped);
    }
  }
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 3)) text.replace(p, s.size(), "***");
  }
  return text;
}

// Writes the answers into a new private file; on failure nothing is left.
Result<std::string> WriteUserData(const logger::Logger& log, const Answers& data) {
  std::string path = (fs::path(TempDir()) / "userDataXXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    Error e(std::string("open ") + path + ": " + std::strerror(errno));
    log.Errorf("PatchRunner: failed to create userData file: {}", e.Text());
    return Fail(e);
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : data) j[k] = v;
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::optional<Error> werr;
  for (size_t off = 0; off < text.size() && !werr;) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      werr = Error(std::string("write ") + path + ": " + std::strerror(errno));
      break;
    }
    off += size_t(n);
  }
  if (!werr && ::fsync(fd) != 0) werr = Error(std::string("sync ") + path + ": " + std::strerror(errno));
  int cerr = ::close(fd) == 0 ? 0 : errno;
  auto remove = [&] {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log.Errorf("PatchRunner: failed to remove userData file {}: {}", path, ec.message());
  };
  if (werr) {
    log.Errorf("PatchRunner: failed to write userData file {}: {}", path, werr->Text());
    remove();
    return Fail(*werr);
  }
  if (cerr != 0) {
    Error e(std::string("close ") + path + ": " + std::strerror(cerr));
    log.Errorf("PatchRunner: failed to close userData file: {}", e.Text());
    remove();
    return Fail(e);
  }
  return path;
}

// A component is one entry of the components folder, never a path.
bool PlainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

const std::map<std::string, timeoutHook, std::less<>>& phaseTimeouts() {
  static const std::map<std::string, timeoutHook, std::less<>> table = {
      {"discovery", {"discovery-phase-timeout", 10min}},
      {"validate", {"validate-phase-timeout", 10min}},
      {"predeploy", {"predeploy-phase-timeout", 2h}},
      {"expand", {"expand-phase-timeout", 1h}},
      {"switchover", {"switchover-phase-timeout", 2h}},
      {"patch", {"patch-phase-timeout", 2h}},
      {"contract", {"contract-phase-timeout", 1h}},
      {"onsuccess", {"on-success-phase-timeout", 1h}},
      {"revert", {"revert-phase-timeout", 1h}},
      {"predeployCancel", {"predeploy-cancel-phase-timeout", 2h}},
  };
  return table;
}

RunOutcome Run(const Context& ctx, std::string_view phase, const std::string& stageDir,
               const std::optional<Answers>& userData, const std::vector<std::string>& extraArgs) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("PatchRunner: run({})", phase);

  std::optional<std::string> dataFile;
  if (userData) {
    log.Info("PatchRunner: write userData");
    auto f = WriteUserData(log, *userData);
    if (!f) return {.outputPath = "", .status = Fail(f.error())};
    dataFile = *f;
    log.Info("PatchRunner: write userData completed");
  }
  struct Cleanup {
    const logger::Logger& log;
    std::string_view phase;
    const std::optional<std::string>& file;
    ~Cleanup() {
      if (!file) return;
      std::error_code ec;
      fs::remove(*file, ec);
      if (ec) log.Warnf("PatchRunner: run({}) failed to remove userData file {}: {}", phase, *file, ec.message());
    }
  } cleanup{log, phase, dataFile};

  const std::string output = Under(stageDir, kOutputFile);
  std::vector<util::exec::Arg> args = {Under(stageDir, kScriptPath), std::string(phase), "--disableStdoutLogging",
                                       "--outputFile", output};
  if (dataFile) {
    args.emplace_back("--userData");
    args.emplace_back(*dataFile);
  }
  for (const auto& a : extraArgs) args.emplace_back(a);

  std::chrono::nanoseconds timeout{0};
  if (auto it = phaseTimeouts().find(phase); it != phaseTimeouts().end())
    timeout = serviceconfig::GetTimeout(ctx, it->second.key, it->second.timeout);
  auto [runCtx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  auto r = util::exec::RunOptions(runCtx, {.UseContext = true}, util::exec::Program("/usr/bin/python"),
                                  std::move(args));
  // The runner reports the kill; the context says why.
  Status st = r.status;
  if (!st && runCtx.Err() && !ctx.Done() && !st.error().Is(ErrDeadlineExceeded))
    st = Fail(Error::Wrap(*runCtx.Err(), st.error().Text()));
  cancel();
  const std::string shown = MaskSecrets(r.output, userData);
  if (!st) {
    logger::LogOutputAndError(log, Level::Error, shown, &st.error(), fmt::format("PatchRunner: run({}) failed", phase));
    return {.outputPath = output, .status = st};
  }
  logger::LogOutputAndError(log, Level::Info, shown, nullptr, fmt::format("PatchRunner: run({}) completed", phase));
  return {.outputPath = output, .status = Ok()};
}

Result<Found> ParseDiscovery(const Context& ctx, std::string_view phase, const std::string& outputPath,
                             const Status& runStatus) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("PatchRunner: parseOutput({}) {}", phase, outputPath);
  auto d = config::ReadDiscovery(outputPath);
  if (!d) {
    log.Errorf("PatchRunner: parseOutput({}) failed to parse output file: {}", phase, d.error().Text());
    return Fail(runStatus ? d.error() : runStatus.error());
  }
  size_t errors = d->GetErrorMismatches().size();
  if (!runStatus && errors == 0) {
    log.Errorf("PatchRunner: parseOutput({}) failed without information about the failure", phase);
    return Fail(runStatus.error());
  }
  log.Infof("PatchRunner: parseOutput({}) completed with {} error mismatches", phase, errors);
  return Found{.Questions = std::move(d->Requirements.Questions),
               .MisMatches = std::move(d->MisMatches),
               .ReplicationConfig = std::move(d->ReplicationConfig)};
}

Result<Found> Discovery(const Context& ctx, const std::string& stageDir, const Answers& known,
                        const std::string& upgradeType, const std::string& locale,
                        const std::vector<std::string>& componentsToRemove,
                        const std::vector<std::string>& skipPrecheckIds) {
  constexpr std::string_view kPhase = "discovery";
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("PatchRunner({})", kPhase);
  const fs::path components = fs::path(stageDir) / kComponentsDir;
  for (const auto& c : componentsToRemove) {
    if (!PlainName(c)) {
      Error e("invalid component name \"" + c + "\"");
      log.Errorf("PatchRunner({}): failed to remove {} component: {}", kPhase, c, e.Text());
      log.Errorf("PatchRunner({}) failed", kPhase);
      return Fail(e);
    }
    std::error_code ec;
    fs::path entry = components / c;
    if (!fs::exists(fs::symlink_status(entry, ec))) continue;
    fs::remove_all(entry, ec);
    if (ec) {
      log.Errorf("PatchRunner({}): failed to remove {} component: {}", kPhase, c, ec.message());
      log.Errorf("PatchRunner({}) failed", kPhase);
      return Fail("remove " + entry.string() + ": " + ec.message());
    }
    log.Infof("PatchRunner({}): removed {} component.", kPhase, c);
  }

  std::vector<std::string> extra = {"--upgradeType", upgradeType};
  if (!locale.empty()) {
    extra.push_back("--locale");
    extra.push_back(locale);
  }
  if (!skipPrecheckIds.empty()) {
    extra.push_back("--skipPrechecksIds");
    extra.insert(extra.end(), skipPrecheckIds.begin(), skipPrecheckIds.end());
  }
  auto run = Run(ctx, kPhase, stageDir, std::nullopt, extra);
  auto found = ParseDiscovery(ctx, kPhase, run.outputPath, run.status);
  if (!found) {
    log.Errorf("PatchRunner({}) failed", kPhase);
    return found;
  }
  std::erase_if(found->Questions, [&](const config::Question& q) { return known.contains(q.DataItem); });
  if (!found->Questions.empty())
    log.Warnf("PatchRunner({}): there are {} unanswered questions", kPhase, found->Questions.size());
  log.Infof("PatchRunner({}) completed", kPhase);
  return found;
}

util::notifications::Wrapper Validate(const Context& ctx, const std::string& stageDir, const Answers& answers) {
  constexpr std::string_view kPhase = "validate";
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("PatchRunner({})", kPhase);
  auto result = util::notifications::NewWrapper();
  std::error_code ec;
  bool missing = fs::status(fs::path(stageDir) / kDiscoveryMarker, ec).type() == fs::file_type::not_found;
  if (missing) {
    log.Warnf("PatchRunner({}) cannot be run as Discovery is not run", kPhase);
    result.WithError(kVerificationFailed.Notification());
  } else {
    auto run = Run(ctx, kPhase, stageDir, answers, {});
    auto found = ParseDiscovery(ctx, kPhase, run.outputPath, run.status);
    if (!found) {
      log.Warnf("PatchRunner({}) failed with {}", kPhase, found.error().Text());
      result.WithError(kVerificationFailed.Notification());
    } else {
      log.Infof("PatchRunner({}) completed", kPhase);
      auto converted = config::ConvertMismatches(found->MisMatches);
      util::notifications::Wrapper w;
      static_cast<quarnapi::notifications::Notifications&>(w) = converted;
      if (!w.Empty()) {
        for (const auto& n : converted.Info.value_or(std::vector<quarnapi::notifications::Notification>{}))
          result.WithInformation(n);
        for (const auto& n : converted.Warnings.value_or(std::vector<quarnapi::notifications::Notification>{}))
          result.WithWarning(n);
        for (const auto& n : converted.Errors.value_or(std::vector<quarnapi::notifications::Notification>{}))
          result.WithError(n);
      }
    }
  }
  util::notifications::Log(ctx, "PatchRunner", &result);
  return result;
}

}  // namespace zelc::component::patchrunner
