/*
 * Builds small pools with CreatePool and checks the wiring it leaves on the objects: IDs,
 * successors, error routes, arrivals at a join and the pool's lookup maps. The build changes the
 * caller's objects in place, so the tests keep their own pointers and read the links through them
 * after the build. Those links do not own their targets, so the pool or the local pointers must
 * stay in scope while they are compared. Failing definitions are checked through the exact error
 * text.
 */
#include "server/workflow/process/pool_builder.h"

#include <gtest/gtest.h>

#include "server/workflow/process/options.h"

namespace zelc::workflow::process {
namespace {

Execute Noop() {
  return Execute([](const Context&) { return ExecResult{}; });
}
ObjectPtr A(const std::string& name) { return Activity(Noop(), name); }
// Builds what Join() builds: the SyncSpec is what makes the object a join, the name plays no part
// in it.
ObjectPtr Sync(const std::string& name) {
  auto o = std::make_shared<Object>();
  o->Name = name;
  o->Spec = std::make_shared<SyncSpec>();
  return o;
}

TEST(CreatePool, HierarchicalIDs) {
  auto one = A("one"), two = A("two"), three = A("three");
  auto b11 = A("b11"), b12 = A("b12"), b21 = A("b21"), b22 = A("b22");
  // The order of the When() calls gives the branch number in the ID: "x" is branch 1 and "y" is
  // branch 2. Both calls act on two, since When() returns the object it was called on.
  two->When("x", b11, b12)->When("y", b21, b22);
  auto pool = CreatePool("p", {one, two, three});
  ASSERT_TRUE(pool) << pool.error().Text();

  // The added "#end" takes the next top-level number, 4, so three objects and four branch objects
  // give eight entries.
  std::map<std::string, std::string> want = {
      {"1", "one"},     {"2", "two"},     {"3", "three"},   {"4", "#end"},
      {"2[1].1", "b11"}, {"2[1].2", "b12"}, {"2[2].1", "b21"}, {"2[2].2", "b22"},
  };
  // With the size equal and each wanted ID found below, the index can hold no extra key.
  ASSERT_EQ(pool->Index.size(), want.size());
  for (const auto& [id, name] : want) {
    ASSERT_TRUE(pool->Index.count(id)) << id;
    EXPECT_EQ(pool->Index.at(id)->Name, name) << id;
    EXPECT_EQ(pool->Index.at(id)->ID, id);
  }
  EXPECT_EQ(pool->Name, "p");
  EXPECT_EQ(pool->Head, one);
  // Branch ends continue where their parent continues.
  EXPECT_EQ(b11->Next, b12.get());
  EXPECT_EQ(b12->Next, three.get());
  EXPECT_EQ(b22->Next, three.get());
  EXPECT_EQ(three->Next->Name, "#end");
}

TEST(CreatePool, NestedBranchIDs) {
  auto four = A("four"), x1 = A("x1"), x2 = A("x2"), deep = A("deep");
  // The ID of deep reads from the outside in: object 4, its branch 2, object 2 there (x2), its
  // branch 1, object 1.
  x2->When("d", deep);
  four->When("a", A("a1"))->When("b", x1, x2);
  auto pool = CreatePool("p", {A("1"), A("2"), A("3"), four});
  ASSERT_TRUE(pool);
  EXPECT_EQ(x1->ID, "4[2].1");
  EXPECT_EQ(x2->ID, "4[2].2");
  EXPECT_EQ(deep->ID, "4[2].2[1].1");
  EXPECT_EQ(pool->Index.at("5")->Name, "#end");
}

TEST(CreatePool, EmptyListAndClosing) {
  auto empty = CreatePool("e", {});
  ASSERT_TRUE(empty);
  ASSERT_NE(empty->Head, nullptr);
  EXPECT_EQ(empty->Head->Name, "#end");
  EXPECT_EQ(empty->Head->ID, "1");
  EXPECT_TRUE(empty->Labels.empty());
  EXPECT_TRUE(empty->Tags.empty());
  EXPECT_EQ(empty->Index.size(), 1u);

  auto a = A("a");
  // The given End() already closes the sequence, so no second one is added: a and the end make two
  // entries, as many as the open list below gets.
  auto closed = CreatePool("c", {a, End()});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Index.size(), 2u);

  auto b = A("b");
  auto open = CreatePool("o", {b});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Index.size(), 2u);
  // The added end is a real object with an ID of its own, not a null successor; Terminal() would
  // accept either.
  EXPECT_EQ(b->Next, open->Index.at("2").get());
  EXPECT_TRUE(Terminal(b->Next));

  // An absent last entry does not leave the pool without its end.
  auto c = A("c");
  auto trailing = CreatePool("t", {c, nullptr});
  ASSERT_TRUE(trailing);
  ASSERT_NE(c->Next, nullptr);
  EXPECT_EQ(c->Next->Name, "#end");
}

// The problems of one object are joined by a comma, the objects by a comma and a space. A
// duplicate tag is reported on both holders, not just the second. A label carries its name as a
// tag, so Label("Start") collides with an activity tagged "Start".
TEST(CreatePool, BadDefinitionsReportEveryProblem) {
  struct Case {
    const char* name;
    // A function rather than a ready list, so the objects of a case are made just before its
    // build.
    std::function<std::vector<ObjectPtr>()> objects;
    const char* want;
  } cases[] = {
      {"dup tag and missing error target",
       [] {
         return std::vector<ObjectPtr>{A("A")->With(Tag("t"), OnError("missing")),
                                       A("B")->With(Tag("t"))};
       },
       "[A]:DupTag,NextOnError, [B]:DupTag"},
      {"label and activity share a tag",
       [] { return std::vector<ObjectPtr>{Label("Start"), A("Run")->With(Tag("Start"))}; },
       "[Start]:DupTag, [Run]:DupTag"},
      {"missing error target", [] { return std::vector<ObjectPtr>{A("Fetch")->With(OnError("nowhere"))}; },
       "[Fetch]:NextOnError"},
      {"missing next target",
       [] {
         auto a = A("Go");
         // The value is a tag to continue at; no object here carries "gone".
         a->AddProperty(kPropNext, std::string("gone"));
         return std::vector<ObjectPtr>{a};
       },
       "[Go]:Next"},
      {"branch on a label", [] { return std::vector<ObjectPtr>{Label("L")->When("x", A("b"))}; },
       "[L]:When()"},
      {"problems inside a branch",
       [] {
         // The inner object is reported under its own name, without its parent or its branch.
         auto inner = A("inner")->With(OnErrorWaitAt("nope"));
         return std::vector<ObjectPtr>{A("outer")->When("x", inner)};
       },
       "[inner]:NextOnError"},
  };
  for (const auto& c : cases) {
    auto pool = CreatePool("p", c.objects());
    ASSERT_FALSE(pool) << c.name;
    EXPECT_EQ(pool.error().Text(), c.want) << c.name;
  }
}

TEST(CreatePool, ErrorRoutes) {
  auto plain = A("plain");
  // Ignoring errors takes precedence over the named target: "nowhere" does not exist, yet the
  // build succeeds, while the same OnError() alone fails in the table above.
  auto fetch = A("Fetch")->With(OnError("nowhere"), IgnoreError());
  auto target = A("target")->With(Tag("t"));
  auto go = A("go")->With(OnError("t"));
  auto hold = A("hold")->With(OnError("t"), OnErrorWaitAt("t"));
  auto pool = CreatePool("p", {plain, fetch, go, hold, target});
  ASSERT_TRUE(pool) << pool.error().Text();
  // Without an error option, an activity is its own error target and waits there.
  EXPECT_EQ(plain->NextOnError, plain.get());
  EXPECT_TRUE(plain->NextOnErrorWait);
  EXPECT_EQ(fetch->NextOnError, fetch->Next);
  EXPECT_EQ(fetch->Next, go.get());
  EXPECT_FALSE(fetch->NextOnErrorWait);
  EXPECT_EQ(go->NextOnError, target.get());
  EXPECT_FALSE(go->NextOnErrorWait);
  EXPECT_EQ(hold->NextOnError, target.get());
  EXPECT_TRUE(hold->NextOnErrorWait);
}

TEST(CreatePool, NextRouteReplacesSuccessorAndIgnoreFollowsIt) {
  auto a = A("a")->With(IgnoreError());
  // Moves the successor of a from skipped to later, and the ignored error has to take the same new
  // path.
  a->AddProperty(kPropNext, std::string("later"));
  auto skipped = A("skipped");
  auto later = A("later")->With(Tag("later"));
  auto pool = CreatePool("p", {a, skipped, later});
  ASSERT_TRUE(pool);
  EXPECT_EQ(a->Next, later.get());
  EXPECT_EQ(a->NextOnError, later.get());
  // Being jumped over by a does not take skipped out of the sequence; it is linked as usual.
  EXPECT_EQ(skipped->Next, later.get());
}

TEST(CreatePool, BranchEndedWithEnd) {
  auto a = A("a"), b = A("b"), after = A("after");
  auto end = End();
  a->When("x", b, end);
  auto pool = CreatePool("p", {a, after});
  ASSERT_TRUE(pool);
  // An explicit end keeps the branch from continuing at after, which is where an open branch would
  // go on.
  EXPECT_EQ(b->Next, end.get());
  EXPECT_EQ(end->Next, nullptr);  // terminal objects get no links
  EXPECT_EQ(a->Next, after.get());
}

TEST(CreatePool, SplitJoinsAtSync) {
  auto x = A("x"), y1 = A("y1"), y2 = A("y2");
  // Each vector entry is the head of one branch, so y1 and y2 form a single second branch.
  auto split = Split("par", {x, Sequence(y1, y2)});
  auto join = Sync("join");
  auto pool = CreatePool("p", {split, join});
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(x->Next, join.get());
  EXPECT_EQ(y2->Next, join.get());
  EXPECT_EQ(y1->Next, y2.get());
  // Three arrivals: the split itself, then the last object of each branch in branch order. y1 is
  // not one of them because it leads to y2.
  ASSERT_EQ(join->Inbound.size(), 3u);
  EXPECT_EQ(join->Inbound[0].Ref.get(), split.get());
  EXPECT_EQ(join->Inbound[1].Ref.get(), x.get());
  EXPECT_EQ(join->Inbound[2].Ref.get(), y2.get());
  EXPECT_EQ(x->ID, "1[1].1");
  EXPECT_EQ(y2->ID, "1[2].2");
  EXPECT_EQ(join->ID, "2");
}

TEST(CreatePool, LabelsOnceUnderTheirName) {
  auto start = Label("Start")->With(Tag("begin"), Tag("go"));
  auto other = Label("Other");
  auto pool = CreatePool("p", {start, A("a"), other});
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->Labels.size(), 2u);
  EXPECT_EQ(pool->Labels.at("Start"), start);
  EXPECT_EQ(pool->Labels.at("Other"), other);
  EXPECT_EQ(pool->Tags.at("begin"), start);
  // The four tags are "Start", "begin", "go" and "Other"; the extra tags of start add no labels.
  EXPECT_EQ(pool->Tags.size(), 4u);
}

}  // namespace
}  // namespace zelc::workflow::process
