// Object options: applied to an object by Object::With, in order. Each
// stores its effect in the object (a field, a tag or a named property) for
// the pool builder, the engine and the reports to read later.
//
//   Activity(run, "Deploy")->With(Tag("deploy"), OnError("rollback"), OnErrorRetry(2),
//                                 Progress(40, "korvane.upgrade.deploy", {}));
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "server/workflow/process/process.h"

namespace zelc::workflow::process {

Option Tag(std::string tag);
Option Property(std::string name, std::any value);
// One name: a top-level span; two: the second inside the first.
Option Span(std::string first, std::string second = {});
Option BeginSpan(std::string first, std::string second = {});
Option EndSpan(std::string first, std::string second = {});
Option Progress(std::int64_t progress, std::string message, std::vector<ValueReader> args = {});
Option ProgressOnExit(std::int64_t progress, std::string message,
                      std::vector<ValueReader> args = {});
// A failure goes on at the tagged object.
Option OnError(std::string tag);
// A failure goes to the tagged object and holds it there.
Option OnErrorWaitAt(std::string tag);
Option OnErrorRetry(std::int64_t count);
// A failure goes on as a completion would; wins over OnError/OnErrorWaitAt.
Option IgnoreError();
// Marks an activity's body as supporting a test spec; nothing on other kinds.
Option TestSupport();

}  // namespace zelc::workflow::process
