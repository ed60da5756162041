#include "server/util/certificates/certificates.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelc::util::certificates {
namespace {

using namespace std::chrono;

TimePoint At(int y, int mo, int d, int h = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  return system_clock::from_time_t(timegm(&tm));
}

std::string CN(X509_NAME* n) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(SelfSigned, SubjectKeyAndConstraints) {
  auto made = GenerateSelfSigned("svc-account", At(2030, 1, 1), At(2031, 5, 1, 12));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_NE(made->second.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  auto cert = Parse("\n\n" + made->first + "\n  ");
  ASSERT_TRUE(cert) << cert.error().Text();
  X509* x = cert->get();
  EXPECT_EQ(CN(X509_get_subject_name(x)), "svc-account");
  EXPECT_EQ(CN(X509_get_issuer_name(x)), "svc-account");
  EXPECT_EQ(X509_get_version(x), 2);
  EVP_PKEY* pk = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(pk), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pk), 2048);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_extended_key_usage(x), UINT32_MAX);  // none
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_verify(x, pk), 1);

  // Validity: both bounds inclusive.
  EXPECT_TRUE(ValidateExpiryAt(*cert, At(2031, 5, 1, 12)));
  EXPECT_TRUE(ValidateExpiryAt(*cert, At(2030, 1, 1)));
  auto late = ValidateExpiryAt(*cert, At(2031, 5, 1, 12) + seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "certificate expired at 2031-05-01 12:00:00 +0000 UTC");
  auto early = ValidateExpiryAt(*cert, At(2029, 12, 31));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "certificate not valid before 2030-01-01 00:00:00 +0000 UTC");

  // Two certificates never share a serial number.
  auto other = GenerateSelfSigned("svc-account", At(2030, 1, 1), At(2031, 1, 1));
  ASSERT_TRUE(other);
  auto c2 = Parse(other->first);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(c2->get())), 0);
}

TEST(Parse, RefusesWhatIsNoCertificate) {
  auto made = GenerateSelfSigned("n", At(2030, 1, 1), At(2031, 1, 1));
  ASSERT_TRUE(made);
  std::string body = made->first.substr(made->first.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {body, "missing mandatory header or suffix"},
      {"-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----", "failed to decode certificate"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.pem);
    ASSERT_FALSE(r) << c.pem;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(FormatTime(At(2031, 5, 1, 12) + milliseconds(250)), "2031-05-01 12:00:00.25 +0000 UTC");
}

}  // namespace
}  // namespace zelc::util::certificates
