// Whether an error carries a server fault of a given type, wherever it is
// wrapped: SOAP fault errors, faults reported in results, task errors and
// the causes of faults.
//
//   if (fault::Is<types::ManagedObjectNotFound>(err)) { /* it vanished */ }
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "kaltolib/zyvo25/soap/errors.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::fault {

// A fault with the server's localized message (the error of a task).
struct LocalizedError {
  types::LocalizedMethodFault Fault;
  std::optional<types::LocalizableMessage> Description;
};

// Several errors joined into one.
struct Joined {
  std::vector<zelc::Error> Errors;
};
zelc::Error Join(std::vector<zelc::Error> errs);

// target: the record type of the fault sought; null asks whether there is
// no error at all.
bool Is(const std::optional<zelc::Error>& err, const xml::Type* target);
template <class T>
bool Is(const zelc::Error& err) {
  return Is(std::optional<zelc::Error>(err), xml::TypeOf<T>());
}
// The same walk from a fault value.
bool IsFault(const xml::Any& fault, const xml::Type* target);

}  // namespace kalto::fault
