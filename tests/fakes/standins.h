// The stand-ins of tests/fakes/bin chosen by the command runner even where
// the fixed path exists (the systemd tools are on a development machine
// too; exec::TestStandIns), with a record of the command lines they
// received.
//
//   zelc::fakes::StandIns tools(root.path());   // ZELC_ROOT for the stand-ins
//   ... code under test runs "/usr/bin/networkctl" "reload" ...
//   EXPECT_THAT(tools.Calls("networkctl"), Contains("reload"));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/util/exec/exec.h"

namespace zelc::fakes {

class StandIns {
 public:
  // root: the folder the stand-ins treat as "/" (ZELC_ROOT).
  explicit StandIns(const std::string& root);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Every recorded line "tool arg arg...", in order.
  std::vector<std::string> Lines() const;
  // The argument texts of one tool's calls (without the tool name).
  std::vector<std::string> Calls(const std::string& tool) const;
  void Clear() const;
  const std::string& ArgvFile() const { return argv_; }

 private:
  std::string argv_;
  std::vector<std::pair<std::string, std::string>> saved_;
  util::exec::TestStandIns standIns_;
};

}  // namespace zelc::fakes
