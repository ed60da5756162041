#include "kaltolib/zyvo25/mo/mo.h"

#include <gtest/gtest.h>

namespace kalto::mo {
namespace {

using types::ManagedObjectReference;
using types::ObjectContent;

template <class T>
types::DynamicProperty Prop(std::string name, T v) {
  return {std::move(name), xml::Any::Of(std::move(v))};
}

ObjectContent Content(std::string type, std::string value, std::vector<types::DynamicProperty> props) {
  ObjectContent c;
  c.Obj = {std::move(type), std::move(value), ""};
  c.PropSet = std::move(props);
  return c;
}

types::MissingProperty Missing(std::string path) {
  types::MissingProperty m;
  m.Path = std::move(path);
  m.Fault.Fault = types::NoPermission{};
  return m;
}

TEST(MoRecordsTest, RegistryAndEmptyValues) {
  EXPECT_EQ(Names().size(), 140u);
  auto f = Value({"Folder", "group-d1", ""});
  ASSERT_TRUE(f);
  ASSERT_NE(f->As<Folder>(), nullptr);
  EXPECT_EQ(f->As<Folder>()->Self.Value, "group-d1");
  EXPECT_EQ(Reference(*f).Value, "group-d1");
  EXPECT_FALSE(Value({"TransitGateway", "tg-1", ""}));
  EXPECT_FALSE(Value({"NoSuchType", "x", ""}));
  // Every record answers its Self, entity or not.
  types::ObjectContent sm = Content("SessionManager", "SessionManager", {});
  auto rec = ObjectContentToType(sm);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Reference(*rec).Value, "SessionManager");
  EXPECT_EQ(GetManagedEntity(*rec), nullptr);
}

TEST(MoRecordsTest, ContentToRecord) {
  types::VirtualMachineSummary sum;
  sum.Runtime.PowerState = types::VirtualMachinePowerStatePoweredOn;
  types::ArrayOfManagedObjectReference ds;
  ds.ManagedObjectReference = {{"Datastore", "datastore-1", ""}, {"Datastore", "datastore-2", ""}};
  auto c = Content("VirtualMachine", "vm-42",
                   {Prop("name", std::string("web01")),
                    Prop("summary.runtime.powerState", types::VirtualMachinePowerStatePoweredOff),
                    Prop("datastore", ds), Prop("no.such.path", std::string("x")),
                    Prop("config.hardware.numCPU", int32_t{4})});
  auto rec = ObjectContentToType(c);
  ASSERT_TRUE(rec) << rec.error().Text();
  const VirtualMachine* vm = rec->As<VirtualMachine>();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->Self, c.Obj);
  EXPECT_EQ(vm->Name, "web01");
  EXPECT_EQ(vm->Summary.Runtime.PowerState, "poweredOff");
  ASSERT_EQ(vm->Datastore.size(), 2u);
  EXPECT_EQ(vm->Datastore[1].Value, "datastore-2");
  ASSERT_TRUE(vm->Config);
  EXPECT_EQ(vm->Config->Hardware.NumCPU, 4);
  EXPECT_FALSE(vm->Guest);

  // The network's own name, not the common part's.
  auto n = ObjectContentToType(Content("DistributedVirtualPortgroup", "dvportgroup-1", {Prop("name", std::string("pg"))}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->As<DistributedVirtualPortgroup>()->Name, "pg");
  EXPECT_EQ(GetManagedEntity(*n)->Name, "");

  // An indexed name appends one element with the item set; the key does not place it.
  std::string file = "[datastore1] web01/web01.vmdk";
  auto d = ObjectContentToType(Content("VirtualMachine", "vm-1",
                                       {Prop("config.hardware.device[2000].backing.fileName", file),
                                        Prop("config.hardware.device[0x10].key", int32_t{16})}));
  ASSERT_TRUE(d) << d.error().Text();
  const auto& devs = d->As<VirtualMachine>()->Config->Hardware.Device;
  ASSERT_EQ(devs.size(), 2u);
  // The backing's base record has no file name: that element stays empty.
  ASSERT_NE(devs[0].Get(), nullptr);
  EXPECT_FALSE(devs[0].Get()->Backing.Get());
  ASSERT_NE(devs[1].Get(), nullptr);
  EXPECT_EQ(devs[1].Get()->Key, 16);
  // A value no rule takes is an error, not a crash.
  auto bad = ObjectContentToType(Content("VirtualMachine", "vm-1", {Prop("name", types::VirtualMachineSummary{})}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("property \"name\""), std::string::npos) << bad.error().Text();
  // A property without a value resets the field.
  types::DynamicProperty empty{"name", {}};
  auto e = ObjectContentToType(Content("VirtualMachine", "vm-1", {Prop("name", std::string("a")), empty}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->As<VirtualMachine>()->Name, "");
}

TEST(MoRecordsTest, MissingPropertiesAndUnknownTypes) {
  struct Case {
    const char* type;
    const char* missing;
    bool ok;
  } cases[] = {
      {"VirtualMachine", "environmentBrowser", true},
      {"VirtualMachine", "alarmActionsEnabled", true},
      {"VirtualMachine", "config", false},
      {"ResourcePool", "resourceConfigSpecDetailed", true},
      {"VirtualApp", "resourceConfigSpecDetailed", false},  // the type name is compared exactly
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.type) + " " + tc.missing);
    auto c = Content(tc.type, "x-1", {});
    c.MissingSet.push_back(Missing(tc.missing));
    auto r = ObjectContentToType(c);
    EXPECT_EQ(static_cast<bool>(r), tc.ok);
    if (!r) {
      const soap::ZyvoFaultError* f = r.error().Payload<soap::ZyvoFaultError>();
      ASSERT_NE(f, nullptr);
      EXPECT_NE(f->Fault.As<types::NoPermission>(), nullptr);
      EXPECT_EQ(r.error().Text(), "NoPermission");
    }
  }
  auto u = ObjectContentToType(Content("NoSuchManagedType", "x-1", {}));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unknown type: NoSuchManagedType");
}

TEST(MoRecordsTest, LoadIntoDestinations) {
  std::vector<ObjectContent> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(Content("HostSystem", "host-" + std::to_string(i), {Prop("name", "h" + std::to_string(i))}));
  }
  std::vector<ManagedEntity> parts;
  ASSERT_TRUE(LoadObjectContent(hosts, &parts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].Name, "h2");
  std::vector<HostSystem> hs;
  ASSERT_TRUE(LoadObjectContent(hosts, &hs));
  EXPECT_EQ(hs[1].Self.Value, "host-1");
  std::vector<xml::Any> any;
  ASSERT_TRUE(LoadObjectContent(hosts, &any));
  EXPECT_NE(any[0].As<HostSystem>(), nullptr);

  // More results than one record can take: an error the caller sees.
  HostSystem one;
  auto st = LoadObjectContent(hosts, &one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "more than 1 result: 3");
  // No content leaves the destination as it was.
  one.Name = "kept";
  ASSERT_TRUE(LoadObjectContent(std::vector<ObjectContent>{}, &one));
  EXPECT_EQ(one.Name, "kept");
  // A cluster into its ComputeResource part; a host into a list of VMs fails.
  ComputeResource cr;
  ASSERT_TRUE(LoadObjectContent(std::vector<ObjectContent>{Content("ClusterComputeResource", "domain-c1",
                                                                   {Prop("name", std::string("c1"))})},
                                &cr));
  EXPECT_EQ(cr.Name, "c1");
  std::vector<VirtualMachine> vms;
  EXPECT_FALSE(LoadObjectContent(hosts, &vms));
  // An error in the middle keeps the records before it.
  hosts[1].MissingSet.push_back(Missing("summary"));
  std::vector<HostSystem> partial;
  EXPECT_FALSE(LoadObjectContent(hosts, &partial));
  EXPECT_EQ(partial.size(), 1u);
}

TEST(MoRecordsTest, PropertyNames) {
  struct Case {
    const char* in;
    bool ok;
    std::string path;
    std::variant<std::monostate, int32_t, std::string> key;
    std::string item;
  } cases[] = {
      {"name", true, "name", std::monostate{}, ""},
      {"config.hardware.device[4000].backing.fileName", true, "config.hardware.device", 4000, "backing.fileName"},
      {"a[0x1f]", true, "a", 31, ""},
      {"a[017]", true, "a", 15, ""},
      {"a[0b101]", true, "a", 5, ""},
      {"a[\"key\"].x", true, "a", std::string("key"), "x"},
      {"a[12", false, "a", std::monostate{}, ""},
      {"a[zz]", false, "a", std::monostate{}, ""},
      {"a[99999999999]", false, "a", std::monostate{}, ""},
      {"a[1]x", false, "a", 1, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    Field f;
    EXPECT_EQ(f.FromString(tc.in), tc.ok);
    EXPECT_EQ(f.Path, tc.path);
    if (tc.ok) {
      EXPECT_EQ(f.Key, tc.key);
      EXPECT_EQ(f.Item, tc.item);
    }
  }
  const TypeInfo* ti = TypeInfoForType("VirtualMachine");
  ASSERT_NE(ti, nullptr);
  for (const char* p : {"name", "parent", "config", "runtime", "runtime.powerState", "summary", "summary.runtime",
                        "summary.runtime.powerState", "summary.config", "datastore"}) {
    EXPECT_TRUE(ti->props.contains(p)) << p;
  }
  EXPECT_FALSE(ti->props.contains("datastore.value"));
  EXPECT_FALSE(ti->props.contains("self"));
}

}  // namespace
}  // namespace kalto::mo
