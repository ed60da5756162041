#include "server/pkg/tes/tes.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/crypto/crypto.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::tes {

namespace {

constexpr const char* kRefused = "the SAML token was not exchanged, as it is expired, invalid, or absent";
constexpr const char* kGeneral = "a general error occurred while exchanging the token";

std::mutex gMu;
std::shared_ptr<Client> gShared;

}  // namespace

Result<std::string> Client::IssueJWT(const Context& ctx, const std::string& assertionXML, const std::string& audience) {
  auto log = logger::WithCtxOpID(ctx);
  nlohmann::json body = {{"spec",
                          {{"audience", audience},
                           {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                           {"requested_token_type", "urn:ietf:params:oauth:token-type:id_token"},
                           {"subject_token", util::crypto::Base64Encode(assertionXML)},
                           {"subject_token_type", "urn:ietf:params:oauth:token-type:saml2"}}}};
  nlohmann::json res;
  auto st = c_.Do(ctx, "POST", kExchangePath, "", &body, &res);
  if (!st) {
    log.Errorf("Request to TES failed; audience: {}, err: {}", audience, st.error().Text());
    const auto* f = krrestlib::AsHTTPFailure(st.error());
    return Fail(f && f->Code == 500 ? kRefused : kGeneral);
  }
  const nlohmann::json* value = res.is_object() && res.contains("value") ? &res["value"] : nullptr;
  if (value && value->is_object() && value->contains("access_token") && (*value)["access_token"].is_string())
    return (*value)["access_token"].get<std::string>();
  log.Errorf("TES response is missing string entry 'access_token'; res: {}", value ? value->dump() : "null");
  return Fail(kGeneral);
}

Result<std::shared_ptr<Client>> NewClient(const Context& ctx, krrestlib::GetSignerFunc getSigner) {
  auto u = util::quarnurl::Local(ctx, "");
  if (!u) return Fail(u.error());
  const bool secure = u->Scheme() == "https";
  std::string host = u->Host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = u->Port().empty() ? (secure ? "443" : "80") : u->Port();
  auto sc = krrestlib::CreateSoapClient(ctx, secure, host, port);
  if (!sc) return Fail(sc.error());
  return std::make_shared<Client>(krrestlib::Client(*sc), std::move(getSigner));
}

Result<std::string> GetJWTToken(const Context& ctx, const std::string& audience) {
  auto log = logger::WithCtxOpID(ctx);
  auto signer = ssolib::GetHOKSignerServiceAccount(ctx);
  if (!signer) {
    log.Errorf("Failed to create a signer for zelc service account: {}", signer.error().Text());
    return Fail(signer.error());
  }
  if (!*signer) {
    log.Errorf("Failed to create a signer for zelc service account");
    return Fail("failed to create signer for zelc service account");
  }
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(gMu);
    if (!gShared) {
      auto made = NewClient(ctx, [](const Context& cx) { return ssolib::GetHOKSigner(cx); });
      if (!made) return Fail(made.error());
      gShared = *made;
    }
    c = gShared;
  }
  auto jwt = c->IssueJWT(ctx, (*signer)->Token, audience);
  if (!jwt) {
    log.Errorf("Failed to create a JWT for zelc service account: {}", jwt.error().Text());
    return Fail(jwt.error());
  }
  return jwt;
}

Status RenewSharedClient(const Context& ctx) {
  auto made = NewClient(ctx, [](const Context& cx) { return ssolib::GetHOKSigner(cx); });
  if (!made) return Fail(made.error());
  std::shared_ptr<Client> old;
  {
    std::lock_guard l(gMu);
    old = std::exchange(gShared, *made);
  }
  if (old) IgnoreError(old->Close(ctx));
  return Ok();
}

void ResetForTest(const Context& ctx) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(gMu);
    c.swap(gShared);
  }
  if (c) IgnoreError(c->Close(ctx));
}

}  // namespace zelc::tes
