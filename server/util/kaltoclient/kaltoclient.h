// Pooled, logged-in clients of the Korvane server's managed-object API.
// Equal connections share one client and one server session; every Get is
// paired with a Release. An idle session is logged out by a reaper after
// the idle time; a call whose session was lost logs in again once and is
// repeated once.
//
//   auto c = kaltoclient::Get(ctx, conn);
//   if (!c) return Fail(c.error());          // the "connect" error, with "conn"
//   ... use (*c)->API() ...
//   kaltoclient::Release(ctx, *c);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/client.h"
#include "kaltolib/sts/sts.h"
#include "server/errorx/errorx.h"
#include "server/util/crypto/sensitive.h"

namespace zelc::util::kaltoclient {

struct Connection {
  std::string Name;
  std::string Auth;  // "password" or "token"
  std::string Host;
  int Port = 0;
  std::string Username;
  crypto::Sensitive Password;
  bool InsecureSkipVerify = false;
  std::string Certificate;  // PEM, or empty

  // "conn:[name(auth), host:port]"; never the user, password or certificate.
  std::string String() const;
  // Equal in everything but Name.
  bool SameEndpoint(const Connection& o) const;
};

// The process-wide error kind of a failed Get; its parameter "conn" holds
// the Connection.
const errorx::ErrorKind& ErrConnect();

using ClientPtr = std::shared_ptr<kalto::Client>;

Result<ClientPtr> Get(const Context& ctx, Connection conn);
// A SOAP client for the URL that is not logged in, with the connection's
// certificate checking and the process's proxy settings.
Result<kalto::soap::ClientPtr> NewSoapClient(const Context& ctx, const std::string& url, const Connection& conn);
void Release(const Context& ctx, const ClientPtr& c);
void ReleaseAll(const Context& ctx);

// The URL of a sibling service: the API client's URL up to its last "/sdk",
// then path; empty without a client.
std::string ServiceURL(const kalto::zyvo25::Client* c, std::string_view path);

// Settings of the pool, for tests and for the wiring of the service.
struct PoolSettings {
  std::chrono::milliseconds overrideIdleTime{0};  // 0: the configured "session-idle-time"
  std::chrono::milliseconds reaperInterval{60000};
  // The service's holder-of-key token signer (token connections).
  std::function<Result<std::shared_ptr<kalto::sts::Signer>>(const Context&)> hokSigner;
  // The local server's API URL (token connections); empty: the appliance's
  // own endpoint, through the sidecar where it exists.
  std::string localURL;
};
void ConfigurePool(PoolSettings s);
// Whether the pool holds a holder-of-key signer, without which no token
// connection logs in.
bool HasTokenSigner();

// For tests: the number of unreleased Gets of the client's entry, or -1.
int UseCount(const ClientPtr& c);
// For tests: the number of pooled entries.
size_t PoolSize();

}  // namespace zelc::util::kaltoclient
