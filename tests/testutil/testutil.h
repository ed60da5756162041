// Helpers shared by the service's tests.
//
//   zelc::testutil::TempDir dir;            // removed at the end of the scope
//   zelc::testutil::RootedTest fixture;     // file::Name under a fresh folder
//   zelc::testutil::ScopedEnv e("TMPDIR", "/x");  // as before at the end of the scope
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zelc::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
// Writes text, creating parent folders.
void WriteFile(const std::filesystem::path& p, const std::string& text);
// The text as one word of a shell command line (in single quotes), so a
// path holding a blank or a quote stays one argument.
std::string ShellQuote(const std::string& s);

// Sets (or, with no value, unsets) an environment variable for a scope and
// puts back what it was on every way out, a failed assertion's included.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

// A fixture whose file-helper root prefix is a fresh temporary folder, so
// fixed paths such as "/etc/..." land under it.
class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The real path of a fixed path under the test root.
  std::string Real(const std::string& fixed) const;
  void Put(const std::string& fixed, const std::string& text) const { WriteFile(Real(fixed), text); }
  TempDir root_;
};

}  // namespace zelc::testutil
