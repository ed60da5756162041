// The JSON-RPC endpoint as the service mounts it, with the single-sign-on
// request verifier as its pre-processor: every body is answered, nothing
// crashes, however deep or odd its JSON.
#include <memory>
#include <string>

#include "quarnrt/protocol/server/fuzz/quiet.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "quarnrt/security/sso.h"

namespace server = quarn::protocol::server;

namespace {
class Echo : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr& input,
                                      const quarn::core::ExecutionContextPtr&) override {
    return quarn::core::NewDataResult(input ? input : quarn::data::NewVoidValue());
  }
};

class Sink : public server::ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return h; }
  void WriteHeader(int) override {}
  void Write(std::string_view d) override { n += d.size(); }
  zelc::http::Header h;
  std::size_t n = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static bool init = (quarn::log::SetLogger(std::make_shared<Quiet>()), true);
  (void)init;
  static const auto handler = [] {
    auto h = server::NewJsonRpcHandler(std::make_shared<Echo>());
    h->requestProcessors.push_back(std::make_shared<quarn::security::JSONSsoVerifier>());
    return h;
  }();
  server::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  Sink w;
  handler->ServeHTTP(w, r);
  if (w.n == 0) __builtin_trap();  // every request is answered
  return 0;
}
