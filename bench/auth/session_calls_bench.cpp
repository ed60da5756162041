// Calls with an API session identifier against anonymous calls, both
// through the service's provider chain: the authentication filter (its
// metadata as the service loads it), the session handler and the store's
// lookup, the authorization filter and its table, then a provider that
// answers at once. The session store logs each lookup at information
// level, formatted and dropped here. Prints per side the median of the
// round rates and the ratio.
//
//   session_calls_bench [rounds] [calls per round]     (default: 9 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarnrt/core/execution_context.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/security/authn_filter.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/quarn/auth/authz_filter.h"
#include "server/quarn/auth/handlers.h"
#include "server/quarn/auth/session_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace core = quarn::core;

class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};

// Formats every entry it is given, as a file output would, and drops it.
class Dropped : public zelc::pkg::logger::Output {
 public:
  void Write(const zelc::pkg::logger::Entry& e) override { bytes += e.message.size(); }
  size_t bytes = 0;
};

class Echo : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                               const core::ExecutionContextPtr&) override {
    return core::NewDataResult(quarn::data::NewStringValue("pong"));
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200000;
  quarn::log::SetLogger(std::make_shared<Quiet>());
  zelc::logger::SetProcessLoggerForTest(zelc::logger::Logger(std::make_shared<Dropped>()));

  const auto dir = std::filesystem::temp_directory_path() / "session_calls_bench";
  std::filesystem::create_directories(dir);
  const std::string metadata = (dir / "metadata.json").string();
  std::ofstream(metadata) << R"({"authentication":{"component":{"name":"bench","schemes":{)"
                             R"("session":{"type":"SESSION_AUTH","authenticationScheme":"com.tarvik.quarn.std.security.session_id"},)"
                             R"("none":{"type":"NO_AUTH","authenticationScheme":"com.tarvik.quarn.std.security.no_authentication"}},)"
                             R"("operations":{"com.example.anon.ping":["none"]},)"
                             R"("services":{"com.example.session":["session"]}}}})";

  zelc::quarnapi::auth::InitializeSessionManager(1000);
  const zelc::Context bg = zelc::Context::Background();
  const std::string id = "0123456789abcdef0123456789abcdef";
  if (!zelc::quarnapi::auth::GetSessionManager()->Create(bg, id, std::chrono::system_clock::now() + std::chrono::minutes(30),
                                                         "root", std::nullopt, std::vector<std::string>{})) {
    std::fprintf(stderr, "session not created\n");
    return 1;
  }
  std::map<std::string, std::string> table = {{"com.example.session.*", "authenticated"}, {"com.example.anon.*", ""}};
  auto authz = zelc::quarnapi::auth::NewAuthorizationFilter(std::make_shared<Echo>(), table, [] { return true; });
  auto authn = quarn::security::NewAuthenticationFilter({zelc::quarnapi::auth::NewSessionAuthenticationHandler()}, authz,
                                                        {metadata});
  if (!authn) {
    std::fprintf(stderr, "filter: %s\n", authn.error().Text().c_str());
    return 1;
  }

  auto run = [&](bool session) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      auto sc = session ? std::shared_ptr<core::SecurityContext>(core::NewSessionSecurityContext(id)) : nullptr;
      auto ec = core::NewExecutionContext(nullptr, sc);
      auto r = session ? (*authn)->Invoke("com.example.session", "get", nullptr, ec)
                       : (*authn)->Invoke("com.example.anon", "ping", nullptr, ec);
      if (r->Error()) {
        std::fprintf(stderr, "call refused\n");
        std::exit(1);
      }
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> withSession, anonymous;
  for (int r = 0; r < rounds; ++r) {
    // Alternating order, so neither side always runs first.
    if (r % 2) {
      anonymous.push_back(run(false));
      withSession.push_back(run(true));
    } else {
      withSession.push_back(run(true));
      anonymous.push_back(run(false));
    }
  }
  std::printf("session:   %.0f calls/s (median of %d rounds)\n", Median(withSession), rounds);
  std::printf("anonymous: %.0f calls/s\n", Median(anonymous));
  std::printf("ratio session/anonymous: %.3f\n", Median(withSession) / Median(anonymous));
  std::filesystem::remove_all(dir);
  return 0;
}
