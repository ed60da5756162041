// Lists the children of one inventory object with one property request and
// names each by its inventory path.
//
//   list::Lister l{pc, dcRef, "/dc1"};
//   auto children = l.List(ctx);          // "/dc1/vm", "/dc1/host", ...
//   list::ToParts("/dc1/vm/web01");       // {"dc1", "vm", "web01"}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/property/property.h"

namespace kalto::list {

struct Element {
  std::string Path;
  xml::Any Object;  // the typed record
  types::ManagedObjectReference Reference() const { return mo::Reference(Object); }
};

struct Lister {
  std::shared_ptr<property::Collector> Collector;
  types::ManagedObjectReference Reference;
  std::string Prefix;
  bool All = false;

  zelc::Result<std::vector<Element>> List(const zelc::Context& ctx) const;
};

// The element of a record of one of the listed types, or an error.
zelc::Result<Element> ToElement(const xml::Any& rec, std::string_view prefix);
// The inventory path's parts, matched level by level.
std::vector<std::string> ToParts(std::string_view path);
// Lexical cleaning of a slash-separated path.
std::string CleanPath(std::string_view path);

}  // namespace kalto::list
