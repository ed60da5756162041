// Golden files of the pool tests (header only; tests use it). A golden
// file is the expected text under the module's "testdata"; with
// ZELC_UPDATE_GOLDEN=1 in the environment the test writes it instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/workflow/process/process.h"

namespace zelc::zor::upgrade::process::testing {

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

inline void ExpectGolden(const std::string& file, const std::string& got) {
  const std::string path = "testdata/" + file;
  const char* update = std::getenv("ZELC_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "differs from " << path;
}

// Every object in flow order: a branch below the object it hangs off,
// indented one step per level.
inline void Outline(const workflow::process::Object* head, int depth, std::vector<std::string>* out) {
  for (const workflow::process::Object* o = head; o != nullptr; o = o->Seq()) {
    out->push_back(std::string(2 * depth, ' ') + workflow::process::String(o));
    for (const auto& b : o->Outbound) {
      out->push_back(std::string(2 * depth + 1, ' ') + "when \"" + b.Outcome + "\":");
      Outline(b.Ref.get(), depth + 1, out);
    }
  }
}

}  // namespace zelc::zor::upgrade::process::testing
