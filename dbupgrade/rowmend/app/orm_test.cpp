// The mapping file, its lookups and the stored text of objects.
#include <gtest/gtest.h>

#include "lib/fennix/exception.h"
#include "lib/kalto/types.h"
#include "dbupgrade/rowmend/app/object_text.h"
#include "dbupgrade/rowmend/app/orm.h"
#include "tests/dbtest/dbtest.h"

using namespace Yultd::DbHelper;

namespace {

// Parses small mapping files from a temporary folder and checks the records, flags and indexes
// they leave in the process-wide mapping state, then checks separately how objects turn into
// stored text and back. Because that state is global, the fixture empties it before and after a
// test, and the static types are set up before use. Refused input is checked by the return value
// and, for some inputs, by the captured log line too.
class OrmMappingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOrmMapping();
    Kalto::InitializeStaticTypes();
  }
  void TearDown() override { ResetOrmMapping(); }
  dbtest::TempDir dir;
  dbtest::LogCapture log;
};

// The identifier x prefixes object names, class names and paths that are not empty: Foo is found
// as x.Foo and blob as x.blob.
const char kMapping[] = R"(<m>
  <Other/>
  <Dobject name="Foo" identifier="x">
    <OtherDobject name="Bar"/>
    <SaveAsText path="blob" type_id="12abc"/>
    <Table name="A_T" kaldl_name="Foo" isInitTable="false">
      <Column name="ID" type="int" isKey="1" seq="S1"/>
      <Column name="U" type="int" isKey="1" uKey="1"/>
      <Column name="P" type="int" isKey="1" uKey="1" isParentKey="1" path="p.link" dependentTable="C_T"/>
      <Column name="T" type="Int" isKey="true" path=""/>
      <Column name="R" type="long" type_id="7"/>
      <PrimaryKey key="T"/>
      <ForeignKey key="R" ref="YULT_VM" refVal="ID"/>
    </Table>
    <Table name="B_T" kaldl_name="Baz" parentAttr="q" isArray="1" isInitTable="0">
      <Column name="R" type="int"/>
      <ForeignKey key="R" ref="YULT_VM" refVal="ID"/>
    </Table>
    <Table name="C_T" kaldl_name="Qux" parentClass="Foo" parentAttr="q" isArray="1">
      <Column name="R" type="int"/>
      <ForeignKey key="R" ref="YULT_HOST" refVal="ID"/>
    </Table>
  </Dobject>
</m>)";

TEST_F(OrmMappingFile, RecordsKindsFlagsAndPrefixes) {
  ASSERT_TRUE(ParseXmlFile(dir.Write("vmConfigInfo.xml", kMapping)));
  auto& m = GetOrmMapping();
  ASSERT_EQ(m.tablesByDataObject.size(), 2u);
  ASSERT_TRUE(m.tablesByDataObject.count("x.Foo") && m.tablesByDataObject.count("x.Bar"));
  auto& tables = m.tablesByDataObject["x.Foo"];
  ASSERT_EQ(tables.size(), 3u);
  auto& a = *tables[0];
  EXPECT_EQ(a.kaldlNames, std::vector<std::string>{"x.Foo"});
  EXPECT_TRUE(a.isInitTable);  // only "0" clears it
  // A sequence gives kind 2, a unique key 5, and a parent key takes precedence over the unique key
  // with 6. T shows that key flags and type names are matched exactly: "true" is not "1" and "Int"
  // is not "int", so it ends with no key and type 0.
  struct {
    const char* column;
    int kind;
    bool key;
    int type;
  } cols[] = {{"ID", 2, true, 4}, {"U", 5, true, 4}, {"P", 6, true, 4}, {"T", 0, false, 0}, {"R", 1, false, 5}};
  for (auto& c : cols) {
    Fennix::Ref<YultdDbColumnRecord> col;
    a.GetColumn(c.column, col);
    ASSERT_TRUE(col) << c.column;
    EXPECT_EQ(col->kind, c.kind) << c.column;
    EXPECT_EQ(col->isKey, c.key) << c.column;
    EXPECT_EQ(col->type, c.type) << c.column;
  }
  // Kind 4 finds T through the PrimaryKey element, although the kind stored in the column is still
  // 0.
  std::vector<Fennix::Ref<YultdDbColumnRecord>> primary;
  a.GetColumns(4, primary);
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_EQ(primary[0]->name, "T");
  Fennix::Ref<YultdDbColumnRecord> p, t, r;
  a.GetColumn("P", p);
  a.GetColumn("T", t);
  a.GetColumn("R", r);
  EXPECT_EQ(p->path, "x.p.link");
  EXPECT_EQ(p->dependentTable, "C_T");
  // An empty path stays empty; it must not become the bare prefix "x.".
  EXPECT_EQ(t->path, "");
  EXPECT_EQ(r->typeId, 7);
  // Without a type_id attribute the column keeps the default -1.
  EXPECT_EQ(p->typeId, -1);
  // A parent attribute without a parent class is not kept, nor the array flag.
  auto& b = *tables[1];
  EXPECT_EQ(b.parentAttr, "");
  EXPECT_FALSE(b.isArray);
  EXPECT_FALSE(b.isInitTable);
  // Foreign keys of secondary tables: to a table the main table references,
  // a key; to another, a parent reference.
  Fennix::Ref<YultdDbColumnRecord> br, cr;
  b.GetColumn("R", br);
  tables[2]->GetColumn("R", cr);
  // A_T refers to YULT_VM, so the key in B_T gets kind 1; nothing in A_T refers to YULT_HOST, so
  // the key in C_T gets 3.
  EXPECT_EQ(br->kind, 1);
  EXPECT_EQ(cr->kind, 3);
  EXPECT_EQ(tables[2]->parentClass, "x.Foo");
  EXPECT_EQ(tables[2]->parentAttr, "x.q");
  ASSERT_EQ(m.typeIdInfosByPath["x.blob"].size(), 1u);
  // The leading digits of "12abc" count and the rest is ignored.
  EXPECT_EQ(m.typeIdInfosByPath["x.blob"][0]->typeId, 12);
  EXPECT_EQ(m.typeIdInfosByPath["x.blob"][0]->dataObjectNames, (std::vector<std::string>{"x.Foo", "x.Bar"}));
  EXPECT_TRUE(IsLinkPath("x.p.link"));
  // Lookups need the prefixed path, not the one written in the file.
  EXPECT_FALSE(IsLinkPath("p.link"));

  // A foreign key naming no column of its table fails the parse.
  std::string bad = kMapping;
  // The 20 characters end with the blank after the key attribute, so only the key's name changes
  // and the ref attribute stays. Searching with YULT_HOST picks the element of C_T.
  bad.replace(bad.find("<ForeignKey key=\"R\" ref=\"YULT_HOST\""), 20, "<ForeignKey key=\"NO\" ");
  EXPECT_FALSE(ParseXmlFile(dir.Write("bad.xml", bad)));
  EXPECT_TRUE(log.Has("ParseXmlFile Parsing XML file " + dir.File("bad.xml") + " failed"));
  EXPECT_FALSE(ParseXmlFile(dir.File("missing.xml")));
  EXPECT_FALSE(ParseXmlFile(dir.Write("broken.xml", "<m><Dobject>")));
  EXPECT_TRUE(log.Has("ParseXmlFile Failed to parse " + dir.File("broken.xml") + " mapping file"));
  EXPECT_FALSE(ParseXmlFile(""));
}

TEST(ObjectText, StoredFormsAndFailures) {
  Kalto::InitializeStaticTypes();
  auto cfg = Kalto::DataObjectType::Find("zyvo.vm.ConfigInfo")->CreateInstance();
  cfg->GetDataType()->GetProperty("name")->SetText(*cfg, "a <b> & \"c\"");
  std::string soap = Yultd::SerializeToString(cfg.get());
  dbtest::LogCapture log;
  // The higher level lets verbose messages through, so the check for no lines covers them too. The
  // logger is shared by the process, hence the return to 5 at the end.
  Fennix::Service::GetDefaultLogger()->SetLevel(6);
  auto back = Yultd::DeserializeFromString(soap, false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equals(*cfg));
  EXPECT_TRUE(log.Lines().empty());
  // Empty text gives null even with the flag that makes unreadable text throw.
  EXPECT_FALSE(Yultd::DeserializeFromString("", true));
  EXPECT_EQ(Yultd::SerializeToString(nullptr), "");
  // Dropping 4 characters in front and 6 at the end removes the obj tag names, 10 in all, so the
  // same attributes and content now sit in a val element.
  auto fromConfig = Yultd::DeserializeFromString("<config><val" + soap.substr(4, soap.size() - 10) + "</val></config>", false);
  ASSERT_TRUE(fromConfig);
  EXPECT_TRUE(fromConfig->Equals(*cfg));
  EXPECT_TRUE(log.Has("Failed to deserialize object using SOAP deserializer"));
  EXPECT_FALSE(Yultd::DeserializeFromString("not xml", false));
  EXPECT_THROW(Yultd::DeserializeFromString("not xml", true), Fennix::Exception);
  // Another type than the property's, and nesting beyond the bound.
  EXPECT_FALSE(Yultd::DeserializeFromString("<obj type=\"no.such.Type\"/>", false));
  std::string deep = "<obj type=\"zyvo.vm.ConfigInfo\">";
  for (int i = 0; i < 70; ++i) deep += "<hardware>";
  EXPECT_FALSE(Yultd::DeserializeFromString(deep, false));
  Fennix::Service::GetDefaultLogger()->SetLevel(5);
}

}  // namespace
