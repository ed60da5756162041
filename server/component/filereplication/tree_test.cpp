#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/component/filereplication/tree.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::filereplication {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every node of the tree as "path flags target-path".
std::vector<std::string> Dump(const NodePtr& root) {
  std::vector<std::string> out;
  for (const auto& n : root->AllChildren()) {
    std::string f;
    if (n->IsSet(NodeConfigured)) f += "C";
    if (n->IsSet(NodeOverride)) f += "O";
    if (n->IsSet(NodeExcluded)) f += "X";
    if (n->IsSet(NodeInterval | NodeCopyLinks | NodeSkipFinal)) f += "L";
    out.push_back(n->Path() + " " + f + " " + n->TargetPath());
  }
  return Sorted(out);
}

TEST(Tree, ConfigurationCases) {
  struct Case {
    const char* name;
    ReplicationConfig def, over;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nested identity is redundant and removed", {{"/etc/a", "/etc/a"}, {"/etc/a/b", "/etc/a/b"}}, {},
       {"/etc  /etc", "/etc/a C /etc/a"}},
      {"override exclusion inside a default copy stays",
       {{"/etc/a", "/etc/a"}},
       {{"/etc/a/b", ""}},
       {"/etc  /etc", "/etc/a C /etc/a", "/etc/a/b COX /etc/a/b"}},
      {"override target inside a default copy makes a skip node",
       {{"/etc/a", "/etc/a"}},
       {{"/opt/x", "/etc/a/x"}},
       {"/etc  /etc", "/etc/a C /etc/a", "/etc/a/x COX /etc/a/x", "/opt  /opt", "/opt/x CO /etc/a/x"}},
      {"override onto a default source takes it over",
       {{"/etc/a", "/etc/a"}},
       {{"/opt/x", "/etc/a"}},
       {"/etc  /etc", "/etc/a  /etc/a", "/opt  /opt", "/opt/x CO /etc/a"}},
      {"override exclusion drops the default entries below, keeps overrides",
       {{"/etc/a", "/etc/a"}, {"/etc/b/c", "/etc/b/c"}},
       {{"/etc", ""}, {"/etc/k", "/etc/k"}},
       {"/etc", "/etc/k CO /etc/k"}},
      // The default exclusion's bit goes with its configuration: the
      // override's copy is not left out.
      {"override copy of a default exclusion is copied",
       {{"/etc/a", "/etc/a"}, {"/etc/a/b", ""}},
       {{"/etc/a/b", "/data/b"}},
       {"/etc  /etc", "/etc/a C /etc/a", "/etc/a/b CO /data/b", "/data  /data", "/data/b  /data/b"}},
      {"exclusion without anything above is pointless", {{"/srv", ""}}, {}, {}},
      {"exclusion inside an exclusion is redundant",
       {{"/etc/a", "/etc/a"}, {"/etc/a/b", ""}, {"/etc/a/b/c", ""}},
       {},
       {"/etc  /etc", "/etc/a C /etc/a", "/etc/a/b CX /etc/a/b"}},
      {"log file gets the interval bits",
       {{"/var/log/tarvik/app/app.log", "/var/log/tarvik/app/app.log"}},
       {},
       {"/var  /var", "/var/log  /var/log", "/var/log/tarvik  /var/log/tarvik", "/var/log/tarvik/app  /var/log/tarvik/app",
        "/var/log/tarvik/app/app.log CL /var/log/tarvik/app/app.log"}},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = createConfigNodes(ctx, c.def, c.over);
    auto want = c.want;
    // "/etc" rows without flags are written "/etc  /etc".
    for (auto& w : want) {
      if (w == "/etc") w = "/etc  /etc";
    }
    EXPECT_EQ(Dump(root), Sorted(want));
  }
}

TEST(Tree, PathsAndLookups) {
  Context ctx;
  auto root = createConfigNodes(ctx, {{"/etc/a", "/etc/a"}, {"/opt/x", "/data/x"}}, {{"/etc/a/b", ""}});
  EXPECT_EQ(root->Path(), "/");
  EXPECT_EQ(root->FindNodeByPath("/"), nullptr);
  auto a = root->FindNodeByPath("/etc/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Path(), "/etc/a");
  EXPECT_EQ(a->ConfiguredChildrenRelativePaths(), std::vector<std::string>{"b"});
  EXPECT_EQ(root->FindNodeByPath("/etc/zz"), nullptr);
  auto z = createNodePath(ctx, root, "/opt/x/y/z");
  EXPECT_EQ(z->TargetPath(), "/data/x/y/z");
  EXPECT_EQ(createNodePath(ctx, root, "/srv/q")->TargetPath(), "/srv/q");
  EXPECT_EQ(root->FindNodeByPath("/opt/x/y/z"), z);
  EXPECT_EQ(splitPath("/"), std::vector<std::string>{""});
  EXPECT_EQ(splitPath("/etc/a"), (std::vector<std::string>{"etc", "a"}));
}

TEST(Tree, LogFilesAndSuffixes) {
  struct {
    const char* path;
    bool log;
  } logs[] = {{"/var/log/tarvik/app/app.log", true},   {"/storage/log/tarvik/x.log", true},
              {"/var/log/tarvik/zelc/zelc.log", false}, {"/var/log/tarvik/zelc-controller.log", false},
              {"/var/log/tarvik/app", false},           {"/var/log/other/x.log", false}};
  for (const auto& c : logs) EXPECT_EQ(isLogFile(c.path), c.log) << c.path;
  struct {
    const char* in;
    const char* out;
  } suffixes[] = {{"/a/*", "/a"}, {"/a/", "/a"}, {"/a*/", "/a*"}, {"/a", "/a"}};
  for (const auto& c : suffixes) EXPECT_EQ(cleanPathSuffix(c.in), c.out) << c.in;
}

TEST(Tree, StandardizeRefusesRelativeRootAndDotDot) {
  Context ctx;
  struct {
    const char* src;
    const char* dst;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"/", "/", "only absolute paths are supported for replication configuration: :"},
      {"etc/x", "/etc/x", "only absolute paths are supported for replication configuration: etc/x:/etc/x"},
      {"/etc/x", "etc/x", "only absolute paths are supported for replication configuration: /etc/x:etc/x"},
      {"/etc/../root", "/etc/x", "only absolute paths are supported for replication configuration: /etc/../root:/etc/x"},
      {"/opt/x", "/etc/../root/.ssh", "only absolute paths are supported for replication configuration: /opt/x:/etc/../root/.ssh"},
      {"/etc/x/", "/", nullptr},
  };
  for (const auto& c : cases) {
    ReplicationConfig def{{c.src, c.dst}}, over;
    Status s = standardizeConfig(ctx, {&def, &over});
    if (c.err) {
      ASSERT_FALSE(s) << c.src;
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(def, (ReplicationConfig{{"/etc/x", ""}}));
    }
  }
  // A path as long as the bound is kept, on either side; one byte longer
  // is refused.
  for (const auto& [length, ok] : {std::pair{kMaxPathLength, true}, std::pair{kMaxPathLength + 1, false}}) {
    const std::string p = "/" + std::string(length - 1, 'a');
    for (bool asTarget : {false, true}) {
      ReplicationConfig def{{asTarget ? std::string("/etc/x") : p, asTarget ? p : std::string("/")}}, over;
      EXPECT_EQ(static_cast<bool>(standardizeConfig(ctx, {&def, &over})), ok)
          << length << (asTarget ? " as the target" : " as the source");
    }
  }
}

TEST(Tree, DefaultConfigFromManifests) {
  testutil::TempDir root;
  util::file::SetRoot(root.path().string());
  const fs::path dir = root.path() / "etc/tarvik/backup/manifests";
  fs::create_directories(dir);
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  Context ctx;
  auto only = GetDefaultConfig(ctx, {{"/o", "/o"}});
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (ReplicationConfig{{"/o", "/o"}}));
  write("a.json", R"({"component":"a","parts":[{"locations":["/etc/x/*","/p"]}]})");
  write("b.json", R"({"parts":[{"exclude-locations":["/etc/x/"],"locations":["/p"]}],"other":1})");
  write("notes.txt", "not a manifest");
  auto cfg = GetDefaultConfig(ctx, {{"/p", "/q"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(*cfg, (ReplicationConfig{{"/etc/x", ""}, {"/p", "/q"}}));
  // The other way round the path ends replicated.
  write("a.json", R"({"parts":[{"exclude-locations":["/etc/x"]}]})");
  write("b.json", R"({"parts":[{"locations":["/etc/x"]}]})");
  cfg = GetDefaultConfig(ctx, {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (ReplicationConfig{{"/etc/x", "/etc/x"}}));
  for (const char* bad : {"{", R"({"parts":{"locations":[]}})", R"({"parts":[{"locations":[1]}]})"}) {
    write("c.json", bad);
    EXPECT_FALSE(GetDefaultConfig(ctx, {})) << bad;
  }
  // A manifest of 4 MiB is read, one byte more is refused unread.
  for (const auto& [size, ok] : {std::pair{std::size_t{4} << 20, true}, std::pair{(std::size_t{4} << 20) + 1, false}}) {
    std::string text = R"({"parts":[{"locations":["/big"]}]})";
    text.resize(size, ' ');
    write("c.json", text.c_str());
    cfg = GetDefaultConfig(ctx, {});
    ASSERT_EQ(static_cast<bool>(cfg), ok) << size;
    if (ok) {
      EXPECT_EQ(cfg->count("/big"), 1u);
    } else {
      EXPECT_NE(cfg.error().Text().find("larger than 4194304 bytes"), std::string::npos) << cfg.error().Text();
    }
  }
  util::file::SetRoot("");
}

}  // namespace
}  // namespace zelc::component::filereplication
