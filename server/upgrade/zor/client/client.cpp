/*
 * Makes two kinds of client: one for the upgrade controller, reached through the edge proxy with
 * the credentials in its URL, and a managed-object session taken from the pool for a given
 * connection. Steps of both can be replaced through process-wide hooks, and an unset hook means
 * the real function. CreateClient returns the connection it built along with the client or the
 * error.
 */
#include "server/upgrade/zor/client/client.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "quarnrt/common/std_errors.h"
#include "server/logger/logger.h"
#include "server/component/vm/config/config.h"
#include "server/quarn/connector/connector.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/edgeproxy/edgeproxy.h"
#include "server/util/message/message.h"
#include "server/util/net/net.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::upgrade::zor::client {

namespace {

constexpr util::message::Definition kRemoteDef{
    kRemoteConnect, "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect.resolution"};
constexpr util::message::Definition kLocalDef{
    kLocalConnect, "korvane.deployment.migration_upgrade.container.local_sdk_unable_to_connect.resolution"};

// Guards the four hooks below. It is held only to store or copy one, not while a hook runs.
std::mutex gMu;
ZORClientConstructor gNewClient;
InterfacesReader gInterfaces;
ConnectionBuilder gBuilder;
ConnectionCreator gCreator;

// Copies the hook under the lock and lets the caller run the copy outside it. A hook may thus call
// a setter without a deadlock, and a change made meanwhile takes effect at the next load.
template <class F>
F load(const F& f) {
  std::lock_guard l(gMu);
  return f;
}

// An error of type "ERROR" with no message, for failures whose own text is not passed on.
Error bareError() {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  return e.ToError();
}

// Userinfo is percent-encoded so that no character of a user name or
// password can end the user part or change the host.
std::string encodeUserInfo(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and bytes above 127 must give
  // two hex digits. "p@ss" becomes "p%40ss" and "a:b" becomes "a%3Ab".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void SetNewZORUpgradeControllerClient(ZORClientConstructor f) {
  std::lock_guard l(gMu);
  gNewClient = std::move(f);
}
void SetInterfacesReader(InterfacesReader f) {
  std::lock_guard l(gMu);
  gInterfaces = std::move(f);
}
void SetConnectionBuilder(ConnectionBuilder f) {
  std::lock_guard l(gMu);
  gBuilder = std::move(f);
}
void SetConnectionCreator(ConnectionCreator f) {
  std::lock_guard l(gMu);
  gCreator = std::move(f);
}

Result<ZORClientPtr> NewZorUpgradeProtocolClient(const std::string& host, const std::string& user,
                                                 const std::string& password, const std::string& certificate) {
  auto proxy = util::edgeproxy::Get();
  if (!proxy) return Fail(bareError());
  auto url = util::quarnurl::URL(host, proxy->proxy.HTTPSPort, "/lcm/api");
  if (!url) return Fail(url.error());
  const Context bg = Context::Background();
  // Routing works on the URL without credentials; they are added to its result afterwards.
  auto routed = util::quarnurl::ExternalCert(bg, *url);
  if (!routed) return Fail(routed.error());
  // The credentials go into the URL only here, and no text of this URL is
  // logged or returned.
  const auto& u = *routed;
  std::string text = u.Scheme() + "://" + encodeUserInfo(user) + ":" + encodeUserInfo(password) + "@" + u.Host() +
                     (u.Port().empty() ? "" : ":" + u.Port()) + u.Path();
  if (!u.Query().empty()) text += "?" + u.Query();
  auto withUser = util::quarnurl::Uri::Parse(text);
  // The parser's own error is replaced by a bare one, since it could quote the text just built.
  if (!withUser) return Fail(bareError());
  auto conn = connector::UserPasswordConnector(bg, *withUser, certificate);
  if (!conn) return Fail(conn.error());
  auto make = load(gNewClient);
  ZORClientPtr c = make ? make(*conn) : quarnsdk::lcm::deployment::NewZORUpgradeControllerClient(*conn);
  // Covers a hook that returns null as well as the real constructor.
  if (!c) return Fail(bareError());
  return c;
}

MOConnection DefaultConnectionBuilder(const Context& ctx, const std::optional<datamodels::Connection>& conn,
                                      const std::vector<component::network::Interface>& ifaces) {
  return component::vm::config::CreateConnection(ctx, conn ? &*conn : nullptr, ifaces);
}

// Failing to read the interfaces does not stop the build: the connection is made with an empty
// list and the error is returned beside it. CreateClient needs that connection to choose its
// message.
Created DefaultConnectionCreator(const Context& ctx, const std::optional<datamodels::Connection>& conn) {
  auto read = load(gInterfaces);
  auto ifaces = read ? read(ctx) : component::network::GetInterfaces(ctx);
  auto build = load(gBuilder);
  static const std::vector<component::network::Interface> kNone;
  const auto& list = ifaces ? *ifaces : kNone;
  Created out{build ? build(ctx, conn, list) : DefaultConnectionBuilder(ctx, conn, list), std::nullopt};
  if (!ifaces) out.Err = ifaces.error();
  return out;
}

// The "token" login stands for the local server, whose message takes no arguments. Any other gets
// the remote message with its address, such as "[kr.example:443]".
Error QuarnError(const MOConnection& conn) {
  if (conn.Auth == "token") return kLocalDef.Err();
  return kRemoteDef.MsgArgs(fmt::format("[{}:{}]", conn.Host, conn.Port)).Err();
}

ClientResult CreateClient(const Context& ctx, const std::optional<datamodels::Connection>& conn) {
  auto log = logger::WithCtxOpID(ctx);
  auto create = load(gCreator);
  Created made = create ? create(ctx, conn) : DefaultConnectionCreator(ctx, conn);
  ClientResult out{nullptr, made.Conn, std::nullopt};
  if (made.Err) {
    log.Errorf("Unable to create a connection spec: {}", logger::TruncatedError(made.Err->Text()));
    out.Err = QuarnError(out.Conn);
    return out;
  }
  // Asked before the pool, so a request that has already ended takes no session.
  if (auto e = ctx.Err()) {
    out.Err = *e;
    return out;
  }
  auto c = util::kaltoclient::Get(ctx, out.Conn);
  if (c) {
    out.Client = *c;
    return out;
  }
  // Cancellation and deadline are passed on as they are, so the caller can tell a stopped request
  // from a server that cannot be reached.
  if (c.error().Is(ErrCanceled) || c.error().Is(ErrDeadlineExceeded)) {
    out.Err = c.error();
    return out;
  }
  // The pool may report some other error when the context ended during the login; the context's
  // own error then takes its place.
  if (auto e = ctx.Err()) {
    out.Err = *e;
    return out;
  }
  log.Errorf("Unable to get the kalto client: {}", logger::TruncatedError(c.error().Text()));
  out.Err = QuarnError(out.Conn);
  return out;
}

}  // namespace zelc::upgrade::zor::client
