/*
 * Checks the model mostly on objects wired by hand, from state text and kind masks to chains,
 * branches and properties. IDs are normally given by the pool builder, so the text form tests set
 * them directly. The last test alone runs CreatePool, then looks the result up through a Process.
 */
#include "server/workflow/process/process.h"

#include <gtest/gtest.h>

#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"

namespace zelc::workflow::process {
namespace {

Execute Noop() {
  return Execute([](const Context&) { return ExecResult{}; });
}

// The codes 32 and 64 and the flag 16 lie above the named bits. {32, Wait} gives ".Wait" because
// the code is not zero but has no name, and READY | STOP | 64 loses just the 64.
TEST(State, StringForms) {
  struct Case {
    State s;
    const char* want;
  } cases[] = {
      {{0, Wait}, "-"},
      {{ERROR, 0}, "ERROR"},
      {{COMPLETE, 0}, "COMPLETE"},
      {{READY, Wait | Ignore}, "READY.Wait,Ignore"},
      {{RUN, Wait | Suspend}, "RUN.Wait,Suspend"},
      {{32, 0}, ""},
      {{32, Wait}, ".Wait"},
      {{READY | STOP | 64, Notify | 16}, "READY,STOP.Notify"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want) << c.s.Code << "/" << c.s.Flags;
}

TEST(State, OperationsLeaveTheReceiverUnchanged) {
  State s{RUN, Wait};
  // Wait (1) stays set and Suspend (4) and Ignore (8) are added, giving 13; clearing 1 and 8 below
  // leaves 4.
  State w = s.With(Suspend | Ignore);
  EXPECT_EQ(s, (State{RUN, Wait}));
  EXPECT_EQ(w, (State{RUN, Wait | Suspend | Ignore}));
  EXPECT_TRUE(w.Wait() && w.Suspend() && w.Ignore() && !w.Notify());
  EXPECT_EQ(w.Clear(Wait | Ignore), (State{RUN, Suspend}));
  EXPECT_TRUE(s.Is(RUN));
  EXPECT_FALSE(s.Is(READY));
  EXPECT_TRUE(State{}.NotSet());
}

TEST(Kinds, EntryStatesAndWaitMasks) {
  ActivitySpec a(Noop(), false, "");
  EXPECT_EQ(a.EntryState(), READY);
  // With every bit set in the argument, the result is the kind's whole mask.
  EXPECT_EQ(a.CanWait(0xffff), READY | COMPLETE);
  EXPECT_EQ(a.CanWait(RUN), 0);
  EXPECT_EQ(LabelSpec().EntryState(), RUN);
  EXPECT_EQ(LabelSpec().CanWait(READY | RUN), RUN);
  EXPECT_EQ(SplitSpec().EntryState(), READY);
  // RUN | COMPLETE shares no bit with the mask READY, and 0 means that the object cannot be held
  // there.
  EXPECT_EQ(SplitSpec().CanWait(RUN | COMPLETE), 0);
  EXPECT_EQ(SyncSpec().EntryState(), READY);
}

TEST(Constructors, NamesTagsAndSpecs) {
  auto a = Activity(Noop(), "Copy", {"a", "b"});
  EXPECT_EQ(a->Name, "Copy(a,b)");
  EXPECT_EQ(Activity(Noop(), "Copy")->Name, "Copy");
  EXPECT_TRUE(a->NextOnErrorWait);
  ASSERT_NE(a->SpecAs<ActivitySpec>(), nullptr);
  EXPECT_FALSE(a->SpecAs<ActivitySpec>()->TestSupport);
  EXPECT_TRUE(a->Tags.empty());
  EXPECT_TRUE(a->PropertyNames().empty());

  // The lambda turns into an Execute through its implicit constructor, which accepts a callable
  // taking a Context and returning an ExecResult.
  auto lam = Activity([](const Context&) { return ExecResult{"went", std::nullopt}; }, "Lam");
  EXPECT_EQ(lam->SpecAs<ActivitySpec>()->Execute.Call(Context::Background()).Outcome, "went");

  auto l = Label("Start");
  EXPECT_EQ(l->Tags, std::set<std::string>{"Start"});
  auto e = End();
  EXPECT_EQ(e->Name, "#end");
  EXPECT_TRUE(Terminal(e.get()));
  EXPECT_TRUE(Terminal(nullptr));

  auto x = Activity(Noop(), "x"), y = Activity(Noop(), "y");
  auto s = Split("par", {x, y});
  ASSERT_EQ(s->Outbound.size(), 2u);
  EXPECT_EQ(s->Outbound[0].Ref, x);
  EXPECT_EQ(s->Outbound[1].Ref, y);
  // Split branches carry no outcome text; they are told apart by their position alone.
  EXPECT_EQ(s->Outbound[0].Outcome, "");
}

TEST(Constructors, SequenceChains) {
  auto a = Activity(Noop(), "a"), b = Activity(Noop(), "b");
  // The absent entry leaves the tail at a, so b is still linked right behind it.
  EXPECT_EQ(Sequence(a, nullptr, b), a);
  EXPECT_EQ(a->Seq(), b.get());
  EXPECT_EQ(b->Seq(), nullptr);

  auto c = Activity(Noop(), "c");
  // A leading absent entry does not become the head.
  EXPECT_EQ(Sequence(nullptr, c), c);
  EXPECT_EQ(Sequence(), nullptr);

  // A given head brings its whole chain.
  auto x = Activity(Noop(), "x"), y = Activity(Noop(), "y"), z = Activity(Noop(), "z");
  // Links y behind x, so the next call gets a head that already has a chain.
  Sequence(x, y);
  EXPECT_EQ(Sequence(x, z), x);
  EXPECT_EQ(x->Seq(), y.get());
  EXPECT_EQ(y->Seq(), z.get());
  EXPECT_EQ(z->Seq(), nullptr);

  // The last object reached gets no successor, even when it had one.
  auto p = Activity(Noop(), "p"), q = Activity(Noop(), "q");
  Sequence(p, q);
  // The walk starts at q and does not touch p, which still has q as its successor.
  Sequence(q);
  EXPECT_EQ(q->Seq(), nullptr);
}

TEST(Object, WhenAndFindOutbound) {
  auto a = Activity(Noop(), "a");
  auto first = Activity(Noop(), "first"), second = Activity(Noop(), "second");
  auto other = Activity(Noop(), "other");
  // The two "yes" calls make two separate branches, while other and End() are chained into one.
  a->When("yes", first)->When("yes", second)->When("no", other, End());
  EXPECT_EQ(a->FindOutbound("yes"), first.get());
  EXPECT_EQ(a->FindOutbound("no"), other.get());
  // Outcomes are compared byte for byte, so case counts, and an empty outcome matches no branch
  // here.
  EXPECT_EQ(a->FindOutbound("Yes"), nullptr);
  EXPECT_EQ(a->FindOutbound(""), nullptr);
  EXPECT_NE(other->Seq(), nullptr);
  EXPECT_TRUE(a->PropertyNames().empty());

  auto l = Label("L");
  l->When("x", Activity(Noop(), "b"));
  // The branch is kept although the call is a mistake on a label; the property is the only trace
  // of it until the build.
  EXPECT_EQ(l->Outbound.size(), 1u);
  EXPECT_EQ(l->PropertyNames(), std::vector<std::string>{".err:When()"});
}

TEST(Object, Properties) {
  auto a = Activity(Noop(), "a");
  EXPECT_EQ(a->StringProperty("missing"), "");
  EXPECT_FALSE(a->Property("missing").has_value());
  a->AddProperty("k", "v");  // a C string is kept as text
  EXPECT_EQ(a->StringProperty("k"), "v");
  a->AddProperty("k", 7);
  // The property exists but is no longer text, which StringProperty() answers like a missing one.
  EXPECT_EQ(a->StringProperty("k"), "");
  EXPECT_EQ(std::any_cast<int>(a->Property("k")), 7);

  // Text under the progress name is not a ProgressSpec, so it reads as no progress until the
  // option below replaces it.
  a->AddProperty(kPropProgress, std::string("text"));
  EXPECT_FALSE(a->GetProgress().has_value());
  a->With(Progress(40, "msg"));
  auto p = a->GetProgress();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Progress, 40);
  EXPECT_EQ(p->Message, "msg");
  EXPECT_TRUE(p->Args.empty());
  // Progress on exit is a separate property, so setting one leaves the other absent.
  EXPECT_FALSE(a->GetProgressOnExit().has_value());
}

TEST(Object, StringForms) {
  // The tags are given as b, a but printed in the order of the set.
  auto a = Activity(Noop(), "Deploy")->With(Tag("b"), Tag("a"));
  a->ID = "3";
  EXPECT_EQ(String(a), "<3:A> Deploy [tags:a,b]");
  auto l = Label("Start");
  l->ID = "5";
  EXPECT_EQ(String(l), "<5:L> Start");
  // The label now has the tags "Start" and "x"; the first equals its name and is left out.
  l->With(Tag("x"));
  EXPECT_EQ(String(l), "<5:L> Start [tags:x]");
  auto e = End();
  e->ID = "12";
  EXPECT_EQ(String(e), "<12> #end");
  // A plain nullptr picks the raw pointer overload, since that conversion ranks above making a
  // shared_ptr.
  EXPECT_EQ(String(nullptr), "<>");
  auto s = Split("par");
  s->ID = "2[1].1";
  EXPECT_EQ(String(s), "<2[1].1:Split> par");
}

TEST(Process, PoolAndObjectByTag) {
  auto pool = CreatePool("main", {Activity(Noop(), "a")->With(Tag("t"))});
  ASSERT_TRUE(pool);
  // Copies the pool, but the maps of the copy share the same objects.
  Process p{"proc", {*pool}};
  EXPECT_EQ(p.Pool("main").Name, "main");
  EXPECT_EQ(p.ObjectByTag("main", "t")->Name, "a");
  EXPECT_EQ(p.ObjectByTag("main", "u"), nullptr);
  // An unknown name gives an empty pool instead of an error, so the tag lookup below simply finds
  // nothing.
  const Pool& none = p.Pool("other");
  EXPECT_EQ(none.Head, nullptr);
  EXPECT_TRUE(none.Index.empty());
  EXPECT_EQ(p.ObjectByTag("other", "t"), nullptr);
}

}  // namespace
}  // namespace zelc::workflow::process
