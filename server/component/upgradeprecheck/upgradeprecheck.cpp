/*
 * Picks the prechecks of a request, attaches the stored disabled flags, and hands them to the
 * parallel runner. Validate calls validate, which goes through getRequestedPrechecks to the
 * catalogue and the selection file before anything runs, so a selection that cannot be read fails
 * the request with no executions. One process-wide lock guards the file: reads share it, and an
 * update holds it alone from its read to its write. The function references let a caller swap the
 * catalogue, the listing or the stored flags.
 */
#include "server/component/upgradeprecheck/upgradeprecheck.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "server/component/upgradeprecheck/internal/internal.h"
#include "server/logger/logger.h"

namespace zelc::component::upgradeprecheck {

namespace {

// A caller's list of identifiers in a log line: its first ones, each
// bounded, and how many there are in all past them.
std::string Shown(const std::vector<std::string>& ids) {
  constexpr size_t kShown = 16;
  std::string out = "[";
  for (size_t i = 0; i < ids.size() && i < kShown; ++i) out += (i ? " " : "") + logger::Truncated(ids[i], 64);
  // With 20 identifiers the line shows 16 and then "... 20 in all".
  if (ids.size() > kShown) out += fmt::format(" ... {} in all", ids.size());
  return out + "]";
}

// Built on first use, so no order of static initialisation matters.
std::shared_mutex& selectionLock() {
  static std::shared_mutex mu;
  return mu;
}

Result<std::vector<PrecheckWrapper>> getRequestedPrechecks(const Context& ctx, const ValidationOptions& opts) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debugf("Getting prechecks for perspective {} and ids {}", opts.Perspective, Shown(opts.IDs));
  auto all = getAllPrechecks(ctx);
  if (!all) return Fail(all.error());
  std::vector<PrecheckWrapper> out;
  // Walks the catalogue, not the request: an identifier given twice selects once, an unknown one
  // selects nothing, and the order is the catalogue's.
  for (auto& p : *all) {
    const std::string id = p.ID();
    if (!opts.IDs.empty()) {
      if (std::find(opts.IDs.begin(), opts.IDs.end(), id) == opts.IDs.end()) continue;
      log.Infof("Precheck {} is selected by its identifier", logger::Truncated(id));
    } else {
      auto ps = p.Perspectives();
      if (std::find(ps.begin(), ps.end(), opts.Perspective) == ps.end()) continue;
      log.Infof("Precheck {} is applicable for perspective {}", logger::Truncated(id), opts.Perspective);
    }
    // Clears the flag in this request's wrapper only; the stored selection keeps it.
    if (opts.ForcePrechecks) p.Disabled = false;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::function<Result<std::vector<PrecheckWrapper>>(const Context&)> getAllPrechecks = GetAllPrechecks;
std::function<std::vector<config::PrecheckPtr>()> getPrechecks = config::GetPrechecks;
std::function<Result<std::map<std::string, bool>>(const Context&)> getDisabledPrecheckIDs = GetDisabledPrecheckIDs;

std::vector<std::string> GetAllPrecheckIDs(const Context&) {
  std::vector<std::string> ids;
  // Asks the catalogue directly, so a replaced getPrechecks does not change this list.
  for (const auto& p : config::GetPrechecks()) ids.push_back(p->ID());
  return ids;
}

Result<std::map<std::string, bool>> GetDisabledPrecheckIDs(const Context& ctx) {
  std::shared_lock l(selectionLock());
  return internal::GetDisabledPrecheckIDs(ctx);
}

Status UpdatePrecheckStatus(const Context& ctx, const std::vector<std::string>& enable,
                            const std::vector<std::string>& disable) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& id : disable) {
    if (id.size() <= kMaxPrecheckIDBytes) continue;
    // A caller's text: only its start goes into the log and the error.
    const std::string shown = id.substr(0, 64) + "...truncated";
    log.Errorf("Refusing to disable precheck {:?}: longer than {} bytes", shown, kMaxPrecheckIDBytes);
    return Fail(Error(kSelectionBound, fmt::format("precheck identifier {:?} longer than {} bytes", shown,
                                                   kMaxPrecheckIDBytes)));
  }
  log.Infof("Enabling prechecks: {} and disabling: {}", Shown(enable), Shown(disable));
  std::set<std::string> known;
  for (const auto& p : getPrechecks()) known.insert(p->ID());
  // Held from the read to the write, or a concurrent update could be lost. The internal functions
  // are called because the public reader would lock the same mutex again.
  std::unique_lock l(selectionLock());
  auto m = internal::GetDisabledPrecheckIDs(ctx);
  if (!m) return Fail(m.error());
  bool added = false;
  // Becomes true when a disabled identifier outside the catalogue was not stored yet. Known ones
  // are left to the next line, which also turns a stored false into true.
  for (const auto& id : disable) added |= !known.contains(id) && m->emplace(id, true).second;
  for (const auto& id : disable) (*m)[id] = true;
  for (const auto& id : enable) m->erase(id);
  // Counted after the enabling: with 128 unknown ones stored, adding one gives 129 and is refused,
  // but enabling another of them in the same call gives 128 and passes.
  const size_t unknown =
      static_cast<size_t>(std::count_if(m->begin(), m->end(), [&](const auto& e) { return !known.contains(e.first); }));
  // Only a change that adds one is refused: enabling still works on a
  // selection stored past the bound before it was kept.
  if (added && unknown > kMaxUnknownPrechecks) {
    log.Errorf("Refusing to store {} identifiers of no precheck, more than {}", unknown, kMaxUnknownPrechecks);
    return Fail(Error(kSelectionBound, fmt::format("more than {} identifiers of no precheck", kMaxUnknownPrechecks)));
  }
  return internal::UpdatePrecheckStatus(ctx, *m);
}

Result<std::vector<PrecheckWrapper>> GetAllPrechecks(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Returning all prechecks available");
  auto disabled = getDisabledPrecheckIDs(ctx);
  if (!disabled) return Fail(disabled.error());
  std::vector<PrecheckWrapper> out;
  for (auto& p : getPrechecks()) {
    PrecheckWrapper w{std::move(p), false};
    const std::string id = w.ID();
    // The presence of the key decides; its value is not looked at.
    if (disabled->contains(id)) {
      w.Disabled = true;
      log.Infof("Precheck {} is disabled", logger::Truncated(id));
    }
    out.push_back(std::move(w));
  }
  return out;
}

ValidationResult validate(const Context& ctx, const ValidationOptions& opts, const Params& params) {
  const int limit = opts.MaxConcurrency > 0 ? opts.MaxConcurrency : 5;
  ValidationResult r;
  r.Perspective = opts.Perspective;
  auto selected = getRequestedPrechecks(ctx, opts);
  if (!selected) {
    r.Err = selected.error();
    return r;
  }
  auto [execs, err] = internal::Run(ctx, *selected, limit, params);
  r.Prechecks = std::move(execs);
  r.Err = std::move(err);
  return r;
}

std::pair<ValidationResult, std::optional<Error>> Validate(const Context& ctx, const ValidationOptions& opts,
                                                           const Params& params) {
  ValidationResult r = validate(ctx, opts, params);
  // Copied before r is moved, so the error stands in both halves of the pair.
  std::optional<Error> err = r.Err;
  return {std::move(r), std::move(err)};
}

}  // namespace zelc::component::upgradeprecheck
