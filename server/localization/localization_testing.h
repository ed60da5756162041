// Test support for code that makes localizable messages: bundles written
// into a folder, localization initialised on them, and the log lines caught.
//
//   localization::testing::Bundles b{{"en", "x.error = Disk {0} is full\n"}};
//   localization::testing::Localized loc(b);     // bundles under a temp folder
//   auto m = localization::NewMessage("x.error", {"sdb"});
//   EXPECT_EQ(loc.log->Count(Level::Warning), 0);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/testutil/testutil.h"

namespace zelc::localization::testing {

using pkg::logger::Level;

// Locale to bundle text.
using Bundles = std::map<std::string, std::string>;

// Records log entries instead of writing them. Code under test may log from
// several threads at once; read lines directly only once they are done.
class LogCapture : public pkg::logger::Output {
 public:
  struct Line {
    Level level;
    std::string msg;
    pkg::logger::Fields fields;
  };
  void Write(const pkg::logger::Entry& e) override {
    Line line{e.level, std::string(e.message), e.fields ? *e.fields : pkg::logger::Fields{}};
    std::lock_guard lock(mu_);
    lines.push_back(std::move(line));
  }
  int Count(Level l) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const Line& x) { return x.level == l; }));
  }
  std::vector<std::string> Messages(Level l) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& x : lines)
      if (x.level == l) out.push_back(x.msg);
    return out;
  }
  std::vector<Line> lines;

 private:
  mutable std::mutex mu_;
};

inline void WriteBundles(const std::filesystem::path& folder, const Bundles& bundles) {
  for (const auto& [locale, text] : bundles) {
    testutil::WriteFile(folder / locale / std::string(kBundleFileName), text);
  }
}

// Localization initialised on the bundles for the object's lifetime, with the
// process logger caught at trace level.
class Localized {
 public:
  explicit Localized(const Bundles& bundles) : log(std::make_shared<LogCapture>()) {
    log->level = Level::Trace;
    logger::SetProcessLoggerForTest(logger::Logger(log));
    WriteBundles(dir.path(), bundles);
    status = Initialize(Context::Background(), dir.path().string());
    log->lines.clear();
  }
  ~Localized() {
    ResetForTest();
    logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  }
  Localized(const Localized&) = delete;
  Localized& operator=(const Localized&) = delete;

  testutil::TempDir dir;
  std::shared_ptr<LogCapture> log;
  Status status;
};

// A small set in the four locales: the general pair, "test.disk.error" with
// two arguments and its resolution, and "test.only.english" in English only.
inline Bundles FourLocales() {
  return {
      {"en",
       "# general\n"
       "com.tarvik.korvane.zelc.undetected.product.general.error = An internal error occurred.\n"
       "com.tarvik.korvane.zelc.general_resolution = Retry the operation or contact support.\n"
       "test.disk.error = Disk {0} on host {1} is full.\n"
       "test.disk.resolution = Free space on {0}.\n"
       "test.only.english = Only in English.\n"},
      {"es",
       "com.tarvik.korvane.zelc.undetected.product.general.error = Se produjo un error interno.\n"
       "com.tarvik.korvane.zelc.general_resolution = Vuelva a intentarlo o póngase en contacto con soporte.\n"
       "test.disk.error = El disco {0} del host {1} está lleno.\n"
       "test.disk.resolution = Libere espacio en {0}.\n"},
      {"fr",
       "com.tarvik.korvane.zelc.undetected.product.general.error = Une erreur interne s'est produite.\n"
       "com.tarvik.korvane.zelc.general_resolution = Réessayez ou contactez le support.\n"
       "test.disk.error = Le disque {0} de l'hôte {1} est plein.\n"
       "test.disk.resolution = Libérez de l'espace sur {0}.\n"},
      {"ja",
       "com.tarvik.korvane.zelc.undetected.product.general.error = 内部エラーが発生しました。\n"
       "com.tarvik.korvane.zelc.general_resolution = 操作を再試行するか、サポートに連絡してください。\n"
       "test.disk.error = ホスト {1} のディスク {0} がいっぱいです。\n"
       "test.disk.resolution = {0} の空き容量を増やしてください。\n"},
  };
}

// An execution context whose caller asks for the locale (none when empty).
inline quarn::core::ExecutionContextPtr CallerIn(const std::string& acceptLanguage) {
  auto ec = NewEmptyExecutionContext();
  if (!acceptLanguage.empty()) ec->GetApplicationContext()->SetProperty("accept-language", acceptLanguage);
  return ec;
}

}  // namespace zelc::localization::testing
