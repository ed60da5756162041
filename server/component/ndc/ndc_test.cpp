#include "server/component/ndc/ndc.h"

#include <gtest/gtest.h>

namespace zelc::component::ndc {
namespace {

// One switch for the whole service; switched off, a refresh changes nothing
// and succeeds.
TEST(NDCTest, OneProcessWideSwitch) {
  Context ctx;
  auto a = Service(), b = Service();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(a->Enabled());
  b->SetEnabled(false);
  EXPECT_FALSE(a->Enabled());
  EXPECT_TRUE(a->Refresh(ctx));
  a->SetEnabled(true);
}

}  // namespace
}  // namespace zelc::component::ndc
