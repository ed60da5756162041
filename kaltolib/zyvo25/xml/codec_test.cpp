#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"
#include "kaltolib/zyvo25/xml/testdata/bad.h"
#include "kaltolib/zyvo25/xml/testdata/records.h"
#include "kaltolib/zyvo25/xml/typeinfo.h"

namespace kalto::xml {

// A type whose hooks misbehave: the element hook returns right after the
// start element, and the writing hook leaves an element open.
struct Lazy {
  int v = 0;
};
template <>
struct TypeTraits<Lazy> {
  static const Type* Get() {
    static const Hooks hooks = [] {
      Hooks h;
      h.marshalXML = [](const void*, Encoder& e, const StartElement& s) -> zelc::Status {
        StartElement open = s;
        open.Name.Local = "open";
        return e.EncodeElement(std::string("x"), open);
      };
      h.unmarshalXML = [](void*, Decoder&, const StartElement&) -> zelc::Status { return zelc::Ok(); };
      h.onRef = true;
      return h;
    }();
    static const Type t = [] {
      Type x = RecordType<Lazy>("Lazy", "xml_test.Lazy", {});
      x.hooks = &hooks;
      return x;
    }();
    return &t;
  }
};

// A type of no kind the type attribute can name, and whose text hook
// records the thread it runs on, or throws as an allocation would.
struct Odd {
  int mode = 0;  // 0: text, 1: no memory, 2: another exception
};
inline std::atomic<pid_t> gOddThread{0};
template <>
struct TypeTraits<Odd> {
  static const Type* Get() {
    static const Hooks hooks = [] {
      Hooks h;
      h.marshalText = [](const void* v) -> zelc::Result<std::string> {
        gOddThread = static_cast<pid_t>(::syscall(SYS_gettid));
        int mode = static_cast<const Odd*>(v)->mode;
        if (mode == 1) throw std::bad_alloc();
        if (mode == 2) throw std::length_error("basic_string::_M_create");
        return std::string("odd");
      };
      return h;
    }();
    static const Type t = [] {
      Type x = RecordType<Odd>("Odd", "xml_test.Odd", {});
      x.hooks = &hooks;
      return x;
    }();
    return &t;
  }
};
struct OddMap {
  int v = 0;
};
template <>
struct TypeTraits<OddMap> {
  static const Type* Get() {
    static const Type t = [] {
      Type x = RecordType<OddMap>("", "map[string]int", {});
      x.kind = Kind::Map;
      x.hooks = TypeOf<Odd>()->hooks;
      return x;
    }();
    return &t;
  }
};

namespace {

using namespace records;

const char kXSIDecl[] = "xmlns:_XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" ";

template <class T>
std::string M(const T& v) {
  auto r = Marshal(v);
  if (!r) return "ERR " + r.error().Text();
  return *r;
}

// A registry of the test records, like the API's.
std::pair<const Type*, bool> TestTypes(std::string_view name) {
  if (name == "Base" || name == "BaseBase") return {TypeOf<Base>(), true};
  if (name == "Derived") return {TypeOf<Derived>(), true};
  if (name == "Ref") return {TypeOf<Ref>(), true};
  return {nullptr, false};
}

template <class T>
zelc::Status Read(std::string_view doc, T* v) {
  Decoder d(doc);
  d.TypeFunc = TestTypes;
  return d.DecodeElement(v);
}

TEST(WriterTest, TypeAttributesAndPrefixes) {
  Slots s;
  s.Val = Any::Of<int32_t>(5);
  EXPECT_EQ(M(s), std::string("<Slots><val ") + kXSIDecl + "_XMLSchema-instance:type=\"xsd:int\">5</val></Slots>");

  RefHolder h;
  h.Obj = Ref{"Folder", "group-d1", ""};
  EXPECT_EQ(M(h), std::string("<RefHolder><obj type=\"Folder\" ") + kXSIDecl +
                      "_XMLSchema-instance:type=\"Ref\">group-d1</obj></RefHolder>");

  Slots many;
  many.Vals = {Any::Of<std::string>("a"), Any::Of<bool>(true), Any::Of(std::vector<uint8_t>{'h', 'i'}),
               Any::Of(Base{"k"})};
  std::string d = kXSIDecl;
  EXPECT_EQ(M(many), "<Slots><vals " + d + "_XMLSchema-instance:type=\"xsd:string\">a</vals><vals " + d +
                         "_XMLSchema-instance:type=\"xsd:boolean\">true</vals><vals " + d +
                         "_XMLSchema-instance:type=\"xsd:base64Binary\">hi</vals><vals " + d +
                         "_XMLSchema-instance:type=\"Base\"><key>k</key></vals></Slots>");

  Slots fault;
  fault.Fault = Poly<Base>(Derived{{"k"}, "e"});
  EXPECT_EQ(M(fault), "<Slots><fault " + d + "_XMLSchema-instance:type=\"Derived\"><key>k</key><extra>e</extra></fault></Slots>");
}

TEST(WriterTest, ValuesEmptinessAndEscaping) {
  Simple s;
  s.I8 = -5;
  s.U8 = 200;
  s.I32 = 0;
  s.F32 = 0.1f;
  s.F64 = 1234567;
  s.S = "a<b>&\"'\t\n\r\x01\xff\xef\xbf\xbd";
  s.Raw = {'x', '<'};
  s.C = Color("red");
  s.When = Time::FromUnix(0, 500000000, 3600);
  EXPECT_EQ(M(s),
            "<Simple><i8>-5</i8><u8>200</u8><i32>0</i32><u32>0</u32><i64>0</i64><f32>0.1</f32><f64>1.234567e+06</f64>"
            "<b>false</b><s>a&lt;b&gt;&amp;&#34;&#39;&#x9;&#xA;&#xD;\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd</s>"
            "<raw>x&lt;</raw><when>1970-01-01T01:00:00.5+01:00</when><c>red</c></Simple>");

  Omit o;
  EXPECT_EQ(M(o), "<Omit><when>0001-01-01T00:00:00Z</when><z><key></key></z></Omit>");
  o.I32 = 1;
  o.B = true;
  o.S = "s";
  o.L = {"x", "y"};
  o.P = 0;
  EXPECT_EQ(M(o), "<Omit><i32>1</i32><b>true</b><s>s</s><l>x</l><l>y</l><p>0</p>"
                  "<when>0001-01-01T00:00:00Z</when><z><key></key></z></Omit>");

  Text t{"k\"", "a&b", "note-"};
  EXPECT_EQ(M(t), "<Text kind=\"k&#34;\">a&amp;b<!--note- --></Text>");
  t.Note = "a--b";
  EXPECT_EQ(M(t), "ERR xml: comments must not contain \"--\"");

  EXPECT_EQ(M(CData{"x]]>y"}), "<CData><![CDATA[x]]]]><![CDATA[>y]]></CData>");
  EXPECT_EQ(M(CData{""}), "<CData></CData>");
  EXPECT_EQ(M(Inner{"n", "<raw/>&"}), "<Inner><name>n</name><raw/>&</Inner>");
}

TEST(WriterTest, FloatsAsShortestText) {
  struct Case {
    double v;
    bool f32;
    const char* want;
  } cases[] = {
      {0.0001, false, "0.0001"}, {1.5, false, "1.5"}, {123456, false, "123456"}, {1e6, false, "1e+06"},
      {1e-5, false, "1e-05"}, {-0.0, false, "-0"}, {0.1, true, "0.1"}, {3.4e38, true, "3.4e+38"},
      {std::numeric_limits<double>::infinity(), false, "+Inf"}, {-std::numeric_limits<double>::infinity(), false, "-Inf"},
      {std::nan(""), false, "NaN"}, {1e21, false, "1e+21"}, {100, false, "100"},
  };
  for (const Case& c : cases) {
    std::string got = c.f32 ? M(static_cast<float>(c.v)) : M(c.v);
    std::string name = c.f32 ? "float32" : "float64";
    EXPECT_EQ(got, "<" + name + ">" + c.want + "</" + name + ">") << c.v;
  }
}

TEST(WriterTest, NamesChainsAndNamespaces) {
  EXPECT_EQ(M(std::string("t")), "<string>t</string>");
  EXPECT_EQ(M(std::vector<Base>{{"a"}, {"b"}}), "<Base><key>a</key></Base><Base><key>b</key></Base>");
  EXPECT_EQ(M(std::optional<Base>()), "");
  EXPECT_EQ(M(Any()), "");

  Chain c;
  EXPECT_EQ(M(c), "<Chain><x><y></y><c></c></x></Chain>");
  c.B = std::string("b");
  c.A = "a";
  EXPECT_EQ(M(c), "<Chain><x><y><a>a</a><b>b</b></y><c></c></x></Chain>");

  Named n;
  n.V = "v";
  EXPECT_EQ(M(n), "<thing xmlns=\"urn:a\"><v>v</v></thing>");
  Unnamed u;
  u.XMLName = Name{"", "dyn"};
  u.V = "t";
  EXPECT_EQ(M(u), "<dyn>t</dyn>");

  // An element hook through EncodeElement, and the errors of the writer.
  std::string out;
  Encoder e(&out);
  StartElement s;
  s.Name = Name{"urn:x", "r"};
  EXPECT_TRUE(e.EncodeElement(Unnamed{}, s));
  EXPECT_EQ(out, "<r xmlns=\"urn:x\"></r>");
  EXPECT_EQ(e.EncodeElement(1, StartElement{}).error().Text(),
            "xml: EncodeElement of StartElement with missing name");
  EXPECT_TRUE(e.Close());
  EXPECT_TRUE(e.Close());
  EXPECT_EQ(e.Encode(1).error().Text(), "use of closed Encoder");
}

TEST(FieldTableTest, RulesAndErrors) {
  auto modes = GetTypeInfo(TypeOf<bad::Modes>());
  ASSERT_TRUE(modes);
  const auto& f = (*modes)->fields;
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].flags, fAttr);
  EXPECT_EQ(f[0].name, "A");
  EXPECT_EQ(f[1].flags, fAny | fElement);
  EXPECT_EQ(f[2].flags, fElement);
  EXPECT_EQ(f[2].name, "attr");
  EXPECT_EQ(f[3].flags, fAny | fAttr);

  auto chain = GetTypeInfo(TypeOf<Chain>());
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->fields[0].parents, (std::vector<std::string>{"x", "y"}));

  auto hide = GetTypeInfo(TypeOf<bad::Hide>());
  ASSERT_TRUE(hide);
  ASSERT_EQ((*hide)->fields.size(), 1u);
  EXPECT_EQ((*hide)->fields[0].idx, std::vector<int>{1});

  struct Case {
    const Type* t;
    const char* want;
  } cases[] = {
      {TypeOf<bad::BadXMLNameAttr>(), "xml: invalid tag in field XMLName of type bad.BadXMLNameAttr: \",attr\""},
      {TypeOf<bad::BadNamedAny>(), "xml: invalid tag in field A of type bad.BadNamedAny: \"a,any\""},
      {TypeOf<bad::BadTrailing>(), "xml: trailing '>' in field A of type bad.BadTrailing"},
      {TypeOf<bad::BadChainAttr>(), "xml: x>a chain not valid with attr flag"},
      {TypeOf<bad::BadNamespace>(), "xml: namespace without name in field A of type bad.BadNamespace: \"urn:x ,attr\""},
      {TypeOf<bad::Clash>(), "bad.Clash field \"X\" with tag \"x\" conflicts with field \"X\" with tag \"x\""},
      {TypeOf<bad::BadConflict>(),
       "xml: name \"other\" in tag of bad.BadConflict.W conflicts with name \"wrapped\" in bad.Wrapped.XMLName"},
  };
  for (const Case& c : cases) {
    auto ti = GetTypeInfo(c.t);
    ASSERT_FALSE(ti) << c.t->printed;
    EXPECT_EQ(ti.error().Text(), c.want);
  }
  EXPECT_NE(GetTypeInfo(TypeOf<bad::Clash>()).error().Payload<TagPathError>(), nullptr);
  EXPECT_EQ(BasicTypeByName("xsd:long"), TypeOf<int64_t>());
  EXPECT_EQ(TypeToString(TypeOf<Int>()), "xsd:long");
  EXPECT_EQ(BasicTypeByName("xs:int"), nullptr);
}

TEST(FieldTableTest, EmbeddedAbsentReference) {
  bad::EmbedsOpt e;
  e.Y = "y";
  EXPECT_EQ(M(e), "<EmbedsOpt><y>y</y></EmbedsOpt>");
  ASSERT_TRUE(Read("<EmbedsOpt><x>1</x></EmbedsOpt>", &e));
  ASSERT_TRUE(e.Inner1);
  EXPECT_EQ(e.Inner1->X, "1");
}

// The index by which the reader finds a child's fields: names of up to and
// over eight bytes, names that share their first eight bytes or their length,
// fields added to a name twice, and names it does not hold.
TEST(FieldTableTest, LocalIndexFindsEachNameItHolds) {
  const std::vector<std::string> names = {"a", "ab", "key", "numCpu", "uuid1234", "uuid12345", "uuid12346",
                                          "numVirtualDisks", "numVirtualCpus", "b", "abcdefgh", "abcdefgi",
                                          "x", "y", "z", "w", "v", "u", "t", "s"};
  LocalIndex index;
  for (size_t i = 0; i < names.size(); ++i) index.Add(names[i], static_cast<uint32_t>(i));
  index.Add(names[3], 100);
  for (size_t i = 0; i < names.size(); ++i) {
    const LocalIndex::Entry* e = index.Find(names[i]);
    ASSERT_NE(e, nullptr) << names[i];
    auto got = index.Fields(*e);
    std::vector<uint32_t> want = {static_cast<uint32_t>(i)};
    if (i == 3) want.push_back(100);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << names[i];
  }
  for (std::string_view missing : {"", "c", "abc", "uuid123", "uuid12347", "numVirtualDisk", "abcdefgh0", "keys"}) {
    EXPECT_EQ(index.Find(missing), nullptr) << missing;
  }
  EXPECT_EQ(LocalIndex().Find("a"), nullptr);
}

TEST(ReaderTest, PolymorphicSlots) {
  Slots s;
  ASSERT_TRUE(Read("<Slots><val xmlns:x=\"http://www.w3.org/2001/XMLSchema-instance\" x:type=\"xsd:int\"> 42 </val>"
                   "<vals xsi:type=\"xsd:string\"> a </vals><vals xsi:type=\"xsd:base64Binary\">AAEC</vals>"
                   "<vals xsi:type=\"xs:int\">1</vals><vals xsi:type=\"Nope\">1</vals><vals>2</vals>"
                   "<fault xsi:type=\"Derived\"><key>k</key><extra>e</extra></fault><plain>p</plain></Slots>",
                   &s));
  ASSERT_NE(s.Val.As<int32_t>(), nullptr);
  EXPECT_EQ(*s.Val.As<int32_t>(), 42);
  ASSERT_EQ(s.Vals.size(), 5u);
  EXPECT_EQ(*s.Vals[0].As<std::string>(), " a ");
  EXPECT_EQ(*s.Vals[1].As<std::vector<uint8_t>>(), (std::vector<uint8_t>{'A', 'A', 'E', 'C'}));
  EXPECT_TRUE(s.Vals[2].Empty());
  EXPECT_TRUE(s.Vals[3].Empty());
  EXPECT_TRUE(s.Vals[4].Empty());
  ASSERT_NE(s.Fault.As<Derived>(), nullptr);
  EXPECT_TRUE(s.Fault.IsRef());
  EXPECT_EQ(s.Fault.Get()->Key, "k");
  EXPECT_EQ(s.Fault.As<Derived>()->Extra, "e");
  EXPECT_TRUE(s.Plain.Empty());

  Slots base;
  ASSERT_TRUE(Read("<Slots><fault><key>b</key></fault></Slots>", &base));
  ASSERT_NE(base.Fault.As<Base>(), nullptr);
  EXPECT_EQ(base.Fault.Get()->Key, "b");
  // A second occurrence reads into the record already held.
  ASSERT_TRUE(Read("<Slots><fault xsi:type=\"Ref\"><key>c</key></fault></Slots>", &base));
  EXPECT_EQ(base.Fault.Get()->Key, "c");

  Slots wrong;
  auto st = Read("<Slots><fault xsi:type=\"xsd:int\">1</fault></Slots>", &wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(wrong.Fault.Empty());

  Slots t;
  EXPECT_FALSE(Read("<Slots><val xsi:type=\"xsd:dateTime\"></val></Slots>", &t));

  AnyElem a;
  ASSERT_TRUE(Read("<AnyElem><known>k</known><x xsi:type=\"Base\"><key>1</key></x><y xsi:type=\"Base\"/></AnyElem>", &a));
  ASSERT_NE(a.Other.As<Base>(), nullptr);
  EXPECT_EQ(a.Other.As<Base>()->Key, "1");
}

TEST(ReaderTest, TextConversions) {
  struct Case {
    const char* elem;
    const char* text;
    const char* wantErr;  // nullptr: no error
  } cases[] = {
      {"u8", "-1", nullptr}, {"u8", "256", "strconv.ParseUint: parsing \"256\": value out of range"},
      {"u8", "-129", "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"u8", " -1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"i32", " -1 ", nullptr}, {"b", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"f64", "0x1p-2", nullptr}, {"f64", "-Infinity", nullptr}, {"i8", "128", "strconv.ParseInt: parsing \"128\": value out of range"},
      {"i32", "1x", "strconv.ParseInt: parsing \"1x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Simple s;
    std::string doc = std::string("<Simple><") + c.elem + ">" + c.text + "</" + c.elem + "></Simple>";
    auto st = Read(doc, &s);
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(st) << doc << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << doc;
      EXPECT_EQ(st.error().Text(), c.wantErr);
    }
  }
  Simple s;
  ASSERT_TRUE(Read("<Simple><u8>-1</u8><i32>1<!--c-->2</i32><f64>0x1p-2</f64><s> a </s><raw></raw>"
                   "<when>2024-02-29T10:20:30.25-02:30</when><c>green</c><b>True</b><x><i32>9</i32></x></Simple>",
                   &s));
  EXPECT_EQ(s.U8, 255);
  EXPECT_EQ(s.I32, 12);
  EXPECT_EQ(s.F64, 0.25);
  EXPECT_EQ(s.S, " a ");
  EXPECT_TRUE(s.B);
  EXPECT_EQ(s.C, "green");
  EXPECT_EQ(s.When.Format().value(), "2024-02-29T10:20:30.25-02:30");
  Simple empty{1, 1, 1, 1, 1, 1, 1, true, "x", {}, {}, {}};
  ASSERT_TRUE(Read("<Simple><i8/><u8/><i32/><u32/><i64/><f32/><f64/><b/><s/></Simple>", &empty));
  EXPECT_EQ(empty.I8, 0);
  EXPECT_EQ(empty.F64, 0);
  EXPECT_FALSE(empty.B);
  EXPECT_EQ(empty.S, "");
}

TEST(ReaderTest, StructureAttributesAndErrors) {
  TypeAttrRec r;
  ASSERT_TRUE(Read("<r xsi:type=\"ManagedObjectReference\" type=\"Folder\">f</r>", &r));
  EXPECT_EQ(r.Type, "Folder");
  TypeAttrRec r2;
  ASSERT_TRUE(Read("<r type=\"Folder\" xsi:type=\"ManagedObjectReference\">f</r>", &r2));
  EXPECT_EQ(r2.Type, "Folder");

  AttrAny aa;
  ASSERT_TRUE(Read("<x a=\"1\" b=\"2\" c=\"3\"/>", &aa));
  EXPECT_EQ(aa.A, "1");
  ASSERT_EQ(aa.Rest.size(), 2u);
  EXPECT_EQ(aa.Rest[1].Name.Local, "c");

  Chain c;
  ASSERT_TRUE(Read("<Chain><x><y><a>1</a><q/><b>2</b></y><c>3</c></x></Chain>", &c));
  EXPECT_EQ(c.A, "1");
  EXPECT_EQ(*c.B, "2");
  EXPECT_EQ(c.C, "3");

  Inner in;
  ASSERT_TRUE(Read("<Inner><name>n</name><b a='1'>t&amp;<c/></b></Inner>", &in));
  EXPECT_EQ(in.XML, "<name>n</name><b a='1'>t&amp;<c/></b>");

  Lists l;
  ASSERT_TRUE(Read("<L><s>a</s><s>b</s><i>1</i><i>x</i></L>", &l).has_value() == false);
  EXPECT_EQ(l.S, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l.I, (std::vector<int32_t>{1}));  // the failing item is removed again

  Named n;
  EXPECT_EQ(Read("<other/>", &n).error().Text(), "expected element type <thing> but have <other>");
  EXPECT_EQ(Read("<thing/>", &n).error().Text(), "expected element <thing> in name space urn:a but have no name space");
  SoapThing st;
  EXPECT_EQ(Read("<Envelope/>", &st).error().Text(),
            "expected element <Envelope> in name space http://schemas.xmlsoap.org/soap/envelope/ but have no name space");
  EXPECT_NE(Read("<thing/>", &n).error().Payload<UnmarshalError>(), nullptr);

  std::array<int32_t, 2> arr{};
  EXPECT_EQ(Read("<a/>", &arr).error().Text(), "unknown type [2]int32");
  Decoder d("<a/>");
  EXPECT_EQ(d.DecodeValue(TypeOf<int>(), nullptr, nullptr).error().Text(), "nil pointer passed to Unmarshal");
}

TEST(ReaderTest, DepthLimit) {
  std::string doc;
  for (int i = 0; i < 10001; ++i) doc += "<n>";
  Nest n;
  auto st = Read(doc, &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exceeded max depth");
}

TEST(ReaderTest, RoundTrip) {
  Simple s;
  s.I8 = -128;
  s.U8 = 255;
  s.I32 = -7;
  s.U32 = 4000000000u;
  s.I64 = std::numeric_limits<int64_t>::min();
  s.F32 = 3.25f;
  s.F64 = 1e-300;
  s.B = true;
  s.S = "tab\t nl\n quote\" amp&";
  s.Raw = {'a', 'b'};
  s.When = Time::FromUnix(1700000000, 123000000, 0);
  s.C = Color("red");
  auto text = Marshal(s);
  ASSERT_TRUE(text);
  Simple back;
  ASSERT_TRUE(Read(*text, &back));
  EXPECT_EQ(back.I8, s.I8);
  EXPECT_EQ(back.U32, s.U32);
  EXPECT_EQ(back.I64, s.I64);
  EXPECT_EQ(back.F64, s.F64);
  EXPECT_EQ(back.S, s.S);
  EXPECT_EQ(back.Raw, s.Raw);
  EXPECT_EQ(back.When, s.When);
}

TEST(HookTest, ElementHookMustConsumeItsElement) {
  Lazy l;
  Decoder d("<lazy><x/></lazy>");
  auto st = d.DecodeElement(&l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "xml: (*xml_test.Lazy).UnmarshalXML did not consume entire <lazy> element");
  // A hook that writes a whole element of its own is fine.
  EXPECT_EQ(Marshal(l).value(), "<open>x</open>");
}

TEST(WorkerTest, FailuresComeBackAsErrorsOnAReusedThread) {
  // A declaration the type attribute cannot name ends the write, not the process.
  Slots s;
  s.Val = Any::Of<OddMap>(OddMap{});
  auto r = Marshal(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "xml: don't know what to do for type: map[string]int");
  // Exceptions on the codec's thread: no memory for a huge value, or another.
  struct Case {
    int mode;
    const char* error;
  } cases[] = {{1, "xml: out of memory"}, {2, "xml: basic_string::_M_create"}};
  for (const auto& c : cases) {
    s.Val = Any::Of<Odd>(Odd{c.mode});
    auto failed = Marshal(s);
    ASSERT_FALSE(failed) << c.mode;
    EXPECT_EQ(failed.error().Text(), c.error);
  }
  // One call after another runs on the same worker; calls at the same time
  // each get one.
  s.Val = Any::Of<Odd>(Odd{});
  ASSERT_TRUE(Marshal(s));
  pid_t first = gOddThread;
  ASSERT_TRUE(Marshal(s));
  EXPECT_EQ(gOddThread.load(), first);
  EXPECT_NE(first, static_cast<pid_t>(::syscall(SYS_gettid)));
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      std::string doc;
      for (int d = 0; d < 5000; ++d) doc += "<n>";
      for (int d = 0; d < 5000; ++d) doc += "</n>";
      for (int k = 0; k < 5; ++k) {
        Nest n;
        Decoder dec(doc);
        if (dec.DecodeElement(&n)) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(ReaderTest, AttributeAndTextSizesAreBounded) {
  struct Case {
    std::string doc;
    const char* error;  // nullptr: read
  } cases[] = {
      {"<Ref type=\"" + std::string(16, 'a') + "\">v</Ref>", nullptr},
      {"<Ref type=\"" + std::string(17, 'a') + "\">v</Ref>", "attribute value longer than 16 bytes"},
      {"<Ref type=\"a\">" + std::string(64, 'v') + "</Ref>", nullptr},
      {"<Ref type=\"a\">" + std::string(65, 'v') + "</Ref>", "character data longer than 64 bytes"},
      // Text cut by comments and CDATA sections counts as one.
      {"<Ref type=\"a\">" + std::string(40, 'v') + "<!---->" + std::string(25, 'v') + "</Ref>",
       "character data longer than 64 bytes"},
      {"<Ref type=\"a\">" + std::string(40, 'v') + "<![CDATA[" + std::string(25, 'v') + "]]></Ref>",
       "character data longer than 64 bytes"},
      {"<Ref type=\"a\"><!--" + std::string(100, 'c') + "-->v</Ref>", "token longer than 64 bytes"},
      {"<" + std::string(100, 'n') + "/>", "token longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    Decoder d(c.doc);
    d.MaxAttrBytes = 16;
    d.MaxTextBytes = 64;
    Ref r;
    auto st = d.DecodeElement(&r);
    if (!c.error) {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.doc << ": " << st.error().Text();
  }
  Decoder d("<a/>");
  EXPECT_EQ(d.MaxAttrBytes, size_t{1} << 20);
  EXPECT_EQ(d.MaxTextBytes, size_t{64} << 20);
}

TEST(WriterTest, NestedTypedElementsShareTheDeclaration) {
  Slots inner;
  inner.Val = Any::Of<int32_t>(1);
  Slots outer;
  outer.Val = Any::Of(inner);
  outer.Vals = {Any::Of<int32_t>(2)};
  EXPECT_EQ(M(outer), std::string("<Slots><val ") + kXSIDecl +
                          "_XMLSchema-instance:type=\"Slots\"><val _XMLSchema-instance:type=\"xsd:int\">1</val></val>"
                          "<vals " + kXSIDecl + "_XMLSchema-instance:type=\"xsd:int\">2</vals></Slots>");
}

TEST(ReaderTest, InnerXMLAcrossSourceReads) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "<b i=\"" + std::to_string(i) + "\">t&amp;</b>";
  std::string doc = "<Inner><name>n</name>" + body + "</Inner>";
  size_t pos = 0;
  Decoder d([&](char* buf, size_t n) -> zelc::Result<size_t> {
    size_t k = std::min<size_t>({n, 13, doc.size() - pos});
    std::copy_n(doc.data() + pos, k, buf);
    pos += k;
    return k;
  });
  Inner in;
  ASSERT_TRUE(d.DecodeElement(&in));
  EXPECT_EQ(in.Name, "n");
  EXPECT_EQ(in.XML, "<name>n</name>" + body);
}

TEST(WriterTest, GeneratedAttributePrefixes) {
  NsAttrs n{"1", "2", "en", "4", "5"};
  EXPECT_EQ(M(n),
            "<NsAttrs xmlns:x=\"http://a.example/ns/x\" x:a=\"1\" xmlns:x_1=\"http://b.example/ns/x/\" x_1:b=\"2\" "
            "xml:lang=\"en\" xmlns:_=\"urn:weird:name\" _:d=\"4\" xmlns:_xmlthing=\"http://c.example/xmlthing\" "
            "_xmlthing:e=\"5\"></NsAttrs>");
  // Read back through the declarations the writer made.
  NsAttrs back;
  ASSERT_TRUE(Read(M(n), &back));
  EXPECT_EQ(back.B, "2");
  EXPECT_EQ(back.C, "en");
  EXPECT_EQ(back.E, "5");
}

TEST(WriterTest, DestinationWritesAndTheirErrors) {
  std::vector<size_t> writes;
  std::string got;
  Encoder e([&](std::string_view b) -> zelc::Status {
    writes.push_back(b.size());
    got.append(b);
    return zelc::Ok();
  });
  std::vector<std::string> many(2000, "abcdef");
  ASSERT_TRUE(e.Encode(many));
  ASSERT_TRUE(e.Close());
  EXPECT_EQ(got.size(), 2000u * std::string("<string>abcdef</string>").size());
  ASSERT_GT(writes.size(), 1u);
  EXPECT_GE(writes[0], 4096u);  // buffered, not one write per piece

  int calls = 0;
  Encoder failing([&](std::string_view) -> zelc::Status {
    ++calls;
    return zelc::Fail("disk full");
  });
  EXPECT_EQ(failing.Encode(many).error().Text(), "disk full");
  EXPECT_EQ(failing.Encode(1).error().Text(), "disk full");  // the error stays
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kalto::xml
