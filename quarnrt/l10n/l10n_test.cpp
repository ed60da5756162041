/*
 * Exercises the path from bundle text to rendered message. Load feeds text to a MessageFactory
 * through a string stream, the factory hands out formatters chosen by language, format locale and
 * time zone, and the tests compare what those render. Tests on the fixture share one piece of
 * global state, the installed logger, which is swapped for a capturing one so that mismatches
 * reported just to the log can be checked too. Runtime errors go through the process-wide default
 * formatter instead of a factory built here. The catalog test at the end works without the fixture
 * and scans the source tree, so it needs ZELC_SOURCE_DIR set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "quarnrt/l10n/error.h"
#include "quarnrt/l10n/message_factory.h"
#include "quarnrt/log/logger.h"

namespace quarn::l10n {
namespace {

// Collects what the framework logs.
class CaptureLogger : public log::Logger {
 public:
  // Debug and info lines are dropped, so a match found through Logged proves the line came in at
  // error level.
  void Debug(std::string_view) override {}
  // The argument is a view that may not outlive the call, so its bytes are copied into an owned
  // string.
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view) override {}
  std::vector<std::string> lines;
};

// Holds a second reference to the installed logger, so a test can read the captured lines while
// the framework keeps writing to the same object. SetUp makes a new one per test, so lines don't
// carry over from one test to the next.
class L10nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<CaptureLogger>();
    log::SetLogger(capture);
  }
  // The logger is global to the process. Without this, tests that don't use the fixture would go
  // on writing into the last capture object.
  void TearDown() override { log::SetLogger(std::make_shared<log::DefaultLogger>()); }
  // A substring search over everything logged since SetUp. It tells that some call wrote the text,
  // not which one, so a test that repeats a failure needs a distinct part to look for.
  bool Logged(std::string_view part) const {
    for (const auto& l : capture->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<CaptureLogger> capture;
};

// The stream is a local that ends with this call, so the factory has to take what it needs from it
// before returning.
zelc::Status Load(MessageFactory& f, std::string_view locale, const std::string& text) {
  std::istringstream in(text);
  return f.AddBundle(locale, in);
}

TEST_F(L10nTest, BundleLinesAreTrimmedAndCommentsSkipped) {
  MessageFactory f;
  // Covers three rules at once: comment and blank lines are skipped, spaces around key and value
  // are dropped while those inside stay, and the split is at the first equals sign, so "other=x=y"
  // gives the key "other" and the text "x=y".
  ASSERT_TRUE(Load(f, "en", "# comment\n\n   greet  =   Hello {name}  \nother=x=y\n"));
  // Three empty strings ask for the defaults; with this bundle loaded, that selects "en".
  auto fmt = f.GetFormatterForLocalizationParams("", "", "");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->GetLocalizedMessage("greet", {{"name", "Ann"}}), "Hello Ann");
  EXPECT_EQ(fmt->GetLocalizedMessage("other", {}), "x=y");
}

TEST_F(L10nTest, BundleErrors) {
  // The key is reported trimmed: "key =   " yields "key". When both sides are empty the missing
  // value is what gets reported, and the empty key leaves two spaces in a row in the expected
  // text.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"=text only\n", "No key for value: text only in catalog file"},
      {"no equals sign\n", "No value for key: no equals sign in catalog file"},
      {"key =   \n", "No value for key: key in catalog file"},
      {"=\n", "No value for key:  in catalog file"},
  };
  for (const auto& c : cases) {
    MessageFactory f;
    // The bad line sits between two good ones, which shows that loading stops at the failure
    // without undoing what came before it.
    auto st = Load(f, "en", "good = kept\n" + c.text + "late = lost\n");
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
    // Entries before the failure stay.
    EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("good", {}), "kept");
    // An unknown identifier is not a failure for the caller; the rendered text itself says what
    // was asked for.
    EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("late", {}), "Unknown message ID late requested");
  }
  MessageFactory f;
  // Here the bundle text is valid and the locale tag alone causes the failure. The next call has a
  // valid tag and a line beyond the 64 KiB limit.
  EXPECT_FALSE(Load(f, "not a tag!", "a=b\n"));
  EXPECT_FALSE(Load(f, "en", "k = " + std::string(70 * 1024, 'x') + "\n"));
}

// A line may hold 64 KiB before its line feed; the last line needs none.
TEST_F(L10nTest, BundleLinesUpToTheLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  // The prefix "k = " takes 4 bytes, so with 65532 x's the line is exactly 65536 bytes long. One
  // more byte gives 65537, the shortest line that must be refused.
  const std::string atLimit = "k = " + std::string(kLimit - 4, 'x');
  const std::string overLimit = atLimit + "y";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {atLimit + "\n", true},
      {atLimit, true},
      {"a = b\n" + atLimit, true},
      {overLimit + "\n", false},
      {overLimit, false},
      {"a = b\n" + overLimit + "\nc = d\n", false},
  };
  for (const auto& c : cases) {
    MessageFactory f;
    auto st = Load(f, "en", c.text);
    // Prints the size on failure, since the text itself would put 64 KiB into the test output.
    ASSERT_EQ(static_cast<bool>(st), c.ok) << c.text.size();
    if (c.ok) {
      EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("k", {}), std::string(kLimit - 4, 'x'));
    } else {
      EXPECT_EQ(st.error().Text(), "reading bundle en: line longer than 65536 bytes");
    }
  }
  // A text with a NUL byte in it is kept whole.
  MessageFactory f;
  // The length is given because a string built from a bare literal would end at the NUL. The 8
  // bytes are k, space, equals, space, a, NUL, b and line feed.
  ASSERT_TRUE(Load(f, "en", std::string("k = a\0b\n", 8)));
  EXPECT_EQ(f.GetDefaultFormatter().GetLocalizedMessage("k", {}), std::string("a\0b", 3));
}

// Texts are kept packed in blocks: thousands of them, long ones among short
// ones, and keys given again (the later text holds) all read back whole.
TEST_F(L10nTest, EveryTextOfALargeBundleReadsBack) {
  // Lengths and filler letters vary with i, so a text read from the wrong place or cut short shows
  // up. For i = 100 the filler is 100 % 97 = 3 letters, each 'a' + 22, giving "text 100www".
  auto text = [](int i) { return "text " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26); };
  const std::string longText(20000, 'L');
  std::string bundle;
  for (int i = 0; i < 3000; ++i) {
    // Puts a 20000-byte text at 7, 507, 1007 and so on up to 2507, with short ones between them.
    bundle += "key." + std::to_string(i) + " = " + (i % 500 == 7 ? longText : text(i)) + "\n";
  }
  // Repeats two keys with different sizes: key.3 gets a shorter text than before, and key.1007
  // grows from 20000 to 20001 bytes.
  bundle += "key.3 = again\nkey.1007 = " + longText + "!\n";
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", bundle));
  // Added after the large bundle, to show that loading another locale leaves the English texts
  // intact.
  ASSERT_TRUE(Load(f, "fr", "key.1 = un\n"));
  const auto& fmt = f.GetDefaultFormatter();
  for (int i = 0; i < 3000; ++i) {
    // The order of the tests matters: 1007 % 500 is also 7, so the repeated key must be picked out
    // before the general long-text case.
    std::string want = i == 3 ? "again" : i == 1007 ? longText + "!" : i % 500 == 7 ? longText : text(i);
    ASSERT_EQ(fmt.GetLocalizedMessage("key." + std::to_string(i), {}), want) << i;
  }
  auto fr = f.GetFormatterForLocalizationParams("fr", "", "");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->GetLocalizedMessage("key.1", {}), "un");
  // A key absent from the French bundle is reported as unknown, even though the English one has
  // it.
  EXPECT_EQ(fr->GetLocalizedMessage("key.2", {}), "Unknown message ID key.2 requested");
}

TEST_F(L10nTest, BundleFilesLoadPerLocale) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, and the path may
  // be built from it only after the call.
  char tmpl[] = "/tmp/l10n_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before AddBundles opens it.
  std::ofstream(dir / "en.properties") << "hello = Hello\n";
  std::ofstream(dir / "fr.properties") << "hello = Bonjour\n";
  MessageFactory f;
  ASSERT_TRUE(f.AddBundles({{"en", (dir / "en.properties").string()}, {"fr", (dir / "fr.properties").string()}}));
  auto fr = f.GetFormatterForLocalizationParams("fr", "", "");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->GetLocalizedMessage("hello", {}), "Bonjour");
  auto missing = f.AddBundles({{"ja", (dir / "ja.properties").string()}});
  ASSERT_FALSE(missing);
  // The cause must stay recognisable through the returned error, so that callers can tell an
  // absent file from a malformed one.
  EXPECT_TRUE(missing.error().Is(zelc::ErrNotExist));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(GetErrorsString(Messages{NewError("a", "first", {}), NewError("b", "second", {})}), "first; second");
}

TEST_F(L10nTest, RenderingLogsParameterMismatches) {
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", "two = From {a} to {b}\n"));
  const auto& fmt = f.GetDefaultFormatter();
  // Parameter c has no placeholder and {b} has no parameter. Neither stops rendering: the
  // unmatched placeholder stays in the text, and both mismatches are logged.
  EXPECT_EQ(fmt.GetLocalizedMessage("two", {{"a", "x"}, {"c", "z"}}), "From x to {b}");
  EXPECT_TRUE(Logged("Error constructing message two: Invalid parameter c"));
  EXPECT_TRUE(Logged("Error constructing message two: Insufficient parameters provided for message From x to {b}"));
  EXPECT_EQ(fmt.GetLocalizedMessage("missing.id", {}), "Unknown message ID missing.id requested");
  // A value that itself contains the placeholder is not replaced again.
  EXPECT_EQ(fmt.GetLocalizedMessage("two", {{"a", "{a}"}, {"b", "y"}}), "From {a} to y");
}

TEST_F(L10nTest, AcceptLanguageSelectsBundle) {
  MessageFactory f;
  for (const char* l : {"en", "es", "fr", "ja"}) ASSERT_TRUE(Load(f, l, std::string("hi = hi-") + l + "\n"));
  EXPECT_EQ(f.Languages(), (std::vector<std::string>{"en", "es", "fr", "ja"}));
  // Weights decide before position: es at 0.9 beats fr at 0.5 although it is listed later. A
  // language without a bundle drops out whatever its weight, so "de, fr;q=0.2" ends at fr. When
  // nothing usable remains, the result is English.
  struct Case {
    const char* accept;
    const char* want;
  } cases[] = {
      {"ja", "ja"},
      {"de", "en"},
      {"fr;q=0.5, es;q=0.9", "es"},
      {"de, fr;q=0.2", "fr"},
      {"fr-CA", "en"},  // a regional variant keeps its region on the match
      {"*", "en"},
      {"garbage;;;", "en"},
      {"", "en"},
  };
  for (const auto& c : cases) {
    auto fmt = f.GetFormatterForLocalizationParams(c.accept, "", "");
    ASSERT_TRUE(fmt) << c.accept;
    EXPECT_EQ(fmt->AcceptLocale(), c.want) << c.accept;
    // The text of each bundle ends in its own tag, so this shows which bundle is really read,
    // beyond the locale name the formatter reports.
    EXPECT_EQ(fmt->GetLocalizedMessage("hi", {}), std::string("hi-") + c.want) << c.accept;
  }
  // The format locale and time zone are set independently of the message language.
  auto fmt = f.GetFormatterForLocalizationParams("ja", "fr", "Asia/Tokyo");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->FormatLocale(), "fr");
  EXPECT_EQ(fmt->TimeZoneName(), "Asia/Tokyo");
}

TEST_F(L10nTest, FormatterNeedsEnglishAndKnownZone) {
  MessageFactory fr;
  ASSERT_TRUE(Load(fr, "fr", "a = b\n"));
  // Fails although the requested language is loaded, because English has to be present as the
  // default.
  auto r = fr.GetFormatterForLocalizationParams("fr", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Invalid catalog state. No english messages available. 'en' catalog should be added because it is the "
            "default language");
  MessageFactory en;
  ASSERT_TRUE(Load(en, "en", "a = b\n"));
  // An unknown zone name makes the call fail instead of falling back to a default zone, and the
  // name also reaches the log.
  EXPECT_FALSE(en.GetFormatterForLocalizationParams("", "", "Mars/Olympus"));
  EXPECT_TRUE(Logged("Error loading time zone from Mars/Olympus"));
}

TEST_F(L10nTest, FormatsNumbersAndDates) {
  using namespace std::chrono;
  MessageFactory f;
  ASSERT_TRUE(Load(f, "en", "a = b\n"));
  const auto& fmt = f.GetDefaultFormatter();
  // Without a digit count the factory's default applies, which is two here. An explicit 0
  // overrides it.
  EXPECT_EQ(fmt.FormatFloat(std::nullopt, 3.14159), "3.14");
  EXPECT_EQ(fmt.FormatFloat(0, 3.14159), "3");
  // A factory whose default is zero digits; its default formatter works with no bundle loaded. The
  // value 2.5 is exactly halfway and goes to the even neighbour, 2.
  MessageFactory p0(std::nullopt, 0);
  EXPECT_EQ(p0.GetDefaultFormatter().FormatFloat(std::nullopt, 2.5), "2");

  TimePoint t = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"SHORT_DATE", "2024-03-05"},          {"MED_DATE", "2024 Mar 05"},
      {"LONG_DATE", "2024 Mar 05"},          {"FULL_DATE", "2024 Mar 05, Tue"},
      {"SHORT_TIME", "14:07"},               {"MED_TIME", "14:07:09"},
      {"LONG_TIME", "14:07:09 UTC"},         {"FULL_TIME", "14:07:09 UTC"},
      {"SHORT_DATE_TIME", "2024-03-05 14:07"}, {"MED_DATE_TIME", "2024 Mar 05 14:07:09"},
      {"LONG_DATE_TIME", "2024 Mar 05 14:07:09 UTC"}, {"FULL_DATE_TIME", "2024 Mar 05, Tue 14:07:09 UTC"},
      {"FOO", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt.FormatDateTime(t, c.name), c.want) << c.name;
  // Leaving out the style gives the same result as SHORT_DATE_TIME, whereas an unknown name such
  // as FOO gives an empty string.
  EXPECT_EQ(fmt.FormatDateTime(t), "2024-03-05 14:07");

  auto paris = f.GetFormatterForLocalizationParams("", "", "Europe/Paris");
  ASSERT_TRUE(paris);
  // Paris is on winter time on 5 March, one hour ahead of UTC, so 14:07:09 becomes 15:07:09 with
  // the abbreviation CET.
  EXPECT_EQ(paris->FormatDateTime(t, "LONG_TIME"), "15:07:09 CET");
  // The type of the argument picks the format: integers print plainly, floating-point values take
  // the default digit count, and time points take the default date and time style.
  EXPECT_EQ(fmt.FormatInterfaceParam(std::int64_t{42}), "42");
  EXPECT_EQ(fmt.FormatInterfaceParam(2.0), "2.00");
  EXPECT_EQ(fmt.FormatInterfaceParam(true), "true");
  EXPECT_EQ(fmt.FormatInterfaceParam(t), "2024-03-05 14:07");
}

TEST_F(L10nTest, RuntimeErrorsRenderFromTheCatalogAndLog) {
  Error e = NewRuntimeError("quarn.data.validate.mismatch", {{"expectedType", "STRING"}, {"actualType", "nil"}});
  EXPECT_EQ(e.ID(), "quarn.data.validate.mismatch");
  EXPECT_EQ(e.Text(), "Type mismatch - expected an object of type 'STRING', but got 'nil'");
  EXPECT_TRUE(Logged(e.Text()));
  Error noParams = NewRuntimeErrorNoParam("quarn.data.structure.field.missing");
  EXPECT_EQ(noParams.Text(), "Field '{fieldName}' missing from structure '{structName}'");
  EXPECT_TRUE(Logged("Insufficient parameters"));
  // Compares addresses: repeated calls must return the same formatter object.
  EXPECT_EQ(&DefaultMessageFormatter(), &DefaultMessageFormatter());

  zelc::Error asError = e.ToError();
  EXPECT_EQ(asError.Text(), e.Text());
  ASSERT_NE(Error::FromError(asError), nullptr);
  // Equality covers identifier, text and parameters, so the whole message must survive the trip
  // through the service error.
  EXPECT_EQ(*Error::FromError(asError), e);
  // The payload search does reach the message inside the wrapper, but the cause yields the same
  // pointer, so FromError treats it as belonging to the cause and returns null.
  EXPECT_EQ(Error::FromError(zelc::Error::Wrap(asError, "outer")), nullptr);
  EXPECT_EQ(Error::FromError(zelc::Error("plain")), nullptr);
}

// Every message the framework can raise through the runtime catalog has its
// text there: the catalog's first group, by prefix.
TEST(RuntimeCatalog, HoldsEveryFrameworkMessage) {
  std::set<std::string> keys;
  std::istringstream in{std::string(RuntimeCatalogText())};
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The key is what stands before the first " = ". On a line without that separator find gives
    // npos, and the whole line would be taken as the key.
    keys.insert(line.substr(0, line.find(" = ")));
  }
  // Full identifiers are prefix plus name; the first group has an empty prefix and spells its
  // identifiers out.
  const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"", {"quarn.connection", "quarn.authentication.metadata.required", "quarn.bindings.input.param.invalid", "quarn.bindings.stub.rest_metadata.unavailable", "quarn.bindings.stub.rest_metadata.type.mismatch", "quarn.bindings.error.internal", "quarn.metadata.parser.failure", "quarn.security.rest.context.error", "quarn.protocol.server.error", "quarn.server.timedout", "quarn.server.unavailable", "quarn.task.not_found"}},
      {"quarn.bindings.typeconverter.", {"unexpected.runtime.value", "invalid.type", "nil.type", "uri.invalid", "struct.field.invalid", "struct.field.missing", "list.entry.invalid", "dict.key.invalid", "dict.value.invalid", "dict.missing.key", "datetime.invalid", "value.nil", "set.invalid"}},
      {"quarn.data.", {"opaque.definition.null.value", "validate.mismatch", "list.invalid.entry", "structref.not.resolved", "structref.structure.not.defined", "structure.field.missing", "structure.field.invalid", "structure.name.mismatch", "structure.union.extra", "structure.union.missing", "structure.dynamic.invalid", "structure.isoneof.value.invalid", "invalid.json.number"}},
      {"quarn.data.serializers.", {"rest.datavalue.error", "rest.unhandled.datavalue.formurl", "rest.formurl.field.error", "rest.metadata.value.nil", "rest.nested.invalid.args", "rest.unsupported_data_value", "unsupported.json.type", "json.marshall.error"}},
      {"quarn.introspection.", {"operation.service.not_found", "service.not_found", "operation.not_found"}},
      {"quarn.method.", {"input.invalid.interface", "input.invalid.method", "input.invalid", "input.invalid.definition", "status.errors.invalid"}},
      {"quarn.security.authentication.", {"scheme.invalid", "invalid", "failed.missing_security_context", "failed.identity_convert_error", "exception", "metadata.invalid", "scheme", "certificate.invalid"}},
      {"quarn.security.authorization.", {"exception", "invalid", "user.missing", "privilege.error", "permission.error", "permission.denied", "handler.error"}},
      {"quarn.security.sso.", {"digest.invalid", "hash.invalid", "pubkey.invalid", "pvtkey.invalid", "samltoken.invalid", "bearertoken.invalid", "signature.invalid", "signature.algorithm.invalid"}},
      {"quarn.protocol.server.rest.", {"http_not_found", "param.invalid_value", "param.invalid_type", "unsupported_property", "unsupported_media_type", "invalid_json_content", "param.name_type_map_not_found", "param.unsupport_type", "param.body_parse_error", "param.bodyfield_parse_invalid", "param.bodyfield.unexpected_field", "param.bodyfield.missing_field", "param.body.unsupport_type", "param.body.unexpected", "param.invalid_argument", "response.unsupport_type", "response.not_structure", "response.not_error", "response.invalid", "response.error_not_structure", "response.result_failed", "response.unsupport_http_status", "response.body_parse_error", "response.type_not_acceptable", "error.not_supported"}},
      {"quarn.protocol.server.response.", {"stream_type_not_acceptable", "mono_type_not_acceptable", "non_task_not_acceptable"}},
      {"quarn.protocol.client.", {"request.not_structure", "request.error", "response.error", "response.error.invalidFrame", "response.error.invalidResponse", "response.error.missingContentType", "response.error.unknownContentType", "middleware.retry.unexpected"}},
  };
  size_t n = 0;
  for (const auto& [prefix, names] : groups) {
    for (const char* name : names) {
      ++n;
      EXPECT_TRUE(keys.count(std::string(prefix) + name)) << prefix << name;
    }
  }
  // Guards the table itself: a name added or dropped above needs this total changed with it.
  EXPECT_EQ(n, 113u);

  // And every identifier the framework's own code names: a scan of its
  // sources. The task manager's messages carry their own default texts.
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  // Stops the test here when the variable is unset, since a path must not be built from a null
  // pointer.
  ASSERT_NE(src, nullptr);
  // Matches quoted identifiers with at least two parts after "quarn.", so
  // "quarn.data.validate.mismatch" is found and "quarn.connection" is not. Group 1 is the
  // identifier without its quotes.
  const std::regex id("\"(quarn\\.[A-Za-z0-9_]+(\\.[A-Za-z0-9_]+)+)\"");
  size_t seen = 0;
  for (const char* dir : {"quarnrt", "quarnlib"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(src) / dir)) {
      const std::string file = e.path().string();
      if (!e.is_regular_file() || file.ends_with("_test.cpp") || file.ends_with("runtime_catalog.cpp") ||
          file.ends_with("quarnlib/tasks/manager.h") || !(file.ends_with(".cpp") || file.ends_with(".h"))) {
        continue;
      }
      std::ifstream f(file);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The iterator refers into the string it searches, so the file's text has to be a named
      // object that outlives the loop. The default-constructed end marks that no match is left.
      for (std::sregex_iterator m(text.begin(), text.end(), id), end; m != end; ++m) {
        ++seen;
        EXPECT_TRUE(keys.count((*m)[1].str())) << (*m)[1].str() << " in " << file;
      }
    }
  }
  // Keeps a scan that found next to nothing from passing. The counter takes in every occurrence,
  // repeated identifiers included.
  EXPECT_GT(seen, 50u);
}

}  // namespace
}  // namespace quarn::l10n
