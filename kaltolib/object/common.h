// The common part of every inventory object wrapper: the object's
// reference, the API client it is reached through, and its inventory path
// when known.
//
//   object::Common c(apiClient, ref);
//   c.Reference();  c.Client();
#pragma once

#include <string>

#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::object {

class Common {
 public:
  Common(zyvo25::ClientPtr c, types::ManagedObjectReference ref) : c_(std::move(c)), r_(std::move(ref)) {}

  const types::ManagedObjectReference& Reference() const { return r_; }
  const zyvo25::ClientPtr& Client() const { return c_; }
  const std::string& InventoryPath() const { return path_; }
  void SetInventoryPath(std::string p) { path_ = std::move(p); }
  // "Type:value", and the inventory path when known.
  std::string String() const { return path_.empty() ? r_.String() : r_.String() + " @ " + path_; }

 private:
  zyvo25::ClientPtr c_;
  types::ManagedObjectReference r_;
  std::string path_;
};

}  // namespace kalto::object
