#include "server/util/cfgfile/cfgfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::cfgfile {
namespace {

class CfgFileTest : public testutil::RootedTest {};

TEST_F(CfgFileTest, MissingFileThenTwoDefaultKeys) {
  std::filesystem::create_directories(Real("/etc/sysctl.d"));
  CfgFile f = New("{}/{}.conf", file::Name("/etc/sysctl.d"), "90-zelc");
  EXPECT_EQ(f.Name, Real("/etc/sysctl.d/90-zelc.conf"));
  EXPECT_TRUE(f.PrettySection);
  EXPECT_FALSE(f.PrettyFormat);
  auto loaded = f.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  f.Set("", "net.ipv4.ip_forward", "1");
  f.Set(" ", " kernel.panic ", "10");
  ASSERT_TRUE(f.Write());
  EXPECT_EQ(testutil::ReadFile(f.Name), "net.ipv4.ip_forward=1\nkernel.panic=10\n");
  struct stat st;
  ASSERT_EQ(::stat(f.Name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CfgFileTest, ReadChangeWriteKeepsOrder) {
  Put("/etc/x.ini",
      "; comment\n"
      "top = 1\n"
      "\n"
      "[main]\n"
      "alpha=a  # inline comment\n"
      "beta: b\n"
      "alpha = again\n"
      "quoted = \"with # hash\"\n"
      "[ other ]\n"
      "k=v\n"
      "[main]\n"
      "gamma=g\n");
  CfgFile f = New("{}", file::Name("/etc/x.ini"));
  ASSERT_TRUE(*f.Load());
  EXPECT_EQ(f.Keys(""), (std::vector<std::string>{"top"}));
  EXPECT_EQ(f.Keys(" main "), (std::vector<std::string>{"alpha", "beta", "quoted", "gamma"}));
  EXPECT_EQ(f.Keys("other"), (std::vector<std::string>{"k"}));
  EXPECT_TRUE(f.Keys("absent").empty());
  f.Set("main", "beta", "changed");
  f.Set("new", "z", "26");
  std::string text;
  ASSERT_TRUE(f.WriteWriter(&text));
  EXPECT_EQ(text,
            "top=1\n\n[main]\nalpha=again\nbeta=changed\nquoted=`with # hash`\ngamma=g\n\n[other]\nk=v\n\n"
            "[new]\nz=26\n");
  // What is written reads back the same.
  auto again = CfgFile::Parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1].keys[2].value, "with # hash");

  f.PrettyFormat = true;
  f.PrettySection = false;
  text.clear();
  ASSERT_TRUE(f.WriteWriter(&text));
  EXPECT_EQ(text,
            "top = 1\n[main]\nalpha  = again\nbeta   = changed\nquoted = `with # hash`\ngamma  = g\n[other]\n"
            "k = v\n[new]\nz = 26\n");
}

TEST_F(CfgFileTest, ValuesThatNeedQuotingRoundTrip) {
  std::filesystem::create_directories(Real("/etc"));
  CfgFile f = New("{}", file::Name("/etc/q.ini"));
  std::vector<std::pair<std::string, std::string>> kv = {
      {"semi", "a;b"}, {"lead", " padded "}, {"multi", "line1\nline2"}, {"tick", "a`b"}, {"empty", ""}, {"k=eq", "v"}};
  for (auto& [k, v] : kv) f.Set("s", k, v);
  ASSERT_TRUE(f.Write());
  CfgFile g = New("{}", f.Name);
  ASSERT_TRUE(*g.Load());
  auto parsed = CfgFile::Parse(testutil::ReadFile(f.Name));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  ASSERT_EQ((*parsed)[0].keys.size(), kv.size());
  for (size_t i = 0; i < kv.size(); ++i) {
    EXPECT_EQ((*parsed)[0].keys[i].name, kv[i].first);
    EXPECT_EQ((*parsed)[0].keys[i].value, kv[i].second) << kv[i].first;
  }
}

TEST_F(CfgFileTest, BrokenFileIsRefusedAndNotRewritten) {
  for (std::string bad : {"[unclosed\n", "no delimiter here\n", "=value\n", "k = \"\"\"open\n"}) {
    EXPECT_FALSE(CfgFile::Parse(bad)) << bad;
  }
  Put("/etc/bad.ini", "a=1\njunk line\n");
  CfgFile f = New("{}", file::Name("/etc/bad.ini"));
  auto loaded = f.Load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("junk line"), std::string::npos);
  EXPECT_TRUE(f.Keys("").empty());
  EXPECT_FALSE(f.Write());
  EXPECT_EQ(testutil::ReadFile(f.Name), "a=1\njunk line\n");

  // A path that is a directory is a read failure, not an empty file.
  std::filesystem::create_directories(Real("/etc/dir.ini"));
  CfgFile d = New("{}", file::Name("/etc/dir.ini"));
  EXPECT_FALSE(d.Load());
}

}  // namespace
}  // namespace zelc::util::cfgfile
