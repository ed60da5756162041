// The guest operations of the connect transport: the VM component's upload
// and program start in the peer's VM, through the container connection and
// the VM reference the upgrade stored for that peer.
#include "server/component/vm/vm.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/upgrade/controller.h"

namespace zelc::zor::upgrade {

namespace {

namespace vmc = component::vm::config;

vmc::Reference toReference(const cfg::Reference& r) { return vmc::Reference{r.UUID, r.Name, r.Username, r.Password}; }

}  // namespace

transport::GuestOps VMGuestOps() {
  transport::GuestOps ops;
  ops.UploadFile = [](const Context& ctx, const std::string& local, const std::string& guest,
                      const cfg::Connection& conn, const cfg::Reference& vm) -> Status {
    auto c = internal::adapter::DecodeConnection(conn);
    if (!c) return Fail(c.error());
    return component::vm::UploadFile(ctx, local, guest, *c, toReference(vm));
  };
  ops.StartProgram = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const cfg::Connection& conn, const cfg::Reference& vm) -> transport::ProgramResult {
    auto c = internal::adapter::DecodeConnection(conn);
    if (!c) return {"", "", Fail(c.error())};
    std::vector<util::exec::Arg> a(args.begin(), args.end());
    auto out = component::vm::StartProgram(ctx, program, a, *c, toReference(vm));
    if (!out) return {"", "", Fail(out.error())};
    return {std::move(out->first), std::move(out->second), Ok()};
  };
  return ops;
}

}  // namespace zelc::zor::upgrade
