// One deployment of the OVA (descriptor and one disk) into a running
// simulator, then the imported VM destroyed so the next run can reuse the
// name. Prints the bytes uploaded and the rate.
//
//   zelc_vm_deploy_bench HOST HTTPS_PORT CERT_FILE OVA
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "server/component/vm/vm.h"
#include "server/util/kaltoclient/kaltoclient.h"

int main(int argc, char** argv) {
  using namespace zelc;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST HTTPS_PORT CERT_FILE OVA\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3]);
  std::stringstream pem;
  pem << in.rdbuf();
  component::vm::Connection conn;
  conn.Name = "bench";
  conn.Auth = "password";
  conn.Host = argv[1];
  conn.Port = std::stoi(argv[2]);
  conn.Username = "administrator@tarvik.local";
  conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
  conn.Certificate = pem.str();
  component::vm::config::Deploy d;
  d.OvaPath = argv[4];
  d.ResourcePool = {"ResourcePool", "resgroup-23", ""};
  d.Datastore = {"Datastore", "datastore-11", ""};
  Context ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto ref = component::vm::Deploy(ctx, conn, component::vm::Reference{.Name = "bench"}, d);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ref) {
    std::fprintf(stderr, "deploy failed: %s\n", ref.error().Text().c_str());
    return 1;
  }
  auto st = component::vm::Destroy(ctx, conn, *ref);
  util::kaltoclient::ReleaseAll(ctx);
  if (!st) {
    std::fprintf(stderr, "destroy failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("deploy %s in %.2f s\n", ref->UUID.c_str(), secs);
  return 0;
}
