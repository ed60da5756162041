/*
 * Connects API clients and token signers to a running simulator, and gives tests a fixture with
 * both ready. SetUp starts the simulator, logs a client in and calls Mark, so that the login
 * traffic stays out of later Requests results. Control is the path to the simulator for the
 * fixture's own helpers too, and since_ holds the highest request number already passed over.
 */
#include "tests/sim/login/sim_login.h"

#include <algorithm>

#include "kaltolib/session/session.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "server/util/certificates/certificates.h"

namespace zelc::testsim {

Result<kalto::zyvo25::ClientPtr> NewApiClient(const Context& ctx, const SimServer& sim, bool login) {
  auto sc = kalto::soap::NewClient(sim.SdkUrl(), false);
  if (!sc) return Fail(sc.error());
  (*sc)->SetThumbprint(sim.Info().host + ":" + std::to_string(sim.Info().httpsPort), sim.Info().thumbprintSha256);
  auto api = kalto::zyvo25::NewClient(ctx, *sc);
  if (!api) return Fail(api.error());
  if (login) {
    kalto::session::Manager sm(*api);
    auto st = sm.Login(ctx, kalto::session::UserInfo{std::string(kAdminUser), std::string(kAdminPassword)});
    if (!st) return Fail(st.error());
  }
  return *api;
}

// The certificate is made once here and shared by all calls of the returned function; each call
// opens a new SOAP client and asks for a new token.
SignerFunc HolderOfKeySigner(const SimServer& sim) {
  auto now = std::chrono::system_clock::now();
  auto made = util::certificates::GenerateSelfSigned("zelc-ext", now - std::chrono::hours(1), now + std::chrono::hours(2));
  // This function has no error result of its own, so a failure is kept and returned by each call
  // of the signer.
  if (!made) {
    Error e = made.error();
    return [e](const Context&) -> Result<std::shared_ptr<kalto::sts::Signer>> { return Fail(e); };
  }
  // The URL and key pair are captured by value, so the SimServer object need not outlive the
  // function, but the simulator must be running when it is called.
  return [url = sim.SdkUrl(), pair = *made](const Context& ctx) -> Result<std::shared_ptr<kalto::sts::Signer>> {
    auto sc = kalto::soap::NewClient(url, true);
    if (!sc) return Fail(sc.error());
    kalto::sts::Client sts((*sc)->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
    auto cert = kalto::sts::Certificate::FromPEM(pair.first, pair.second);
    if (!cert) return Fail(cert.error());
    kalto::sts::TokenRequest req;
    req.Certificate = *cert;
    return sts.Issue(ctx, req);
  };
}

// A failed ASSERT leaves SetUp at once, and gtest then skips the test body, so tests may use sim_
// and api_ unchecked.
void LoggedInTest::SetUp() {
  auto sim = SimServer::Start(opts_);
  ASSERT_TRUE(sim) << sim.error().Text();
  sim_ = std::move(*sim);
  auto api = NewApiClient(bg_, *sim_);
  ASSERT_TRUE(api) << api.error().Text();
  api_ = *api;
  Mark();
}

nlohmann::json LoggedInTest::Control(std::string_view name, const nlohmann::json& args) {
  auto r = sim_->Control(name, args.dump());
  EXPECT_TRUE(r) << name << ": " << r.error().Text();
  if (!r) return nullptr;
  // Parsing without exceptions: bad text gives a discarded value, which is not an array, so
  // Requests returns an empty list for it.
  return nlohmann::json::parse(*r, nullptr, false);
}

std::vector<std::string> LoggedInTest::Requests(std::string_view method) {
  std::vector<std::string> out;
  nlohmann::json all = Control("requests", {{"since", since_}});
  if (!all.is_array()) return out;
  for (const auto& r : all) {
    if (method.empty() || r.value("method", "") == method) out.push_back(r.value("body", ""));
  }
  return out;
}

void LoggedInTest::Mark() {
  nlohmann::json all = Control("requests", {{"since", since_}});
  // Only moves forward: entries numbered 4 and 5 set since_ to 5, and an empty or null answer
  // leaves it as it was.
  for (const auto& r : all) since_ = std::max(since_, r.value("seq", int64_t{0}));
}

}  // namespace zelc::testsim
