#include <cstdio>
#include <cstdlib>

#include "server/cmd/operator/service.h"

// Before the other static constructors: what they allocate lands on the huge
// page too.
__attribute__((constructor(101))) static void PrepareHeapFirst() { zelc::cmd::PrepareHeap(); }

int main(int argc, char** argv) {
  int rc = zelc::cmd::Main(argc, argv);
  std::fflush(nullptr);
  // Detached tasks (the standard-input watcher) must not hold the process.
  std::_Exit(rc);
}
