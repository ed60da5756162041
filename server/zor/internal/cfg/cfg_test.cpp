#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/externalcfg/externalcfg.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/internal/cfg/system_paths.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::internal::cfg {
namespace {

namespace engine = workflow::engine;
namespace process = workflow::process;
namespace db = workflow::state::db;
using localization::testing::Level;

TEST(Keys, FromTheNonEmptyParts) {
  struct Case {
    std::string peer, component, name, ext, want;
  } cases[] = {
      {"Param", "", "NetSwap", "", "Param:NetSwap"},
      {"", "os", "Shell", "Original", "os.Shell.Original"},
      {"source", "os", "ShadowFile", "", "source:os.ShadowFile"},
      {"", "dbRepl", "PgPass", "replication", "dbRepl.PgPass.replication"},
      {"", "", "", "Version", "Version"},
      {"target", "", "", "x", "target:x"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.peer, c.component, c.name, c.ext), c.want) << c.want;
  EXPECT_EQ(OsShadowFile.For("source").String(), "source:os.ShadowFile");
  EXPECT_EQ(DbReplPgPass.WithExt("replication").String(), "dbRepl.PgPass.replication");
  EXPECT_EQ(SupportBundleCmd.String(), "SupportBundle:Cmd");
  EXPECT_EQ(DbReplFirewallVersion.String(), "dbRepl.Firewall.Version");
  EXPECT_EQ(DeploymentIsoFileIsLocal.String(), "deployment.IsoFile+IsLocal");
  EXPECT_EQ(VmVirtualMachineUuid.For("source").String(), "source:vm.VirtualMachine+Uuid");
  EXPECT_EQ(UpgRepoDepotURL.String(), "upgRepo.Depot.URL");
  EXPECT_EQ(&externalcfg::NetRevert, &NetRevert);
}

TEST(Catalogue, CountsAndUniqueKeys) {
  const auto& all = Catalogue();
  int vars = 0, templates = 0, defaults = 0, computed = 0;
  std::set<std::string> keys;
  for (const auto& e : all) {
    (e.PerAppliance ? templates : vars)++;
    defaults += e.Default;
    computed += e.Computed;
    EXPECT_TRUE(keys.insert(e.Key).second) << "duplicate " << e.Key;
  }
  EXPECT_EQ(all.size(), 129u);
  EXPECT_EQ(vars, 100);
  EXPECT_EQ(templates, 29);
  EXPECT_EQ(defaults, 20);
  EXPECT_EQ(computed, 27);
}

TEST(Catalogue, PathTables) {
  int empty = 0, self = 0, backup = 0, preRdu = 0;
  for (std::size_t i = 0; i < paths::kPaths.size(); ++i) {
    std::string_view p = paths::kPaths[i], t = paths::kTargets[i];
    ASSERT_TRUE(p.starts_with("/")) << p;
    if (t.empty()) {
      ++empty;
    } else if (t == p) {
      ++self;
    } else if (t == std::string(p) + ".backup") {
      ++backup;
    } else {
      ASSERT_TRUE(p.starts_with("/storage/log/tarvik/")) << p;
      std::string rel(p.substr(std::string_view("/storage/log/tarvik/").size()));
      auto slash = rel.rfind('/');
      EXPECT_EQ(t, "/var/log/tarvik/" + rel.substr(0, slash + 1) + "pre-rdu-" + rel.substr(slash + 1)) << p;
      ++preRdu;
    }
  }
  EXPECT_EQ(SystemPaths().size(), 123u);
  EXPECT_EQ(empty, 106);
  EXPECT_EQ(self, 8);
  EXPECT_EQ(backup, 2);
  EXPECT_EQ(preRdu, 7);
  EXPECT_EQ(SystemPaths().at("/storage/log/tarvik/zelc/zelc.log"), "/var/log/tarvik/zelc/pre-rdu-zelc.log");
  EXPECT_EQ(SystemPaths().at("/etc/shadow"), "");
  EXPECT_EQ(SystemPaths().at("/etc/tarvik-zelc/m2_switch"), "/etc/tarvik-zelc/m2_switch");
  EXPECT_EQ(HookFiles().size(), 6u);
}

// A real engine over a file store in the test root; ctx reaches its
// execution's environment.
class CfgTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "key-for-the-catalogue-tests\n");
    store = db::NewFileStore({"/db", 3, true});
    auto opened = store->Open(Context(), "exec-1");
    ASSERT_FALSE(opened.Err);
    e = engine::CreateEngine(Def({process::Label("L")}), store, opened.State);
    ctx = engine::WithExecCtx(Context(), engine::ExecuteContext{e, {}, {}});
  }
  void TearDown() override {
    engine::testing::Stop(e);
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  static process::Process Def(std::vector<process::ObjectPtr> objects) {
    auto pool = process::CreatePool("p", std::move(objects));
    if (!pool) ADD_FAILURE() << pool.error().Text();
    return process::Process{"proc", {*pool}};
  }
  template <class T>
  void Put(const Cfg<T>& v, const T& value) {
    ASSERT_TRUE(v.Store(ctx, value)) << v.String();
  }
  void PutRaw(const std::string& key, const std::string& json) {
    auto v = workflow::env::Decode<workflow::env::RawJSON>(json);
    ASSERT_TRUE(v && *v) << json;
    ASSERT_TRUE(engine::StoreEnv(ctx, key, **v));
  }
  bool Has(const std::string& key) { return e->Env()->Get(key) != nullptr; }
  using testutil::RootedTest::Put;

  localization::testing::Localized loc{localization::testing::FourLocales()};
  std::shared_ptr<db::Store> store;
  std::shared_ptr<engine::Engine> e;
  Context ctx;
};

TEST_F(CfgTest, DefaultsWhenNothingOrAnEmptyTextIsStored) {
  std::map<std::string, std::string> special = {{"Param:SourceShutdown", "n/a"},
                                                {"kr.HVFOLD", "HVBASE"},
                                                {"ssh.SSHConfigBackupFile", "/etc/ssh/sshd_config.rdu"},
                                                {"Param:RequiresSpec", "yes"}};
  int seen = 0;
  for (const auto& entry : Catalogue()) {
    if (!entry.Default) continue;
    ++seen;
    std::string want = special.count(entry.Key) ? special[entry.Key] : "no";
    std::string peer = entry.PerAppliance ? "target" : "";
    std::string key = entry.PerAppliance ? "target:" + entry.Key : entry.Key;
    auto v = entry.LoadDefault(ctx, peer);
    ASSERT_TRUE(v) << entry.Key;
    EXPECT_EQ(*v, want) << entry.Key;
    ASSERT_TRUE(engine::StoreEnv(ctx, key, std::string()));
    EXPECT_EQ(*entry.LoadDefault(ctx, peer), want) << entry.Key << " after an empty text";
  }
  EXPECT_EQ(seen, 20);
  Put(NetRevert.For("source"), std::string("yes"));
  EXPECT_EQ(*NetRevert.For("source").Load(ctx), "yes");
  EXPECT_EQ(*NetRevert.For("target").Load(ctx), "no");
  EXPECT_EQ(*ParamResumeCount.Load(ctx), 0);
  EXPECT_EQ(*PreCheckValidate.Load(ctx), Notifications{});
}

TEST_F(CfgTest, StoreLoadAndEnvironmentErrors) {
  // An absent list removes the key; an empty text keeps it.
  std::vector<RawJSON> one = {RawJSON{R"({"cpu":1})"}};
  auto alloc = VmResourceAllocation.WithExt("ON_DEPLOYMENT");
  Put(alloc, std::optional(one));
  ASSERT_TRUE(Has("vm.ResourceAllocation.ON_DEPLOYMENT"));
  Put(alloc, std::optional<std::vector<RawJSON>>());
  EXPECT_FALSE(Has("vm.ResourceAllocation.ON_DEPLOYMENT"));
  EXPECT_FALSE(alloc.Load(ctx)->has_value());
  Put(OsShellOriginal, std::string());
  EXPECT_TRUE(Has("os.Shell.Original"));

  // A loader ignores what is stored under its key.
  Put(FileReplZorJsonFilePath, std::string("/elsewhere"));
  EXPECT_EQ(*FileReplZorJsonFilePath.Load(ctx), "/var/lib/tarvik-zelc/zor.json");

  // A number under a text key.
  ASSERT_TRUE(engine::StoreEnv(ctx, "os.Shell.Original", std::int64_t{42}));
  auto bad = OsShellOriginal.Load(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("wfenv: invalid load for os.Shell.Original: ")) << bad.error().Text();

  // No execution in the context.
  auto none = ParamNetSwap.Load(Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "wfenv: env not found in the context");
  EXPECT_FALSE(ParamNetSwap.Store(Context(), std::string("yes")));

  // Records and secrets round-trip; the stored password is not plain text.
  PgPassEntry p;
  p.Port = 5432;
  p.User = "replicator";
  p.Password = util::crypto::Sensitive("pg-secret");
  Put(DbReplPgPass.WithExt("replication"), p);
  EXPECT_EQ(*DbReplPgPass.WithExt("replication").Load(ctx), p);
  EXPECT_EQ(e->Env()->Get("dbRepl.PgPass.replication")->find("pg-secret"), std::string::npos);
  EXPECT_FALSE(Has("dbRepl.PgPass"));
  Bytes big{~std::uint64_t{0}};
  Put(DbSize, big);
  EXPECT_EQ(DbSize.Load(ctx)->Value, big.Value);
  PutRaw("db.Size", "-1");
  EXPECT_FALSE(DbSize.Load(ctx));
}

// The activities steer a real run: Value's outcome picks the branch.
TEST_F(CfgTest, ActivitiesInAnEngineRun) {
  auto marker = Cfg<std::string>{"", "test", "Branch", "", {}};
  auto done = process::Activity([](const Context&) { return process::ExecResult{}; }, "done");
  done->With({process::Tag("done")});
  auto def = Def({process::Label("L"),
                  Value(ParamNetSwap)->When("yes", {SetValue(marker, "took-yes")})->When("no", {SetValue(marker, "took-no")}),
                  ContainsValue(ParamCancelMethod, "CLEAN_UP")->When("yes", {SetValue(SupportBundleCollect, "yes")}),
                  done});
  auto opened = store->Open(Context(), "exec-2");
  ASSERT_FALSE(opened.Err);
  auto run = engine::CreateEngine(def, store, opened.State);
  Context rctx = engine::WithExecCtx(Context(), engine::ExecuteContext{run, {}, {}});
  ASSERT_TRUE(ParamNetSwap.Store(rctx, std::string("yes")));
  ASSERT_TRUE(ParamCancelMethod.Store(rctx, std::vector<std::string>{"clean_up", "CLEAN_UP"}));
  engine::testing::Recorder rec(*run);
  ASSERT_TRUE(run->Resume(Context(), "p", nullptr));
  ASSERT_TRUE(run->Execute("L"));
  ASSERT_TRUE(rec.WaitFor(run->Process().Pool("p").Tags.at("done")->ID, process::COMPLETE));
  EXPECT_EQ(*marker.Load(rctx), "took-yes");
  EXPECT_EQ(*SupportBundleCollect.Load(rctx), "yes");
  engine::testing::Stop(run);

  auto body = [&](const process::ObjectPtr& o) {
    return std::static_pointer_cast<const process::ActivitySpec>(o->Spec)->Execute.Call(ctx);
  };
  EXPECT_EQ(Value(ParamNetSwap)->Name, "Value(Param:NetSwap)");
  EXPECT_EQ(SetValue(marker, "x")->Name, "SetValue(test.Branch,x)");
  EXPECT_TRUE(std::static_pointer_cast<const process::ActivitySpec>(Value(ParamNetSwap)->Spec)->TestSupport);
  EXPECT_EQ(body(ContainsValue(ParamCancelMethod, "CLEAN_UP")).Outcome, "no");  // missing list
  ASSERT_TRUE(ParamCancelMethod.Store(ctx, std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(body(ContainsValue(ParamCancelMethod, "b")).Outcome, "yes");
  EXPECT_EQ(body(ContainsValue(ParamCancelMethod, "B")).Outcome, "no");
  EXPECT_EQ(body(HasValue(OsShellOriginal)).Outcome, "no");
  EXPECT_EQ(body(HasValues(ParamCancelMethod)).Outcome, "yes");
  EXPECT_EQ(body(HasValues(VmResourceAllocation)).Outcome, "no");
  ASSERT_TRUE(engine::StoreEnv(ctx, "Param:NetSwap", std::int64_t{1}));
  auto failed = body(Value(ParamNetSwap));
  ASSERT_TRUE(failed.Err);
  EXPECT_TRUE(failed.Err->Text().starts_with("wfenv: invalid load for Param:NetSwap"));
}

TEST_F(CfgTest, NetworkLoaders) {
  // Interfaces "lo" and "eth0"; the second one's same-family DHCP, Static
  // and SLAAC addresses count.
  PutRaw("target:net.Address", R"({"family":"inet","address":"10.0.0.5","type":"Static"})");
  PutRaw("target:net.Interfaces", R"([
    {"name":"lo","address":[{"family":"inet","address":"127.0.0.1","type":"Static"}]},
    {"name":"eth0","address":[
      {"family":"inet","address":"10.0.0.5","type":"Static"},
      {"family":"inet","address":"10.0.0.6","type":"DHCP"},
      {"family":"inet6","address":"fd00::5","type":"SLAAC"},
      {"family":"inet","address":"169.254.0.9","type":"LinkLocal"},
      {"family":"inet","address":"10.0.0.7","type":"SLAAC"}]}])");
  auto addrs = NetAddresses.For("target").Load(ctx);
  ASSERT_TRUE(addrs);
  std::vector<std::string> ips;
  for (const auto& a : *addrs) ips.push_back(a.Address.String());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));

  PgPassEntry p;
  p.Port = 5433;
  Put(DbReplPgPass.WithExt("replication"), p);
  auto rules = DbReplFirewall.Load(ctx);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[1], (std::vector<std::string>{"INPUT", "-p", "tcp", "-s", "10.0.0.6", "--dport", "5433", "-j", "ACCEPT"}));
  EXPECT_EQ(*DbReplFirewallVersion.Load(ctx), "v4");

  // The source has no interfaces yet: a warning and no addresses, no rules.
  PutRaw("source:net.Interfaces", R"([{"name":"lo","address":[]}])");
  loc.log->lines.clear();
  EXPECT_TRUE(NetAddresses.For("source").Load(ctx)->empty());
  EXPECT_EQ(loc.log->Messages(Level::Warning),
            std::vector<std::string>{"Attempt to access net.Addresses configuration before net.Interfaces is available"});

  // The database connection takes the source's address and the entry of
  // the same extension.
  PutRaw("source:net.Address", R"({"family":"inet","address":"10.0.0.2","type":"Static"})");
  p.User = "replicator";
  p.Password = util::crypto::Sensitive("pw");
  Put(DbReplPgPass.WithExt("KRDB"), p);
  auto conn = DbReplDbConnection.WithExt("KRDB").Load(ctx);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Hostname, "10.0.0.2");
  EXPECT_EQ(conn->User, "replicator");
  EXPECT_EQ(conn->Password.Value(), "pw");
  EXPECT_EQ(conn->CertPath, "/storage/db/zpostgres_ssl/root_ca.pem");
}

TEST_F(CfgTest, FirewallVersionWithoutAnAddressIsV6) { EXPECT_EQ(*DbReplFirewallVersion.Load(ctx), "v6"); }

// The network records keep the network component's JSON form.
TEST_F(CfgTest, NetworkRecordsRoundTrip) {
  auto a = component::network::config::ParseCIDR("fd00::7/64");
  ASSERT_TRUE(a);
  a->Type = "Static";
  Put(NetAddress.For("source"), *a);
  EXPECT_EQ(*NetAddress.For("source").Load(ctx), *a);
  Put(NetAddresses.For("x"), std::vector<Address>{});  // a computed entry stores like any other
  EXPECT_EQ(*e->Env()->Get("x:net.Addresses"), "[]");
  PutRaw("source:net.Address", R"({"family":"inet","address":"not-an-ip"})");
  auto bad = NetAddress.For("source").Load(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("wfenv: invalid load for source:net.Address: ")) << bad.error().Text();
}

TEST_F(CfgTest, FileLoaders) {
  struct Case {
    const char* name;
    std::string local;
    std::optional<std::string> remote;
    const char* want;
  } cases[] = {
      {"file scheme", "/tmp/a.ova", "file:///tmp/a.ova", "yes"},
      {"no scheme", "/tmp/a.ova", "/tmp/a.ova", "yes"},
      {"https", "/tmp/a.ova", "https://host/tmp/a.ova", "no"},
      {"other path", "/tmp/a.ova", "file:///tmp/b.ova", "no"},
      {"no local path", "", "file:///tmp/a.ova", "no"},
      {"no remote", "/tmp/a.ova", std::nullopt, "no"},
  };
  for (const auto& c : cases) {
    File f;
    f.LocalPath = c.local;
    f.RemotePath = c.remote;
    Put(DeploymentFile, f);
    EXPECT_EQ(*DeploymentFileIsLocal.Load(ctx), c.want) << c.name;
    EXPECT_EQ(*DeploymentFileLocalPath.Load(ctx), c.local) << c.name;
  }
  EXPECT_EQ(*DeploymentIsoFileIsLocal.Load(ctx), "no");
  EXPECT_EQ(UpgRepoFileManifest.Load(ctx)->Path, "manifest/manifest-latest.xml");
  EXPECT_EQ(PvcFile.Load(ctx)->ValidationType, ".sig");
  EXPECT_EQ(DbUpgradeRpmMount.Load(ctx)->at(0).Source, "/dev/sdb");
  EXPECT_EQ(FileReplConfigSystem.Load(ctx)->size(), 123u);
  Repository depot;
  depot.URL = "http://127.0.0.1:1080/depot";
  Put(UpgRepoDepot, depot);
  EXPECT_EQ(*UpgRepoDepotURL.Load(ctx), "http://127.0.0.1:1080/depot");

  // Hook files go under the stage directory, or stay relative without one.
  auto hooks = ZorFilesRequiredByB2BHooks.Load(ctx);
  EXPECT_EQ(hooks->at("/etc/tarvik-edgeproxy/version.txt"), "patch_stage_directory/edgeproxy/version.txt");
  Put(UpgRepoStageDir, std::string("/storage/stage/"));
  hooks = ZorFilesRequiredByB2BHooks.Load(ctx);
  EXPECT_EQ(hooks->at("/etc/tarvik-edgeproxy/version.txt"), "/storage/stage/patch_stage_directory/edgeproxy/version.txt");
  EXPECT_EQ(hooks->size(), 6u);
}

TEST_F(CfgTest, VmDestroy) {
  auto setRemove = [&](const char* yaml) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", yaml);
    ASSERT_TRUE(serviceconfig::RefreshConfig(Context()));
  };
  struct Case {
    const char* name;
    std::string peer;
    std::string stored;
    std::string uuid;
    const char* config;  // null: no configuration loaded
    const char* want;
  } cases[] = {
      {"stored wins on the source", "source", "yes", "", nullptr, "yes"},
      {"stored wins on the target", "target", "no", "u-1", nullptr, "no"},
      {"source without a stored value", "source", "", "u-1", nullptr, "no"},
      {"target with a VM", "target", "", "u-1", nullptr, "yes"},
      {"target without a VM", "target", "", "", nullptr, "no"},
      {"target kept by configuration", "target", "", "u-1", "timeouts:\n  default: {}\nupgrade:\n  remove-target-on-cancel: false\n", "no"},
      {"target removed by configuration", "target", "", "u-1", "timeouts:\n  default: {}\nupgrade:\n  remove-target-on-cancel: true\n", "yes"},
      {"another peer", "other", "", "u-1", nullptr, ""},
  };
  for (const auto& c : cases) {
    serviceconfig::ResetForTest();
    if (c.config) setRemove(c.config);
    Put(VmDestroy.For(c.peer), c.stored);
    Reference r;
    r.UUID = c.uuid;
    Put(VmVirtualMachine.For("target"), r);
    Put(VmVirtualMachine.For("source"), r);
    EXPECT_EQ(*VmDestroy.For(c.peer).Load(ctx), c.want) << c.name;
  }
  EXPECT_EQ(*VmVirtualMachineUuid.For("source").Load(ctx), "u-1");
}

TEST_F(CfgTest, SupportBundle) {
  Put(ParamReportDir, std::string("/var/log/tarvik/zelc/reports"));
  auto noAddr = SupportBundleSource.Load(ctx);
  ASSERT_TRUE(noAddr);
  std::string prefix = "/var/log/tarvik/zelc/reports/exec-1-";
  ASSERT_TRUE(noAddr->starts_with(prefix)) << *noAddr;
  std::string stamp = noAddr->substr(prefix.size(), 15);
  EXPECT_EQ(stamp[8], '-');
  EXPECT_EQ(stamp.find_first_not_of("0123456789-"), std::string::npos) << stamp;
  EXPECT_EQ(noAddr->substr(prefix.size() + 15), "-target.tgz");
  PutRaw("target:net.Address", R"({"family":"inet","address":"10.0.0.9","type":"Static"})");
  auto withAddr = SupportBundleSource.Load(ctx);
  EXPECT_TRUE(withAddr->ends_with("-target-10.0.0.9.tgz")) << *withAddr;

  auto cmd = SupportBundleCmd.Load(ctx);
  ASSERT_TRUE(cmd);
  ASSERT_EQ(cmd->size(), 3u);
  auto text = [](const RawJSON& r) { return nlohmann::json::parse(r.Text).get<std::string>(); };
  EXPECT_EQ(text((*cmd)[0]), "/bin/bash");
  EXPECT_EQ(text((*cmd)[1]), "-c");
  std::string line = text((*cmd)[2]);
  EXPECT_NE(line.find("/usr/bin/tar --warning=no-file-changed --ignore-failed-read -czf "), std::string::npos) << line;
  EXPECT_NE(line.find("'/tmp/zor-support-bundle.tgz'"), std::string::npos) << line;
  // The command as bash runs it, on a folder of the test's own: an archiver
  // that exits 1 (files changed) still succeeds, 2 fails and leaves nothing.
  testutil::TempDir tmp;
  const std::string target = tmp / "zor-support-bundle.tgz";
  auto run = [&](const std::string& archiver) {
    std::string script = line;
    auto swap = [&](const std::string& from, const std::string& to) {
      size_t at = script.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      script.replace(at, from.size(), to);
    };
    swap("/tmp/.zor-support-bundle.XXXXXX", tmp / ".zor-support-bundle.XXXXXX");
    swap("'/tmp/zor-support-bundle.tgz'", "'" + target + "'");
    swap("/usr/bin/tar ", archiver + " ");
    testutil::WriteFile(tmp / "script", script);
    int st = std::system(("/bin/bash " + (tmp / "script")).c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  for (auto [code, want] : {std::pair{1, 0}, std::pair{2, 2}, std::pair{0, 0}}) {
    std::filesystem::remove(target);
    testutil::WriteFile(tmp / "archiver", "#!/bin/sh\n"
                                          "while [ $# -gt 0 ]; do [ \"$1\" = -czf ] && echo bundle > \"$2\"; shift; done\n"
                                          "exit " + std::to_string(code) + "\n");
    std::filesystem::permissions(tmp / "archiver", std::filesystem::perms(0755));
    EXPECT_EQ(run(tmp / "archiver"), want) << code;
    EXPECT_EQ(std::filesystem::exists(target), want == 0) << code;
  }
  // Another user's link put at the name while the archiver runs: the
  // bundle replaces the link, the file it points at keeps its content.
  testutil::WriteFile(tmp / "victim", "keep");
  testutil::WriteFile(tmp / "archiver", "#!/bin/sh\nln -sfn '" + (tmp / "victim") + "' '" + target +
                                            "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -czf ] && echo bundle > \"$2\"; shift; "
                                            "done\nexit 0\n");
  EXPECT_EQ(run(tmp / "archiver"), 0);
  EXPECT_EQ(testutil::ReadFile(tmp / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testutil::ReadFile(target), "bundle\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"archiver", "script", "victim", "zor-support-bundle.tgz"}));
}

}  // namespace
}  // namespace zelc::zor::internal::cfg
