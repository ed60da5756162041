#include "server/component/patchrunner/config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace zelc::component::patchrunner::config {
namespace {

TEST(PatchOutput, DecodesEveryListedKeyAndIgnoresOthers) {
  auto d = ParseDiscovery(R"js({
    "requirements": {"questions": [
      {"userDataId": "vc.user", "text": {"id": "q.text", "translatable": "User of %(0)", "args": ["vc"]},
       "description": {"id": "q.desc", "translatable": "d"}, "kind": "string",
       "allowedValues": ["a", "b"], "defaultAnswer": "a", "extra": 1},
      {"userDataId": "vc.pass"}]},
    "mismatches": [{"problemId": "p1", "relatedUserDataId": "vc.user", "severity": "ERROR",
                    "text": {"id": "m", "translatable": "t", "localized": "L"},
                    "resolution": {"id": "r", "translatable": "fix"}},
                   {"severity": "warning"}],
    "replicationConfig": {"k": "v"},
    "unknown": [1, 2, 3]})js");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Requirements.Questions.size(), 2u);
  const Question& q = d->Requirements.Questions[0];
  EXPECT_EQ(q.DataItem, "vc.user");
  EXPECT_EQ(q.Text, (LocalizableMessage{.ID = "q.text", .DefaultMessage = "User of %(0)", .Args = {"vc"}, .Localized = std::nullopt}));
  EXPECT_EQ(q.Description.ID, "q.desc");
  EXPECT_EQ(q.Type, "string");
  EXPECT_EQ(q.AllowedValues, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.DefaultAnswer, std::optional<std::string>("a"));
  EXPECT_FALSE(d->Requirements.Questions[1].DefaultAnswer.has_value());
  ASSERT_EQ(d->MisMatches.size(), 2u);
  EXPECT_EQ(d->MisMatches[0].Message.Localized, std::optional<std::string>("L"));
  EXPECT_EQ(d->MisMatches[0].Resolution->DefaultMessage, "fix");
  EXPECT_FALSE(d->MisMatches[1].Resolution.has_value());
  EXPECT_EQ(d->ReplicationConfig, (std::map<std::string, std::string>{{"k", "v"}}));
  auto errs = d->GetErrorMismatches();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ID, "p1");
}

TEST(PatchOutput, RefusesWhatIsNotTheOutputRecord) {
  std::string deep(200, '[');
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"mismatches": {"severity": "error"}})",
      R"({"mismatches": [{"severity": 3}]})",
      R"({"requirements": {"questions": [{"allowedValues": [1]}]}})",
      R"({"replicationConfig": {"k": 1}})",
      R"({"mismatches": [)" + deep,
      std::string(kMaxOutputBytes + 1, ' '),
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseDiscovery(c)) << c.substr(0, 60);
  EXPECT_TRUE(ParseDiscovery("{}"));
  EXPECT_FALSE(ReadDiscovery("/nonexistent/patch_output.json"));
}

TEST(ConvertLocalizableMessage, PlaceholdersByPosition) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"%(1) then %(0)", "B then A"},
      {"a%(0)b%(0)", "aAbA"},
      {"%(2) stays", "%(2) stays"},
      {"%(x) %() %(0", "%(x) %() %(0"},
      {"%(99999999999999999999999) big", "%(99999999999999999999999) big"},
      {"%%(1)", "%B"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    auto m = ConvertLocalizableMessage({.ID = "id", .DefaultMessage = c.text, .Args = {"A", "B"}, .Localized = "loc"});
    EXPECT_EQ(m.DefaultMessage, c.want) << c.text;
    EXPECT_EQ(m.Id, "id");
    EXPECT_EQ(m.Args, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(m.Localized, std::optional<std::string>("loc"));
    EXPECT_FALSE(m.Params.has_value());
  }
}

TEST(ConvertMismatches, SeverityPicksTheListAndIdFallsBack) {
  auto mm = [](std::string id, std::string rel, std::string text, std::string sev) {
    MisMatch m;
    m.ID = std::move(id);
    m.RelatedUserID = std::move(rel);
    m.Message.ID = std::move(text);
    m.Severity = std::move(sev);
    return m;
  };
  std::vector<MisMatch> ms = {mm("p", "u", "t", "ERROR"), mm("", "u", "t", "Warning"), mm("", "", "t", "critical"),
                              mm("", "", "t2", "")};
  ms[2].Resolution.emplace().ID = "r";
  auto n = ConvertMismatches(ms);
  ASSERT_TRUE(n.Errors && n.Warnings && n.Info);
  ASSERT_EQ(n.Errors->size(), 1u);
  EXPECT_EQ((*n.Errors)[0].Id, "p");
  EXPECT_FALSE((*n.Errors)[0].Resolution.has_value());
  ASSERT_EQ(n.Warnings->size(), 1u);
  EXPECT_EQ((*n.Warnings)[0].Id, "u");
  ASSERT_EQ(n.Info->size(), 2u);
  EXPECT_EQ((*n.Info)[0].Id, "t");
  EXPECT_EQ((*n.Info)[0].Resolution->Id, "r");
  EXPECT_EQ((*n.Info)[1].Id, "t2");
  EXPECT_TRUE((*n.Info)[1].Time.has_value());
  EXPECT_EQ(ConvertMismatches({}), quarnapi::notifications::Notifications{});
}

}  // namespace
}  // namespace zelc::component::patchrunner::config
