#include "tests/lab/soak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace zelc::lab {
namespace {

// What CI runs of the soak is reproducible from its seed alone, and every
// seed gives two crash cases, one cancel and one fault that can act, and the
// fixed case of the target killed as it takes the hand-over, with a
// cancelled run first so the crash cases run on the lab it left.
TEST(LabSoakParts, TheSampleOfASeed) {
  std::set<std::string> seen;
  for (unsigned seed : {0u, 1u, 7u, 42u, 4294967295u}) {
    std::vector<SoakCase> s = SoakSample(seed);
    std::vector<SoakCase> again = SoakSample(seed);
    ASSERT_EQ(s.size(), again.size());
    std::map<std::string, int> families;
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].hook.name, again[i].hook.name) << seed;
      EXPECT_TRUE(s[i].notApplicable.empty()) << s[i].hook.name;
      EXPECT_TRUE(s[i].known.empty()) << s[i].hook.name;
      EXPECT_TRUE(s[i].hook.act) << s[i].hook.name;
      families[s[i].family]++;
      seen.insert(s[i].hook.name);
    }
    EXPECT_EQ(families["crash"], 3) << seed;
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const SoakCase& c) { return c.hook.resumeOn == "target"; }), 1) << seed;
    EXPECT_EQ(families["cancel"], 1) << seed;
    EXPECT_EQ(families["fault"], 1) << seed;
    auto runs = SoakRuns(s);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(s[runs.front().front()].ends, "canceled") << seed;
    // Every case is in exactly one run.
    size_t n = 0;
    for (const auto& r : runs) n += r.size();
    EXPECT_EQ(n, s.size()) << seed;
  }
  // The samples rotate: five seeds do not all pick the same five cases.
  EXPECT_GT(seen.size(), 5u);
  // The matrix's random points move with the seed, its cases do not.
  EXPECT_EQ(SoakMatrix(1).size(), SoakMatrix(2).size());
}

// The lab's crash, cancel and fault runs as CI takes them: the sample of a
// seed that changes from run to run (ZELC_SOAK_SEED gives one), the whole
// matrix being `tests/lab/lab soak`.
TEST(LabSoak, RotatingSample) {
  if (!LabPermitted()) GTEST_SKIP() << "needs root and PostgreSQL 15";
  SoakOptions o;
  o.sample = true;
  o.seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1) % 1000000);
  if (const char* s = std::getenv("ZELC_SOAK_SEED"); s && *s) o.seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("soak sample of seed %u (ZELC_SOAK_SEED=%u or `tests/lab/lab soak --sample --seed %u` runs it again)\n", o.seed,
              o.seed, o.seed);
  RecordProperty("soak_seed", std::to_string(o.seed));
  // Flushed: under CTest the output is a pipe, and a run cut at its bound
  // must still show how far it came.
  o.print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  SoakReport r = RunSoak(o);
  std::printf("%s", r.Table().c_str());
  EXPECT_TRUE(r.ok()) << "seed " << o.seed << "\n" << r.Table();
}

}  // namespace
}  // namespace zelc::lab
