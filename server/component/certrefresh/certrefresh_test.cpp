#include "server/component/certrefresh/certrefresh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelc::component::certrefresh {
namespace {

// The refresh's actions recorded in order; the token client may fail.
struct Recorder {
  std::vector<std::string> done;
  bool tokenFails = false;
  Refresher Make() {
    return Refresher({.reloadRoots = [this](const Context&) { done.push_back("roots"); },
                      .reloadTokenClient = [this](const Context&) -> Status {
                        done.push_back("token");
                        if (tokenFails) return Fail("token service unreachable");
                        return Ok();
                      },
                      .releaseSessions = [this](const Context&) { done.push_back("sessions"); }});
  }
};

TEST(RefreshTest, SwitchedOffKeepsTheSessions) {
  Context ctx;
  Recorder rec;
  Refresher r = rec.Make();
  EXPECT_TRUE(r.Enabled());  // on at start
  r.SetEnabled(false);
  EXPECT_TRUE(r.Refresh(ctx));
  EXPECT_TRUE(rec.done.empty());
  r.SetEnabled(true);
  EXPECT_TRUE(r.Refresh(ctx));
  EXPECT_EQ(rec.done, (std::vector<std::string>{"roots", "token", "sessions"}));
}

TEST(RefreshTest, FailedTokenClientKeepsTheSessions) {
  Context ctx;
  Recorder rec;
  rec.tokenFails = true;
  EXPECT_FALSE(rec.Make().Refresh(ctx));
  EXPECT_EQ(rec.done, (std::vector<std::string>{"roots", "token"}));
}

}  // namespace
}  // namespace zelc::component::certrefresh
