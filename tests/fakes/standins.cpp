/*
 * Points the process environment at a test's root and at a log file in it, which is read afresh on
 * each query. On destruction, guard lines in that log become test failures, then the environment
 * is put back.
 */
#include "tests/fakes/standins.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"

namespace zelc::fakes {

namespace {
void Set(std::vector<std::pair<std::string, std::string>>* saved, const char* name, const std::string& value) {
  const char* old = ::getenv(name);
  // Copied before setenv, which may invalidate old; "\x01" marks a variable that was unset, as
  // distinct from one set to empty.
  saved->emplace_back(name, old ? std::string(old) : std::string("\x01"));
  ::setenv(name, value.c_str(), 1);
}
}  // namespace

StandIns::StandIns(const std::string& root) : argv_(root + "/standin-argv.log"), standIns_({BinDir()}) {
  std::ofstream(argv_, std::ios::trunc).flush();
  Set(&saved_, "ZELC_ROOT", root);
  Set(&saved_, "ZELC_FAKE_ARGV", argv_);
  // What the network stand-ins compare the caller's namespace with.
  Set(&saved_, "ZELC_TEST_MACHINE_NETNS", MachineNetNamespace());
}

StandIns::~StandIns() {
  for (const auto& l : Lines()) {
    if (l.starts_with("netns-guard: ")) ADD_FAILURE() << l;
  }
  // Newest first, so a name saved twice would end at its oldest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second == "\x01") {
      ::unsetenv(it->first.c_str());
    } else {
      ::setenv(it->first.c_str(), it->second.c_str(), 1);
    }
  }
}

std::vector<std::string> StandIns::Lines() const {
  std::vector<std::string> out;
  std::ifstream in(argv_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> StandIns::Calls(const std::string& tool) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    if (l == tool) {
      // A call without arguments still counts, as an empty text.
      out.emplace_back();
    } else if (l.rfind(tool + " ", 0) == 0) {
      // For "networkctl reload" this is substr(11), "reload"; the space in the match keeps out
      // tools whose names merely begin with this one.
      out.push_back(l.substr(tool.size() + 1));
    }
  }
  return out;
}

void StandIns::Clear() const { std::ofstream(argv_, std::ios::trunc).flush(); }

}  // namespace zelc::fakes
