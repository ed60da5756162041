#include "server/util/kaltovm/kaltovm.h"

#include "kaltolib/find/find.h"
#include "server/logger/logger.h"

namespace zelc::util::kaltovm {

const errorx::ErrorKind& ErrFind() {
  static const errorx::ErrorKind& k = errorx::New("find", {"uuid"});
  return k;
}

const errorx::ErrorKind& ErrNotFound() {
  static const errorx::ErrorKind& k = errorx::New("not found");
  return k;
}

Status Do(const Context& ctx, const std::string& uuid, const Operation& op, const kaltoclient::Connection& conn) {
  auto c = kaltoclient::Get(ctx, conn);
  if (!c) return Fail(c.error());
  struct Releaser {
    const Context& ctx;
    const kaltoclient::ClientPtr& c;
    ~Releaser() { kaltoclient::Release(ctx, c); }
  } releaser{ctx, *c};
  auto vm = FindByInstanceUuid(ctx, (*c)->API(), uuid);
  if (!vm) return Fail(vm.error());
  return op(ctx, *vm);
}

namespace {

// nullopt when no VM has the UUID.
Result<std::optional<kalto::object::VirtualMachine>> Search(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                                            const std::string& uuid) {
  kalto::object::SearchIndex si(c);
  auto found = si.FindByUuid(ctx, nullptr, uuid, true, true);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<kalto::object::VirtualMachine>();
  kalto::object::VirtualMachine vm(c, (*found)->Reference());
  auto path = kalto::find::InventoryPath(ctx, c, vm.Reference());
  if (!path) return Fail(path.error());
  vm.SetInventoryPath(*path);
  return std::optional<kalto::object::VirtualMachine>(std::move(vm));
}

}  // namespace

Result<kalto::object::VirtualMachine> FindByInstanceUuid(const Context& ctx, const kalto::zyvo25::ClientPtr& c,
                                                         const std::string& uuid) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Find VM (uuid:{})", uuid);
  auto vm = Search(ctx, c, uuid);
  if (!vm) {
    Error e = ErrFind().Wrap(vm.error()).Param("uuid", uuid);
    log.Errorf("Find VM (uuid) failed: {}", e.Text());
    return Fail(std::move(e));
  }
  if (*vm) {
    log.Infof("Find VM (uuid:{}) completed: {}", uuid, (*vm)->String());
    return std::move(**vm);
  }
  log.Warnf("Find VM (uuid:{}): not found", uuid);
  return Fail(ErrFind().Wrap(ErrNotFound().AsError()).Param("uuid", uuid).Build());
}

Status Reconfigure(const Context& ctx, const kalto::object::VirtualMachine& vm,
                   kalto::types::VirtualMachineConfigSpec spec) {
  auto t = vm.Reconfigure(ctx, std::move(spec));
  if (!t) return Fail(t.error());
  return t->WaitForResult(ctx, nullptr);
}

}  // namespace zelc::util::kaltovm
