#include "server/util/edgeproxy/edgeproxy.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::util::edgeproxy {
namespace {

class EdgeproxyTest : public testutil::RootedTest {};

TEST_F(EdgeproxyTest, Ports) {
  const std::string path = "/etc/tarvik-edgeproxy/config.xml";
  Put(path, "<config><proxy><httpPort>80</httpPort><httpsPort> 443 </httpsPort></proxy><other/></config>");
  auto c = Get();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->proxy.HTTPPort, 80);
  EXPECT_EQ(c->proxy.HTTPSPort, 443);

  Put(path, "<config><proxy><httpPort>80</httpPort></proxy></config>");
  EXPECT_EQ(Get()->proxy.HTTPSPort, 0);

  for (const char* bad : {"<settings><proxy/></settings>", "", "<config><proxy>", "\x01\xff\xfe",
                          "<config><proxy><httpsPort>abc</httpsPort></proxy></config>"}) {
    Put(path, bad);
    EXPECT_FALSE(Get()) << bad;
  }
}

TEST_F(EdgeproxyTest, MissingFile) {
  auto got = Get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotExist));
}

// The same settings or the same error text, whichever reader reads it.
void ExpectSame(const Result<Config>& got, const Result<Config>& want, const std::string& text) {
  ASSERT_EQ(got.has_value(), want.has_value()) << text << "\n" << (got ? want.error().Text() : got.error().Text());
  if (want) {
    EXPECT_EQ(got->proxy.HTTPPort, want->proxy.HTTPPort) << text;
    EXPECT_EQ(got->proxy.HTTPSPort, want->proxy.HTTPSPort) << text;
  } else {
    EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
  }
}

TEST_F(EdgeproxyTest, PlainReaderGivesLibxml2sResultOrLeavesTheFileToIt) {
  const std::string path = "/etc/tarvik-edgeproxy/config.xml";
  struct Case {
    std::string text;
    bool plain;  // read without libxml2
  };
  const std::vector<Case> cases = {
      // The shapes the file has, and what the settings make of them.
      {"<config><proxy><httpPort>80</httpPort><httpsPort>443</httpsPort></proxy></config>\n", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- reverse proxy -->\n<config>\n  <proxy enabled='true'>\n"
       "    <httpPort>80</httpPort> <!-- plain -->\n    <httpsPort>\r\n 443 \r\n</httpsPort>\n  </proxy>\n"
       "  <endpoints><endpoint name=\"a\" path=\"/x?y=1&amp;z=&lt;2&gt;\"/></endpoints>\n</config>\n<!-- end -->\n",
       true},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes'?><config/>", true},
      {"<?xml version=\"1.0\" standalone=\"no\" ?><config><proxy/></config>", true},
      {"<config><other><proxy><httpsPort>1</httpsPort></proxy></other><proxy><httpsPort>2</httpsPort></proxy>"
       "<proxy><httpsPort>3</httpsPort></proxy></config>",
       true},
      {"<config><proxy><httpsPort>4<b>4</b><![CDATA[3]]></httpsPort><httpsPort>5</httpsPort></proxy></config>", true},
      {"<config><proxy><x><httpsPort>9</httpsPort></x><httpPort/></proxy></config>", true},
      {"<config><proxy><httpsPort>4&#52;3</httpsPort></proxy></config>", false},
      {"<config><proxy><httpsPort>4\r43</httpsPort></proxy></config>", true},
      {"<config><proxy><httpsPort>&amp;</httpsPort></proxy></config>", true},
      {"<config><proxy><httpsPort>99999999999</httpsPort></proxy></config>", true},
      {"<config><proxy><httpsPort>-1</httpsPort></proxy></config>", true},
      {"<config><proxy><httpsPort>+1</httpsPort></proxy></config>", true},
      {"<settings><proxy/></settings>", true},
      {"<config a='1' b=\"2\"></config >", true},
      {"<config><!----></config>", true},
      // Declined: libxml2 decides, with its own message.
      {"", false},
      {" \n", false},
      {"<config><proxy>", false},
      {"\x01\xff\xfe", false},
      {"<config a='1' a='2'/>", false},
      {"<config a='1'b='2'/>", false},
      {"<config><proxy></config></proxy>", false},
      {"<config/>trailing", false},
      {"<config/><config/>", false},
      {"trailing<config/>", false},
      {" <?xml version=\"1.0\"?><config/>", false},
      {"<?xml version=\"1.1\"?><config/>", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><config/>", false},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><config/>", false},
      {"<?xml version=\"1.0\"?><?pi x?><config/>", false},
      {"<!DOCTYPE config [<!ENTITY p \"443\">]><config><proxy><httpsPort>&p;</httpsPort></proxy></config>", false},
      {"<config><proxy><httpsPort>&unknown;</httpsPort></proxy></config>", false},
      {"<config><proxy><httpsPort>4 & 3</httpsPort></proxy></config>", false},
      {"<config><!-- a -- b --></config>", false},
      {"<config><!-- a ---></config>", false},
      {"<config>]]></config>", false},
      {"<config a='<'/>", false},
      {"<config xmlns='urn:x'/>", false},
      {"<p:config xmlns:p='urn:x'><proxy><httpsPort>1</httpsPort></proxy></p:config>", false},
      {"\xef\xbb\xbf<config/>", false},
      {"<config>caf\xc3\xa9</config>", false},
      {"<config>caf\xe9</config>", false},
      {std::string("<config>\0</config>", 18), false},
      {"<config><proxy><httpsPort>1</httpsPort></proxy></config", false},
      {"<1config/>", false},
      {std::string(2 << 20, ' ') + "<config/>", false},
  };
  for (const auto& c : cases) {
    auto libxml2 = DecodeLibxml2(c.text, Real(path));
    auto plain = DecodePlain(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text.substr(0, 200);
    if (plain) ExpectSame(*plain, libxml2, c.text);
    Put(path, c.text);
    ExpectSame(GetFrom(Real(path)), libxml2, c.text.substr(0, 200));
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  EXPECT_FALSE(DecodePlain("<config>" + deep + "</config>"));
  EXPECT_FALSE(DecodeLibxml2("<config>" + deep + "</config>", Real(path)));
}

// Every text one byte away from a well-formed file, read by the plain
// reader, gives what libxml2 gives.
TEST_F(EdgeproxyTest, PlainReaderAgreesWithLibxml2OnEveryNearbyText) {
  const std::vector<std::string> bases = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<config x=\"1\">\n <proxy>\n"
      "  <httpPort>80</httpPort><httpsPort a='b'> 4&lt;3 </httpsPort>\n </proxy>\n <p/><![CDATA[x]]>\n</config>\n",
      "<config><proxy><httpsPort>443</httpsPort></proxy></config>",
  };
  const std::string bytes = std::string("<>/&;!?-=\"' \r\nax1:[]#") + std::string(1, '\0') + "\x80";
  size_t plain = 0, total = 0;
  auto check = [&](const std::string& text) {
    ++total;
    auto p = DecodePlain(text);
    if (!p) return;
    ++plain;
    ExpectSame(*p, DecodeLibxml2(text, "config.xml"), text);
  };
  for (const std::string& base : bases) {
    for (size_t i = 0; i <= base.size(); ++i) {
      if (i < base.size()) check(base.substr(0, i) + base.substr(i + 1));
      for (char b : bytes) {
        if (i < base.size()) check(base.substr(0, i) + b + base.substr(i + 1));
        check(base.substr(0, i) + b + base.substr(i));
      }
    }
  }
  // Many of them are still read without libxml2.
  EXPECT_GT(plain, total / 10) << plain << " of " << total;
}

}  // namespace
}  // namespace zelc::util::edgeproxy
