/*
 * Builds the report of a validation run step by step, writing each step into one shared result
 * object. Steps take no position: they find their place at the ends of the lists, in the last row,
 * its last associated component and that component's last linked one. So the order of calls
 * decides where a value lands: a component's own status goes in before its children, Done runs
 * after them, and the summary comes last.
 */
#include "server/interop/result_builder.h"

#include <chrono>

namespace zelc::interop {

namespace {

iv::InteropValidationReportRow EmptyRow() {
  iv::InteropValidationReportRow r;
  r.AssociatedComponents = {};
  return r;
}

// Starts a component as UNKNOWN, which is also the mark Done looks for, and with a linked list
// that is present but empty. An empty version leaves the optional field unset instead of storing
// an empty string.
iv::InteropValidationAssociatedComponent AssociatedOf(const datamodel::ComponentInstance& c) {
  iv::InteropValidationAssociatedComponent a;
  a.Component.Identifier = c.Identifier;
  if (c.Product) {
    a.Component.Product.DisplayName = c.Product->DisplayName;
    a.Component.Product.Name = c.Product->InternalName;
    a.Component.Product.Category = iv::InteropValidationProductCategoryEnum(c.Product->Category_);
  }
  if (!c.Version.empty()) a.Component.Version = c.Version;
  a.Component.Name = c.Name;
  a.Component.Auto = true;
  a.Status = iv::InteropValidationCompatibilityStatusEnum(std::string(iv::kUnknown));
  a.LinkedComponents = std::vector<iv::InteropValidationAssociatedComponent>{};
  return a;
}

}  // namespace

iv::InteropValidationCompatibilityStatusEnum WireStatus(CompatibilityStatus s) {
  return iv::InteropValidationCompatibilityStatusEnum(std::string(StatusText(s)));
}

ResultBuilder::ResultBuilder() : result_(std::make_shared<iv::InteropValidationResult>()) {
  result_->Report.DateCreated = std::chrono::system_clock::now();
  result_->Issues = quarnapi::notifications::Notifications{std::vector<quarnapi::notifications::Notification>{},
                                                           std::vector<quarnapi::notifications::Notification>{},
                                                           std::vector<quarnapi::notifications::Notification>{}};
}

// The reference points into the row vector, so a later AddRow may invalidate it. Making the first
// row on demand keeps back() from being called on an empty vector.
iv::InteropValidationReportRow& ResultBuilder::lastRow() {
  if (result_->Report.Rows.empty()) result_->Report.Rows.push_back(EmptyRow());
  return result_->Report.Rows.back();
}

iv::InteropValidationAssociatedComponent* ResultBuilder::lastAssociated() {
  auto& comps = lastRow().AssociatedComponents;
  return comps.empty() ? nullptr : &comps.back();
}

// Once a component has a linked one, With and WithCompatibleReleases reach only the newest linked
// one. The next AddAssociatedComponent moves them back to the top level, because its linked list
// starts empty.
iv::InteropValidationAssociatedComponent* ResultBuilder::current() {
  auto* a = lastAssociated();
  if (a && a->LinkedComponents && !a->LinkedComponents->empty()) return &a->LinkedComponents->back();
  return a;
}

ResultBuilder& ResultBuilder::AddRow() {
  result_->Report.Rows.push_back(EmptyRow());
  return *this;
}

ResultBuilder& ResultBuilder::WithLastRow() {
  lastRow();
  return *this;
}

// Replaces the row's whole target, so a second call leaves nothing of the first. The version comes
// from the argument, not from c.Version, and is stored even when empty.
ResultBuilder& ResultBuilder::WithTarget(const datamodel::ComponentInstance& c, const std::string& version) {
  iv::InteropValidationTargetComponent t;
  t.Identifier = c.Identifier;
  if (c.Product) {
    t.Product.DisplayName = c.Product->DisplayName;
    t.Product.Name = c.Product->InternalName;
  }
  t.Version = version;
  t.Name = c.Name;
  lastRow().TargetComponent = std::move(t);
  return *this;
}

ResultBuilder& ResultBuilder::AddAssociatedComponent(const datamodel::ComponentInstance& c) {
  lastRow().AssociatedComponents.push_back(AssociatedOf(c));
  return *this;
}

ResultBuilder& ResultBuilder::AddChildComponent(const datamodel::ComponentInstance& c) {
  if (auto* a = lastAssociated()) {
    if (!a->LinkedComponents) a->LinkedComponents.emplace();
    a->LinkedComponents->push_back(AssociatedOf(c));
  }
  return *this;
}

ResultBuilder& ResultBuilder::With(CompatibilityStatus s) {
  if (auto* c = current()) c->Status = WireStatus(s);
  return *this;
}

ResultBuilder& ResultBuilder::WithCompatibleReleases(const std::vector<InteropValidationReleaseInfo>& releases) {
  auto* c = current();
  if (!c) return *this;
  for (const auto& r : releases) {
    iv::InteropValidationReleaseInfo w;
    w.Version = r.Version;
    // Always present, and empty unless the bundle gave a link.
    auto note = quarn::bindings::Uri::Parse(r.Note);
    w.Note = note ? *note : quarn::bindings::Uri{};
    c->CompatibleReleases.push_back(std::move(w));
  }
  return *this;
}

ResultBuilder& ResultBuilder::Done() {
  auto* a = lastAssociated();
  // A status that is already decided is kept. UNKNOWN set through With can't be told from the
  // starting value, so it is derived too.
  if (!a || a->Status.Text() != iv::kUnknown) return *this;
  int incompatible = 0, compatible = 0, other = 0;
  for (const auto& child : a->LinkedComponents.value_or(std::vector<iv::InteropValidationAssociatedComponent>{})) {
    if (child.Status.Text() == iv::kIncompatible) {
      ++incompatible;
    } else if (child.Status.Text() == iv::kCompatible) {
      ++compatible;
    } else {
      ++other;
    }
  }
  // One incompatible child outweighs the rest, while one undecided child blocks COMPATIBLE: two
  // compatible and one unknown give other == 1, and the status stays UNKNOWN. Without children
  // neither branch runs.
  if (incompatible > 0) {
    a->Status = WireStatus(CompatibilityStatus::Incompatible);
  } else if (other == 0 && compatible > 0) {
    a->Status = WireStatus(CompatibilityStatus::Compatible);
  }
  return *this;
}

// Takes the statuses as they are now, so Done for the last component has to come first; later
// changes need another call.
ResultBuilder& ResultBuilder::AddSummary() {
  auto& row = lastRow();
  iv::InteropValidationSummary s;
  for (const auto& a : row.AssociatedComponents) {
    if (a.Status.Text() == iv::kCompatible) {
      ++s.CompatibleCount;
    } else if (a.Status.Text() == iv::kIncompatible) {
      ++s.IncompatibleCount;
    } else {
      ++s.UnknownCount;
    }
  }
  row.Summary = s;
  return *this;
}

// Replaces all notifications set before; nothing is merged.
ResultBuilder& ResultBuilder::WithNotifications(quarnapi::notifications::Notifications n) {
  result_->Issues = std::move(n);
  return *this;
}

iv::InteropValidationResult ResultBuilder::Create() {
  result_->Report.DateCreated = std::chrono::system_clock::now();
  return *result_;
}

}  // namespace zelc::interop
