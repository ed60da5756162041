#include "kaltolib/fault/fault.h"

namespace kalto::fault {

namespace {
// Faults caused by faults: a chain longer than this is not followed.
constexpr int kMaxCauses = 64;
// Errors wrapping errors, joined lists included.
constexpr int kMaxErrorDepth = 256;

bool IsError(const zelc::Error& err, const xml::Type* target, int depth) {
  const zelc::Error* e = &err;
  for (; e != nullptr && depth < kMaxErrorDepth; e = e->Cause(), ++depth) {
    if (const auto* l = e->OwnPayload<LocalizedError>()) return IsFault(l->Fault.Fault, target);
    if (const auto* l = e->OwnPayload<types::LocalizedMethodFault>()) return IsFault(l->Fault, target);
    if (const auto* s = e->OwnPayload<soap::SoapFaultError>()) return IsFault(s->Fault.Detail.Fault, target);
    if (const auto* z = e->OwnPayload<soap::ZyvoFaultError>()) return IsFault(z->Fault, target);
    if (const auto* j = e->OwnPayload<Joined>()) {
      for (const zelc::Error& x : j->Errors) {
        if (IsError(x, target, depth + 1)) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

zelc::Error Join(std::vector<zelc::Error> errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return zelc::Error(text).WithPayload(Joined{std::move(errs)});
}

bool IsFault(const xml::Any& fault, const xml::Type* target) {
  const xml::Any* f = &fault;
  for (int i = 0; i < kMaxCauses; ++i) {
    if (f->Empty()) return false;
    // The exact record type: a fault that extends the target does not match.
    if (f->ConcreteType() == target) return true;
    const types::MethodFault* mf = soap::AsMethodFault(*f);
    if (mf == nullptr || !mf->FaultCause) return false;
    f = &mf->FaultCause->Fault;
  }
  return false;
}

bool Is(const std::optional<zelc::Error>& err, const xml::Type* target) {
  if (target == nullptr) return !err.has_value();
  if (!err) return false;
  return IsError(*err, target, 0);
}

}  // namespace kalto::fault
