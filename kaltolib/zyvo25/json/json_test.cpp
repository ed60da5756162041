#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kaltolib/zyvo25/json/json.h"
#include "kaltolib/zyvo25/types/json_codec.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::json {
namespace {

// A small record of the codec's own: exact and case-folded names, options,
// an embedded base and a map.
struct Base {
  std::string Shared;
  int32_t Depth = 0;
};
struct Rec : Base {
  std::string Name;
  std::string Upper;
  int32_t Count = 0;
  int64_t Quoted = 0;
  std::map<std::string, int32_t> M;
  xml::Any Val;
  std::string Hidden;
};

}  // namespace
}  // namespace kalto::json

namespace kalto::xml {
template <>
struct TypeTraits<json::Base> {
  static const Type* Get() {
    static const Member m[] = {
        {"Shared", &TypeOf<std::string>, "shared", [](void* p) -> void* { return &static_cast<json::Base*>(p)->Shared; }},
        {"Depth", &TypeOf<int32_t>, "depth", [](void* p) -> void* { return &static_cast<json::Base*>(p)->Depth; }},
    };
    static const Type t = RecordType<json::Base>("Base", "json.Base", m);
    return &t;
  }
};
template <>
struct TypeTraits<json::Rec> {
  static const Type* Get() {
    using R = json::Rec;
    static const Member m[] = {
        {"Base", &TypeOf<json::Base>, "", [](void* p) -> void* { return static_cast<json::Base*>(static_cast<R*>(p)); },
         true},
        {"Name", &TypeOf<std::string>, "name", [](void* p) -> void* { return &static_cast<R*>(p)->Name; }},
        {"Upper", &TypeOf<std::string>, "NAME", [](void* p) -> void* { return &static_cast<R*>(p)->Upper; }},
        {"Count", &TypeOf<int32_t>, "count,omitempty", [](void* p) -> void* { return &static_cast<R*>(p)->Count; }},
        {"Quoted", &TypeOf<int64_t>, "quoted,string", [](void* p) -> void* { return &static_cast<R*>(p)->Quoted; }},
        {"M", &TypeOf<std::map<std::string, int32_t>>, "m,omitempty", [](void* p) -> void* { return &static_cast<R*>(p)->M; }},
        {"Val", &TypeOf<Any>, "val,typeattr", [](void* p) -> void* { return &static_cast<R*>(p)->Val; }},
        {"Hidden", &TypeOf<std::string>, "hidden", [](void* p) -> void* { return &static_cast<R*>(p)->Hidden; }, false,
         false},
    };
    static const Type t = RecordType<R>("Rec", "json.Rec", m);
    return &t;
  }
};
}  // namespace kalto::xml

namespace kalto::json {
namespace {

struct Owned {
  const xml::Type* t;
  void* p;
  explicit Owned(const xml::Type* type) : t(type), p(type->make()) {}
  ~Owned() { t->destroy(p); }
};

template <class T>
std::string Write(const T& v) {
  std::string out;
  auto st = types::NewJSONEncoder(&out).Encode(v);
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

template <class T>
std::string WriteErr(const T& v) {
  std::string out;
  auto st = types::NewJSONEncoder(&out).Encode(v);
  EXPECT_FALSE(st);
  EXPECT_EQ(out, "");  // nothing reaches the writer
  return st ? "" : st.error().Text();
}

zelc::Status Read(std::string_view text, xml::Any* a) { return types::NewJSONDecoder(text).Decode(a); }

TEST(JSONWriteTest, APISettings) {
  types::DynamicProperty five{"x", xml::Any::Of(int32_t{5})};
  xml::Time t = xml::Time::FromUnix(1700000000, 500000000);
  types::HttpNuvkLeaseInfo info;
  info.Lease = {"HttpNuvkLease", "52", ""};
  types::LocalizedMethodFault lmf;
  lmf.Fault = types::InvalidState{};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Write(five), R"({"_typeName":"DynamicProperty","name":"x","val":{"_typeName":"int","_value":5}})"},
      {Write(types::DynamicProperty{"y", {}}), R"({"_typeName":"DynamicProperty","name":"y","val":null})"},
      {Write(xml::Any::Of(std::vector<std::string>{"a", "b"})), R"({"_typeName":"[]string","_value":["a","b"]})"},
      {Write(xml::Any::Of(std::vector<uint8_t>{1, 2, 250})), R"({"_typeName":"binary","_value":"AQL6"})"},
      {Write(xml::Any::Of(t)), R"({"_typeName":"dateTime","_value":"2023-11-14T22:13:20.5Z"})"},
      {Write(xml::Any::Of(types::VirtualMachinePowerStatePoweredOn)),
       R"({"_typeName":"VirtualMachinePowerState","_value":"poweredOn"})"},
      {Write(xml::Any::Of(std::map<std::string, int32_t>{})), R"({"_typeName":"map[string]int32"})"},
      {Write(xml::Any::Of(std::map<std::string, int32_t>{{"b", 2}, {"a", 1}})),
       R"({"_typeName":"map[string]int32","a":1,"b":2})"},
      {Write(types::DynamicData{}), R"({"_typeName":"DynamicData"})"},
      // The request's target is not written.
      {Write(types::RetrieveServiceContent{{"ServiceInstance", "ServiceInstance", ""}}),
       R"({"_typeName":"RetrieveServiceContent"})"},
      {Write(types::ManagedObjectReference{"HostSystem", "host-1", ""}),
       R"({"_typeName":"ManagedObjectReference","type":"HostSystem","value":"host-1"})"},
      {Write(types::ArrayOfString{{"a"}}), R"({"_typeName":"ArrayOfString","_value":["a"]})"},
      // A reference in a polymorphic member is the record it refers to.
      {Write(lmf), R"({"_typeName":"LocalizedMethodFault","fault":{"_typeName":"InvalidState"}})"},
      {Write(types::TaskInfo{}).substr(0, 61), R"({"_typeName":"TaskInfo","key":"","task":{"_typeName":"Managed)"},
      {Write(std::string("<a&b>\xe2\x80\xa8\x01\xff")), R"({"_typeName":"string","_value":"\u003ca\u0026b\u003e\u2028\u0001\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want + (c.want.ends_with("Managed") ? "" : "\n"));
  // A point in time outside polymorphic members is a plain string.
  types::GuestProcessInfo gp;
  gp.StartTime = t;
  EXPECT_NE(Write(gp).find(R"("startTime":"2023-11-14T22:13:20.5Z")"), std::string::npos) << Write(gp);
}

TEST(JSONWriteTest, PlainAndNumbers) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } floats[] = {{1e21, 64, "1e+21"}, {1e20, 64, "100000000000000000000"}, {1e-7, 64, "1e-7"},
                {0.000001, 64, "0.000001"}, {-2.5, 64, "-2.5"}, {0.1, 32, "0.1"}, {0, 64, "0"},
                {1.5e300, 64, "1.5e+300"}, {123456789, 32, "123456790"}};
  for (const Case& c : floats) {
    std::string out;
    Encoder e(&out);
    auto st = c.bits == 32 ? e.Encode(static_cast<float>(c.v)) : e.Encode(c.v);
    ASSERT_TRUE(st);
    EXPECT_EQ(out, std::string(c.want) + "\n") << c.v;
  }
  // Without discriminator settings the codec is plain JSON; HTML escaping can go.
  std::string out;
  Encoder e(&out);
  e.SetEscapeHTML(false);
  Rec r;
  r.Shared = "s";
  r.Name = "<n>";
  r.Quoted = 7;
  r.Val = xml::Any::Of(int32_t{5});
  ASSERT_TRUE(e.Encode(r));
  EXPECT_EQ(out, R"({"shared":"s","depth":0,"name":"<n>","NAME":"","quoted":"7","val":5})" "\n");

  EXPECT_EQ(WriteErr(xml::Any::Of(std::nan(""))), "json: unsupported value: NaN");
  EXPECT_EQ(WriteErr(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf");
  EXPECT_EQ(WriteErr(Number("1.2.3")), "json: invalid number literal \"1.2.3\"");
  EXPECT_EQ(Write(xml::Any::Of(Number(""))), R"({"_typeName":"Number","_value":0})" "\n");
}

TEST(JSONReadTest, Discriminated) {
  struct Case {
    const char* in;
    std::string want;  // "type=value" or the error
  } cases[] = {
      {R"({"_typeName":"int","_value":5})", "int32=5"},
      {R"({"_value":5,"_typeName":"int"})", "int32=5"},
      {R"({"_typeName":"long","_value":-9007199254740993})", "int64=-9007199254740993"},
      {R"({"_typeName":"zyvo25:VirtualMachinePowerState","_value":"poweredOff"})", "VirtualMachinePowerState=poweredOff"},
      {R"({"_typeName":"[]string","_value":["a","b"]})", "[]string=a,b"},
      {R"({"_typeName":"map[string]int","b":2,"a":1})", "map[string]int32=a:1,b:2"},
      {R"({"_typeName":"ManagedObjectReference","type":"VirtualMachine","value":"vm-1"})",
       "ManagedObjectReference=VirtualMachine:vm-1"},
      {R"({"_typeName":"*ManagedObjectReference","type":"VirtualMachine","value":"vm-2"})",
       "*ManagedObjectReference=VirtualMachine:vm-2"},
      {R"({"_typeName":"dateTime","_value":"2023-11-14T22:13:20.5Z"})", "Time=1700000000"},
      {R"({"_typeName":"binary","_value":"AQL6"})", "[]uint8=3"},
      {R"({"_typeName":"Nope","_value":1})", "json: invalid discriminator type: Nope"},
      {R"({"_typeName":5})", "json: discriminator type at offset 13 is not string"},
      {R"(  {"x":1, "_typeName":""})", "json: discriminator type at offset 22 is empty"},
      {R"({"a":1})", "json: missing discriminator"},
      {R"({"_typeName":"complex128","_value":1})", "json: unsupported discriminator type: complex128"},
      {R"({"_typeName":"[]Nope","_value":[]})", "json: invalid array/slice element type: Nope"},
      {R"({"_typeName":"map[int]string"})", "json: invalid map key type: int"},
      {R"({"_typeName":"map[string]Nope"})", "json: invalid map element type: Nope"},
      {R"({"_typeName":"[x]int","_value":[]})", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {R"({"_typeName":"int"})", "json: discriminated object of type int32 has no _value member"},
      {R"({"_typeName":"int","_value":"five"})", "json: cannot unmarshal string into value of type int32"},
  };
  for (const Case& c : cases) {
    xml::Any a;
    auto st = Read(c.in, &a);
    std::string got;
    if (!st) {
      got = st.error().Text();
    } else if (auto* i = a.As<int32_t>()) {
      got = "int32=" + std::to_string(*i);
    } else if (auto* l = a.As<int64_t>()) {
      got = "int64=" + std::to_string(*l);
    } else if (auto* e = a.As<types::VirtualMachinePowerState>()) {
      got = "VirtualMachinePowerState=" + *e;
    } else if (auto* v = a.As<std::vector<std::string>>()) {
      got = "[]string=" + (*v)[0] + "," + (*v)[1];
    } else if (auto* m = a.As<std::map<std::string, int32_t>>()) {
      got = "map[string]int32=";
      for (const auto& [k, x] : *m) got += (got.back() == '=' ? "" : ",") + k + ":" + std::to_string(x);
    } else if (auto* r = a.As<types::ManagedObjectReference>()) {
      got = std::string(a.IsRef() ? "*" : "") + "ManagedObjectReference=" + r->String();
    } else if (auto* t = a.As<xml::Time>()) {
      got = "Time=" + std::to_string(t->Unix());
    } else if (auto* b = a.As<std::vector<uint8_t>>()) {
      got = "[]uint8=" + std::to_string(b->size());
    } else {
      got = "?";
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// Composite names beyond lists and maps of basic types: fixed arrays,
// references, records and nested composites. What is read is written back
// under its printed name, and a name the reader knows reads back alike.
TEST(JSONReadTest, CompositeDiscriminators) {
  struct Case {
    const char* in;
    std::string out;  // written back, or the error
    bool readsBack;
  } cases[] = {
      {R"({"_typeName":"[3]int","_value":[1,2]})", R"({"_typeName":"[3]int32","_value":[1,2,0]})", true},
      {R"({"_typeName":"[2]string","_value":["a","b","c"]})", R"({"_typeName":"[2]string","_value":["a","b"]})", true},
      {R"({"_typeName":"*[1]boolean","_value":[true]})", R"({"_typeName":"[1]bool","_value":[true]})", true},
      {R"({"_typeName":"[]*string","_value":["a",null]})", R"({"_typeName":"[]*string","_value":["a",null]})", true},
      {R"({"_typeName":"[][]string","_value":[["a"],["b","c"]]})",
       R"({"_typeName":"[][]string","_value":[["a"],["b","c"]]})", true},
      {R"({"_typeName":"map[string]*int","b":2,"a":1})", R"({"_typeName":"map[string]*int32","a":1,"b":2})", true},
      {R"({"_typeName":"[]ManagedObjectReference","_value":[{"type":"VirtualMachine","value":"vm-1"}]})",
       R"({"_typeName":"[]types.ManagedObjectReference","_value":[{"_typeName":"ManagedObjectReference","type":"VirtualMachine","value":"vm-1"}]})",
       false},
      {R"({"_typeName":"map[string]ManagedObjectReference","a":{"type":"Folder","value":"group-d1"}})",
       R"({"_typeName":"map[string]types.ManagedObjectReference","a":{"_typeName":"ManagedObjectReference","type":"Folder","value":"group-d1"}})",
       false},
      {R"({"_typeName":"*[]*ManagedObjectReference","_value":[null]})",
       R"({"_typeName":"[]*types.ManagedObjectReference","_value":[null]})", false},
      {R"({"_typeName":"*map[string][]string","a":["x"]})", R"({"_typeName":"map[string][]string","a":["x"]})", true},
      {R"({"_typeName":"[0]int","_value":[1]})", R"({"_typeName":"[0]int32","_value":[]})", true},
      {R"({"_typeName":"[65537]int","_value":[]})", "json: invalid discriminator type: [65537]int", false},
      {R"({"_typeName":"[-1]int","_value":[]})", "json: invalid discriminator type: [-1]int", false},
      {R"({"_typeName":"[2]Nope","_value":[]})", "json: invalid array/slice element type: Nope", false},
      {R"({"_typeName":"[]*Nope","_value":[]})", "json: invalid array/slice element type: *Nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    xml::Any a;
    auto st = Read(c.in, &a);
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.out);
      continue;
    }
    std::string text = Write(a);
    EXPECT_EQ(text, c.out + "\n");
    if (!c.readsBack) continue;
    xml::Any again;
    ASSERT_TRUE(Read(text, &again));
    EXPECT_EQ(Write(again), text);
  }
  // The exact bound of a fixed array's count still reads.
  xml::Any big;
  ASSERT_TRUE(Read(R"({"_typeName":"[65536]byte","_value":[7]})", &big));
  EXPECT_EQ(big.ConcreteType()->arrayLen, 65536u);
}

TEST(JSONReadTest, RoundTrips) {
  types::DynamicProperty in{"x", xml::Any::Of(int32_t{5})};
  std::string text = Write(in);
  types::DynamicProperty out;
  ASSERT_TRUE(types::NewJSONDecoder(text).Decode(&out));
  EXPECT_EQ(out.Name, "x");
  ASSERT_NE(out.Val.As<int32_t>(), nullptr);
  EXPECT_EQ(*out.Val.As<int32_t>(), 5);

  // A fault in its polymorphic slot comes back as the record, behind a reference.
  types::LocalizedMethodFault lmf;
  types::InvalidState is;
  is.FaultMessage.push_back(types::LocalizableMessage{{}, "k", {}, std::string("m")});
  lmf.Fault = is;
  lmf.LocalizedMessage = "bad state";
  types::LocalizedMethodFault back;
  ASSERT_TRUE(types::NewJSONDecoder(Write(lmf)).Decode(&back));
  ASSERT_NE(back.Fault.Get(), nullptr);
  EXPECT_NE(back.Fault.As<types::InvalidState>(), nullptr);
  EXPECT_TRUE(back.Fault.IsRef());
  EXPECT_EQ(back.LocalizedMessage, "bad state");
  EXPECT_EQ(Write(back), Write(lmf));

  // Lists of basic types, times, bytes and enumerations keep their type.
  for (const xml::Any& v : {xml::Any::Of(std::vector<int64_t>{1, -2}), xml::Any::Of(std::vector<xml::Bool>{true}),
                            xml::Any::Of(xml::Time::FromUnix(1, 7)), xml::Any::Of(std::vector<uint8_t>{}),
                            xml::Any::Of(types::ArrayOfString{{"a", "<"}}), xml::Any::Of(std::string("\xf0\x9f\x99\x82")),
                            xml::Any::Of(Number("-12.5e3")),
                            xml::Any::Of(std::vector<std::vector<uint8_t>>{{1}, {}}),  // "[][]uint8"
                            xml::Any::Of(std::map<std::string, xml::Any>{{"k", xml::Any::Of(1.5)}})}) {
    std::string w = Write(v);
    xml::Any a;
    ASSERT_TRUE(Read(w, &a)) << w;
    EXPECT_EQ(a.ConcreteType(), v.ConcreteType()) << w;
    EXPECT_EQ(Write(a), w);
  }
}

TEST(JSONReadTest, Records) {
  Rec r;
  // The type member is skipped; a name differing in case only fills the
  // field; an exact name wins; the Kelvin sign folds to k.
  auto st = types::NewJSONDecoder(
                R"({"_typeName":"Rec","Name":"a","NAME":"b","COUNT":3,"\u212aEY":1,"Shared":"s","quoted":"12","m":{"_typeName":"x","z":1},"hidden":"h","val":{"_typeName":"boolean","_value":true}})")
                .Decode(&r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Upper, "b");
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(r.Shared, "s");
  EXPECT_EQ(r.Quoted, 12);
  EXPECT_EQ(r.M, (std::map<std::string, int32_t>{{"z", 1}}));
  EXPECT_EQ(r.Hidden, "");
  ASSERT_NE(r.Val.As<bool>(), nullptr);

  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"quoted":12})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"quoted":"1x"})", "json: invalid use of ,string struct tag, trying to unmarshal \"1x\" into int64"},
      {R"({"count":"3"})", "json: cannot unmarshal string into struct field Rec.count of type int32"},
      {R"({"depth":3000000000})", "json: cannot unmarshal number 3000000000 into struct field Rec.depth of type int32"},
      {R"({"m":{"a":"x"}})", "json: cannot unmarshal string into struct field Rec.m of type int32"},
  };
  for (const Case& c : cases) {
    Rec x;
    x.Name = "kept";
    auto s = Decoder(std::string_view(c.in)).Decode(&x);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(x.Name, "kept");
  }
  Decoder strict(std::string_view(R"({"name":"n","other":1})"));
  strict.DisallowUnknownFields();
  Rec x;
  auto s = strict.Decode(&x);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "json: unknown field \"other\"");
  EXPECT_EQ(x.Name, "n");  // reading went on
}

TEST(JSONReadTest, DeferredErrorsOfDiscriminatedRecords) {
  // A member that does not convert is dropped when the record still got
  // something, and reported when every member stayed zero.
  xml::Any a;
  ASSERT_TRUE(Read(R"({"_typeName":"OvfFileItem","deviceId":"d1","size":"big"})", &a));
  ASSERT_NE(a.As<types::OvfFileItem>(), nullptr);
  EXPECT_EQ(a.As<types::OvfFileItem>()->DeviceId, "d1");
  auto st = Read(R"({"_typeName":"OvfFileItem","size":"big"})", &a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into struct field OvfFileItem.size of type int64");
  // Into a family slot only the family's records go.
  types::LocalizedMethodFault f;
  st = types::NewJSONDecoder(R"({"fault":{"_typeName":"int","_value":1}})").Decode(&f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: unsupported discriminator kind: ptr");
  st = types::NewJSONDecoder(R"({"fault":{"_typeName":"ManagedObjectReference"}})").Decode(&f);
  ASSERT_FALSE(st);
  st = types::NewJSONDecoder(R"({"fault":{"type":"x"}})").Decode(&f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMissingDiscriminator));
}

TEST(JSONReadTest, NullAndScalars) {
  // null clears references, lists, maps and slots and leaves the rest.
  types::FindByInventoryPathResponse res;
  res.Returnval = types::ManagedObjectReference{"Folder", "group-1", ""};
  ASSERT_TRUE(types::NewJSONDecoder(R"({"returnval":null})").Decode(&res));
  EXPECT_FALSE(res.Returnval);
  int32_t n = 4;
  ASSERT_TRUE(Decoder(std::string_view("null")).Decode(&n));
  EXPECT_EQ(n, 4);
  types::LocalizedMethodFault f;
  f.Fault = types::InvalidState{};
  ASSERT_TRUE(types::NewJSONDecoder(R"({"fault":null})").Decode(&f));
  EXPECT_TRUE(f.Fault.Empty());

  struct Case {
    const char* in;
    const xml::Type* t;
    const char* err;
  } cases[] = {
      {"300", xml::TypeOf<uint8_t>(), "json: cannot unmarshal number 300 into value of type uint8"},
      {"-1", xml::TypeOf<uint32_t>(), "json: cannot unmarshal number -1 into value of type uint32"},
      {"1e400", xml::TypeOf<double>(), "json: cannot unmarshal number 1e400 into value of type float64"},
      {"1e39", xml::TypeOf<float>(), "json: cannot unmarshal number 1e39 into value of type float32"},
      {"9223372036854775808", xml::TypeOf<int64_t>(),
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"1.5", xml::TypeOf<int32_t>(), "json: cannot unmarshal number 1.5 into value of type int32"},
      {"\"AQ=\"", xml::TypeOf<std::vector<uint8_t>>(), "illegal base64 data at input byte 3"},
      {"[1]", xml::TypeOf<std::string>(), "json: cannot unmarshal array into value of type string"},
      {"true", xml::TypeOf<int8_t>(), "json: cannot unmarshal bool into value of type int8"},
  };
  for (const Case& c : cases) {
    Owned o(c.t);
    auto st = Decoder(std::string_view(c.in)).DecodeValue(c.t, o.p);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.err);
  }
  std::vector<uint8_t> b;
  ASSERT_TRUE(Decoder(std::string_view("\"AQL6\"")).Decode(&b));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 250}));
  ASSERT_TRUE(Decoder(std::string_view("\"AQ==\"")).Decode(&b));
  EXPECT_EQ(b, (std::vector<uint8_t>{1}));
  ASSERT_TRUE(Decoder(std::string_view("\"AQI=\"")).Decode(&b));
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(Decoder(std::string_view("\"A===\"")).Decode(&b));
  EXPECT_FALSE(Decoder(std::string_view("\"AQ=A\"")).Decode(&b));
  std::array<int32_t, 2> arr{9, 9};
  ASSERT_TRUE(Decoder(std::string_view("[1]")).Decode(&arr));
  EXPECT_EQ(arr, (std::array<int32_t, 2>{1, 0}));
  ASSERT_TRUE(Decoder(std::string_view("[1,2,3]")).Decode(&arr));
  EXPECT_EQ(arr, (std::array<int32_t, 2>{1, 2}));
  // Untyped without settings: plain JSON values; numbers as Number on request.
  xml::Any a;
  ASSERT_TRUE(Decoder(std::string_view(R"({"a":[1,"x",true,null]})")).Decode(&a));
  auto* m = a.As<std::map<std::string, xml::Any>>();
  ASSERT_NE(m, nullptr);
  auto* l = m->at("a").As<std::vector<xml::Any>>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 4u);
  EXPECT_EQ(*(*l)[0].As<double>(), 1.0);
  EXPECT_TRUE((*l)[3].Empty());
  Decoder dn(std::string_view("12345678901234567890"));
  dn.UseNumber();
  ASSERT_TRUE(dn.Decode(&a));
  EXPECT_EQ(*a.As<Number>(), "12345678901234567890");
}

TEST(JSONReadTest, SyntaxAndStream) {
  struct Case {
    std::string in;
    std::string err;
    int64_t offset;  // -1: not a syntax error
  } cases[] = {
      {"", "EOF", -1},
      {"   \n", "EOF", -1},
      {"{", "unexpected EOF", -1},
      {"[1,", "unexpected EOF", -1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"tru1", "invalid character '1' in literal true (expecting 'e')", 4},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.e", "invalid character 'e' after decimal point in numeric literal", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {std::string(10001, '[') + std::string(10001, ']'), "invalid character '[' exceeded max depth", 10001},
  };
  for (const Case& c : cases) {
    xml::Any a;
    auto st = Decoder(std::string_view(c.in)).Decode(&a);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.err) << c.in;
    const SyntaxError* se = st.error().Payload<SyntaxError>();
    EXPECT_EQ(se ? se->Offset : -1, c.offset) << c.in;
  }
  xml::Any deep;
  ASSERT_TRUE(Decoder(std::string_view(std::string(10000, '[') + std::string(10000, ']'))).Decode(&deep));
  std::string objs;
  for (int i = 0; i < 10000; ++i) objs += R"({"a":)";
  objs += "1" + std::string(10000, '}');
  ASSERT_TRUE(Decoder(std::string_view(objs)).Decode(&deep));

  // A stream of values, fed one byte at a time; what follows a value stays.
  std::string text = R"( {"_typeName":"int","_value":1} 23 "x")";
  size_t off = 0;
  Decoder d([&](char* b, size_t n) -> zelc::Result<size_t> {
    if (off == text.size() || n == 0) return size_t{0};
    b[0] = text[off++];
    return size_t{1};
  });
  d.SetDiscriminator("_typeName", "_value", &types::KaltoTypeByName);
  xml::Any a;
  ASSERT_TRUE(d.Decode(&a));
  EXPECT_EQ(*a.As<int32_t>(), 1);
  int32_t n = 0;
  ASSERT_TRUE(d.Decode(&n));
  EXPECT_EQ(n, 23);
  std::string s;
  ASSERT_TRUE(d.Decode(&s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(d.Decode(&s).error().Is(zelc::ErrEOF));

  // A value past the bound is refused before it is held whole.
  Decoder big(std::string_view("\"" + std::string(100, 'a') + "\""));
  big.MaxValueBytes = 64;
  auto st = big.Decode(&s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Payload<SyntaxError>(), nullptr);
}

}  // namespace
}  // namespace kalto::json
