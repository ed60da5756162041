#include <cstdio>
#include <cstdlib>

#include "server/cmd/operator/service.h"

int main(int argc, char** argv) {
  int rc = zelc::cmd::Main(argc, argv);
  std::fflush(nullptr);
  // Detached tasks (the standard-input watcher) must not hold the process.
  std::_Exit(rc);
}
