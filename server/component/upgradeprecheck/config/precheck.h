// The precheck interface and the records of a request and its outcome, as
// every validator and the runner share them; the catalogue that builds the
// validators is config.h's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::upgradeprecheck::config {

using Params = upgrade::datamodels::ValidationParams;
using util::notifications::Wrapper;

// Who asks: 0 the check of an upgrade spec, 1 declared only, 2 general
// readiness without a spec, 3 the readiness check.
using Perspective = int;
inline constexpr Perspective kCheck = 0;
inline constexpr Perspective kDeclared = 1;
inline constexpr Perspective kGeneralReadiness = 2;
inline constexpr Perspective kReadinessCheck = 3;

// What one validation returns: notifications or none, and an error when the
// check itself could not be done.
struct Outcome {
  std::optional<Wrapper> Notifications;
  std::optional<Error> Err;
};

class Precheck {
 public:
  virtual ~Precheck() = default;
  virtual std::string ID() const = 0;
  virtual Result<bool> IsApplicable(const Context& ctx, const Params& params) = 0;
  virtual std::vector<Perspective> Perspectives() const = 0;
  virtual Outcome Validate(const Context& ctx, const Params& params) = 0;
  // The name in log lines: the validator's type name.
  virtual std::string Name() const = 0;
};
using PrecheckPtr = std::shared_ptr<Precheck>;

struct PrecheckWrapper {
  PrecheckPtr Precheck;
  bool Disabled = false;

  std::string ID() const { return Precheck->ID(); }
  std::string Name() const { return Precheck->Name(); }
  std::vector<Perspective> Perspectives() const { return Precheck->Perspectives(); }
  Result<bool> IsApplicable(const Context& ctx, const Params& p) const { return Precheck->IsApplicable(ctx, p); }
  Outcome Validate(const Context& ctx, const Params& p) const { return Precheck->Validate(ctx, p); }
};

struct ValidationOptions {
  std::vector<std::string> IDs;  // empty: select by perspective
  int MaxConcurrency = 0;        // 0 or less: 5
  bool ForcePrechecks = false;   // run disabled ones too
  config::Perspective Perspective = kCheck;
};

// Disabled: selected but not run. Performed: its applicability answered.
struct PrecheckExecution {
  std::string ID;
  bool Disabled = false;
  bool Performed = false;
  std::optional<Error> Err;
  std::optional<Wrapper> Notifications;
};

struct ValidationResult {
  config::Perspective Perspective = kCheck;
  std::vector<PrecheckExecution> Prechecks;  // in finishing order
  std::optional<Error> Err;                  // the first one posted

  // Every execution's lists appended in result order, duplicates removed.
  Wrapper Notifications() const;
};

}  // namespace zelc::component::upgradeprecheck::config
