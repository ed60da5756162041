// Operations on the VMs of an upgrade, each finding its VM by the
// reference's instance UUID through a pooled session: the target's OVA
// deployment, power on and destroy, the source's network adapters copied
// to the target, disk mode, rename and reservations, the cluster's VM
// rules and groups, and programs and files in the guest.
//
//   auto ref = vm::Deploy(ctx, conn, config::Reference{.Name = "target"}, d);
//   auto ip = vm::PowerOn(ctx, /*ipv4=*/true, conn, *ref);
//   auto out = vm::StartProgram(ctx, "/bin/bash", {"-c", "ls /"}, conn, *ref);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/vm/config/config.h"
#include "server/errorx/errorx.h"
#include "server/util/exec/exec.h"

namespace zelc::component::vm {

using config::Connection;
using config::Reference;

const errorx::ErrorKind& ErrDeploy();
const errorx::ErrorKind& ErrLease();
const errorx::ErrorKind& ErrPowerOn();
const errorx::ErrorKind& ErrDestroy();
const errorx::ErrorKind& ErrCopyNetAdapters();
const errorx::ErrorKind& ErrRename();
const errorx::ErrorKind& ErrResourceAlloc();
const errorx::ErrorKind& ErrVmHostRules();
const errorx::ErrorKind& ErrStartGuestProgram();
const errorx::ErrorKind& ErrUploadGuestFile();
const errorx::ErrorKind& ErrDownloadGuestFile();

// The largest OVF descriptor Deploy reads.
inline constexpr size_t kMaxDescriptorBytes = size_t{16} << 20;

// Deployment (the VM is left powered off).
Result<bool> Exists(const Context& ctx, const Connection& conn, const Reference& ref);
// ref with the new VM's instance UUID.
Result<Reference> Deploy(const Context& ctx, const Connection& conn, Reference ref, config::Deploy d);

// Power.
Result<std::string> PowerOn(const Context& ctx, bool ipv4, const Connection& conn, const Reference& ref);
Status Destroy(const Context& ctx, const Connection& conn, const Reference& ref);

// The target's adapters replaced by copies of the source's.
Status CopyNetworkAdapters(const Context& ctx, const Connection& srcConn, const Reference& src,
                           const Connection& tgtConn, const Reference& tgt);

// Properties, name and reservations.
Result<bool> ThinkDiskMode(const Context& ctx, const Connection& conn, const Reference& ref);
Result<Reference> Rename(const Context& ctx, const std::string& name, const Connection& conn, Reference ref);
Status UpdateResourceAllocation(const Context& ctx, const std::vector<config::ResourceAllocation>& list,
                                const Connection& conn, const Reference& ref);
struct Reservations {
  std::optional<config::ResourceAllocation> Memory, CPU;
};
Result<Reservations> GetResourceAllocation(const Context& ctx, const Connection& conn, const Reference& ref);

// Cluster VM rules and groups.
Result<bool> ShouldUpdateVmHostRules(const Context& ctx, const Connection& conn, const Reference& src,
                                     const Reference& tgt);
Status UpdateVmHostRules(const Context& ctx, const Connection& conn, const Reference& src, const Reference& tgt);

// Guest operations. StartProgram returns standard output and error.
Result<std::pair<std::string, std::string>> StartProgram(const Context& ctx, const std::string& program,
                                                         const std::vector<util::exec::Arg>& args,
                                                         const Connection& conn, const Reference& ref);
Status UploadFile(const Context& ctx, const std::string& local, const std::string& guest, const Connection& conn,
                  const Reference& ref);
Status DownloadFile(const Context& ctx, const std::string& local, const std::string& guest, const Connection& conn,
                    const Reference& ref);

// For tests: the argument string of a program run and its two output paths.
struct ProgramArgs {
  std::string arguments, logged, stdoutPath, stderrPath;
};
ProgramArgs MakeProgramArgs(const std::vector<util::exec::Arg>& args, int64_t clockNanos);

}  // namespace zelc::component::vm
