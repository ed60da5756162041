/*
 * Checks that descriptors decode to the expected records, that malformed, oversized or too deeply
 * nested ones are refused with a telling error, and that an import spec request reaches the server
 * in the right form. The decoding tests need only text, and mostly build it from one shared
 * template whose virtual system body and extra sections vary. The import tests run in a logged-in
 * simulator session, look up inventory references by path, and check both the typed result and the
 * recorded request body.
 */
#include "kaltolib/ovf/ovf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kaltolib/fault/fault.h"
#include "tests/sim/login/sim_login.h"

namespace kalto::ovf {
namespace {

// A descriptor in the usual form: default namespace OVF, attributes with
// the "ovf:" prefix.
std::string Descriptor(std::string_view virtualSystemBody, std::string_view sections = "") {
  // The format slots run in document order, so sections fills the first and virtualSystemBody the
  // second, the reverse of the parameters. Braces inside the arguments are plain text to fmt; only
  // those in the template are slots. Tests rely on the fixed parts: one file of 4096 bytes, one
  // disk that refers to it, and two networks of which only the first has a description.
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
          xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
  <References><File ovf:id="file1" ovf:href="disk-0.kvd" ovf:size="4096"/></References>
  <DiskSection><Info>disks</Info><Disk ovf:diskId="disk0" ovf:fileRef="file1" ovf:capacity="10"/></DiskSection>
  <NetworkSection><Info>networks</Info><Network ovf:name="Network 1"><Description>mgmt</Description></Network>
    <Network ovf:name="Network 2"/></NetworkSection>
  {}
  <VirtualSystem ovf:id="korvane-appliance"><Info>the appliance</Info><Name>appliance</Name>
    {}
  </VirtualSystem>
</Envelope>)",
      sections, virtualSystemBody);
}

// Flattens the items to tagged strings, so that one vector comparison checks both the kind and the
// order of the entries.
std::vector<std::string> ItemTexts(const ProductSection& ps) {
  std::vector<std::string> out;
  for (const ProductSectionItem& it : ps.Items) {
    // The two conditions must differ: an item with both members set, or with neither, fails here.
    EXPECT_NE(it.Category.has_value(), static_cast<bool>(it.Property));
    out.push_back(it.Category ? "cat:" + *it.Category : "prop:" + it.Property->Key);
  }
  return out;
}

// Categories and properties alternate here, with a comment, a processing instruction and an
// unknown element among them. A reader that grouped the children by kind would give A, B, p1, p2,
// p3 and fail.
TEST(ProductSectionTest, KeepsCategoriesAndPropertiesInDocumentOrder) {
  auto env = Unmarshal(Descriptor(R"x(
    <ProductSection ovf:class="com.tarvik.pqy" instance="1" ovf:required="TRUE">
      <Info>product</Info><Product>Korvane Server</Product><Vendor>Tarvik</Vendor>
      <Version>9.0.1</Version><FullVersion>9.0.1 build 42</FullVersion>
      <ProductUrl>https://p</ProductUrl><VendorUrl>https://v</VendorUrl><AppUrl>https://a</AppUrl>
      <Category>A</Category>
      <Property ovf:key="p1" ovf:type="string" ovf:userConfigurable="false" ovf:value="d1">
        <Label>first</Label><Value ovf:value="x" ovf:configuration="tiny"/><Value ovf:value="y"/></Property>
      <!-- a comment --><?pi between?>
      <Property ovf:key="p2" ovf:type="password" ovf:password="true"/>
      <Category>
        B
      </Category>
      <Annotation><Nested><Deeper>skipped whole</Deeper></Nested></Annotation>
      <Property ovf:key="p3" ovf:type="uint8" ovf:qualifiers="MinValue(1)"/>
    </ProductSection>
    <ProductSection ovf:required="yes"><Info>second</Info><Version>other</Version></ProductSection>
    <ProductSection><Info>third</Info></ProductSection>)x"));
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE(env->VirtualSystem);
  const VirtualSystem& vs = *env->VirtualSystem;
  EXPECT_EQ(vs.ID, "korvane-appliance");
  ASSERT_EQ(vs.Product.size(), 3u);
  const ProductSection& ps = vs.Product[0];
  // The Annotation and its nested children leave no item, and the second category has lost the
  // line breaks and blanks around its B.
  EXPECT_EQ(ItemTexts(ps), (std::vector<std::string>{"cat:A", "prop:p1", "prop:p2", "cat:B", "prop:p3"}));
  ASSERT_EQ(ps.Property.size(), 3u);
  // This list counts properties alone, so p3 is at index 2 here but at index 4 in Items, where two
  // categories come before it.
  EXPECT_EQ(ps.Property[0].Key, "p1");
  EXPECT_EQ(ps.Property[2].Key, "p3");
  // Each category overwrites the one before, so B remains; A can be found only in Items.
  EXPECT_EQ(ps.Category, "B");
  // Property items hold the same values as the list.
  EXPECT_EQ(ps.Items[1].Property->Default, std::optional<std::string>("d1"));
  // The attribute was written as "false", which must stay distinct from an absent one: the
  // optional is set and holds false.
  EXPECT_EQ(ps.Property[0].UserConfigurable, std::optional<bool>(false));
  EXPECT_EQ(ps.Property[0].Label, std::optional<std::string>("first"));
  ASSERT_EQ(ps.Property[0].Values.size(), 2u);
  EXPECT_EQ(ps.Property[0].Values[0].Configuration, std::optional<std::string>("tiny"));
  EXPECT_EQ(ps.Property[1].Password, std::optional<bool>(true));
  EXPECT_EQ(ps.Property[2].Qualifiers, std::optional<std::string>("MinValue(1)"));
  EXPECT_EQ(ps.Class, std::optional<std::string>("com.tarvik.pqy"));
  EXPECT_EQ(ps.Instance, std::optional<std::string>("1"));
  EXPECT_EQ(ps.Info, "product");
  EXPECT_EQ(ps.Product, "Korvane Server");
  EXPECT_EQ(ps.Vendor, "Tarvik");
  EXPECT_EQ(ps.Version, "9.0.1");
  EXPECT_EQ(ps.FullVersion, "9.0.1 build 42");
  EXPECT_EQ(ps.ProductURL, "https://p");
  EXPECT_EQ(ps.VendorURL, "https://v");
  EXPECT_EQ(ps.AppURL, "https://a");
  // "required": true in any case, any other value false, absent when missing.
  EXPECT_EQ(ps.Required, std::optional<bool>(true));
  EXPECT_EQ(vs.Product[1].Required, std::optional<bool>(false));
  EXPECT_EQ(vs.Product[2].Required, std::nullopt);
  EXPECT_EQ(vs.Product[1].Version, "other");

  // The rest of the envelope, and what the service reads of it.
  ASSERT_EQ(env->References.size(), 1u);
  EXPECT_EQ(env->References[0].Href, "disk-0.kvd");
  EXPECT_EQ(env->References[0].Size, std::optional<uint64_t>(4096));
  ASSERT_TRUE(env->Disk);
  ASSERT_EQ(env->Disk->Disks.size(), 1u);
  // A disk names its file by id: file1 is the ovf:id of the References entry checked above, and
  // the file name is found there.
  EXPECT_EQ(env->Disk->Disks[0].FileRef, std::optional<std::string>("file1"));
  ASSERT_TRUE(env->Network);
  EXPECT_EQ(env->Network->Info, "networks");
  ASSERT_EQ(env->Network->Networks.size(), 2u);
  EXPECT_EQ(env->Network->Networks[0].Name, "Network 1");
  EXPECT_EQ(env->Network->Networks[0].Description, "mgmt");
}

// A virtual system without the section still decodes. Product is then an empty list rather than an
// error, so a caller has to test for that before taking the first element's version.
TEST(ProductSectionTest, WithoutProductSectionTheVersionIsNotAvailable) {
  auto env = Unmarshal(Descriptor(R"(
    <VirtualHardwareSection><Info>hw</Info>
      <Item><rasd:ElementName>2 CPUs</rasd:ElementName><rasd:InstanceID>1</rasd:InstanceID>
        <rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>2</rasd:VirtualQuantity></Item>
      <Config ovf:required="false" ovf:key="firmware" ovf:value="efi"/>
    </VirtualHardwareSection>)",
                                  R"(<DeploymentOptionSection><Info>sizes</Info>
    <Configuration ovf:id="tiny" ovf:default="true"><Label>Tiny</Label><Description>small</Description></Configuration>
  </DeploymentOptionSection>)"));
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE(env->VirtualSystem);
  EXPECT_TRUE(env->VirtualSystem->Product.empty());
  ASSERT_EQ(env->VirtualSystem->VirtualHardware.size(), 1u);
  const VirtualHardwareSection& hw = env->VirtualSystem->VirtualHardware[0];
  ASSERT_EQ(hw.Item.size(), 1u);
  // Element text arrives as typed numbers: the 3 as a 16-bit and the 2 as a 64-bit unsigned value,
  // both optional because an item may lack them.
  EXPECT_EQ(hw.Item[0].ResourceType, std::optional<uint16_t>(3));
  EXPECT_EQ(hw.Item[0].VirtualQuantity, std::optional<uint64_t>(2));
  ASSERT_EQ(hw.Config.size(), 1u);
  EXPECT_EQ(hw.Config[0].Value, "efi");
  ASSERT_TRUE(env->DeploymentOption);
  ASSERT_EQ(env->DeploymentOption->Configuration.size(), 1u);
  EXPECT_EQ(env->DeploymentOption->Configuration[0].Default, std::optional<bool>(true));
}

// Malformed descriptors give the decoder's error and no envelope.
TEST(UnmarshalTest, MalformedDescriptorsFail) {
  // The wanted text is a fragment, so a case does not depend on the full wording of the decoder's
  // message.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // part of the error text
  } cases[] = {
      {"not XML", "no descriptor here", "EOF"},
      {"end inside a product section",
       R"(<Envelope><VirtualSystem ovf:id="x"><ProductSection><Category>A</Category>)", "unexpected EOF"},
      {"bad property attribute",
       Descriptor(R"(<ProductSection><Property ovf:key="k" ovf:userConfigurable="maybe"/></ProductSection>)"),
       "ParseBool"},
      {"mismatched end", Descriptor("<ProductSection><Info>x</Version></ProductSection>"), "closed by"},
  };
  // The depth walk returns Ok when it meets a syntax error, so the messages compared here come
  // from the typed decode that follows it.
  for (const Case& tc : cases) {
    auto env = Unmarshal(tc.text);
    ASSERT_FALSE(env) << tc.name;
    EXPECT_NE(env.error().Text().find(tc.want), std::string::npos) << tc.name << ": " << env.error().Text();
  }
}

// Descriptors come out of downloaded packages: nothing outside the text is
// read, and size and nesting are bounded.
TEST(UnmarshalTest, HostileDescriptorsAreRefused) {
  // The process ID in the name keeps test runs at the same time from sharing a file. The file has
  // to exist with known content, or the later check that this content is absent from the error
  // would prove nothing.
  auto secret = std::filesystem::temp_directory_path() / ("ovf-secret-" + std::to_string(::getpid()));
  std::ofstream(secret) << "TOP-SECRET-CONTENT";
  std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY xxe SYSTEM \"file://" + secret.string() +
                    "\">]><Envelope><VirtualSystem ovf:id=\"x\"><ProductSection><Version>&xxe;</Version>"
                    "</ProductSection></VirtualSystem></Envelope>";
  // Expanded, b would be eight times the ten characters of a, 80 in all. The reference to b is
  // refused as it stands, so no expansion takes place.
  std::string laughs = "<!DOCTYPE Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                       "<Envelope><VirtualSystem ovf:id=\"x\"><Info>&b;</Info></VirtualSystem></Envelope>";
  auto nested = [](int depth) {
    std::string s = "<Envelope><VirtualSystem ovf:id=\"x\"><ProductSection><Annotation>";
    // Four elements are fixed: Envelope, VirtualSystem, ProductSection and Annotation. The loops
    // start at 4 to count them, so a depth of 65 adds 61 inner elements and a depth of 64 adds 60.
    for (int i = 4; i < depth; ++i) s += "<a>";
    for (int i = 4; i < depth; ++i) s += "</a>";
    return s + "</Annotation></ProductSection></VirtualSystem></Envelope>";
  };
  // The run of x alone is as long as the limit; the markup around it takes the text over.
  std::string big = Descriptor("<ProductSection><Info>" + std::string(kMaxDescriptorBytes, 'x') +
                               "</Info></ProductSection>");
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"external entity", xxe, "invalid character entity &xxe;"},
      {"entity expansion", laughs, "invalid character entity &b;"},
      {"too deep", nested(kMaxDepth + 1), "ovf: elements nested deeper than 64"},
      {"too large", big, "ovf: descriptor larger than 16777216 bytes"},
  };
  // The search for the file's content runs for every case, though only the first one names the
  // file.
  for (const Case& tc : cases) {
    auto env = Unmarshal(tc.text);
    ASSERT_FALSE(env) << tc.name;
    EXPECT_NE(env.error().Text().find(tc.want), std::string::npos) << tc.name << ": " << env.error().Text();
    EXPECT_EQ(env.error().Text().find("TOP-SECRET"), std::string::npos) << tc.name;
  }
  std::filesystem::remove(secret);
  // Together with the refused depth of 65 above, accepting 64 pins the bound from both sides.
  auto deepest = Unmarshal(nested(kMaxDepth));
  EXPECT_TRUE(deepest) << deepest.error().Text();

  // A stream is read only up to the bound, not to its end.
  size_t served = 0;
  // This reader never returns zero, the sign for the end of the stream, so only the size check can
  // stop the loop.
  auto endless = Unmarshal(xml::ReadFunc([&](char* buf, size_t n) -> zelc::Result<size_t> {
    std::fill(buf, buf + n, ' ');
    served += n;
    return n;
  }));
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().Text().find("larger than"), std::string::npos);
  // Input is read in chunks of 16384 bytes. After 1024 of them the total is exactly 16777216,
  // which still passes; the next chunk is refused. One chunk beyond the limit is therefore the
  // most that can be served.
  EXPECT_LE(served, kMaxDescriptorBytes + 16384);
  // A stream within the bound reads like the text.
  std::string text = Descriptor("<ProductSection><Version>1.2</Version></ProductSection>");
  size_t at = 0;
  auto streamed = Unmarshal(xml::ReadFunc([&](char* buf, size_t n) -> zelc::Result<size_t> {
    // Serving at most 7 bytes a call makes the text arrive in many short reads that have to be
    // joined. Once all of it is served k is 0, which ends the stream.
    size_t k = std::min<size_t>({n, 7, text.size() - at});
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  }));
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ(streamed->VirtualSystem->Product.at(0).Version, "1.2");
}

class ImportSpecTest : public zelc::testsim::LoggedInTest {
 protected:
  // Asks the simulator for the object at an inventory path and parses the string it answers with.
  // A string that does not parse marks the test as failed, but the test goes on with the reference
  // as it is.
  types::ManagedObjectReference At(const std::string& path) {
    types::ManagedObjectReference ref;
    EXPECT_TRUE(ref.FromString(Control("lookup", {{"path", path}}).get<std::string>())) << path;
    return ref;
  }
};

TEST_F(ImportSpecTest, CreatesTheSpecWithTypedParameters) {
  Manager m = NewManager(api_);
  // The type shows that the reference was taken from the client's service content and not left
  // empty.
  EXPECT_EQ(m.Reference().Type, "OvfManager");
  object::ResourcePool pool(api_, At("/dc1/host/cluster1/Resources"));
  object::Datastore ds(api_, At("/dc1/datastore/datastore1"));
  types::OvfCreateImportSpecParams p;
  p.EntityName = "target-appliance";
  p.Locale = "en";
  p.DeploymentOption = "tiny";
  p.DiskProvisioning = "thin";
  types::OvfNetworkMapping net;
  // Only one of the descriptor's two networks is mapped, which leads to the single warning checked
  // below.
  net.Name = "Network 1";
  net.Network = At("/dc1/network/VM Network");
  p.NetworkMapping = {net};
  p.PropertyMapping = {types::KeyValue{{}, "guestinfo.ip", "10.0.0.5"}};
  Mark();
  auto r = m.CreateImportSpec(bg_, Descriptor("<ProductSection><Version>9</Version></ProductSection>"), pool, ds, p);
  ASSERT_TRUE(r) << r.error().Text();
  // The import spec is held as a polymorphic value; As gives null when it is of another type, so
  // the pointer is asserted before use.
  auto* spec = r->ImportSpec.As<types::VirtualMachineImportSpec>();
  ASSERT_NE(spec, nullptr);
  // The name comes from the parameters, not from the descriptor, whose own name is "appliance".
  EXPECT_EQ(spec->ConfigSpec.Name, "target-appliance");
  ASSERT_EQ(r->FileItem.size(), 1u);
  // Path and size repeat the descriptor's File entry. The size is signed in this type, while the
  // envelope holds it unsigned.
  EXPECT_EQ(r->FileItem[0].Path, "disk-0.kvd");
  EXPECT_EQ(r->FileItem[0].Size, std::optional<int64_t>(4096));
  // The unmapped network is the server's warning, left to the caller.
  ASSERT_EQ(r->Warning.size(), 1u);
  EXPECT_NE(r->Warning[0].LocalizedMessage.find("Network 2"), std::string::npos);
  EXPECT_TRUE(r->Error.empty());

  auto bodies = Requests("CreateImportSpec");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& b = bodies[0];
  EXPECT_NE(b.find(R"(<_this type="OvfManager">)"), std::string::npos) << b;
  // The parameters carry their type in the XML Schema instance namespace.
  size_t cisp = b.find("<cisp ");
  ASSERT_NE(cisp, std::string::npos) << b;
  // The opening tag is cut out up to its closing bracket, so that the same attributes elsewhere in
  // the body cannot satisfy the two checks below.
  std::string tag = b.substr(cisp, b.find('>', cisp) - cisp);
  EXPECT_NE(tag.find(R"(xmlns:_XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance")"), std::string::npos) << tag;
  EXPECT_NE(tag.find(R"(_XMLSchema-instance:type="OvfCreateImportSpecParams")"), std::string::npos) << tag;
  EXPECT_NE(b.find("<resourcePool type=\"ResourcePool\">" + pool.Reference().Value), std::string::npos) << b;
  EXPECT_NE(b.find("<datastore type=\"Datastore\">" + ds.Reference().Value), std::string::npos) << b;
  // The descriptor travels as text.
  EXPECT_NE(b.find("&lt;Envelope"), std::string::npos) << b;
}

TEST_F(ImportSpecTest, ServerFaultIsTheError) {
  object::ResourcePool pool(api_, At("/dc1/host/cluster1/Resources"));
  // This reference is written by hand instead of looked up, and names a datastore the simulator
  // does not have. The pool is looked up as usual, so the datastore is what the server fails to
  // find.
  object::Datastore gone(api_, {"Datastore", "datastore-999", ""});
  auto r = NewManager(api_).CreateImportSpec(bg_, Descriptor(""), pool, gone, {});
  ASSERT_FALSE(r);
  // CreateImportSpec passes the call's error on, and the typed fault must still be recognizable in
  // it; a plain message would not be enough.
  EXPECT_TRUE(fault::Is<types::ManagedObjectNotFound>(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace kalto::ovf
