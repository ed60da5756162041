// The result builder of one validation run: rows of the report, each with
// its target, the components associated with it (a cluster with its hosts
// as linked components) and the row's summary counts, then the run's
// notifications.
//
//   interop::ResultBuilder b;
//   b.AddRow().WithTarget(*server, "9.0.1");
//   b.WithLastRow().AddAssociatedComponent(*cluster);
//   b.AddChildComponent(*host).With(CompatibilityStatus::Compatible).WithCompatibleReleases(rels);
//   b.Done();                          // the cluster takes its hosts' status
//   b.WithLastRow().AddSummary();
//   auto result = b.WithNotifications(issues).Create();
//
// The builder works on the last row and, in it, on the last associated
// component (or that component's last linked one). Copies share one
// result. A component step on a row without associated components does
// nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/interop/datamodel/sddc.h"
#include "server/interop/validator.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"

namespace zelc::interop {

namespace iv = quarnapi::korvane::lcm::interop;

class ResultBuilder {
 public:
  // A new result dated now, without rows, with three empty notification
  // lists.
  ResultBuilder();

  // The same builder; it resets nothing.
  ResultBuilder& NewReport() { return *this; }
  ResultBuilder& AddRow();
  // The last row, made first when there is none.
  ResultBuilder& WithLastRow();
  ResultBuilder& WithTarget(const datamodel::ComponentInstance& c, const std::string& version);
  ResultBuilder& AddAssociatedComponent(const datamodel::ComponentInstance& c);
  ResultBuilder& AddChildComponent(const datamodel::ComponentInstance& c);
  ResultBuilder& With(CompatibilityStatus s);
  ResultBuilder& WithCompatibleReleases(const std::vector<InteropValidationReleaseInfo>& releases);
  // An associated component still UNKNOWN takes the status of its linked
  // components: INCOMPATIBLE when one is, COMPATIBLE when there is one and
  // all are, UNKNOWN otherwise.
  ResultBuilder& Done();
  // The last row's counts over its own associated components.
  ResultBuilder& AddSummary();
  ResultBuilder& WithNotifications(quarnapi::notifications::Notifications n);
  // The result, dated now.
  iv::InteropValidationResult Create();

  const iv::InteropValidationResult& Result() const { return *result_; }

 private:
  iv::InteropValidationReportRow& lastRow();
  // Null when the row has no associated component.
  iv::InteropValidationAssociatedComponent* lastAssociated();
  iv::InteropValidationAssociatedComponent* current();

  std::shared_ptr<iv::InteropValidationResult> result_;
};

// The wire status of a validator's answer.
iv::InteropValidationCompatibilityStatusEnum WireStatus(CompatibilityStatus s);

}  // namespace zelc::interop
