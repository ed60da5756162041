// Certificates given as PEM text: parsing, the validity check, and
// short-lived self-signed certificates.
//
//   auto cert = certificates::Parse(pem);
//   if (cert) status = certificates::ValidateExpiry(*cert);
//   auto made = certificates::GenerateSelfSigned("svc", now, now + 1h);  // {certPEM, keyPEM}
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct x509_st;

namespace zelc::util::certificates {

using Certificate = std::shared_ptr<x509_st>;
using TimePoint = std::chrono::system_clock::time_point;

// The first certificate of a PEM text that begins and ends with the
// certificate block markers (surrounding white space ignored).
Result<Certificate> Parse(std::string_view pem);

// Fails before not-before ("certificate not valid before ...") and after
// not-after ("certificate expired at ..."); both bounds are inclusive.
Status ValidateExpiry(const Certificate& cert);
Status ValidateExpiryAt(const Certificate& cert, TimePoint now);

// A 2048-bit RSA certificate for the common name, subject and issuer alike,
// not a CA: the certificate PEM ("CERTIFICATE") and the PKCS #1 key PEM
// ("RSA PRIVATE KEY").
Result<std::pair<std::string, std::string>> GenerateSelfSigned(const std::string& commonName, TimePoint notBefore,
                                                               TimePoint notAfter);

// "2031-05-01 12:00:00 +0000 UTC".
std::string FormatTime(TimePoint t);

// One PEM block of type "CERTIFICATE".
std::string EncodePEM(x509_st* cert);
// The DER encoding.
std::string EncodeDER(x509_st* cert);

}  // namespace zelc::util::certificates
