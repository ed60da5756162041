// StateFile: a file that holds one trimmed text value (flags and small
// markers).
//
//   statefile::StateFile f{file::Name("/storage/lifecycle/zelc/current/marker")};
//   Status s = f.Set("done");            // "done\n", mode 0644
//   auto v = f.GetOrDefault("none");     // "done"
#pragma once

#include <string>

#include "base/result.h"

namespace zelc::os::statefile {

struct StateFile {
  std::string path;

  // False without error when missing; the error for any other failure.
  Result<bool> Exists() const;
  // The content without surrounding white space; a missing file is an error
  // (ErrNotExist).
  Result<std::string> Get() const;
  Result<std::string> GetOrDefault(const std::string& def) const;
  // The trimmed value and a line end; an empty value leaves an empty file.
  Status Set(const std::string& value) const;
  // A missing file is no error.
  Status Remove() const;
  const std::string& String() const { return path; }
};

}  // namespace zelc::os::statefile
