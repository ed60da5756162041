#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "quarnrt/data/bump_arena.h"  // QUARN_ARENA_ASAN, with ASan's interface
#include "quarnrt/data/data_definition.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/data/nesting.h"

namespace quarn::data {
namespace {

std::vector<std::string> Ids(const l10n::Messages& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.ID());
  return out;
}

TEST(DataType, Names) {
  EXPECT_EQ(String(DataType::VOID), "VOID");
  EXPECT_EQ(String(DataType::STRUCTURE_REF), "STRUCTURE_REF");
  EXPECT_EQ(String(DataType::ANY_ERROR), "ANY_ERROR");
  EXPECT_EQ(String(static_cast<DataType>(0)), "");
  EXPECT_EQ(String(static_cast<DataType>(16)), "");
}

TEST(DoubleValue, ShortestText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1000000, "1e+06"}, {123456, "123456"}, {0.00001, "1e-05"}, {0.0001, "0.0001"}, {1.5, "1.5"},
      {1234567, "1.234567e+06"}, {0, "0"}, {-2.25, "-2.25"}, {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoubleValue(c.v).String(), c.want) << c.v;
}

TEST(StructValue, FieldAccess) {
  auto s = NewStructValue("s");
  s->SetStringField("name", "x");
  s->SetField("n", NewIntegerValue(4));
  s->SetField("n", NewIntegerValue(5));
  EXPECT_EQ(*s->StringField("name"), "x");
  EXPECT_EQ(s->StringField("n").error().Text(), "quarn.data.structure.getfield.mismatch. Expected string but got INTEGER");
  EXPECT_EQ(s->Field("zz").error().Text(), "quarn.data.structure.getfield.unknown zz");
  EXPECT_EQ(static_cast<IntegerValue&>(**s->Field("n")).Value(), 5);
  EXPECT_EQ(s->FieldNames(), (std::vector<std::string>{"n", "name"}));
  EXPECT_EQ(NewErrorValue("e")->Type(), DataType::ERROR);
}

TEST(ValuePtr, CountsLiveInTheValue) {
  // References of every kind share one count; the value dies with the last,
  // on whichever thread drops it.
  StructValuePtr s = NewStructValue("x");
  s->SetField("n", NewIntegerValue(7));
  DataValuePtr base = s;                             // to the base
  DataValuePtr again(base.get());                    // from the raw pointer
  auto back = static_pointer_cast<StructValue>(base);
  EXPECT_EQ(s.use_count(), 4);
  EXPECT_EQ(dynamic_pointer_cast<ListValue>(base), nullptr);
  EXPECT_EQ(dynamic_pointer_cast<StructValue>(base), s);
  DataValuePtr n = *s->Field("n");
  s.reset();
  base.reset();
  again.reset();
  EXPECT_EQ(back.use_count(), 1);
  std::thread([b = std::move(back)]() mutable { b.reset(); }).join();
  // The field outlives its structure.
  EXPECT_EQ(n.use_count(), 1);
  EXPECT_EQ(static_cast<const IntegerValue&>(*n).Value(), 7);

  // A value no New function made is only borrowed: dropping every
  // reference leaves it to its owner (ASan reports a free of the stack).
  StructValue local("local");
  local.SetField("s", NewStringValue("kept"));
  {
    DataValuePtr borrowed(&local);
    DataValuePtr copy = borrowed;
    std::thread([c = std::move(copy)]() mutable { c.reset(); }).join();
  }
  EXPECT_EQ(*local.StringField("s"), "kept");
  IntegerValue one(1);
  DataValuePtr(&one).reset();
  EXPECT_EQ(one.Value(), 1);
}

TEST(StructValue, FieldTableKeepsByteOrderAndMapRules) {
  // Names arrive in any order, and are kept in ascending byte order.
  FieldTable t{{"b", NewIntegerValue(1)}, {"a\xff", NewIntegerValue(2)}, {"b", NewIntegerValue(3)}};
  EXPECT_EQ(static_cast<IntegerValue&>(*t.at("b")).Value(), 1);  // of a name given twice the first holds
  for (const char* n : {"ab", "", "a", "c", "a\x01"}) t.insert_or_assign(n, NewStringValue(n));
  std::vector<std::string> names;
  for (const auto& [n, _] : t) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a\x01", "ab", "a\xff", "b", "c"}));

  struct Case {
    const char* op;
    const char* name;
    bool inserted;  // what the call answers
    std::size_t size;
  } cases[] = {
      {"assign", "a", false, 7},  {"assign", "aa", true, 8}, {"emplace", "aa", false, 8},
      {"emplace", "d", true, 9},  {"erase", "zz", false, 9}, {"erase", "aa", true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.name);
    auto v = NewStringValue(std::string(c.op) + c.name);
    bool got = std::string_view(c.op) == "assign"    ? t.insert_or_assign(c.name, v).second
               : std::string_view(c.op) == "emplace" ? t.emplace(c.name, v).second
                                                     : t.erase(c.name) == 1;
    EXPECT_EQ(got, c.inserted);
    EXPECT_EQ(t.size(), c.size);
    if (std::string_view(c.op) == "erase") {
      EXPECT_EQ(t.find(c.name), t.end());
    } else {
      EXPECT_EQ(static_cast<StringValue&>(*t.at(c.name)).Value() == std::string(c.op) + c.name,
                c.inserted || std::string_view(c.op) == "assign");
    }
  }
  EXPECT_THROW(t.at("absent"), std::out_of_range);
  EXPECT_EQ(t.count("a\xff"), 1u);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](const auto& x, const auto& y) { return x.first < y.first; }));
}

TEST(Validate, FieldsFoundAmongOthersInByteOrder) {
  DefinitionTable defs;
  for (const char* n : {"a", "a\xff", "ab", "b\x01", "z"}) defs[n] = NewIntegerDefinition();
  defs["opt"] = NewOptionalDefinition(NewIntegerDefinition());
  auto def = NewStructDefinition("p", defs);
  auto v = NewStructValue("p");
  for (const char* n : {"z", "\x01", "ab", "a\x80", "a", "b", "b\x01", "zz", "a\xff"}) v->SetField(n, NewIntegerValue(1));
  EXPECT_TRUE(def->Validate(v.get()).empty());

  // Each field missing or wrong in turn is the one reported.
  for (const char* n : {"a", "a\xff", "ab", "b\x01", "z"}) {
    SCOPED_TRACE(n);
    auto missing = NewStructValue("p", v->Fields());
    const_cast<FieldTable&>(missing->Fields()).erase(n);
    auto errs = def->Validate(missing.get());
    ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.structure.field.missing"}));
    EXPECT_EQ(errs[0].Args().at("fieldName"), n);
    auto wrong = NewStructValue("p", v->Fields());
    wrong->SetField(n, NewStringValue("1"));
    errs = def->Validate(wrong.get());
    ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.validate.mismatch", "quarn.data.structure.field.invalid"}));
    EXPECT_EQ(errs[1].Args().at("fieldName"), n);
  }

  // A copy of a definition checks by its own fields once the first is gone.
  std::optional<StructDefinition> copy;
  {
    auto first = NewStructDefinition("p", defs);
    copy.emplace(*first);
  }
  EXPECT_TRUE(copy->Validate(v.get()).empty());
  auto missing = NewStructValue("p", v->Fields());
  const_cast<FieldTable&>(missing->Fields()).erase("b\x01");
  auto errs = copy->Validate(missing.get());
  ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.structure.field.missing"}));
  EXPECT_EQ(errs[0].Args().at("fieldName"), "b\x01");
}

TEST(Validate, ScalarsOptionalsAndOpaque) {
  auto mismatch = [](const l10n::Messages& m, const char* expected, const char* actual) {
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].ID(), "quarn.data.validate.mismatch");
    EXPECT_EQ(m[0].Args().at("expectedType"), expected);
    EXPECT_EQ(m[0].Args().at("actualType"), actual);
  };
  mismatch(NewStringDefinition()->Validate(nullptr), "STRING", "nil");
  mismatch(NewOptionalDefinition(NewStringDefinition())->Validate(NewStringValue("a").get()), "OPTIONAL", "STRING");
  EXPECT_TRUE(NewOptionalDefinition(NewStringDefinition())->Validate(NewOptionalValue().get()).empty());
  mismatch(NewOptionalDefinition(NewStringDefinition())->Validate(NewOptionalValue(NewIntegerValue(1)).get()),
           "STRING", "INTEGER");
  EXPECT_EQ(NewOptionalDefinition(NewStringDefinition())->String(), "");
  EXPECT_EQ(NewListDefinition(NewStringDefinition())->String(), "LIST");
  EXPECT_EQ(Ids(NewOpaqueDefinition()->Validate(nullptr)), (std::vector<std::string>{"quarn.data.opaque.definition.null.value"}));
  EXPECT_TRUE(NewOpaqueDefinition()->Validate(NewBooleanValue(true).get()).empty());
  EXPECT_TRUE(NewAnyErrorDefinition()->Validate(NewErrorValue("any.name").get()).empty());
  mismatch(NewAnyErrorDefinition()->Validate(NewStructValue("s").get()), "ANY_ERROR", "STRUCTURE");
  auto dyn = NewDynamicStructDefinition({DataType::STRUCTURE});
  EXPECT_TRUE(dyn->Validate(NewStructValue("whatever").get()).empty());
  mismatch(dyn->Validate(NewErrorValue("e").get()), "DYNAMIC_STRUCTURE", "ERROR");
  mismatch(NewSecretDefinition()->Validate(NewStringValue("s").get()), "SECRET", "STRING");
}

TEST(Validate, ListReportsEveryBadElement) {
  auto list = NewListValue();
  list->Add(NewStringValue("a"));
  list->Add(NewIntegerValue(1));
  list->Add(NewStringValue("b"));
  list->Add(NewDoubleValue(2));
  auto errs = NewListDefinition(NewStringDefinition())->Validate(list.get());
  ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.validate.mismatch", "quarn.data.list.invalid.entry",
                                                 "quarn.data.validate.mismatch", "quarn.data.list.invalid.entry"}));
  EXPECT_EQ(errs[1].Args().at("value"), "INTEGER");
  EXPECT_EQ(errs[1].Args().at("index"), "1");
  EXPECT_EQ(errs[3].Args().at("value"), "DOUBLE");
  EXPECT_EQ(errs[3].Args().at("index"), "3");
  EXPECT_EQ(errs[1].Text(), "The value 'INTEGER' at index '1' in the list is invalid");
}

TEST(Validate, ListChecksStructureFormOfMaps) {
  auto entry = NewStructDefinition("map-entry", {{"key", NewStringDefinition()}, {"value", NewIntegerDefinition()}});
  auto mapDef = NewListDefinition(entry);
  auto good = NewStructValue("map-struct");
  good->SetField("a", NewIntegerValue(1));
  EXPECT_TRUE(mapDef->Validate(good.get()).empty());
  auto bad = NewStructValue("map-struct");
  bad->SetField("a", NewIntegerValue(1));
  bad->SetField("b", NewStringValue("not a number"));
  auto errs = mapDef->Validate(bad.get());
  EXPECT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.validate.mismatch", "quarn.data.list.invalid.entry"}));
  EXPECT_EQ(errs[1].Args().at("index"), "1");
  // A plain list definition does not take a structure at all.
  auto strs = NewListDefinition(NewStringDefinition())->Validate(NewStructValue("anything").get());
  ASSERT_EQ(Ids(strs), (std::vector<std::string>{"quarn.data.validate.mismatch"}));
  EXPECT_EQ(strs[0].Args().at("expectedType"), "LIST");
}

TEST(Validate, Structures) {
  auto def = NewStructDefinition("p", {{"x", NewIntegerDefinition()}, {"y", NewOptionalDefinition(NewIntegerDefinition())}});
  auto v = NewStructValue("p");
  v->SetField("x", NewIntegerValue(1));
  v->SetField("extra", NewStringValue("ignored"));
  EXPECT_TRUE(def->Validate(v.get()).empty());  // optional y absent, extra ignored

  auto missing = NewStructValue("p");
  auto errs = def->Validate(missing.get());
  ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.structure.field.missing"}));
  EXPECT_EQ(errs[0].Text(), "Field 'x' missing from structure 'p'");

  auto wrong = NewStructValue("p");
  wrong->SetField("x", NewStringValue("1"));
  EXPECT_EQ(Ids(def->Validate(wrong.get())),
            (std::vector<std::string>{"quarn.data.validate.mismatch", "quarn.data.structure.field.invalid"}));

  auto other = NewStructValue("q");
  errs = def->Validate(other.get());
  ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.structure.name.mismatch"}));
  EXPECT_EQ(errs[0].Text(), "Name mismatch for structure. Expected 'p', but got 'q'");

  auto entry = NewStructDefinition("map-entry", {{"key", NewStringDefinition()}});
  auto anyName = NewStructValue("whatever");
  anyName->SetStringField("key", "k");
  EXPECT_TRUE(entry->Validate(anyName.get()).empty());
}

TEST(Validate, ErrorsNeedEveryField) {
  auto def = NewErrorDefinition("e", {{"messages", NewListDefinition(NewStringDefinition())},
                                      {"data", NewOptionalDefinition(NewStringDefinition())}});
  auto v = NewErrorValue("e");
  v->SetField("messages", NewListValue());
  EXPECT_EQ(Ids(def->Validate(v.get())), (std::vector<std::string>{"quarn.data.structure.field.missing"}));
  v->SetField("data", NewOptionalValue());
  EXPECT_TRUE(def->Validate(v.get()).empty());
  EXPECT_EQ(Ids(def->Validate(NewStructValue("e").get())), (std::vector<std::string>{"quarn.data.validate.mismatch"}));
}

// A tree of two levels: a structure holding a list and an optional text.
StructValuePtr SmallTree() {
  auto s = NewStructValue("p");
  auto l = NewListValue();
  l->Add(NewIntegerValue(1));
  s->SetField("items", l);
  s->SetField("label", NewOptionalValue(NewStringValue("a")));
  return s;
}

TEST(Seal, EveryChangingCallOnASealedValueAborts) {
  struct Case {
    const char* name;
    std::function<void(StructValue& root, ListValue& nested)> change;
  } cases[] = {
      {"SetField", [](StructValue& s, ListValue&) { s.SetField("x", NewIntegerValue(1)); }},
      {"SetStringField", [](StructValue& s, ListValue&) { s.SetStringField("x", "t"); }},
      {"PutField", [](StructValue& s, ListValue&) { s.PutField("x", NewIntegerValue(1)); }},
      {"ReserveFields", [](StructValue& s, ListValue&) { s.ReserveFields(8); }},
      {"ShrinkFields", [](StructValue& s, ListValue&) { s.ShrinkFields(); }},
      {"Add", [](StructValue&, ListValue& l) { l.Add(NewIntegerValue(2)); }},
      {"Reserve", [](StructValue&, ListValue& l) { l.Reserve(8); }},
      {"Shrink", [](StructValue&, ListValue& l) { l.Shrink(); }},
      {"MarkAsMap", [](StructValue&, ListValue& l) { l.MarkAsMap(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = SmallTree();
    auto openList = static_pointer_cast<ListValue>(*open->Field("items"));
    c.change(*open, *openList);  // an open tree changes as before
    auto sealed = SmallTree();
    auto list = static_pointer_cast<ListValue>(*sealed->Field("items"));
    ASSERT_TRUE(Seal(sealed.get()));
    EXPECT_DEATH(c.change(*sealed, *list), "a sealed value was changed");
  }
}

TEST(Seal, CoversTheWholeTreeUpToItsHeightLimit) {
  auto shared = NewStringValue("shared");
  auto tree = SmallTree();
  tree->SetField("shared", shared);
  EXPECT_FALSE(tree->IsSealed());
  ASSERT_TRUE(Seal(tree.get()));
  EXPECT_TRUE(tree->IsSealed());
  EXPECT_TRUE((*tree->Field("items"))->IsSealed());
  EXPECT_TRUE(static_cast<const ListValue&>(**tree->Field("items")).List()[0]->IsSealed());
  EXPECT_TRUE(shared->IsSealed());  // held by another tree as well
  EXPECT_TRUE(Seal(tree.get()));    // again: nothing changes
  EXPECT_TRUE(Seal(nullptr));

  // Lists nested as deep as the limit, and one level more.
  for (int height : {kMaxSealedHeight, kMaxSealedHeight + 1}) {
    SCOPED_TRACE(height);
    DataValuePtr leaf = NewIntegerValue(0);
    DataValuePtr root = leaf;
    for (int i = 0; i < height; ++i) {
      auto l = NewListValue();
      l->Add(root);
      root = l;
    }
    const bool fits = height <= kMaxSealedHeight;
    EXPECT_EQ(Seal(root.get()), fits);
    EXPECT_EQ(root->IsSealed(), fits);
    EXPECT_EQ(leaf->IsSealed(), fits);
  }
}

TEST(Seal, ValidationOfASealedValueGivesWhatItGivesAnOpenTwin) {
  auto integer = NewStructDefinition("p", {{"x", NewIntegerDefinition()}});
  auto text = NewStructDefinition("p", {{"x", NewStringDefinition()}});
  auto otherName = NewStructDefinition("q", {{"x", NewIntegerDefinition()}});
  auto twoFields = NewStructDefinition("p", {{"x", NewIntegerDefinition()}, {"y", NewIntegerDefinition()}});
  auto make = [] {
    auto v = NewStructValue("p");
    v->SetField("x", NewIntegerValue(3));
    return v;
  };
  auto sealed = make(), open = make();
  ASSERT_TRUE(Seal(sealed.get()));
  // Each definition in turn, the accepting one between the others, so that a
  // remembered acceptance would show where it does not belong.
  for (const auto& def : {integer, text, integer, otherName, integer, twoFields, integer, text}) {
    EXPECT_EQ(Ids(def->Validate(sealed.get())), Ids(def->Validate(open.get())));
  }
  EXPECT_NE(sealed->AcceptedBy(), 0);
  EXPECT_EQ(open->AcceptedBy(), 0);  // only a sealed value remembers
  // An open value changed after it was accepted is checked as it is now.
  open->SetField("x", NewStringValue("3"));
  EXPECT_EQ(Ids(integer->Validate(open.get())),
            (std::vector<std::string>{"quarn.data.validate.mismatch", "quarn.data.structure.field.invalid"}));
}

TEST(Seal, AcceptedValueDeepInAnotherTreeStillMeetsTheNestingBound) {
  auto ref = std::make_shared<StructRefDefinition>("n");
  auto nodeDef = NewStructDefinition("n", {{"next", NewOptionalDefinition(ref)}});
  ref->SetTarget(nodeDef);
  auto chain = [](int length, DataValuePtr tail) {
    for (int i = 0; i < length; ++i) {
      auto s = NewStructValue("n");
      s->SetField("next", NewOptionalValue(tail));
      tail = s;
    }
    return tail;
  };
  // Each structure of the chain takes two levels (itself, its optional).
  DataValuePtr sealed = chain(8, nullptr), open = chain(8, nullptr);
  ASSERT_TRUE(Seal(sealed.get()));
  ASSERT_TRUE(nodeDef->Validate(sealed.get()).empty());
  ASSERT_NE(sealed->AcceptedBy(), 0);
  for (int above : {10, 250}) {
    SCOPED_TRACE(above);
    const auto got = Ids(nodeDef->Validate(chain(above, sealed).get()));
    EXPECT_EQ(got, Ids(nodeDef->Validate(chain(above, open).get())));
    EXPECT_EQ(got.empty(), above == 10);  // 258 structures nest 515 levels
  }
}

TEST(ReferenceResolver, StopsAtFirstUndefined) {
  ReferenceResolver r;
  auto a = NewStructDefinition("a", {{"x", NewIntegerDefinition()}});
  r.AddDefinition(a);
  auto ra = NewStructRefDefinition("a");
  auto rb = NewStructRefDefinition("b");
  auto rc = NewStructRefDefinition("a");
  r.AddReference(ra);
  r.AddReference(rb);
  r.AddReference(rc);
  auto errs = r.ResolveReferences();
  ASSERT_EQ(Ids(errs), (std::vector<std::string>{"quarn.data.structref.structure.not.defined"}));
  EXPECT_EQ(errs[0].Args().at("referenceType"), "b");
  EXPECT_TRUE(ra->CheckResolved().empty());
  auto v = NewStructValue("a");
  v->SetField("x", NewIntegerValue(1));
  EXPECT_TRUE(ra->Validate(v.get()).empty());
  EXPECT_EQ(Ids(rc->Validate(v.get())), (std::vector<std::string>{"quarn.data.structref.not.resolved"}));
  // A target of another name is not taken.
  rb->SetTarget(a);
  EXPECT_FALSE(rb->CheckResolved().empty());
}

TEST(Nesting, DeepTreesFailCleanlyAndDieIteratively) {
  auto def = std::make_shared<StructRefDefinition>("n");
  auto nodeDef = NewStructDefinition("n", {{"next", NewOptionalDefinition(def)}});
  def->SetTarget(nodeDef);
  DataValuePtr root;
  for (int i = 0; i < 10000; ++i) {
    auto s = NewStructValue("n");
    s->SetField("next", NewOptionalValue(root));
    root = s;
  }
  auto errs = nodeDef->Validate(root.get());
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.front().ID(), "quarn.data.nesting.too.deep");
  // A million-element list and a 10,000-level tree are released without
  // recursion (this would overflow the stack otherwise).
  auto big = NewListValue();
  for (int i = 0; i < 100000; ++i) big->Add(NewListValue());
  big.reset();
  root.reset();
}

// Runs f on a thread with a small stack, so that a release that recursed
// once per level would overflow it.
void OnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  auto run = +[](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Nesting, ChainsOfEveryContainerDieOnASmallStack) {
  for (DataType kind : {DataType::OPTIONAL, DataType::LIST, DataType::STRUCTURE}) {
    SCOPED_TRACE(String(kind));
    DataValuePtr root = NewIntegerValue(0);
    {
      ValueArena arena;  // deep trees die the same way from an arena
      for (int i = 0; i < 200000; ++i) {
        if (kind == DataType::OPTIONAL) {
          root = NewOptionalValue(root);
        } else if (kind == DataType::LIST) {
          auto l = NewListValue();
          l->Add(root);
          l->Add(NewStringValue("a text longer than the small-string buffer"));
          root = l;
        } else {
          auto s = NewStructValue("n");
          s->SetField("next", root);
          root = s;
        }
      }
    }
    OnSmallStack([&] { root.reset(); });
    EXPECT_EQ(root, nullptr);
  }
}

TEST(ValueArena, TreesOutliveTheArenaAndDieOnAnyThread) {
  StructValuePtr tree;
  DataValuePtr kept;
  {
    ValueArena arena;
    {
      ValueArena inner;  // the outer arena serves
      tree = NewStructValue("com.example.tree");
    }
    auto list = NewListValue();
    for (int i = 0; i < 10000; ++i) {
      auto s = NewStructValue("com.example.item", {{"n", NewIntegerValue(i)}});
      s->SetStringField("text", "item number " + std::to_string(i) + " of the tree");
      list->Add(s);
    }
    tree->SetField("items", list);
    kept = static_cast<const ListValue&>(*list).List()[1234];
  }
  // Fields added after the arena closed, on another thread, come from the heap.
  std::thread([&] { tree->SetField("late", NewStringValue("added on another thread")); }).join();
  EXPECT_EQ(*tree->StringField("late"), "added on another thread");
  std::thread([t = std::move(tree)]() mutable { t.reset(); }).join();
  // The kept value (and so its arena) is still there.
  const auto& item = static_cast<const StructValue&>(*kept);
  EXPECT_EQ(*item.StringField("text"), "item number 1234 of the tree");
  EXPECT_EQ(static_cast<const IntegerValue*>(item.FindField("n"))->Value(), 1234);
  kept.reset();
}

TEST(ValueArena, CompactTreeOutlivesTheArenaItWasMadeIn) {
  // A cache's tree made while a call's arena is open must not live in that
  // arena: the call's tree dies first. Every node of the compact tree comes
  // from its own arena, the first ones included.
  StructValuePtr call, kept, after;
  {
    ValueArena arena;
    call = NewStructValue("com.example.call");
    {
      ValueArena compact(ValueArena::Compact{});
      {
        ValueArena inner;  // the compact arena serves
        kept = NewStructValue("com.example.kept");
      }
      for (int i = 0; i < 40; ++i) {
        kept->SetStringField("f" + std::to_string(100 + i), "text of field " + std::to_string(i));
      }
    }
    // The call's arena serves again once the compact one closed.
    after = NewStructValue("com.example.after", {{"n", NewIntegerValue(7)}});
    call->SetField("items", NewListValue());
  }
  call.reset();
  std::thread([&] { kept->SetField("late", NewIntegerValue(1)); }).join();
  EXPECT_EQ(*kept->StringField("f139"), "text of field 39");
  kept.reset();
  EXPECT_EQ(static_cast<const IntegerValue*>(after->FindField("n"))->Value(), 7);
}

TEST(ValueArena, BlocksAsLargeAsAChunkAndChunksUsedAgain) {
  // A structure's field table is one block of the arena; the largest an
  // arena serves may be its first block of all, and must fit its chunk.
  for (std::size_t fields : {std::size_t{84}, std::size_t{85}, std::size_t{86}}) {
    SCOPED_TRACE(fields);
    StructValuePtr s;
    std::vector<DataValuePtr> first;
    {
      ValueArena arena;
      for (int i = 0; i < 31; ++i) first.push_back(NewIntegerValue(i));  // these come from the heap
      s = NewStructValue("wide");
      s->ReserveFields(fields);
      for (std::size_t i = 0; i < fields; ++i) s->SetField("f" + std::to_string(1000 + i), NewIntegerValue(int(i)));
    }
    ASSERT_EQ(s->Fields().size(), fields);
    EXPECT_EQ(static_cast<const IntegerValue*>(s->FindField("f" + std::to_string(1000 + fields - 1)))->Value(),
              int(fields - 1));
  }

  // Trees of several large chunks, built and released in turn on two
  // threads, each keep their own values.
  auto build = [](int seed) {
    ValueArena arena;
    auto list = NewListValue();
    for (int i = 0; i < 40000; ++i) list->Add(NewStructValue("item", {{"n", NewIntegerValue(seed + i)}}));
    return list;
  };
  for (int round = 0; round < 3; ++round) {
    ListValuePtr a = build(round * 100000);
    ListValuePtr b;
    std::thread([&] { b = build(round * 100000 + 50000); }).join();
    const auto& item = static_cast<const StructValue&>(*a->List()[39999]);
    EXPECT_EQ(static_cast<const IntegerValue*>(item.FindField("n"))->Value(), round * 100000 + 39999);
    std::thread([x = std::move(a)]() mutable { x.reset(); }).join();
    const auto& other = static_cast<const StructValue&>(*b->List()[123]);
    EXPECT_EQ(static_cast<const IntegerValue*>(other.FindField("n"))->Value(), round * 100000 + 50123);
  }
}

TEST(ValueArena, TextsAndListItemsLiveAndDieWithTheirNodes) {
  // A string's text lies in its node's block and a list's items in a block
  // of the same arena (or of the heap, past the largest arena block).
  for (const std::string& text : {std::string(), std::string("short"), std::string(200, 'x'), std::string(5000, 'y')}) {
    SCOPED_TRACE(text.size());
    ValuePtr<StringValue> kept;
    ListValuePtr list;
    ValueList copy;
    {
      ValueArena arena;
      for (int i = 0; i < 40; ++i) NewIntegerValue(i);  // past the arena's first blocks, which the heap serves
      list = NewListValue();
      for (int i = 0; i < 300; ++i) list->Add(NewStringValue(text + std::to_string(i)));
      kept = static_pointer_cast<StringValue>(list->List()[1]);
      copy = list->List();
    }
    // The tree dies on another thread; the kept string and the copied list
    // keep their texts, and so the arena.
    std::thread([l = std::move(list)]() mutable { l.reset(); }).join();
    EXPECT_EQ(kept->Value(), text + "1");
    ASSERT_EQ(copy.size(), 300u);
    EXPECT_EQ(static_cast<const StringValue&>(*copy[299]).Value(), text + "299");
    std::thread([&] { kept.reset(); }).join();
    copy.clear();

#if defined(QUARN_ARENA_ASAN)
    // Once released, every byte of a text is poisoned with its node's block
    // while the arena lives on.
    ValueArena arena;
    for (int i = 0; i < 40; ++i) NewIntegerValue(i);
    auto other = NewIntegerValue(0);  // keeps the arena
    auto s = NewStringValue(text + "!");
    const char* first = s->Value().data();
    const char* last = first + s->Value().size() - 1;
    EXPECT_EQ(__asan_address_is_poisoned(first), 0);
    EXPECT_EQ(__asan_address_is_poisoned(last), 0);
    s.reset();
    EXPECT_NE(__asan_address_is_poisoned(first), 0);
    EXPECT_NE(__asan_address_is_poisoned(last), 0);
#endif
  }
}

TEST(ValueArena, ChildrenInTheirNodesRoomAndPastIt) {
  // A node made with room for n children keeps them in its own block up to
  // n and in a block of their own past it; fields that come out of order,
  // erasures, copies and moves out of the room keep every child, and a
  // tree dies with its room, in an arena or on the heap.
  for (bool inArena : {false, true}) {
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kMaxChildRoom, kMaxChildRoom + 1}) {
      for (std::size_t count : {std::size_t{0}, std::size_t{1}, room, room + 1, 2 * room + 3}) {
        SCOPED_TRACE(std::to_string(inArena) + " room " + std::to_string(room) + " count " + std::to_string(count));
        ListValuePtr list;
        StructValuePtr rec;
        {
          std::optional<ValueArena> arena;
          if (inArena) arena.emplace();
          list = NewListValueWithRoom(room);
          rec = NewStructValueWithRoom(room);
          for (std::size_t i = 0; i < count; ++i) {
            list->Add(NewIntegerValue(static_cast<std::int64_t>(i)));
            // Every other name sorts before those present: a search and an
            // insertion. Names of 5 to 44 bytes, short and past a string's own room.
            const std::string name = (i % 2 ? "a" : "b") + std::to_string(1000 + i) + std::string(i % 40, 'x');
            rec->PutField(name, NewStringValue(name));
          }
        }
        ASSERT_EQ(list->List().size(), count);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(static_cast<const IntegerValue&>(*list->List()[i]).Value(), static_cast<std::int64_t>(i));
        }
        ASSERT_EQ(rec->Fields().size(), count);
        EXPECT_TRUE(std::is_sorted(rec->Fields().begin(), rec->Fields().end(),
                                   [](const auto& x, const auto& y) { return x.first < y.first; }));
        for (const auto& [name, v] : rec->Fields()) EXPECT_EQ(static_cast<const StringValue&>(*v).Value(), name);

        FieldTable copy = rec->Fields();
        if (count > 0) {
          const std::string first = copy.begin()->first;
          EXPECT_EQ(copy.erase(first), 1u);
          EXPECT_FALSE(copy.contains(first));
          EXPECT_TRUE(rec->HasField(first));
        }
        ValueList items = list->List();
        list->Shrink();
        EXPECT_EQ(list->List().capacity(), count);
        list->Add(NewIntegerValue(-1));  // past the cut room
        EXPECT_EQ(list->List().size(), count + 1);
        EXPECT_EQ(static_cast<const IntegerValue&>(*list->List().back()).Value(), -1);
        list.reset();
        rec.reset();
        ASSERT_EQ(items.size(), count);
        if (count > 0) {
          EXPECT_EQ(static_cast<const IntegerValue&>(*items.back()).Value(), static_cast<std::int64_t>(count - 1));
        }
        EXPECT_EQ(copy.size(), count == 0 ? 0 : count - 1);
      }
    }
  }
}

TEST(ValueArena, ChunksOfEverySizeServeTheNextArena) {
  // A tree's chunks, small and large, wait for the next arena once it dies,
  // so that repeating a decode neither maps nor faults in fresh pages: each
  // value of the same tree built again lies where it lay before. (Under
  // ASan a chunk freed to the heap never comes back at the same address.)
  auto build = [] {
    std::vector<const DataValue*> at;
    ValueArena arena(ValueArena::Compact{});
    auto list = NewListValue();
    list->Reserve(30000);
    for (int i = 0; i < 30000; ++i) {
      list->Add(NewIntegerValue(i));
      at.push_back(list->List().back().get());
    }
    return at;
  };
  build();  // the first chunk of each size may go back to the heap
  const std::vector<const DataValue*> before = build();
  const std::vector<const DataValue*> again = build();
  ASSERT_EQ(before.size(), again.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{100}, std::size_t{1000}, std::size_t{10000}, before.size() - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(before[i], again[i]);
  }
}

}  // namespace
}  // namespace quarn::data
