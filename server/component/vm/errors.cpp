#include "server/component/vm/internal/power/power.h"
#include "server/component/vm/vm.h"

namespace zelc::component::vm {

#define ZELC_VM_KIND(fn, text, ...)                                  \
  const errorx::ErrorKind& fn() {                                    \
    static const errorx::ErrorKind& k = errorx::New(text, {__VA_ARGS__}); \
    return k;                                                        \
  }

ZELC_VM_KIND(ErrDeploy, "deploy")
ZELC_VM_KIND(ErrLease, "NUVK lease")
ZELC_VM_KIND(ErrDestroy, "destroy")
ZELC_VM_KIND(ErrCopyNetAdapters, "copyNetAdapters")
ZELC_VM_KIND(ErrRename, "rename")
ZELC_VM_KIND(ErrResourceAlloc, "resourceAlloc")
ZELC_VM_KIND(ErrVmHostRules, "vmHostRules")
ZELC_VM_KIND(ErrStartGuestProgram, "startGuestProgram")
ZELC_VM_KIND(ErrUploadGuestFile, "uploadGuestFile", "file")
ZELC_VM_KIND(ErrDownloadGuestFile, "downloadGuestFile", "file")

#undef ZELC_VM_KIND

// One kind for both: callers test the component's kind on the power
// package's errors.
const errorx::ErrorKind& ErrPowerOn() { return power::ErrPowerOn(); }

}  // namespace zelc::component::vm
