/*
 * Exercises the notification wrapper through its public operations: pairing an error's messages,
 * dropping duplicates, answering state queries, merging and logging. The helpers build messages
 * and notifications whose texts follow from an ID, so lists can be compared by their IDs alone.
 * The tests share a fixture that sets up localization, and the logging test reads the captured
 * lines back from it.
 */
#include "server/util/notifications/notifications.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/message/message.h"

namespace zelc::util::notifications {
namespace {

using namespace std::chrono_literals;
namespace common = quarn::common;
namespace lt = localization::testing;
using quarn::standard::LocalizableMessage;

LocalizableMessage Msg(std::string id) {
  LocalizableMessage m;
  m.Id = id;
  m.DefaultMessage = "text of " + id;
  m.Localized = m.DefaultMessage;
  return m;
}

// The fixed default time makes two notes with the same ID and resolution equal in every field;
// passing t changes nothing but the time.
Notification Note(std::string id, std::optional<std::string> res = std::nullopt,
                  quarn::bindings::TimePoint t = quarn::bindings::TimePoint(1000s)) {
  Notification n;
  n.Id = id;
  n.Time = t;
  n.Message = Msg(id);
  if (res) n.Resolution = Msg(*res);
  return n;
}

// An absent list and a present but empty one both give an empty vector, so a test that cares about
// the difference has to check has_value() itself.
std::vector<std::string> Ids(const std::optional<std::vector<Notification>>& l) {
  std::vector<std::string> out;
  if (!l) return out;
  for (const auto& n : *l) out.push_back(n.Id);
  return out;
}

class WrapperTest : public ::testing::Test {
 protected:
  lt::Localized loc{lt::FourLocales()};
};

TEST_F(WrapperTest, AppendQuarnErrorReadsMessagesInPairs) {
  // Three messages make one full pair and a leftover: a.error takes a.resolution, and b.error
  // stands without a resolution, hence the flags {true, false} below.
  common::NotFound three;
  three.Messages = {Msg("a.error"), Msg("a.resolution"), Msg("b.error")};
  constexpr message::Definition kDisk{"test.disk.error", "test.disk.resolution"};

  struct Case {
    std::string name;
    std::optional<Error> err;
    int type;
    std::vector<std::string> info, warnings, errors;
    std::vector<bool> withResolution;  // of the notifications appended
  } cases[] = {
      {"three messages", three.ToError(), kWarning, {}, {"a.error", "b.error"}, {}, {true, false}},
      {"builder error", kDisk.MsgArgs("sdb", "h").ResArgs("sdb").Err(), kError, {}, {}, {"test.disk.error"}, {true}},
      {"no error", std::nullopt, kInfo, {std::string(localization::kGeneralErrorMessageID)}, {}, {}, {true}},
      {"plain error", Error("boom"), kError, {}, {}, {std::string(localization::kGeneralErrorMessageID)}, {true}},
      {"unknown type", three.ToError(), 3, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper w = NewWrapper();
    w.AppendQuarnError(c.err, c.type);
    EXPECT_EQ(Ids(w.Info), c.info);
    EXPECT_EQ(Ids(w.Warnings), c.warnings);
    EXPECT_EQ(Ids(w.Errors), c.errors);
    // Collected over info, warnings and errors in turn. A case fills at most one of the lists, so
    // the flags come out in the order of appending.
    std::vector<bool> res;
    for (const auto* l : {&w.Info, &w.Warnings, &w.Errors}) {
      if (!*l) continue;
      for (const auto& n : **l) {
        res.push_back(n.Resolution.has_value());
        EXPECT_TRUE(n.Time.has_value());
        EXPECT_EQ(n.Message.Id, n.Id);
      }
    }
    EXPECT_EQ(res, c.withResolution);
    if (c.type == 3) {
      EXPECT_TRUE(w.Empty());
    }
  }

  // The table compares the general message by ID only; its default text and the resolution's ID
  // are checked here.
  Wrapper g = NewWrapper();
  g.AppendQuarnError(std::nullopt, kError);
  ASSERT_TRUE(g.HasErrors());
  EXPECT_EQ((*g.Errors)[0].Message.DefaultMessage, "An internal error occurred.");
  EXPECT_EQ((*g.Errors)[0].Resolution->Id, localization::kGeneralResolutionID);
}

TEST_F(WrapperTest, RemoveDuplicatesKeepsFirstOccurrences) {
  Wrapper w = NewWrapper();
  Notification a = Note("a", "a.res");
  // The three notes called "a" differ in time only (1000 s, 2000 s, 3000 s), and the one with 1000
  // s has to survive.
  w.WithWarning(a)
      .WithWarning(Note("b"))
      .WithWarning(Note("a", "a.res", quarn::bindings::TimePoint(2000s)))
      .WithWarning(Note("a", "a.res", quarn::bindings::TimePoint(3000s)));
  // Not duplicates of a: an absent instead of an empty parameter map, and a
  // missing resolution.
  Notification emptyParams = a;
  emptyParams.Message.Params.emplace();
  // Four errors go in and only the last equals an earlier one, so three stay. Duplicates count
  // within one list: a is kept among the warnings and among the errors.
  w.WithError(a).WithError(emptyParams).WithError(Note("a")).WithError(a);
  w.WithInformation(Note("i")).WithInformation(Note("i")).WithInformation(Note("i"));
  w.RemoveDuplicates();
  EXPECT_EQ(Ids(w.Warnings), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*w.Warnings)[0].Time, a.Time);
  ASSERT_EQ(w.Errors->size(), 3u);
  EXPECT_FALSE((*w.Errors)[0].Message.Params.has_value());
  EXPECT_TRUE((*w.Errors)[1].Message.Params.has_value());
  EXPECT_FALSE((*w.Errors)[2].Resolution.has_value());
  EXPECT_EQ(Ids(w.Info), (std::vector<std::string>{"i"}));
  EXPECT_EQ(RemoveDuplicates(nullptr), nullptr);
}

TEST_F(WrapperTest, StateQueriesAndMerging) {
  Wrapper presentButEmpty;
  presentButEmpty.Info.emplace();
  presentButEmpty.Errors.emplace();
  Wrapper warn = NewWrapper();
  warn.WithWarning(Note("w"));
  Wrapper err = NewWrapper();
  err.WithError(Note("e"));
  struct Case {
    std::string name;
    const Wrapper* w;
    bool empty, errors, warnings;
  } cases[] = {
      {"absent", nullptr, true, false, false},
      {"new", nullptr, true, false, false},
      {"empty lists", &presentButEmpty, true, false, false},
      {"a warning", &warn, false, false, true},
      {"an error", &err, false, true, false},
  };
  Wrapper fresh = NewWrapper();
  // The "new" row can only be completed once fresh exists; left at nullptr it would merely repeat
  // the "absent" row.
  cases[1].w = &fresh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Empty(c.w), c.empty);
    EXPECT_EQ(HasErrors(c.w), c.errors);
    EXPECT_EQ(HasWarnings(c.w), c.warnings);
  }

  Wrapper all = NewWrapper();
  // Merging nothing must not create lists: after both calls Info and Errors are still absent,
  // although presentButEmpty has them present.
  all.AppendFrom(nullptr);
  all.AppendFrom(&presentButEmpty);
  EXPECT_FALSE(all.Info.has_value());
  EXPECT_FALSE(all.Errors.has_value());
  all.WithInformation(Note("i0"));
  Notifications sub;
  sub.Info = std::vector<Notification>{Note("i1")};
  sub.Errors = std::vector<Notification>{Note("e1")};
  all.Append(sub);
  all.AppendFrom(&err);
  all.AppendFrom(&warn);
  // Merged notes go behind those already there, in the order of the calls: e1 comes from sub, then
  // e from err.
  EXPECT_EQ(Ids(all.Info), (std::vector<std::string>{"i0", "i1"}));
  EXPECT_EQ(Ids(all.Errors), (std::vector<std::string>{"e1", "e"}));
  EXPECT_EQ(Ids(all.Warnings), (std::vector<std::string>{"w"}));

  // To the converter the wrapper is the notifications record.
  auto dv = quarnapi::notifications::GetDataValue__(all);
  ASSERT_TRUE(dv);
  auto back = quarnapi::notifications::NotificationsFromDataValue(*dv);
  ASSERT_TRUE(back);
  // The cast compares the base records, since the converter gives back a Notifications and not a
  // Wrapper.
  EXPECT_EQ(*back, static_cast<const Notifications&>(all));
}

TEST_F(WrapperTest, LogListsMessageAndResolutionIDs) {
  Log(Context::Background(), "absent", nullptr);
  EXPECT_EQ(loc.log->Messages(lt::Level::Info),
            (std::vector<std::string>{"Notifications (absent):", "-- Info: n/a", "-- Warn: n/a", "-- Err: n/a"}));
  // Captured lines pile up, so the first call's output is dropped before the second is compared.
  loc.log->lines.clear();
  Wrapper w = NewWrapper();
  w.WithError(Note("e0", "e0.res")).WithError(Note("e1"));
  w.WithWarning(Note("w0"));
  Log(Context::Background(), "checks", &w);
  // An empty list logs "n/a", but a missing resolution, as for w0 and e1, simply has no line.
  // Indexes start at 0 in each list.
  EXPECT_EQ(loc.log->Messages(lt::Level::Info),
            (std::vector<std::string>{"Notifications (checks):", "-- Info: n/a", "-- Warn[0].Msg: w0",
                                      "-- Err[0].Msg: e0", "-- Err[0].Res: e0.res", "-- Err[1].Msg: e1"}));
}

}  // namespace
}  // namespace zelc::util::notifications
