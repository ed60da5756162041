#include "kaltolib/property/property.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kaltolib/session/session.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/thread.h"

namespace kalto::property {
namespace {

using zelc::testsim::SimServer;
using json = nlohmann::json;

const zelc::Context& Bg() {
  static const zelc::Context c = zelc::Context::Background();
  return c;
}

class CollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    auto sc = *soap::NewClient(sim_->SdkUrl(), false);
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    auto c = zyvo25::NewClient(Bg(), sc);
    ASSERT_TRUE(c) << c.error().Text();
    api_ = *c;
    session::Manager m(api_);
    ASSERT_TRUE(m.Login(Bg(), session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
    pc_ = DefaultCollector(api_);
  }
  static json Requests(std::string_view method) {
    auto r = sim_->Control("requests", json{{"method", method}}.dump());
    EXPECT_TRUE(r);
    return r ? json::parse(*r) : json();
  }
  static std::string Body(std::string_view method) {
    auto r = Requests(method);
    return r.empty() ? std::string() : r.back()["body"].get<std::string>();
  }

  static SimServer* sim_;
  zyvo25::ClientPtr api_;
  std::shared_ptr<Collector> pc_;
};
SimServer* CollectorTest::sim_ = nullptr;

TEST_F(CollectorTest, RetrieveBuildsOneRequestAndLoadsRecords) {
  std::vector<Ref> refs = {{"VirtualMachine", "vm-42", ""}, {"HostSystem", "host-21", ""}, {"VirtualMachine", "vm-42", ""}};
  std::vector<mo::ManagedEntity> parts;
  ASSERT_TRUE(pc_->Retrieve(Bg(), refs, {"name"}, &parts));
  // The simulator answers a repeated object once; the request names it twice.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Name, "web01");
  EXPECT_EQ(parts[1].Name, "host01.sim.local");
  std::string body = Body("RetrievePropertiesEx");
  EXPECT_NE(body.find("<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>"
                      "<propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>"
                      "<objectSet><obj type=\"VirtualMachine\">vm-42</obj><skip>false</skip></objectSet>"
                      "<objectSet><obj type=\"HostSystem\">host-21</obj><skip>false</skip></objectSet>"
                      "<objectSet><obj type=\"VirtualMachine\">vm-42</obj><skip>false</skip></objectSet></specSet>"),
            std::string::npos)
      << body;

  // No paths: every property, into a typed record.
  mo::VirtualMachine vm;
  ASSERT_TRUE(pc_->RetrieveOne(Bg(), {"VirtualMachine", "vm-43", ""}, {}, &vm));
  EXPECT_NE(Body("RetrievePropertiesEx").find("<all>true</all>"), std::string::npos);
  EXPECT_EQ(vm.Name, "web02");
  EXPECT_EQ(vm.Runtime.PowerState, "poweredOn");
  EXPECT_EQ(vm.Summary.Runtime.PowerState, "poweredOn");
  ASSERT_TRUE(vm.Config);
  EXPECT_EQ(vm.Config->Hardware.NumCPU, 2);
  ASSERT_EQ(vm.Datastore.size(), 1u);
  EXPECT_EQ(vm.Datastore[0].Value, "datastore-12");
  ASSERT_TRUE(vm.Parent);
  EXPECT_EQ(vm.Parent->Type, "Folder");

  EXPECT_EQ(pc_->Retrieve(Bg(), {}, {"name"}, &parts).error().Text(), "object references is empty");
  types::RetrieveProperties rp;
  EXPECT_EQ(pc_->RetrieveProperties(Bg(), rp, {1, 2}).error().Text(), "maxObjectsArgs accepts a single value");

  // A missing property with a record destination is that property's fault.
  ASSERT_TRUE(sim_->Control("missing", R"({"obj":"VirtualMachine:vm-42","name":"config","fault":"NoPermission"})"));
  auto st = pc_->RetrieveOne(Bg(), {"VirtualMachine", "vm-42", ""}, {"config"}, &vm);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Payload<soap::ZyvoFaultError>(), nullptr);
  std::vector<types::ObjectContent> raw;
  ASSERT_TRUE(pc_->RetrieveOne(Bg(), {"VirtualMachine", "vm-42", ""}, {"config"}, &raw));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].MissingSet.size(), 1u);
}

TEST_F(CollectorTest, PagesAreGatheredInOrder) {
  ASSERT_TRUE(sim_->Control("page_limit", R"({"limit":2})"));
  types::PropertySpec ps;
  ps.Type = "VirtualMachine";
  ps.PathSet = {"name"};
  types::TraversalSpec t;
  t.Name = "folders";
  t.Type = "Folder";
  t.Path = "childEntity";
  types::SelectionSpec again;
  again.Name = "folders";
  t.SelectSet.push_back(again);
  types::ObjectSpec os;
  os.Obj = api_->ServiceContent.RootFolder;
  os.SelectSet.push_back(t);
  types::PropertyFilterSpec spec;
  spec.PropSet.push_back(ps);
  spec.ObjectSet.push_back(os);
  types::RetrieveProperties req;
  req.SpecSet.push_back(spec);
  // The VMs lie below datacenter folders the traversal does not enter;
  // start from the vm folders instead.
  types::ObjectSpec vmFolder;
  vmFolder.Obj = {"Folder", "group-v3", ""};
  auto folder = sim_->Control("lookup", R"({"path":"/dc1/vm"})");
  ASSERT_TRUE(folder);
  std::string fr = json::parse(*folder).get<std::string>();
  vmFolder.Obj.Value = fr.substr(fr.find(':') + 1);
  vmFolder.SelectSet.push_back(t);
  req.SpecSet[0].ObjectSet = {vmFolder};
  auto all = pc_->RetrieveProperties(Bg(), req);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);  // web01, web02 and korvane-src in infra: three answers of at most two
  EXPECT_EQ(Requests("ContinueRetrievePropertiesEx").size(), 1u);
  std::vector<std::string> names;
  for (const auto& o : *all) names.push_back(*o.PropSet[0].Val.As<std::string>());
  // The server's order is kept: compare with the order of one unpaged retrieval.
  ASSERT_TRUE(sim_->Control("page_limit", R"({"limit":0})"));
  auto once = pc_->RetrieveProperties(Bg(), req);
  ASSERT_TRUE(once);
  std::vector<std::string> unpaged;
  for (const auto& o : *once) unpaged.push_back(*o.PropSet[0].Val.As<std::string>());
  EXPECT_EQ(names, unpaged);

  // Three pages of one object each.
  ASSERT_TRUE(sim_->Control("page_limit", R"({"limit":1})"));
  size_t before = Requests("ContinueRetrievePropertiesEx").size();
  auto three = pc_->RetrieveProperties(Bg(), req);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(Requests("ContinueRetrievePropertiesEx").size() - before, 2u);
  // A failing continuation drops the pages gathered so far.
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"ContinueRetrievePropertiesEx","fault":"InvalidArgument"})"));
  auto failed = pc_->RetrieveProperties(Bg(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(soap::IsSoapFault(failed.error()));
}

TEST_F(CollectorTest, WaitLoop) {
  Ref vm{"VirtualMachine", "vm-42", ""};
  // The first answer reports the object; a change arrives later and stops the wait.
  std::atomic<int> calls{0};
  zelc::testutil::Thread changer;  // joined even if the callback runs again
  auto st = Wait(Bg(), *pc_, vm, {"name"}, [&](std::vector<types::PropertyChange>& ch) {
    ++calls;
    for (auto& c : ch) {
      if (c.Name == "name" && c.Val.As<std::string>() && *c.Val.As<std::string>() == "renamed") return true;
    }
    changer = zelc::testutil::Thread([] {
      ASSERT_TRUE(sim_->Control("property", R"({"obj":"VirtualMachine:vm-42","name":"name","value":"renamed"})"));
    });
    return false;
  });
  changer.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls.load(), 2);
  // The private collector is gone afterwards.
  EXPECT_EQ(Requests("DestroyPropertyCollector").size(), 1u);

  // maxWaitSeconds: an answer without an update set ends the wait.
  WaitFilter f;
  f.Add(vm, "VirtualMachine", {"name"});
  f.Options = types::WaitOptions{};
  f.Options->MaxWaitSeconds = 0;
  int batches = 0;
  ASSERT_TRUE(WaitForUpdatesEx(Bg(), *pc_, f, [&](std::vector<types::ObjectUpdate>&) {
    ++batches;
    return false;
  }));
  EXPECT_EQ(batches, 1);  // the enter update, then the empty answer ends it
  EXPECT_EQ(Requests("DestroyPropertyFilter").size(), 1u);
}

TEST_F(CollectorTest, CancelledWaitIsCancelledAndReleasesTheServer) {
  Ref vm{"VirtualMachine", "vm-42", ""};
  auto [ctx, cancel] = zelc::WithCancel(Bg());
  WaitFilter f;
  f.Add(vm, "VirtualMachine", {"name"});
  zelc::Status second;
  auto st = WaitForUpdates(ctx, *pc_, f, [&, cancel = cancel](std::vector<types::ObjectUpdate>&) {
    // The first batch came; cancel once the next call waits on the server.
    std::thread([cancel] {
      while (Requests("WaitForUpdatesEx").size() < 2) std::this_thread::yield();
      cancel();
    }).detach();
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(zelc::ErrCanceled)) << st.error().Text();
  EXPECT_EQ(Requests("CancelWaitForUpdates").size(), 1u);
  EXPECT_EQ(Requests("DestroyPropertyCollector").size(), 1u);
}

TEST_F(CollectorTest, OneWaiterPerHandle) {
  auto priv = pc_->Create(Bg());
  ASSERT_TRUE(priv);
  WaitFilter f;
  f.Add({"VirtualMachine", "vm-42", ""}, "VirtualMachine", {"name"});
  ASSERT_TRUE((*priv)->CreateFilter(Bg(), f.Request));
  auto [ctx, cancel] = zelc::WithCancel(Bg());
  std::atomic<bool> first{false};
  zelc::testutil::Thread waiter(
      [&, ctx = ctx] {
        zelc::IgnoreError((*priv)->WaitForUpdatesEx(ctx, f, [&](std::vector<types::ObjectUpdate>&) {
          first = true;
          return false;
        }));
      },
      [&] { cancel(); });
  while (!first) std::this_thread::yield();
  WaitFilter g;
  auto st = (*priv)->WaitForUpdatesEx(Bg(), g, [](std::vector<types::ObjectUpdate>&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrConcurrentCollector));
  cancel();
  waiter.join();
  ASSERT_TRUE((*priv)->Destroy(Bg()));
  EXPECT_TRUE((*priv)->Reference().Value.empty());
}

TEST_F(CollectorTest, AncestorsFromRootToObject) {
  auto chain = mo::Ancestors(Bg(), *api_, api_->ServiceContent.PropertyCollector, {"VirtualMachine", "vm-41", ""});
  ASSERT_TRUE(chain) << chain.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *chain) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Datacenters", "dc1", "vm", "infra", "korvane-src"}));
  auto root = mo::Ancestors(Bg(), *api_, api_->ServiceContent.PropertyCollector, api_->ServiceContent.RootFolder);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 1u);
  auto pg = mo::Ancestors(Bg(), *api_, api_->ServiceContent.PropertyCollector, {"DistributedVirtualPortgroup", "dvportgroup-16", ""});
  ASSERT_TRUE(pg) << pg.error().Text();
  EXPECT_EQ(pg->back().Name, "pg-mgmt");
}

// Answers WaitForUpdatesEx from a script and records the versions asked for.
struct ScriptedWaits : soap::RoundTripper {
  std::vector<std::optional<types::UpdateSet>> answers;
  std::vector<std::string> versions;
  zelc::Status RoundTrip(const zelc::Context&, const soap::HasFault& req, soap::HasFault& res) override {
    auto* in = dynamic_cast<const soap::MethodBody<methods::desc::WaitForUpdatesEx>*>(&req);
    auto* out = dynamic_cast<soap::MethodBody<methods::desc::WaitForUpdatesEx>*>(&res);
    if (in == nullptr || out == nullptr) return zelc::Fail("unexpected call");
    versions.push_back(in->Req->Version);
    if (versions.size() > answers.size()) return zelc::Fail("script ended");
    auto& a = answers[versions.size() - 1];
    out->Res.emplace();
    if (a) out->Res->Returnval = *a;
    return zelc::Ok();
  }
};

types::UpdateSet Set(std::string version, int filters, bool missing = false) {
  types::UpdateSet s;
  s.Version = std::move(version);
  for (int i = 0; i < filters; ++i) {
    types::PropertyFilterUpdate fu;
    types::ObjectUpdate ou;
    ou.Obj = {"VirtualMachine", "vm-" + std::to_string(i), ""};
    if (missing) {
      types::MissingProperty mp;
      mp.Path = "info";
      mp.Fault.Fault = types::NoPermission{};
      ou.MissingSet.push_back(mp);
    }
    fu.ObjectSet.push_back(ou);
    s.FilterSet.push_back(fu);
  }
  return s;
}

TEST(WaitLoopTest, Script) {
  // No update set: the same version again; an empty set: one call with an
  // empty list whose answer is ignored; true for the first of two filter
  // updates: the second is not seen.
  auto rt = std::make_shared<ScriptedWaits>();
  rt->answers = {std::nullopt, Set("1", 0), std::nullopt, Set("2", 2)};
  Collector c(rt, {"PropertyCollector", "pc-1", ""});
  WaitFilter f;
  std::vector<size_t> seen;
  ASSERT_TRUE(c.WaitForUpdatesEx(zelc::Context::Background(), f, [&](std::vector<types::ObjectUpdate>& u) {
    seen.push_back(u.size());
    return true;
  }));
  EXPECT_EQ(rt->versions, (std::vector<std::string>{"", "", "1", "1"}));
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));

  // A missing property with FailOnMissing ends the wait with its fault.
  auto rt2 = std::make_shared<ScriptedWaits>();
  rt2->answers = {Set("1", 1, true)};
  Collector c2(rt2, {"PropertyCollector", "pc-1", ""});
  WaitFilter g;
  g.FailOnMissing = true;
  auto st = c2.WaitForUpdatesEx(zelc::Context::Background(), g, [](std::vector<types::ObjectUpdate>&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "NoPermission");
  EXPECT_NE(st.error().Payload<soap::ZyvoFaultError>(), nullptr);
}

TEST(MatchTest, Rules) {
  auto p = [](std::string name, xml::Any v) { return types::DynamicProperty{std::move(name), std::move(v)}; };
  types::ArrayOfString list;
  list.String = {"a", "b"};
  types::CustomFieldStringValue cf;
  cf.Key = 7;
  cf.Value = "x";
  struct Case {
    const char* name;
    Match::Entry entry;
    types::DynamicProperty prop;
    bool want;
  } cases[] = {
      {"star", std::string("*"), p("name", xml::Any::Of(std::string("web01"))), true},
      {"prefix", std::string("web*"), p("name", xml::Any::Of(std::string("web01"))), true},
      {"no slash", std::string("web*"), p("name", xml::Any::Of(std::string("web/01"))), false},
      {"other", std::string("db*"), p("name", xml::Any::Of(std::string("web01"))), false},
      {"bool", std::string("true"), p("b", xml::Any::Of(true)), true},
      {"bool false", std::string("true"), p("b", xml::Any::Of(false)), false},
      {"int32", std::string("5"), p("n", xml::Any::Of(int32_t{5})), true},
      {"int32 out of range", std::string("99999999999"), p("n", xml::Any::Of(int32_t{2147483647})), true},
      {"reference", std::string("HostSystem:host-1"), p("r", xml::Any::Of(Ref{"HostSystem", "host-1", ""})), true},
      {"enum", std::string("poweredOn"), p("s", xml::Any::Of(types::VirtualMachinePowerStatePoweredOn)), true},
      {"custom field", std::string("7:x"), p("c", xml::Any::Of(cf)), true},
      {"list element", std::string("b"), p("l", xml::Any::Of(list)), true},
      {"typed", xml::Any::Of(int32_t{5}), p("n", xml::Any::Of(int32_t{5})), true},
      {"typed other type", xml::Any::Of(int64_t{5}), p("n", xml::Any::Of(int32_t{5})), false},
      {"predicate", Match::Predicate([](const xml::Any& v) { return v.As<int32_t>() && *v.As<int32_t>() > 3; }),
       p("n", xml::Any::Of(int32_t{5})), true},
      {"no value", std::string("*"), p("name", xml::Any()), false},
      {"unknown path", std::string("*"), p("other", xml::Any::Of(std::string("x"))), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Match m;
    std::string path = tc.name == std::string("unknown path") ? "name" : tc.prop.Name;
    m.Set(path, tc.entry);
    EXPECT_EQ(m.Property(tc.prop), tc.want);
  }
}

}  // namespace
}  // namespace kalto::property
