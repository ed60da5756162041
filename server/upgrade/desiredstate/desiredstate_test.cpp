#include "server/upgrade/desiredstate/desiredstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::desiredstate {
namespace {

class DesiredStateTest : public testutil::RootedTest {
 protected:
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
};

TEST_F(DesiredStateTest, FileForms) {
  std::filesystem::create_directories(Real("/var/lib/tarvik-zelc"));
  auto m = NewManager(Real(std::string(kDesiredStateFile)));
  auto none = m->Get(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HaSlotDeployment);
  struct stat st{};
  EXPECT_NE(::stat(Real(std::string(kDesiredStateFile)).c_str(), &st), 0);  // Get makes no file

  ASSERT_TRUE(m->Update(ctx_, {true}));
  ASSERT_EQ(::stat(Real(std::string(kDesiredStateFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(m->Get(ctx_)->HaSlotDeployment);

  struct Case {
    const char* text;
    int want;  // 0, 1, or -1 for failed_to_get_error
  } cases[] = {
      {"{}", 0}, {"{\"ha_slot_deployment\":true,\"x\":1}", 1}, {"{\"ha_slot_deployment\":null}", 0},
      {"", -1},  {"{\"ha_slot_deployment\":\"yes\"}", -1},     {"[true]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Put(std::string(kDesiredStateFile), c.text);
    auto got = m->Get(ctx_);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      const auto* p = got.error().Payload<quarn::bindings::StructurePayload>();
      const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(f->Messages.size(), 1u);
      EXPECT_EQ(f->Messages[0].Id, "korvane.deployment.migration_upgrade.desired_state.failed_to_get_error");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->HaSlotDeployment, c.want == 1);
  }
}

}  // namespace
}  // namespace zelc::upgrade::desiredstate
