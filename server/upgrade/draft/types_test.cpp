// The draft's records through the framework's converter and through the
// draft file's native form.
#include "server/upgrade/draft/types.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/data_value.h"
#include "server/upgrade/draft/draft_file.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::draft {
namespace {

using quarn::bindings::TypeConverter;

// Converts to the wire form and back. A failed step is recorded with EXPECT and a default R is
// returned, so the calling test runs on and its own comparisons fail too instead of dereferencing
// an empty result.
template <class R>
R RoundTrip(const R& r) {
  auto dv = TypeConverter().ToQuarn(r, R::Type__());
  EXPECT_TRUE(dv);
  if (!dv) return R{};
  auto back = TypeConverter().ToNative<R>(*dv, R::Type__());
  EXPECT_TRUE(back);
  return back ? *back : R{};
}

// Texts no enumeration lists are carried and stored as they are.
TEST(DraftTypes, UnknownEnumerationTextsPassUnchanged) {
  UpgradeDraftInfo d;
  d.Version = "1700000000";
  d.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"SomeFutureStep"};
  // A present but empty text: it must come back as present, not turn into an absent field.
  d.Switchover = UpgradeDraftSwitchoverTypeEnum{""};
  d.NetworkConfig = UpgradeDraftNetworkConfigEnum{"whatever <&>"};
  d.UpgradePayloadType = UpgradeDraftUpgradePayloadTypeEnum{"ONLINE"};
  d.KrhaSpec.emplace().PassiveNodeContainer.Hostname = "passive";
  d.TargetKorvaneBuildNumber = "24000";
  // The 123 milliseconds check that the fraction of a second survives both the wire and the file.
  d.StartSwitchover = TimePoint(std::chrono::milliseconds(1700000000123));
  auto back = RoundTrip(d);
  // Comparing the native texts covers all fields at once, so a field lost on the wire shows up
  // without being named here.
  EXPECT_EQ(EncodeNative(back).value(), EncodeNative(d).value());
  const std::string text = EncodeNative(d).value();
  // The characters < & > must appear as they are; an encoder that escapes them for HTML would fail
  // here.
  EXPECT_NE(text.find(R"("NetworkConfig":"whatever <&>")"), std::string::npos);
  EXPECT_NE(text.find(R"("StartSwitchover":"2023-11-14T22:13:20.123Z")"), std::string::npos);
  auto stored = DecodeNative<UpgradeDraftInfo>(text);
  ASSERT_TRUE(stored) << stored.error().Text();
  // Encoding what was decoded must give the same bytes, so rewriting an unchanged draft does not
  // alter its content.
  EXPECT_EQ(EncodeNative(*stored).value(), text);
}

// On the wire the fields carry their wire names, in the file their native ones.
TEST(DraftTypes, WireAndNativeNamesOfOneField) {
  UpgradeDraftInfo d;
  d.KrhaSpec.emplace();
  d.TargetKorvaneBuildNumber = "7";
  auto dv = d.GetDataValue__();
  ASSERT_TRUE(dv);
  // The cast is unchecked and relies on GetDataValue__ giving a STRUCTURE value. The pointer
  // refers into dv, which must stay alive while it is used.
  const auto* sv = static_cast<const quarn::data::StructValue*>(dv->get());
  EXPECT_TRUE(sv->HasField("krha_spec"));
  EXPECT_TRUE(sv->HasField("target_korvane_build_number"));
  EXPECT_FALSE(sv->HasField("KrhaSpec"));
  const std::string text = EncodeNative(d).value();
  EXPECT_NE(text.find(R"("TargetKorvaneBuildNumber":"7")"), std::string::npos);
  EXPECT_NE(text.find(R"("KrhaSpec":{"PassiveNodeContainer":)"), std::string::npos);
  EXPECT_EQ(text.find("krha_spec"), std::string::npos);
}

// Covers a map within a map, an inner map without entries, an optional that stays absent and an
// unlisted folder type.
TEST(DraftTypes, SizeMapAndAbsentSelections) {
  UpgradeDraftDeploymentSizeSummary s;
  s.AvailableSizes[dep::common::ApplianceSizeEnum{"SMALL"}][dep::common::StorageSizeEnum{"LARGE"}] =
      UpgradeDraftDeploymentSizeDetails{.Cpu = 4, .Memory = 21, .Storage = 1155, .HostCount = 100, .VmCount = 1000};
  // The statement matters for its side effect: operator[] inserts TINY with an empty inner map.
  s.AvailableSizes[dep::common::ApplianceSizeEnum{"TINY"}];
  auto back = RoundTrip(s);
  ASSERT_EQ(back.AvailableSizes.size(), 2u);
  EXPECT_TRUE(back.AvailableSizes[dep::common::ApplianceSizeEnum{"TINY"}].empty());
  EXPECT_EQ((back.AvailableSizes[dep::common::ApplianceSizeEnum{"SMALL"}][dep::common::StorageSizeEnum{"LARGE"}].Storage),
            1155);
  EXPECT_FALSE(back.PreviousSelection);
  UpgradeDraftFolderMoRef ref{.Id = "group-v3", .Type_ = UpgradeDraftFolderTypeEnum{"NOT_A_TYPE"}};
  EXPECT_EQ(RoundTrip(ref).Type_, "NOT_A_TYPE");
}

// The fraction is written without trailing zeros: 100 ms gives ".1", 120 ms gives ".12", and a
// whole second has no fraction at all.
TEST(DraftTypes, FileTimes) {
  struct Case {
    TimePoint t;
    const char* text;
  } cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {TimePoint(std::chrono::seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {TimePoint(std::chrono::milliseconds(1700000000100)), "2023-11-14T22:13:20.1Z"},
      {TimePoint(std::chrono::milliseconds(1700000000120)), "2023-11-14T22:13:20.12Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFileTime(c.t), c.text);
}

// A draft file of exactly the limit is read; one byte more is refused.
TEST(DraftTypes, DraftFileIsReadUpToItsLimit) {
  testutil::TempDir dir;
  const std::string head = R"({"Version":"1","SourceVmName":")";
  const std::string tail = "\"}\n";
  // The filler takes what head and tail leave of the limit; the newline in the tail counts as a
  // byte of the file.
  std::string at = head + std::string(kMaxDraftFileBytes - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(at.size(), kMaxDraftFileBytes);
  testutil::WriteFile(dir / "at.json", at);
  // The extra byte goes inside the quoted name, so the text stays valid JSON and its length is the
  // only ground for refusing it.
  testutil::WriteFile(dir / "over.json", head + "v" + at.substr(head.size()));
  auto d = ReadDraftFile(dir / "at.json");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->SourceVmName->size(), kMaxDraftFileBytes - head.size() - tail.size());
  EXPECT_FALSE(ReadDraftFile(dir / "over.json"));
}

// The writer keeps the reader's bound: a draft whose file takes exactly
// the limit is written (and reads back), one byte more is refused and
// nothing is written.
TEST(DraftTypes, DraftFileIsWrittenUpToItsLimit) {
  testutil::TempDir dir;
  UpgradeDraftInfo d;
  d.Version = "1";
  // Set to empty rather than left absent, so that the key and its quotes are already counted in
  // base.
  d.SourceVmName = "";
  // The added 1 stands for the byte the writer puts after the encoded record. Each 'v' then adds
  // exactly one byte.
  const size_t base = EncodeNative(d).value().size() + 1;
  d.SourceVmName = std::string(kMaxDraftFileBytes - base, 'v');
  ASSERT_TRUE(WriteDraftFile(dir / "at.json", d, 0600));
  EXPECT_EQ(testutil::ReadFile(dir / "at.json").size(), kMaxDraftFileBytes);
  EXPECT_TRUE(ReadDraftFile(dir / "at.json"));
  d.SourceVmName->push_back('v');
  auto over = WriteDraftFile(dir / "over.json", d, 0600);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kDraftTooLarge)) << over.error().Text();
  // Refusing must happen before the file is created; a partial file would be found here.
  EXPECT_FALSE(std::filesystem::exists(dir / "over.json"));
}

// Four cases in one record: an ordinary string, a secret with a harmless name, an optional list of
// secrets, and a plain string whose name alone marks it as secret.
struct Vault {
  std::string Name;
  std::string Token;
  std::optional<std::vector<std::string>> Keys;
  std::string Password;
  static quarn::bindings::BindingTypePtr Type__() {
    using namespace quarn::bindings;
    // Built once, on the first call, and shared by later ones.
    static const auto t = RecordBuilder<Vault>("com.example.vault")
                              .Field("name", QUARN_MEMBER(Vault, Name), NewStringType())
                              .Field("token", QUARN_MEMBER(Vault, Token), NewSecretType())
                              .Field("keys", QUARN_MEMBER(Vault, Keys), NewOptionalType(NewListType(NewSecretType())))
                              .Field("password", QUARN_MEMBER(Vault, Password), NewStringType())
                              .Struct();
    return t;
  }
};

// The log form hides every field of a secret type, whatever its name and
// in whichever case the key is written; the names the draft's records use
// for secrets stay hidden as well.
TEST(DraftTypes, RedactionGoesByTheFieldsSecretType) {
  // A list of secrets becomes a single mask, which hides its length too, while null stays null.
  // Text that does not parse is replaced as a whole and never echoed, since nothing in it could be
  // told apart.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"Name":"n","Token":"t0ps3cret","Keys":["k1","k2"],"Password":"pw"})",
       R"({"Name":"n","Token":"*****","Keys":"*****","Password":"*****"})"},
      {R"({"name":"n","TOKEN":"t0ps3cret","keys":null})", R"({"name":"n","TOKEN":"*****","keys":null})"},
      {R"({"Other":{"Certificate":"MIIB"}})", R"({"Other":{"Certificate":"*****"}})"},
      {"not json", "<unreadable>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted<Vault>(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zelc::upgrade::draft
