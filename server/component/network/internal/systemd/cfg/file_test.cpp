#include "server/component/network/internal/systemd/cfg/file.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::component::network::internal::systemd::cfg {
namespace {

std::string RoundTrip(std::string_view text) {
  File f = New("mem");
  EXPECT_TRUE(f.Parse(text));
  return f.Render();
}

TEST(CfgFile, ParseRenderTable) {
  const std::pair<const char*, const char*> cases[] = {
      // Repeated keys collect at the first appearance.
      {"[Network]\nDNS=1.1.1.1\nAddress=192.0.2.10/24\nDNS=2.2.2.2\n",
       "[Network]\nDNS=1.1.1.1\nDNS=2.2.2.2\nAddress=192.0.2.10/24\n"},
      // Comments, blanks and keys before the first section vanish.
      {"Orphan=1\n# c\n; c\n\n[Match]\n  Name = eth0  \n", "[Match]\nName=eth0\n"},
      // Repeated sections stay apart, one empty line between.
      {"[Address]\nAddress=a\n[Address]\nAddress=b", "[Address]\nAddress=a\n\n[Address]\nAddress=b\n"},
      // "[]" and an unclosed header are ignored: keys go to the section before.
      {"[Link]\n[]\nA=1\n[Broken\nB=2\n", "[Link]\nA=1\nB=2\n"},
      // Values keep "=", empty values render as "key=", "=x" and no "=" are dropped.
      {"[S]\nK=a=b\nE=\n=x\nnoequals\n", "[S]\nK=a=b\nE=\n"},
      // Blanks inside brackets are part of the name.
      {"[ Network ]\nA=1\n", "[ Network ]\nA=1\n"},
      // One backslash joins with a blank; two keep both.
      {"[S]\nK=a\\\n  b\nL=c\\\\\n", "[S]\nK=a b\nL=c\\\\\n"},
      // CR LF endings, pending continuation at the end.
      {"[S]\r\nK=v\r\nM=x\\", "[S]\nK=v\nM=x\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RoundTrip(in), out) << in;
}

TEST(CfgFile, SectionsAndKeys) {
  File f = New("mem");
  ASSERT_TRUE(f.Parse("[Network]\nDNS=a\nDNS=b\n[DHCP]\n[DHCP]\nX=1\n[DHCP]\n"));
  EXPECT_EQ(f.FindSection("Network")->Value("DNS"), (std::pair<std::string, bool>{"b", true}));
  EXPECT_EQ(f.FindSection(" Network "), nullptr);
  EXPECT_EQ(ValueOf(nullptr, "DNS"), (std::pair<std::string, bool>{"", false}));
  Section* n = f.FindSection("Network");
  n->SetValue("Z", "1");
  n->SetValues("DNS", {"c"});  // keeps its place
  EXPECT_EQ(f.Render().substr(0, 24), "[Network]\nDNS=c\nZ=1\n\n[DH");
  f.RemoveSectionIfEmpty(f.FindSection("DHCP"));  // both empty DHCP go, the full one stays
  EXPECT_EQ(f.Sections("DHCP").size(), 1u);
  EXPECT_EQ(f.FindSection("DHCP")->Value("X").first, "1");
  f.RemoveSectionIfEmpty(nullptr);
  f.RemoveSection("Network");
  EXPECT_EQ(f.Render(), "[DHCP]\nX=1\n");
}

TEST(CfgFile, LongLineFailsWholeParse) {
  File f = New("mem");
  ASSERT_TRUE(f.Parse("[A]\nB=1\n"));
  EXPECT_FALSE(f.Parse("[S]\nK=" + std::string(kMaxLine, 'x') + "\n"));
  EXPECT_EQ(f.Count(), 0u);
  // A line of exactly the bound is read, its carriage return aside; one
  // byte more fails.
  const std::string full = "K=" + std::string(kMaxLine - 2, 'x');
  ASSERT_TRUE(f.Parse("[S]\n" + full + "\r\n"));
  EXPECT_EQ(f.FindSection("S")->Value("K").first, std::string(kMaxLine - 2, 'x'));
  EXPECT_FALSE(f.Parse("[S]\n" + full + "x\n"));
  // Endless continuations are bounded too.
  std::string cont = "[S]\n";
  for (int i = 0; i < 40; ++i) cont += "K=" + std::string(60000, 'y') + "\\\n";
  EXPECT_FALSE(f.Parse(cont));
}

class CfgFileDisk : public testutil::RootedTest {};

TEST_F(CfgFileDisk, LoadMissingThenWriteCreates) {
  File f = New(Real("/etc/systemd/network/10-eth0.network"));
  auto existed = f.Load();
  ASSERT_TRUE(existed);
  EXPECT_FALSE(*existed);
  testutil::WriteFile(Real("/etc/systemd/network/keep"), "");
  ASSERT_TRUE(f.Write());  // no sections: an empty file
  EXPECT_EQ(testutil::ReadFile(f.Path), "");
  f.CreateSection("Match")->SetValue("Name", "eth0");
  ASSERT_TRUE(f.Write());
  File g = New(f.Path);
  ASSERT_TRUE(*g.Load());
  EXPECT_EQ(g.Render(), "[Match]\nName=eth0\n");
}

TEST(CfgFile, ValidValue) {
  EXPECT_TRUE(ValidValue("kernel database"));
  EXPECT_TRUE(ValidValue(""));
  EXPECT_FALSE(ValidValue("yes\nUnmanaged=true"));
  EXPECT_FALSE(ValidValue("a\r"));
  EXPECT_FALSE(ValidValue("a\\"));
}

}  // namespace
}  // namespace zelc::component::network::internal::systemd::cfg
