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

TEST_F(EdgeproxyTest, MissingFile) { EXPECT_TRUE(Get().error().Is(ErrNotExist)); }

}  // namespace
}  // namespace zelc::util::edgeproxy
