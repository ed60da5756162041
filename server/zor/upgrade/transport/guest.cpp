/*
 * Delivers an encoded event to a peer through guest operations on its virtual machine. The
 * connection and machine reference come from the peer's configuration, the payload goes through a
 * temporary file into the guest's request file, and the output of the peer script is the answer.
 * NewGuest builds the Transport and gives its handler a plain pointer back to it.
 */
#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/transport/transport.h"

namespace zelc::zor::upgrade::transport {

namespace file = util::file;
namespace cfg = internal::cfg;

Result<std::string> guestHandler::SendRequest(const Context& rctx, const std::string& peer,
                                              const std::string& payload) {
  auto log = logger::WithCtxOpID(rctx);
  // Calling an empty std::function would throw, so both are tested before any work is done.
  if (!ops_.UploadFile || !ops_.StartProgram) return Fail("guest: no guest operations");
  Context ctx = bind_ ? bind_(rctx) : rctx;
  auto conn = cfg::VmConn.For(peer).Load(ctx);
  if (!conn) return Fail(conn.error());
  auto vm = cfg::VmVirtualMachine.For(peer).Load(ctx);
  if (!vm) return Fail(vm.error());

  // Taken after the configuration loads, so a slow load holds up no other send.
  std::lock_guard l(sendLock_);
  // The event carries the whole environment: only the service may read it.
  // It goes to the appliance's own temporary folder, since the upload names
  // its file as the appliance does.
  auto [tmp, written] = file::WriteBytesToTmpIn(file::Name("/tmp"), "localFile", payload, 0600);
  auto remove = [&tmp] {
    if (!tmp.empty()) IgnoreError(file::Remove(tmp));
  };
  if (!written) {
    log.Errorf("guest: failed to create tmp file: {}", written.error().Text());
    remove();
    return Fail(written.error());
  }
  if (auto s = ops_.UploadFile(ctx, file::Unrooted(tmp), kGuestRequest, *conn, *vm); !s) {
    remove();
    return Fail(s.error());
  }
  ProgramResult r = ops_.StartProgram(ctx, kPeerScript, {"file"}, *conn, *vm);
  remove();
  if (!r.Status) {
    log.Errorf("guest: failed to initialize peer ({}): {}", peer, r.Status.error().Text());
    return Fail(r.Status.error());
  }
  return std::move(r.Output);
}

std::shared_ptr<Transport> NewGuest(EventProcessor* processor, GuestOps ops, BindFunc bind) {
  auto t = std::make_shared<Transport>();
  t->eventProcessor = processor;
  // The Transport owns the handler; a shared pointer back would keep both alive for ever.
  t->Handler = std::make_shared<guestHandler>(t.get(), std::move(ops), std::move(bind));
  return t;
}

}  // namespace zelc::zor::upgrade::transport
