#include "kaltolib/zyvo25/types/types.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kaltolib/zyvo25/types/testdata/envelope.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace kalto::types {
namespace {

template <class T>
zelc::Status Read(std::string_view doc, T* v) {
  xml::Decoder d(doc);
  d.TypeFunc = TypeFunc();
  return d.DecodeElement(v);
}

TEST(TypesTest, RetrieveServiceContentRequestForm) {
  RetrieveServiceContent req;
  req.This = ManagedObjectReference{"ServiceInstance", "ServiceInstance", ""};
  soaptest::RetrieveServiceContentBody body;
  body.Req = req;
  soaptest::Envelope env;
  env.Body = xml::Any::Of(body);
  auto out = xml::Marshal(env);
  ASSERT_TRUE(out) << out.error().Text();
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + *out;
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><RetrieveServiceContent "
            "xmlns=\"urn:zyvo25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>"
            "</Body></Envelope>");
}

TEST(TypesTest, FaultTypedByBaseHoldsDerivedFault) {
  const char* doc =
      "<soapenv:Fault xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<faultcode>ServerFaultCode</faultcode><faultstring>Cannot complete login</faultstring>"
      "<detail><InvalidLoginFault xmlns=\"urn:zyvo25\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:type=\"InvalidLogin\"><faultMessage><key>k</key></faultMessage></InvalidLoginFault></detail>"
      "</soapenv:Fault>";
  soaptest::Fault f;
  ASSERT_TRUE(Read(doc, &f));
  EXPECT_EQ(f.String, "Cannot complete login");
  const InvalidLogin* il = f.Detail.Fault.As<InvalidLogin>();
  ASSERT_NE(il, nullptr);
  ASSERT_EQ(il->FaultMessage.size(), 1u);
  EXPECT_EQ(il->FaultMessage[0].Key, "k");

  LocalizedMethodFault lf;
  ASSERT_TRUE(Read("<error><fault xsi:type=\"ManagedObjectNotFound\"><obj type=\"VirtualMachine\">vm-1</obj>"
                   "</fault><localizedMessage>gone</localizedMessage></error>",
                   &lf));
  ASSERT_NE(lf.Fault.As<ManagedObjectNotFound>(), nullptr);
  EXPECT_EQ(lf.Fault.As<ManagedObjectNotFound>()->Obj.Value, "vm-1");
  EXPECT_NE(lf.Fault.Get(), nullptr);  // seen through its base
  LocalizedMethodFault plain;
  ASSERT_TRUE(Read("<error><fault><faultMessage><key>x</key></faultMessage></fault></error>", &plain));
  ASSERT_NE(plain.Fault.As<MethodFault>(), nullptr);
}

TEST(TypesTest, RegistryLookup) {
  auto f = TypeFunc();
  auto [mor, found] = f("ManagedObjectReference");
  ASSERT_TRUE(found);
  EXPECT_EQ(mor, xml::TypeOf<ManagedObjectReference>());
  EXPECT_EQ(f("zyvo25:ManagedObjectReference").first, mor);
  EXPECT_EQ(f("zyvo25:TaskInfo").first, xml::TypeOf<TaskInfo>());
  EXPECT_EQ(f("BaseMethodFault").first, xml::TypeOf<MethodFault>());
  EXPECT_EQ(f("ArrayOfString").first, xml::TypeOf<ArrayOfString>());
  EXPECT_EQ(f("VirtualMachinePowerState").first, xml::TypeOf<VirtualMachinePowerState>());
  EXPECT_FALSE(f("zyvo25:").second);
  EXPECT_FALSE(f("vexo:TaskInfo").second);
  EXPECT_FALSE(f("AnyType").second);
}

TEST(TypesTest, ReferenceTextForm) {
  ManagedObjectReference r{"HostSystem", "host-12", "guid-1"};
  EXPECT_EQ(r.String(), "HostSystem:host-12");
  ManagedObjectReference p{"x", "y", "g"};
  EXPECT_TRUE(p.FromString("Datastore:datastore-1:extra"));
  EXPECT_EQ(p.Type, "Datastore");
  EXPECT_EQ(p.Value, "datastore-1:extra");
  EXPECT_EQ(p.ServerGUID, "g");
  EXPECT_TRUE(p.FromString("Folder:"));
  EXPECT_EQ(p.Value, "");
  ManagedObjectReference q{"a", "b", ""};
  EXPECT_FALSE(q.FromString("Folder"));
  EXPECT_EQ(q, (ManagedObjectReference{"a", "b", ""}));
  std::unordered_set<ManagedObjectReference> set{r, r, ManagedObjectReference{"HostSystem", "host-12", ""}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(r.Reference(), r);
}

TEST(TypesTest, ByteSliceForm) {
  HostSecret s;
  s.Data = ByteSlice{0, 127, 128, 255};
  auto out = xml::Marshal(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "<HostSecret><data>0</data><data>127</data><data>-128</data><data>-1</data></HostSecret>");
  HostSecret back;
  ASSERT_TRUE(Read(*out, &back));
  EXPECT_EQ(back.Data, s.Data);

  struct Case {
    const char* text;
    const char* err;
    int want;
  } cases[] = {
      {"-1", nullptr, 255},
      {"256", "parsing \"data\": uint8 overflow", 0},
      {"40000", "strconv.ParseInt: parsing \"40000\": value out of range", 0},
      {" 1", "strconv.ParseInt: parsing \" 1\": invalid syntax", 0},
      {"-32768", nullptr, 0},
  };
  for (const Case& c : cases) {
    HostSecret h;
    auto st = Read(std::string("<HostSecret><data>") + c.text + "</data></HostSecret>", &h);
    if (c.err == nullptr) {
      ASSERT_TRUE(st) << c.text;
      ASSERT_EQ(h.Data.size(), 1u);
      EXPECT_EQ(h.Data[0], c.want);
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

TEST(TypesTest, PropertyContentAndCounterName) {
  const char* doc =
      "<returnval xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><objects><obj type=\"VirtualMachine\">vm-7"
      "</obj><propSet><name>name</name><val xsi:type=\"xsd:string\">web-01</val></propSet>"
      "<propSet><name>runtime.powerState</name><val xsi:type=\"VirtualMachinePowerState\">poweredOn</val></propSet>"
      "<propSet><name>config.hardware.device</name><val xsi:type=\"ArrayOfVirtualDevice\"><VirtualDevice "
      "xsi:type=\"VirtualVmxnet3\"><key>4000</key><deviceInfo><label>Network adapter 1</label><summary>VM Network"
      "</summary></deviceInfo><backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>VM Network"
      "</deviceName></backing><macAddress>00:50:56:aa:bb:cc</macAddress></VirtualDevice></val></propSet>"
      "<propSet><name>summary.storage.timestamp</name><val xsi:type=\"xsd:dateTime\">2024-01-02T03:04:05.678Z</val>"
      "</propSet></objects></returnval>";
  RetrieveResult r;
  ASSERT_TRUE(Read(doc, &r));
  ASSERT_EQ(r.Objects.size(), 1u);
  const ObjectContent& oc = r.Objects[0];
  EXPECT_EQ(oc.Obj.String(), "VirtualMachine:vm-7");
  ASSERT_EQ(oc.PropSet.size(), 4u);
  EXPECT_EQ(*oc.PropSet[0].Val.As<std::string>(), "web-01");
  EXPECT_EQ(*oc.PropSet[1].Val.As<VirtualMachinePowerState>(), VirtualMachinePowerStatePoweredOn);
  const auto* devs = oc.PropSet[2].Val.As<ArrayOfVirtualDevice>();
  ASSERT_NE(devs, nullptr);
  ASSERT_EQ(devs->VirtualDevice.size(), 1u);
  const auto* nic = devs->VirtualDevice[0].As<VirtualVmxnet3>();
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ(nic->MacAddress, "00:50:56:aa:bb:cc");
  EXPECT_EQ(nic->Key, 4000);
  EXPECT_NE(nic->Backing.As<VirtualEthernetCardNetworkBackingInfo>(), nullptr);
  EXPECT_EQ(oc.PropSet[3].Val.As<xml::Time>()->nsec, 678000000);

  PerfCounterInfo c;
  c.GroupInfo = xml::Poly<ElementDescription>(ElementDescription{{{}, "CPU", ""}, "cpu"});
  c.NameInfo = xml::Poly<ElementDescription>(ElementDescription{{{}, "Usage", ""}, "usage"});
  c.RollupType = PerfSummaryTypeAverage;
  EXPECT_EQ(c.Name(), "cpu.usage.average");
}

}  // namespace
}  // namespace kalto::types

namespace kalto::types {
namespace {

// A value read from a document nested close to the depth limit can be
// written out again.
TEST(TypesTest, DeepValuesRoundTrip) {
  std::string doc = "<val xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"ArrayOfAnyType\">";
  const int n = 4900;  // list items and their slots: two levels each
  for (int i = 0; i < n; ++i) doc += "<anyType xsi:type=\"ArrayOfAnyType\">";
  for (int i = 0; i < n; ++i) doc += "</anyType>";
  doc += "</val>";
  DynamicProperty p;
  xml::Decoder d(doc);
  d.TypeFunc = TypeFunc();
  xml::StartElement root;
  ASSERT_TRUE(d.DecodeElement(&p.Val));
  auto out = xml::Marshal(p);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_GT(out->size(), doc.size());
}

}  // namespace
}  // namespace kalto::types
