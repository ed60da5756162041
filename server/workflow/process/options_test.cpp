/*
 * Applies options to single objects and reads back the fields, tags and properties they set. Where
 * the effect appears only in a built pool, as with ignored errors and duplicate tags, CreatePool
 * is run first.
 */
#include "server/workflow/process/options.h"

#include <gtest/gtest.h>

#include "server/workflow/process/pool_builder.h"

namespace zelc::workflow::process {
namespace {

Execute Noop() {
  return Execute([](const Context&) { return ExecResult{"done", std::nullopt}; });
}

// An absent property and one of another type both come back as an empty list, so a test that must
// tell them apart asks has_value itself.
std::vector<SpanDef> Spans(const ObjectPtr& o, const char* key) {
  std::any v = o->Property(key);
  const auto* l = std::any_cast<std::vector<SpanDef>>(&v);
  return l != nullptr ? *l : std::vector<SpanDef>{};
}

TEST(Options, Spans) {
  auto a = Activity(Noop(), "a")->With(BeginSpan("P", "C"));
  EXPECT_EQ(Spans(a, kPropSpanStart), (std::vector<SpanDef>{{"C", "P"}}));
  EXPECT_FALSE(a->Property(kPropSpanEnd).has_value());

  auto b = Activity(Noop(), "b")->With(BeginSpan("P"), BeginSpan("Q", "R"));
  EXPECT_EQ(Spans(b, kPropSpanStart), (std::vector<SpanDef>{{"P", ""}, {"R", "Q"}}));

  auto c = Activity(Noop(), "c")->With(Span("P", "C"));
  EXPECT_EQ(Spans(c, kPropSpanStart), (std::vector<SpanDef>{{"C", "P"}}));
  EXPECT_EQ(Spans(c, kPropSpanEnd), (std::vector<SpanDef>{{"C", "P"}}));

  auto d = Activity(Noop(), "d");
  // A string under the span key is not a span list, so the first span replaces it instead of
  // failing.
  d->AddProperty(kPropSpanStart, std::string("old"));
  d->With(BeginSpan("X"), EndSpan("Y"));
  EXPECT_EQ(Spans(d, kPropSpanStart), (std::vector<SpanDef>{{"X", ""}}));
  EXPECT_EQ(Spans(d, kPropSpanEnd), (std::vector<SpanDef>{{"Y", ""}}));

  // Applying an option twice repeats its effect.
  Option twice = Span("S");
  auto e = Activity(Noop(), "e")->With(twice, twice);
  EXPECT_EQ(Spans(e, kPropSpanEnd).size(), 2u);
}

TEST(Options, ProgressKeepsItsArgs) {
  ValueReader host = [](const Context&) { return std::string("host-1"); };
  auto a = Activity(Noop(), "a")->With(Progress(5, "start.msg"), ProgressOnExit(100, "end.msg", {host}));
  auto p = a->GetProgress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Progress, 5);
  EXPECT_EQ(p->Message, "start.msg");
  EXPECT_TRUE(p->Args.empty());
  auto x = a->GetProgressOnExit();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Progress, 100);
  ASSERT_EQ(x->Args.size(), 1u);
  // The reader is stored as a function, so its text is produced by this call and not when the
  // option is made.
  EXPECT_EQ(x->Args[0](Context::Background()), "host-1");
}

TEST(Options, TagsPropertiesRetriesAndIgnore) {
  auto a = Activity(Noop(), "a")->With(Tag("t"), Tag("t"), Tag("u"), Property("k", std::string("v")),
                                       Property("k", std::string("w")), OnErrorRetry(3), IgnoreError());
  EXPECT_EQ(a->Tags, (std::set<std::string>{"t", "u"}));
  EXPECT_EQ(a->StringProperty("k"), "w");
  EXPECT_EQ(a->RetryOnError, 3);
  EXPECT_EQ(a->StringProperty(kPropNextOnErrorIgnore), "ignore");
}

TEST(Options, ErrorRoutingTheLaterWins) {
  auto a = Activity(Noop(), "a")->With(OnError("t"), OnErrorWaitAt("u"));
  EXPECT_EQ(a->StringProperty(kPropNextOnError), "u");
  EXPECT_TRUE(a->NextOnErrorWait);
  auto b = Activity(Noop(), "b")->With(OnErrorWaitAt("u"), OnError("t"));
  EXPECT_EQ(b->StringProperty(kPropNextOnError), "t");
  EXPECT_FALSE(b->NextOnErrorWait);

  // IgnoreError wins whatever the order, once built.
  auto c = Activity(Noop(), "c")->With(IgnoreError(), OnErrorWaitAt("u"));
  auto u = Activity(Noop(), "u")->With(Tag("u"));
  // u is both the error target and the next in sequence, so the pointers alone would match either
  // way; the cleared wait flag is what shows that IgnoreError won.
  auto pool = CreatePool("p", {c, u});
  ASSERT_TRUE(pool);
  EXPECT_EQ(c->NextOnError, u.get());
  EXPECT_EQ(c->NextOnError, c->Next);
  EXPECT_FALSE(c->NextOnErrorWait);
}

TEST(Options, TestSupportOnlyOnActivities) {
  bool ran = false;
  auto a = Activity(Execute([&](const Context&) {
                      ran = true;
                      return ExecResult{"ok", std::nullopt};
                    }),
                    "a")
               ->With(TestSupport());
  const auto* spec = a->SpecAs<ActivitySpec>();
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->TestSupport);
  EXPECT_EQ(spec->TestSpec, "");
  // TestSupport swaps in a new spec, so the call checks that the body was carried over.
  EXPECT_EQ(spec->Execute.Call(Context::Background()).Outcome, "ok");
  EXPECT_TRUE(ran);

  auto l = Label("L");
  auto before = l->Spec;
  l->With(TestSupport());
  // Comparing the pointers shows that the label's spec was not rebuilt.
  EXPECT_EQ(l->Spec, before);
  EXPECT_TRUE(l->PropertyNames().empty());
}

TEST(Options, DuplicateTagFailsTheBuild) {
  auto pool = CreatePool("p", {Activity(Noop(), "x")->With(Tag("same")),
                               Activity(Noop(), "y")->With(Tag("same"))});
  // Both holders of the tag are reported, in sequence order, because createIndex marks the first
  // holder as well as the repeat.
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text(), "[x]:DupTag, [y]:DupTag");
}

}  // namespace
}  // namespace zelc::workflow::process
