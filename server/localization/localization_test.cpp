/*
 * Checks rendering, fallback and re-rendering against small test bundles, and then the bundles the
 * service ships against its sources. The fixture installs four locales and a captured log, so
 * tests can compare texts and count warnings. Localization state is process-wide: the lifecycle
 * test resets it itself, and the last test installs the shipped texts. That last test needs
 * ZELC_SOURCE_DIR to point at the source tree.
 */
#include "server/localization/localization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/pkg/opid/opid.h"

namespace zelc::localization {
namespace {

using namespace std::chrono_literals;
using testing::CallerIn;
using testing::Level;
namespace common = quarn::common;
using quarn::standard::LocalizationParam;

// A parameter with only its text member set, the one form that re-rendering accepts.
LocalizationParam Text(std::string s) {
  LocalizationParam p;
  p.S = std::move(s);
  return p;
}

class LocalizationTest : public ::testing::Test {
 protected:
  // Built anew for each test; it holds the outcome of loading (status) and the captured log (log).
  testing::Localized loc{testing::FourLocales()};
};

TEST_F(LocalizationTest, RendersInTheCallersLocale) {
  ASSERT_TRUE(loc.status);
  const std::string en = "Disk sdb on host esx-1 is full.";
  struct Case {
    std::string acceptLanguage;
    std::string localized;
    std::string wireAfter;  // accept-language left in the execution context
  } cases[] = {
      {"", en, ""},
      {"en", en, "en"},
      {"es", "El disco sdb del host esx-1 está lleno.", "es"},
      {"es-ES", "El disco sdb del host esx-1 está lleno.", "es"},
      {"fr", "Le disque sdb de l'hôte esx-1 est plein.", "fr"},
      {"fr-CA", "Le disque sdb de l'hôte esx-1 est plein.", "fr"},
      {"ja", "ホスト esx-1 のディスク sdb がいっぱいです。", "ja"},
      {"de", en, "de"},          // no bundle: the factory falls back to English
      {"zh-TW", en, "zh_TW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptLanguage);
    // A fresh context per case, because NewMessageWithCtx rewrites accept-language inside it.
    auto ec = CallerIn(c.acceptLanguage);
    auto m = NewMessageWithCtx(*ec, "test.disk.error", {"sdb", "esx-1"});
    EXPECT_EQ(m.Id, "test.disk.error");
    EXPECT_EQ(m.DefaultMessage, en);
    EXPECT_EQ(m.Localized, c.localized);
    // Arguments are stored as Params keyed by position; Args stays empty.
    EXPECT_TRUE(m.Args.empty());
    ASSERT_TRUE(m.Params.has_value());
    ASSERT_EQ(m.Params->size(), 2u);
    EXPECT_EQ(m.Params->at("0").S, "sdb");
    EXPECT_EQ(m.Params->at("1").S, "esx-1");
    EXPECT_EQ(ec->GetApplicationContext()->GetProperty("accept-language").value_or(""), c.wireAfter);
  }
  // Also covers "de" and "zh-TW": there the factory itself supplies the English text, so the code
  // that replaces unknown texts has nothing to do and does not warn.
  EXPECT_EQ(loc.log->Count(Level::Warning), 0);
}

TEST_F(LocalizationTest, MissingTextsFallBack) {
  // Only the caller's locale lacks the ID: English in both, one warning.
  auto fr = CallerIn("fr");
  auto m = NewMessageWithCtx(*fr, "test.only.english");
  EXPECT_EQ(m.DefaultMessage, "Only in English.");
  EXPECT_EQ(m.Localized, "Only in English.");
  // A message without arguments takes the plain path, which leaves Params absent rather than
  // empty.
  EXPECT_FALSE(m.Params.has_value());
  ASSERT_EQ(loc.log->Count(Level::Warning), 1);
  EXPECT_EQ(loc.log->Messages(Level::Warning)[0],
            "There is no localizable message for message with ID test.only.english, defaulting to the default locale");

  // No bundle has it: the factory's text in both.
  auto u = NewMessageWithCtx(*fr, "test.nowhere", {"x"});
  EXPECT_EQ(u.DefaultMessage, "Unknown message ID test.nowhere requested");
  // Localized is replaced by DefaultMessage here too, but both hold the factory's "unknown" text,
  // so the replacement changes nothing visible except the second warning.
  EXPECT_EQ(u.Localized, u.DefaultMessage);
  EXPECT_EQ(loc.log->Count(Level::Warning), 2);
}

TEST_F(LocalizationTest, DefaultLocaleMessagesAndGeneralPair) {
  // No execution context is passed, so the message is made with an empty one and both texts are
  // English.
  auto m = NewMessage("test.disk.resolution", {"/storage"});
  EXPECT_EQ(m.DefaultMessage, "Free space on /storage.");
  EXPECT_EQ(m.Localized, "Free space on /storage.");
  auto list = NewMessages("test.only.english");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Localized, "Only in English.");
  EXPECT_FALSE(list[0].Params.has_value());

  // The general pair was rendered while the fixture initialized localization; these calls return
  // copies.
  auto g = GetDefaultInternalErrorMessage();
  EXPECT_EQ(g.Id, kGeneralErrorMessageID);
  EXPECT_EQ(g.DefaultMessage, "An internal error occurred.");
  auto r = GetDefaultInternalErrorResolutionMessage();
  EXPECT_EQ(r.Id, kGeneralResolutionID);
  EXPECT_EQ(r.DefaultMessage, "Retry the operation or contact support.");
}

TEST_F(LocalizationTest, EachMessageDrawsOneOperationID) {
  // The ID is read as a hexadecimal number, so the difference of two IDs tells how many were drawn
  // in between, the later one included.
  auto next = [] { return std::stoul(pkg::opid::GenerateOpID(""), nullptr, 16); };
  auto a = next();
  (void)NewMessage("test.disk.error", {"a", "b"});
  auto b = next();
  EXPECT_EQ(b - a, 2u);  // one for the message, one for next() itself
  auto ja = CallerIn("ja");
  (void)ReLocalizeMessage(*ja, NewMessage("test.only.english"));
  // Four in all: one for NewMessage, one that ReLocalizeMessage draws for its own log, one for the
  // message it renders inside, and one for next(). An extra request context anywhere on this path
  // changes the sum.
  EXPECT_EQ(next() - b, 4u);  // NewMessage one, ReLocalizeMessage two
}

TEST_F(LocalizationTest, ReLocalizeMessage) {
  auto fr = CallerIn("fr");
  // Made for a French caller and then read by a Japanese one, as happens with a message kept from
  // an earlier request.
  auto stored = NewMessageWithCtx(*fr, "test.disk.error", {"sdb", "esx-1"});
  auto ja = CallerIn("ja-JP");
  auto m = ReLocalizeMessage(*ja, stored);
  EXPECT_EQ(m.Localized, "ホスト esx-1 のディスク sdb がいっぱいです。");
  EXPECT_EQ(m.DefaultMessage, stored.DefaultMessage);
  // The arguments survive unchanged, so the result can be re-rendered again for a further caller.
  EXPECT_EQ(m.Params, stored.Params);

  // A message stored with positional arguments in Args.
  LocalizableMessage withArgs{.Id = "test.disk.resolution", .DefaultMessage = "old", .Args = {"/var"}, .Params = {},
                              .Localized = "old"};
  auto es = CallerIn("es");
  // Args is used before Params is looked at. The old texts "old" play no part; only the ID and the
  // arguments do.
  EXPECT_EQ(ReLocalizeMessage(*es, withArgs).Localized, "Libere espacio en /var.");

  // Unknown to the bundles, or parameters of another form: kept as stored.
  LocalizableMessage unknown{.Id = "gone.error", .DefaultMessage = "Gone", .Args = {}, .Params = {},
                             .Localized = "Parti"};
  // Comparing whole messages shows that the French text "Parti" is kept for a Spanish reader
  // instead of an "unknown ID" text.
  EXPECT_EQ(ReLocalizeMessage(*es, unknown), unknown);
  LocalizableMessage named = stored;
  // "disk" is not a number, so no argument position can be read from it.
  named.Params = std::map<std::string, quarn::standard::LocalizationParam>{{"disk", Text("sdb")}};
  EXPECT_EQ(ReLocalizeMessage(*es, named), named);
  LocalizableMessage gap = stored;
  // Two parameters allow positions 0 and 1 only; "2" is out of range, so the gap at 1 is noticed.
  gap.Params = std::map<std::string, quarn::standard::LocalizationParam>{{"0", Text("a")}, {"2", Text("b")}};
  EXPECT_EQ(ReLocalizeMessage(*es, gap), gap);
  LocalizableMessage number = stored;
  LocalizationParam four;
  four.I = 4;
  // The key is a valid position, but the parameter holds an integer and no text.
  number.Params = std::map<std::string, quarn::standard::LocalizationParam>{{"0", four}};
  EXPECT_EQ(ReLocalizeMessage(*es, number), number);
}

TEST_F(LocalizationTest, ReLocalizeError) {
  auto fr = CallerIn("fr");
  auto ja = CallerIn("ja");
  auto msg = NewMessageWithCtx(*fr, "test.disk.error", {"sdb", "h"});
  auto res = NewMessageWithCtx(*fr, "test.disk.resolution", {"sdb"});

  EXPECT_FALSE(ReLocalizeError(*ja, std::nullopt).has_value());

  // NotFound is not among the kinds that are rebuilt. Comparing the record pointers proves that
  // the same record comes back, not an equal copy, although its message could have been
  // re-rendered.
  common::NotFound nf;
  nf.Messages = {msg};
  Error nfErr = nf.ToError();
  auto same = ReLocalizeError(*ja, nfErr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Payload<quarn::bindings::StructurePayload>()->record,
            nfErr.Payload<quarn::bindings::StructurePayload>()->record);

  Error plain("disk full");
  // An error with only a text has no structure payload, so every kind is tried and none matches.
  EXPECT_EQ(ReLocalizeError(*ja, plain)->Text(), "disk full");

  // The kind argument is a null pointer that is never dereferenced; it only carries the record
  // type into the generic lambda.
  auto check = [&](const Error& in, auto* kind, const char* type) {
    using E = std::remove_pointer_t<decltype(kind)>;
    SCOPED_TRACE(type);
    auto out = ReLocalizeError(*ja, in);
    ASSERT_TRUE(out);
    const auto* p = out->Payload<quarn::bindings::StructurePayload>();
    ASSERT_NE(p, nullptr);
    // The cast must succeed for the same kind that went in, so an error rebuilt as a different
    // kind fails here.
    const E* e = dynamic_cast<const E*>(p->record.get());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->ErrorType);
    EXPECT_EQ(e->ErrorType->Text(), type);
    // The input has Data set by make, so a null here shows that the field was dropped and not
    // merely never filled.
    EXPECT_EQ(e->Data, nullptr);
    ASSERT_EQ(e->Messages.size(), 2u);
    // Message order is kept: the error text comes first and the resolution second, as make put
    // them.
    EXPECT_EQ(e->Messages[0].Localized, "ホスト h のディスク sdb がいっぱいです。");
    EXPECT_EQ(e->Messages[1].Localized, "sdb の空き容量を増やしてください。");
  };
  // Takes the record by value, so each call fills its own copy before turning it into an error.
  auto make = [&](auto rec) {
    rec.Messages = {msg, res};
    rec.Data = quarn::data::MakeValue<quarn::data::StructValue>("x");  // dropped by the re-rendering
    return rec.ToError();
  };
  check(make(common::Error{}), static_cast<common::Error*>(nullptr), "ERROR");
  check(make(common::InternalServerError{}), static_cast<common::InternalServerError*>(nullptr),
        "INTERNAL_SERVER_ERROR");
  check(make(common::AlreadyInDesiredState{}), static_cast<common::AlreadyInDesiredState*>(nullptr),
        "ALREADY_IN_DESIRED_STATE");
  check(make(common::NotAllowedInCurrentState{}), static_cast<common::NotAllowedInCurrentState*>(nullptr),
        "NOT_ALLOWED_IN_CURRENT_STATE");
  check(make(common::InvalidArgument{}), static_cast<common::InvalidArgument*>(nullptr), "INVALID_ARGUMENT");
}

TEST_F(LocalizationTest, ReLocalizedNotifications) {
  auto fr = CallerIn("fr");
  Notification n{.Id = "test.disk.error",
                 .Time = quarn::bindings::TimePoint(1700000000000ms),
                 .Message = NewMessageWithCtx(*fr, "test.disk.error", {"sdb", "h"}),
                 .Resolution = NewMessageWithCtx(*fr, "test.disk.resolution", {"sdb"})};
  // The same notification without a resolution, to show that none is invented for it.
  Notification noRes = n;
  noRes.Resolution.reset();
  auto es = CallerIn("es");
  // The parameters are info, warnings and errors in that order: one absent list, one empty list
  // and one with two entries.
  auto out = GetReLocalizedNotifications(*es, std::nullopt, std::vector<Notification>{},
                                         std::vector<Notification>{n, noRes});
  EXPECT_FALSE(out.Info.has_value());
  EXPECT_FALSE(out.Warnings.has_value());
  ASSERT_TRUE(out.Errors.has_value());
  ASSERT_EQ(out.Errors->size(), 2u);
  const auto& e = (*out.Errors)[0];
  EXPECT_EQ(e.Id, n.Id);
  EXPECT_EQ(e.Time, n.Time);
  EXPECT_EQ(e.Message.Localized, "El disco sdb del host h está lleno.");
  ASSERT_TRUE(e.Resolution);
  EXPECT_EQ(e.Resolution->Localized, "Libere espacio en sdb.");
  EXPECT_FALSE((*out.Errors)[1].Resolution.has_value());
  auto debug = loc.log->Messages(Level::Debug);
  // One debug line per notification; the absent and the empty list add none.
  ASSERT_EQ(debug.size(), 2u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // rest of the line holds the message texts and is left open.
  EXPECT_EQ(debug[0].rfind("Creating Error notification with ID:test.disk.error And Message: {test.disk.error ", 0),
            0u);
  // The log format ends in a space, and that space is part of the expected line.
  EXPECT_EQ(debug[0].back(), ' ');
}

TEST(LocalizationLocales, IsAcceptedLocale) {
  for (const char* yes : {"en", "es", "fr", "ja"}) EXPECT_TRUE(IsAcceptedLocale(yes)) << yes;
  // The comparison is exact, so case, region suffixes and the empty string all count as different.
  for (const char* no : {"jp", "JA", "en_US", "en-US", "", "de"}) EXPECT_FALSE(IsAcceptedLocale(no)) << no;
}

TEST(LocalizationLifecycle, MissingBundleIsReportedAndUseBeforeInitializeStops) {
  // Earlier tests in the same process may have initialized localization, so the state is cleared
  // first.
  ResetForTest();
  EXPECT_EQ(GetDefaultInternalErrorResolutionMessage(), LocalizableMessage{});
  // A death test runs its statement in a child process, so the abort does not end this one and the
  // checks can go on.
  EXPECT_DEATH(NewMessage("x"), "Localization used before Initialize.");
  EXPECT_DEATH(GetDefaultInternalErrorMessage(), "Localization used before Initialize.");

  // Only the English bundle: the error names the first missing one, English
  // texts still render.
  testing::Localized only(testing::Bundles{{"en", "a.b = Hello\n"}});
  ASSERT_FALSE(only.status);
  // Bundles load in the order en, es, fr, ja, so with only English present the Spanish file is the
  // first to fail.
  EXPECT_NE(only.status.error().Text().find("es/zelc.kelmsg"), std::string::npos) << only.status.error().Text();
  // Works because the localizer is published even though Initialize returned a failure.
  EXPECT_EQ(NewMessage("a.b").DefaultMessage, "Hello");
}

// A file that cannot be opened gives an empty string, not an error; callers that need the file
// must check for that.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The bundles the service ships hold a text, in every locale, for each
// message ID that the service's code names.
TEST(ShippedBundles, HoldEveryMessageTheServiceNames) {
  // Without the variable the test fails instead of passing unnoticed.
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path root(src);
  testing::Bundles shipped;
  std::map<std::string, std::set<std::string>> keys;
  for (std::string_view locale : kSupportedLocales) {
    std::string text = ReadText(root / "server/localization/locale" / locale / std::string(kBundleFileName));
    // Catches a missing bundle file as well as an empty one.
    ASSERT_FALSE(text.empty()) << locale;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The ID is the part before the first " = "; blank lines and "#" lines hold none.
      keys[std::string(locale)].insert(line.substr(0, line.find(" = ")));
    }
    shipped.emplace(std::string(locale), std::move(text));
  }
  // Sets are compared, so both a missing ID and a surplus one in a translation fail.
  for (const auto& [locale, k] : keys) EXPECT_EQ(k, keys.at("en")) << locale << " holds other IDs than en";

  // Replaces whatever an earlier test installed with the shipped texts, so the messages below come
  // from them.
  testing::Localized loc(shipped);
  ASSERT_TRUE(loc.status) << loc.status.error().Text();

  // Message IDs in the service's sources; examples in comments do not count.
  const std::regex id(R"re("((com\.tarvik\.korvane\.zelc|korvane\.deployment)(\.[A-Za-z0-9_]+)+)")re");
  std::map<std::string, std::string> named;  // ID -> a file that names it
  for (const char* dir : {"server", "lib", "dbupgrade", "schemup"}) {
    if (!std::filesystem::exists(root / dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
      const std::string file = e.path().string();
      // Test sources and test helpers are left out, as they may name IDs made up for a test, such
      // as "test.disk.error".
      if (!e.is_regular_file() || file.ends_with("_test.cpp") || file.ends_with("_testing.h") ||
          !(file.ends_with(".cpp") || file.ends_with(".h"))) {
        continue;
      }
      std::istringstream in(ReadText(e.path()));
      for (std::string line; std::getline(in, line);) {
        const auto code = line.find_first_not_of(" \t");
        // Only lines that begin with "//" after blanks are skipped; an ID in a comment behind code
        // on the same line is still collected.
        if (code == std::string::npos || line.compare(code, 2, "//") == 0) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), id), end; m != end; ++m) {
          // Group 1 is the ID without its quotes. emplace keeps the first file found for an ID,
          // which is enough to locate it in a failure message.
          named.emplace((*m)[1].str(), file);
        }
      }
    }
  }
  // Guards against an empty scan: if the directories or the pattern stopped matching, the loop
  // below would check nothing and pass.
  EXPECT_GT(named.size(), 30u);
  for (const auto& [msg, file] : named) {
    for (std::string_view locale : kSupportedLocales) {
      // Cleared for every pair of ID and locale, so a warning counted below belongs to this one
      // alone.
      loc.log->lines.clear();
      // The temporary context lives until the end of this full expression, which covers the whole
      // call.
      auto m = NewMessageWithCtx(*CallerIn(std::string(locale)), msg);
      // This fails when the ID has no English text either. The warning count is the finer check:
      // it also catches an ID missing only in this locale, where the English fallback would hide
      // the gap.
      EXPECT_EQ(m.DefaultMessage.find("Unknown message ID"), std::string::npos) << msg << " in " << file;
      EXPECT_EQ(loc.log->Count(Level::Warning), 0) << msg << " has no text in " << locale << " (named in " << file << ")";
    }
  }
}

}  // namespace
}  // namespace zelc::localization
