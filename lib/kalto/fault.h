// Faults of the managed-object runtime that the database layer and the
// upgrade helper raise.
//
//   throw Kalto::Fault::SystemError("string too large for database");
#pragma once

#include <string>

#include "lib/fennix/exception.h"

namespace Kalto::Fault {

class SystemError : public Fennix::Exception {
 public:
  explicit SystemError(std::string reason) : Fennix::Exception("SystemError: " + reason), reason_(std::move(reason)) {}
  const std::string& GetReason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace Kalto::Fault
