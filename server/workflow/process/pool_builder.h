// The pool builder: turns the objects of one workflow definition into a
// runnable Pool. It closes the top-level sequence with "#end", indexes the
// objects by tag and by a generated hierarchical ID ("2[1].1" is the first
// object of the first branch of object 2), links successors and error
// routes, and counts the arrivals of joins. Every problem of the definition
// is reported in one failure:
//
//   auto pool = CreatePool("source", {Label("start"), Activity(f, "A")->With(OnError("x"))});
//   // pool.error().Text() == "[A]:NextOnError"
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/workflow/process/process.h"

namespace zelc::workflow::process {

// The objects are changed in place, also when the build fails.
Result<Pool> CreatePool(std::string name, std::vector<ObjectPtr> objects);

}  // namespace zelc::workflow::process
