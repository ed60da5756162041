// The JSON-RPC endpoint on arbitrary request bodies and dispatch headers:
// every body gets an answer, nothing crashes or hangs.
#include <memory>
#include <string>

#include "quarnrt/protocol/server/fuzz/quiet.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"

namespace server = quarn::protocol::server;

namespace {
// Feeds each fuzz input as a POST body to a JSON-RPC handler that outlives the call, and traps if
// no response bytes come back. The provider echoes its input, so the run exercises the handler
// rather than an operation.
class Echo : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr& input,
                                      const quarn::core::ExecutionContextPtr&) override {
    // A null input becomes a void value, so the result is not built from a null pointer.
    return quarn::core::NewDataResult(input ? input : quarn::data::NewVoidValue());
  }
};

class Sink : public server::ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return h; }
  void WriteHeader(int) override {}
  void Write(std::string_view d) override { n += d.size(); }
  zelc::http::Header h;
  // Counts body bytes only; a status or headers alone leave it at zero.
  std::size_t n = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static bool init = (quarn::log::SetLogger(std::make_shared<Quiet>()), true);
  (void)init;
  static const auto handler = server::NewJsonRpcHandler(std::make_shared<Echo>());
  server::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  // The first byte picks the headers yet stays in the body: '{' is 0x7B, with bits 0 and 1 set, so
  // it adds all three, while a space (0x20) adds none. The size test keeps empty input from being
  // read.
  if (size && (data[0] & 1)) {
    r.header.Add("quarn-service", "com.example.svc");
    r.header.Add("quarn-operation", "op");
  }
  if (size && (data[0] & 2)) r.header.Add("Accept", "application/vnd.tarvik.quarn.stream.json");
  Sink w;
  handler->ServeHTTP(w, r);
  if (w.n == 0) __builtin_trap();  // every request is answered
  return 0;
}
