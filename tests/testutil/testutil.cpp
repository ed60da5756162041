/*
 * Keeps a test's side effects inside its scope: constructors change the environment or make a
 * folder, destructors undo it, and the fixture points the file helpers at such a folder for each
 * test.
 */
#include "tests/testutil/testutil.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "server/util/file/file.h"

namespace zelc::testutil {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer; a variable that was
  // unset leaves before_ empty, unlike one set to "".
  if (const char* v = std::getenv(name_.c_str())) before_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    ::setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "zelc-test-XXXXXX").string();
  char* p = ::mkdtemp(t.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void RootedTest::SetUp() { util::file::SetRoot(root_.path().string()); }
// Runs before root_ is destroyed, so the prefix is reset while the folder still exists.
void RootedTest::TearDown() { util::file::SetRoot(""); }

std::string RootedTest::Real(const std::string& fixed) const {
  return util::file::JoinElements({root_.path().string(), fixed});
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds \'
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace zelc::testutil
