// The API client: a round tripper with the server's service content (the
// references to its singleton managers).
//
//   auto soapClient = soap::NewClient(url, false);
//   auto c = zyvo25::NewClient(ctx, soapClient);   // reads the service content
//   c->ServiceContent.RootFolder;
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::zyvo25 {

inline constexpr std::string_view kNamespace = "zyvo25";
inline constexpr std::string_view kVersion = "9.1.0.0";

class Client : public soap::RoundTripper {
 public:
  // The SOAP client when the client was built over one, else null.
  soap::ClientPtr SoapClient;
  types::ServiceContent ServiceContent;
  // Every call goes through it; the session pool puts its re-login
  // wrapper here before the client is shared.
  std::shared_ptr<soap::RoundTripper> RoundTripper;

  zelc::Status RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) override {
    return RoundTripper->RoundTrip(ctx, req, res);
  }
  std::string Path() const { return "/sdk"; }
};

using ClientPtr = std::shared_ptr<Client>;

// Reads the service content through rt; a SOAP client gets the API's
// namespace and version when it has none.
zelc::Result<ClientPtr> NewClient(const zelc::Context& ctx, std::shared_ptr<soap::RoundTripper> rt);

}  // namespace kalto::zyvo25
