/*
 * Exercises the JSON form of an execution state and its operations in memory: reading with
 * Unmarshal, writing with JSON and FileText, then event numbering, ExecCode, merging and cloning.
 * The tests of the form lean on one golden file, which must survive decoding and encoding byte for
 * byte and which later tests cut short or embed in another record. Small helpers build objects,
 * times and events from fixed values, so that expected texts can be spelled out in full. Every
 * test builds its own states and only reads the golden file; a damaged copy goes to a temporary
 * directory.
 */
#include "server/workflow/state/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/util/file/file.h"
#include "server/workflow/env/rawjson.h"
#include "server/workflow/state/codec.h"
#include "tests/testutil/testutil.h"

// A record that carries an execution state, as the controller's events do.
// Its wire form has a fixed key order, so it has a codec of its own that
// writes the state's form as it is.
namespace statetest {
struct Carrier {
  std::string Op;
  zelc::workflow::state::Process State;
};
}  // namespace statetest

// Must stand ahead of the tests: a specialization declared after the first use that would
// instantiate the template for Carrier is ill-formed.
template <>
struct zelc::workflow::env::Codec<statetest::Carrier> {
  // Joins the text by hand, so a Carrier with Op "sync" gives {"op":"sync","state":{...}}. Only Op
  // needs quoting, since JSON already returns a complete object.
  static zelc::Result<std::optional<std::string>> Encode(const statetest::Carrier& c) {
    std::string out = "{\"op\":";
    rawjson::AppendQuoted(&out, c.Op);
    return std::optional<std::string>(out + ",\"state\":" + state::JSON(c.State) + "}");
  }
  // Empty text is a success without a record, which callers must tell apart from a failure.
  // Members may come in either order, unknown keys are skipped, and a missing key leaves its field
  // at the default.
  static zelc::Result<std::optional<statetest::Carrier>> Decode(std::string_view text) {
    if (text.empty()) return std::optional<statetest::Carrier>();
    statetest::Carrier c;
    auto s = rawjson::ForEachMember(text, [&](std::string key, std::string_view raw) -> zelc::Status {
      if (key == "op") {
        auto op = rawjson::Unquote(raw);
        if (!op) return zelc::Fail(op.error());
        c.Op = *op;
      } else if (key == "state") {
        return state::Unmarshal(raw, &c.State);
      }
      return zelc::Ok();
    });
    if (!s) return zelc::Fail(s.error());
    return std::optional<statetest::Carrier>(std::move(c));
  }
};

namespace zelc::workflow::state {
namespace {

using process::COMPLETE;
using process::READY;
using process::RUN;
using process::STOP;

// With ZELC_SOURCE_DIR set to /src the file is
// /src/server/workflow/state/testdata/workflow_state.json. Without it the path is relative, so the
// test must then run in the directory that holds testdata.
std::string Golden() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::string dir = src != nullptr ? std::string(src) + "/server/workflow/state" : ".";
  return testutil::ReadFile(dir + "/testdata/workflow_state.json");
}

// The ID is set by hand because AddEvent files events under the object's ID: Obj("3") leads to
// Events->at("3").
process::ObjectPtr Obj(const std::string& id) {
  auto o = process::Activity(process::Execute(), "a" + id);
  o->ID = id;
  return o;
}

// Counts from the Unix epoch, so At(12, 5) is 1970-01-01T00:00:12.005Z. The cast brings the sum to
// Time's own tick.
Time At(std::int64_t secs, std::int64_t millis = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                          std::chrono::milliseconds(millis)));
}

Event Ev(std::int64_t id, process::State s = {RUN, 0}) {
  Event e;
  e.ID = id;
  e.State = s;
  return e;
}

TEST(StateFile, GoldenDecodesAndReencodesByteForByte) {
  std::string golden = Golden();
  ASSERT_FALSE(golden.empty());
  Process p;
  // The streamed second Unmarshal runs only when the assertion fails, to fetch the error text.
  ASSERT_TRUE(Unmarshal(golden, &p)) << Unmarshal(golden, &p).error().Text();
  // FileText and not JSON, because the file ends with the newline that only FileText adds.
  EXPECT_EQ(FileText(p), golden);

  EXPECT_EQ(p.ExecutionID, "0b7c1d2e-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(p.ExternalID, "upgrade-42");
  EXPECT_EQ(p.PoolName, "source");
  ASSERT_NE(p.Env, nullptr);
  // Get returns the stored JSON text and not a parsed number. The trailing zero of 1.50 would
  // otherwise be lost and the output would differ from the file.
  EXPECT_EQ(*p.Env->Get("source:weights.ratio"), "1.50");
  EXPECT_EQ(*env::Load<std::string>(p.Env, "target:vm.name.text"), "vm <new> & <old>");
  ASSERT_EQ(p.Pools->size(), 4u);
  // A pool may be present by name and still be a null pointer, so code that walks Pools has to
  // check each one.
  EXPECT_EQ(p.Pools->at("empty"), nullptr);
  const Pool& src = *p.Pools->at("source");
  EXPECT_EQ(src.EventID, 11);
  EXPECT_EQ(src.Outcomes->at(10), "done <ok> & caf\xc3\xa9");
  EXPECT_EQ(src.Outcomes->at(9), "failed: \"disk\"\n\tfull \xe2\x80\xa8");
  EXPECT_EQ(src.Active->at("4"), (process::State{READY, process::Wait}));
  const auto& ev = src.Events->at("1");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].ID, 3);
  EXPECT_EQ(ev[2].ParentID, 2);
  EXPECT_EQ(ev[2].State, (process::State{STOP, process::Ignore}));
  // All nine fraction digits must survive, which needs a Time with a tick of a nanosecond or
  // finer.
  EXPECT_EQ(env::FormatRFC3339Nano(ev[2].Timestamp), "2026-12-15T03:04:05.123456789Z");
  EXPECT_EQ(ev[2].Object, nullptr);
  EXPECT_EQ(p.Pools->at("target-cancel")->Wait, nullptr);
  EXPECT_EQ(p.Pools->at("target-cancel")->EventID, 3);
  EXPECT_TRUE(p.Pools->at("target")->Events->empty());

  // A clone (the engine's checkpoint) writes the same text but for the
  // fields a clone drops.
  Process c = p.Clone();
  // Clone drops the external ID and the retry counts. Both are put back here, so that what still
  // differs comes from the absent maps.
  c.ExternalID = p.ExternalID;
  for (auto& [name, pool] : *c.Pools) {
    // The test on the original's Retries avoids reading through an absent map. Writing through the
    // clone's pointer works because Clone creates the map even where the original has none.
    if (pool && p.Pools->at(name)->Retries) *pool->Retries = *p.Pools->at(name)->Retries;
  }
  std::string cloned = FileText(c);
  EXPECT_NE(cloned, golden);  // absent maps become empty ones
  // In the original this pool's Wait is a null pointer; the clone writes {} for it.
  EXPECT_NE(cloned.find("\"target-cancel\":{\"wait\":{},"), std::string::npos);
}

TEST(StateFile, WriterRules) {
  Process p;
  // Absent and empty are different on the wire: a null Env or Pools writes null, while the created
  // but empty ones below write {"data":null} and {}.
  EXPECT_EQ(JSON(p), R"({"uuid":"","externalId":"","pool":"","env":null,"pools":null})");
  p.Env = env::NewEnv();
  p.Pools = std::make_shared<PoolMap>();
  EXPECT_EQ(FileText(p), "{\"uuid\":\"\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":null},\"pools\":{}}\n");

  Pool pool;
  // Outcome keys are integers in memory but are ordered as text when written: "-1", "10", "9",
  // since '-' sorts before '1' and '1' before '9'. Numeric order would change the bytes of
  // existing files.
  pool.Outcomes = std::make_shared<OutcomeMap>(OutcomeMap{{9, "nine"}, {10, "ten"}, {-1, "neg"}});
  EXPECT_EQ(JSON(pool),
            R"({"wait":null,"active":null,"outcomes":{"-1":"neg","10":"ten","9":"nine"},"sync":null,)"
            R"("retries":null,"events":null,"eventId":0})");

  Event e = Ev(4, {COMPLETE, 0});
  e.ParentID = 3;
  // The 250 milliseconds come out as .25, for trailing zeros of the fraction are dropped. The zero
  // flags and the missing object leave no key at all.
  e.Timestamp = At(1765767845, 250);
  EXPECT_EQ(JSON(e), R"({"i":4,"p":3,"t":"2025-12-15T03:04:05.25Z","s":{"c":4}})");
  // With keeps the code, 4, and the two flags together write as 9.
  e.State = e.State.With(process::Wait | process::Ignore);
  EXPECT_EQ(JSON(e), R"({"i":4,"p":3,"t":"2025-12-15T03:04:05.25Z","s":{"c":4,"f":9}})");

  Span child{"copy", At(10), std::nullopt, 0, std::nullopt};
  // The duration is written as given and not worked out from the times: 12005 matches 12 s and 5
  // ms here, while the open child carries 0. A missing end and missing children write null.
  Span top{"upgrade", At(0), At(12, 5), 12005, std::vector<Span>{child}};
  EXPECT_EQ(JSON(std::optional<std::vector<Span>>({top})),
            R"([{"name":"upgrade","start":"1970-01-01T00:00:00Z","end":"1970-01-01T00:00:12.005Z",)"
            R"("duration":12005,"children":[{"name":"copy","start":"1970-01-01T00:00:10Z","end":null,)"
            R"("duration":0,"children":null}]}])");
  EXPECT_EQ(JSON(std::optional<std::vector<Span>>()), "null");
}

// Unmarshal lays the text over the values already in the record. Keys that are absent leave their
// fields alone, and unknown keys are skipped together with nested values, so a text with
// additional keys can still be read.
TEST(StateFile, ReadingKeepsPreparedValuesAndIgnoresUnknownKeys) {
  Process fresh;
  fresh.ExecutionID = "given";
  fresh.Env = env::NewEnv();
  fresh.Pools = std::make_shared<PoolMap>();
  // Kept to compare the pointer itself: the same environment must remain, not an equal one.
  auto envBefore = fresh.Env;
  ASSERT_TRUE(Unmarshal(R"({"pool":"target","future":{"x":[1,2]},"pools":{"target":{"eventId":2}}})", &fresh));
  EXPECT_EQ(fresh.ExecutionID, "given");
  EXPECT_EQ(fresh.PoolName, "target");
  EXPECT_EQ(fresh.Env, envBefore);
  EXPECT_EQ(fresh.Pools->at("target")->EventID, 2);
  // A pool created by reading has null for each map its text leaves out, unlike one from
  // Pool::New.
  EXPECT_EQ(fresh.Pools->at("target")->Active, nullptr);
}

TEST(StateFile, DamagedInputIsRefusedAndLeavesEverythingUnchanged) {
  std::string golden = Golden();
  // Failures inside the document name the path to the value, down to a list index as in
  // pools.p.events.1[0].t. The code 70000 is refused because a uint16 ends at 65535, and an
  // outcome key must parse as an integer, so "x" fails.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // a part of the failure text
  } cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n", "unexpected end of JSON input"},
      {"truncated", golden.substr(0, golden.size() / 2), "unexpected end of JSON input"},
      {"garbage", "?not json", "invalid character '?' looking for beginning of value"},
      {"bad literal", "nope", "invalid character 'o' in literal"},
      {"trailing", "{} {}", "after top-level value"},
      {"array", "[1,2]", "cannot unmarshal array into an execution state"},
      {"null", "null", "cannot unmarshal null into an execution state"},
      {"uuid", R"({"uuid":5})", "json: uuid: cannot unmarshal number 5 into value of type string"},
      {"env", R"({"env":[1]})", "env: not an object"},
      {"env data", R"({"env":{"data":"x"}})", "\"data\" is not an object"},
      {"pools", R"({"pools":[]})", "json: pools: cannot unmarshal array"},
      {"eventId", R"({"pools":{"p":{"eventId":"7"}}})",
       "json: pools.p.eventId: cannot unmarshal string into value of type int64"},
      {"code", R"({"pools":{"p":{"active":{"1":{"c":70000}}}}})",
       "json: pools.p.active.1.c: cannot unmarshal number 70000 into value of type uint16"},
      {"flags", R"({"pools":{"p":{"wait":{"1":{"c":1,"f":-1}}}}})", "pools.p.wait.1.f"},
      {"outcome key", R"({"pools":{"p":{"outcomes":{"x":"y"}}}})",
       "json: pools.p.outcomes: cannot unmarshal number x into value of type int64"},
      {"events", R"({"pools":{"p":{"events":{"1":{}}}}})", "pools.p.events.1"},
      {"time", R"({"pools":{"p":{"events":{"1":[{"i":1,"t":"soon"}]}}}})", "pools.p.events.1[0].t"},
  };
  for (const auto& c : cases) {
    Process p;
    // A value set beforehand and a null Pools reveal a partial write. A failure deep inside the
    // pools must leave both as they were, so decoding may touch the target only once the whole
    // text is accepted.
    p.ExecutionID = "kept";
    auto s = Unmarshal(c.text, &p);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << c.name << ": " << s.error().Text();
    EXPECT_EQ(p.ExecutionID, "kept") << c.name;
    EXPECT_EQ(p.Pools, nullptr) << c.name;
  }

  testutil::TempDir dir;
  std::string path = dir / "workflow_state.json";
  // Cutting 20 bytes off the end leaves the outer object open. The file must still hold the same
  // damaged bytes after the failed read.
  std::string damaged = golden.substr(0, golden.size() - 20);
  testutil::WriteFile(path, damaged);
  auto text = util::file::ReadBytes(path);
  ASSERT_TRUE(text);
  Process p;
  EXPECT_FALSE(Unmarshal(*text, &p));
  EXPECT_EQ(testutil::ReadFile(path), damaged);
}

TEST(StateFile, RecordsCarryingAStateKeepItsExactForm) {
  Process p;
  ASSERT_TRUE(Unmarshal(Golden(), &p));
  auto e = env::NewEnv();
  ASSERT_TRUE(env::Store(e, "event", statetest::Carrier{"sync", p}));
  std::string stored = *e->Get("event");
  std::string golden = Golden();
  // The embedded state is the JSON form, so the golden text loses its final newline before the
  // comparison.
  EXPECT_EQ(stored, R"({"op":"sync","state":)" + golden.substr(0, golden.size() - 1) + "}");

  auto back = env::Load<statetest::Carrier>(e, "event");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Op, "sync");
  EXPECT_EQ(FileText(back->State), golden);

  // The path in the failure starts at the state, "json: pools", with no prefix for the record
  // around it.
  auto bad = env::Decode<statetest::Carrier>(R"({"op":"sync","state":{"pools":7}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: pools: cannot unmarshal number 7 into value of type map");
}

// AddEvent sets the ID and the timestamp itself and keeps the parent and the object. The passed ID
// 99 and the day-old time must therefore vanish, and passing the same event twice gives 1 and then
// 2.
TEST(PoolState, AddEventNumbersAndStamps) {
  auto pool = Pool::New();
  auto obj = Obj("3");
  Event e = Ev(99);
  e.ParentID = 5;
  e.Timestamp = std::chrono::system_clock::now() - std::chrono::hours(24);
  e.Object = obj;
  auto before = std::chrono::system_clock::now();
  Event got = pool->AddEvent(e);
  EXPECT_EQ(got.ID, 1);
  EXPECT_EQ(got.ParentID, 5);
  EXPECT_EQ(got.Object, obj);
  // The second of slack lets a stamp cut to a coarser tick pass, while the day-old one would still
  // fail.
  EXPECT_GE(got.Timestamp, before - std::chrono::seconds(1));
  EXPECT_LE(got.Timestamp, std::chrono::system_clock::now());
  EXPECT_EQ(pool->AddEvent(e).ID, 2);
  // EventID holds the last number given out, not the next one.
  EXPECT_EQ(pool->EventID, 2);
  ASSERT_EQ(pool->Events->at("3").size(), 2u);
  EXPECT_EQ(pool->Events->at("3")[1].ID, 2);

  Pool bare;  // maps not yet created
  EXPECT_EQ(bare.AddEvent(e).ID, 1);
  EXPECT_EQ(bare.Events->at("3").size(), 1u);
}

// Flags decide, not state codes: a COMPLETE entry without flags still gives RUN. Entries with
// Ignore do not count. Within one entry Wait beats Suspend, but across entries the busiest wins,
// in the order IDLE, WAIT, SUSPEND, RUN, so one suspended and one waiting entry give SUSPEND.
TEST(PoolState, ExecCode) {
  using process::Ignore;
  using process::Suspend;
  using process::Wait;
  struct Case {
    StateMap active;
    ExecCode want;
  } cases[] = {
      {{}, ExecCode::IDLE},
      {{{"1", {RUN, Ignore}}, {"2", {READY, Ignore}}}, ExecCode::IDLE},
      {{{"1", {RUN, Wait | Suspend}}}, ExecCode::WAIT},
      {{{"1", {RUN, Suspend}}, {"2", {READY, Wait}}}, ExecCode::SUSPEND},
      {{{"1", {RUN, Suspend}}, {"2", {READY, Wait}}, {"3", {COMPLETE, 0}}}, ExecCode::RUN},
      {{{"1", {RUN, process::Notify}}}, ExecCode::RUN},
  };
  for (const auto& c : cases) {
    Pool p;
    p.Active = std::make_shared<StateMap>(c.active);
    EXPECT_EQ(p.ExecCode(), c.want) << String(c.want);
  }
  // A pool whose Active map was never created counts as idle too.
  EXPECT_EQ(Pool().ExecCode(), ExecCode::IDLE);
  EXPECT_EQ(String(ExecCode::IDLE), "IDLE");
  EXPECT_EQ(String(ExecCode::WAIT), "WAIT");
  EXPECT_EQ(String(ExecCode::SUSPEND), "SUSPEND");
  EXPECT_EQ(String(ExecCode::RUN), "RUN");
}

TEST(PoolState, Merge) {
  auto mine = Pool::New();
  (*mine->Events)["1"] = {Ev(1), Ev(2)};
  (*mine->Retries)["1"] = 2;
  (*mine->Active)["1"] = {RUN, 0};
  mine->EventID = 2;

  auto theirs = Pool::New();
  (*theirs->Events)["1"] = {Ev(1), Ev(2), Ev(3)};
  (*theirs->Events)["2"] = {Ev(4)};
  (*theirs->Active)["2"] = {READY, process::Wait};
  (*theirs->Retries)["2"] = 9;
  // Their events already run to 4, but the counter says 2, the same as ours. The first merge must
  // go by the counter alone and ignore the additional events.
  theirs->EventID = 2;

  mine->Merge(*theirs);  // equal counters: nothing at all changes
  EXPECT_EQ(mine->Events->size(), 1u);
  EXPECT_EQ(mine->Active->count("1"), 1u);

  theirs->EventID = 4;
  mine->Merge(*theirs);
  EXPECT_EQ(mine->EventID, 4);
  // Events 1 and 2 are on both sides and must not be doubled, so the list ends at three.
  ASSERT_EQ(mine->Events->at("1").size(), 3u);
  EXPECT_EQ(mine->Events->at("1")[2].ID, 3);
  EXPECT_EQ(mine->Events->at("2").size(), 1u);
  EXPECT_EQ(mine->Active, theirs->Active);  // shared from now on
  EXPECT_EQ(mine->Wait, theirs->Wait);
  EXPECT_EQ(mine->Outcomes, theirs->Outcomes);
  EXPECT_EQ(mine->Sync, theirs->Sync);
  // Retry counts stay with their owner: our 2 for "1" survives and their 9 for "2" is not taken.
  EXPECT_NE(mine->Retries, theirs->Retries);
  EXPECT_EQ(mine->Retries->at("1"), 2);
  EXPECT_EQ(mine->Retries->count("2"), 0u);
}

// Three cases side by side: the pool named by PoolName is left alone, an unknown pool is taken
// over by pointer, and a known one is updated in place.
TEST(ProcessState, MergeNeverTakesTheCurrentPool) {
  Process mine{"x", "", "source", env::NewEnv(), std::make_shared<PoolMap>()};
  auto current = Pool::New();
  current->EventID = 1;
  (*mine.Pools)["source"] = current;
  auto known = Pool::New();
  (*mine.Pools)["cancel"] = known;

  Process theirs{"x", "", "target", env::NewEnv(), std::make_shared<PoolMap>()};
  auto newer = Pool::New();
  // A counter of 50 against 1 would win by the rule for single pools, so leaving "source" alone
  // shows that the check on the current pool comes first.
  newer->EventID = 50;
  (*newer->Events)["1"] = {Ev(50)};
  (*theirs.Pools)["source"] = newer;
  auto targetPool = Pool::New();
  targetPool->EventID = 7;
  (*theirs.Pools)["target"] = targetPool;
  auto cancel = Pool::New();
  cancel->EventID = 3;
  (*theirs.Pools)["cancel"] = cancel;
  ASSERT_TRUE(env::Store(theirs.Env, "k", std::string("v")));

  mine.Merge(theirs);
  EXPECT_EQ(mine.Pools->at("source"), current);
  EXPECT_EQ(current->EventID, 1);
  EXPECT_EQ(mine.Pools->at("target"), targetPool);  // the very record
  // The record stays the same object, so others who hold the pointer see the merged counter, 3.
  EXPECT_EQ(mine.Pools->at("cancel"), known);
  EXPECT_EQ(known->EventID, 3);
  EXPECT_EQ(mine.Env->Get("k"), nullptr);  // the environment is not merged here
}

TEST(ProcessState, CloneIsIndependent) {
  Process p{"id-1", "ext-9", "source", env::NewEnv(), std::make_shared<PoolMap>()};
  auto pool = Pool::New();
  (*pool->Events)["1"] = {Ev(1)};
  (*pool->Retries)["1"] = 3;
  (*pool->Sync)["5"] = 2;
  (*pool->Outcomes)[1] = "ok";
  pool->EventID = 1;
  (*p.Pools)["source"] = pool;

  Process c = p.Clone();
  EXPECT_EQ(c.ExecutionID, "id-1");
  EXPECT_EQ(c.ExternalID, "");
  EXPECT_EQ(c.PoolName, "source");
  // The environment is shared and not copied, so a later Store through either process shows in
  // both.
  EXPECT_EQ(c.Env, p.Env);
  const auto& cp = c.Pools->at("source");
  EXPECT_NE(cp, pool);
  EXPECT_TRUE(cp->Retries->empty());
  EXPECT_EQ(cp->Sync->at("5"), 2);
  EXPECT_EQ(cp->Outcomes->at(1), "ok");
  EXPECT_EQ(cp->EventID, 1);

  // Changes a list, a map entry and the pool map of the clone, one at each level, as a copy that
  // is too shallow would leak into the original at one of them.
  cp->Events->at("1").push_back(Ev(2));
  (*cp->Sync)["5"] = 1;
  (*c.Pools)["other"] = Pool::New();
  EXPECT_EQ(pool->Events->at("1").size(), 1u);
  EXPECT_EQ(pool->Sync->at("5"), 2);
  EXPECT_EQ(p.Pools->count("other"), 0u);

  // Only Clone separates two processes. Plain assignment copies the pointer to the pool map.
  Process copy = p;  // a plain copy shares the pools
  (*copy.Pools)["shared"] = nullptr;
  EXPECT_EQ(p.Pools->count("shared"), 1u);
}

TEST(EventText, Dump) {
  Event e = Ev(7, {RUN, process::Wait});
  e.ParentID = 12;
  e.Timestamp = At(1765767845, 120);
  // IDs are padded to four digits, and the fraction keeps three digits, .120, where the JSON form
  // would write .12.
  EXPECT_EQ(e.String(), "id: 0007/0012, time: 2025-12-15T03:04:05.120Z, state: RUN.Wait");
  EXPECT_EQ(e.Dump("done"), "id: 0007/0012, time: 2025-12-15T03:04:05.120Z, state: RUN.Wait, outcome: [done]");
  // Five digits are printed in full and not cut to four. An empty state prints "-", and an empty
  // outcome leaves out the whole outcome part.
  e.ID = 12345;
  e.ParentID = 0;
  e.State = {};
  EXPECT_EQ(e.Dump(""), "id: 12345/0000, time: 2025-12-15T03:04:05.120Z, state: -");
}

}  // namespace
}  // namespace zelc::workflow::state
