#include <link.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server/cmd/operator/service.h"

// Before the other static constructors: what they allocate lands on the huge
// page too.
__attribute__((constructor(101))) static void PrepareHeapFirst() {
  // zelc's code in one call: start-up runs code spread over its whole text,
  // and each first touch of a page is a fault of some 30 us on this kind of VM.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          std::uintptr_t from = (info->dlpi_addr + ph.p_vaddr) & ~std::uintptr_t{4095};
          std::uintptr_t to = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
          (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
        }
        return 1;  // the program itself comes first
      },
      nullptr);
  zelc::cmd::PrepareHeap();
}

int main(int argc, char** argv) {
  int rc = zelc::cmd::Main(argc, argv);
  std::fflush(nullptr);
  // Detached tasks (the standard-input watcher) must not hold the process.
  std::_Exit(rc);
}
