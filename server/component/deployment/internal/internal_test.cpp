/*
 * Checks the size options, the measurement of the appliance, the capacity checks and the minimum
 * host version against worked numbers. Pure calculations get values built in memory by small
 * helpers, while code that reads the system runs under fixtures with a substitute root directory,
 * and the measuring fixture adds scripts standing in for lsblk and df. Two tests run against the
 * real machine instead: one takes its real listings, the other starts this binary again under a
 * restricted processor set. The service configuration is shared by the whole process, so the
 * fixture that loads it resets it afterwards, and the tests that expect the default shares depend
 * on that.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "server/component/deployment/internal/internal.h"
#include "server/util/exec/exec.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment::internal {
namespace {

namespace fs = std::filesystem;
using config::DiskUtilization;

Context Bg() { return Context::Background(); }

// Builds an option or a reference in memory. A disk entry is a pair of used and allotted size.
VMResource Option(std::string name, int64_t cpu, int64_t mem, std::map<std::string, DiskUtilization> disks) {
  VMResource r;
  r.TypeName = std::move(name);
  r.CPU = cpu;
  r.Memory = mem;
  // The total sums allotted sizes only, so used space never enters it. The loop has to run before
  // the disks are moved away below.
  for (auto& [k, d] : disks) r.TotalDiskSpace += d.LayoutSize;
  r.Disks = std::move(disks);
  return r;
}

// Keeps the order of the options, so comparing the names also checks the sorting.
std::vector<std::string> Names(const std::vector<VMResource>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.TypeName);
  return out;
}

// A blank value, or a unit with no number, means the disk is absent and is no error; a fraction, a
// word or a number too large for 64 bits fails.
TEST(PopulateDiskSize, WholeGigabytesWithOrWithoutTheUnit) {
  struct Case {
    std::string value;
    bool ok;
    bool present;
    int64_t size;
  } cases[] = {{"50", true, true, 50}, {"50GB", true, true, 50}, {" 50 GB ", true, true, 50},
               {"", true, false, 0},   {"  ", true, false, 0},   {"GB", true, false, 0},
               {"fifty", false, false, 0}, {"5.5", false, false, 0}, {"99999999999999999999", false, false, 0}};
  for (const auto& c : cases) {
    config::Disk d;
    // A valid root disk shows what is left behind when the seat value fails: the 10 is already
    // counted and stays.
    d.Root = "10";
    d.Seat = c.value;
    auto st = d.PopulateDiskSize(Bg());
    ASSERT_EQ(bool(st), c.ok) << "[" << c.value << "]";
    if (!c.ok) {
      // The disks before the failing one stay counted.
      EXPECT_EQ(d.TotalDiskSpace, 10);
      EXPECT_EQ(d.Disks.count("disk-root"), 1u);
      continue;
    }
    // The flag becomes a count of 0 or 1, so a blank value must leave no entry at all, not an
    // entry of size 0.
    EXPECT_EQ(d.Disks.count("disk-seat"), size_t(c.present)) << c.value;
    EXPECT_EQ(d.TotalDiskSpace, 10 + c.size) << c.value;
    if (c.present) { EXPECT_EQ(d.Disks["disk-seat"], (DiskUtilization{0, c.size})); }
  }
}

// A path that holds "/storage/" further in still gets a name, but loses nothing from its front:
// "/mnt/storage/x" keeps its whole path behind "disk-".
TEST(UnifyDiskNames, MountPointsToDiskNames) {
  std::pair<std::string, std::string> cases[] = {
      {"/", "disk-root"},          {"[SWAP]", "disk-swap"},
      {"/storage/seat", "disk-seat"}, {"/storage/lvm_snapshot", "disk-lvm_snapshot"},
      {"/boot", ""},               {"", ""},
      {"/mnt/storage/x", "disk-/mnt/storage/x"},
  };
  for (const auto& [mp, want] : cases) EXPECT_EQ(UnifyDiskNames(mp), want) << mp;
}

// The quoted 9223372036854775808 is one above the largest signed 64-bit value and must fail, not
// wrap. Null reads as 0, while empty text and an empty quoted string are errors.
TEST(FlexInt64, NumberQuotedNumberOrNull) {
  struct Case {
    std::string raw;
    bool ok;
    int64_t want;
  } cases[] = {{"42", true, 42},        {"\"42\"", true, 42},   {"null", true, 0}, {"\"-7\"", true, -7},
               {"\"abc\"", false, 0},   {"4.5", false, 0},      {"\"\"", false, 0},
               {"\"9223372036854775808\"", false, 0}, {"", false, 0}};
  for (const auto& c : cases) {
    config::FlexInt64 v;
    auto st = v.FromJSON(c.raw);
    EXPECT_EQ(bool(st), c.ok) << c.raw;
    if (st) { EXPECT_EQ(v.Value, c.want) << c.raw; }
  }
}

class Layout : public ::testing::Test {
 protected:
  // Numbers the files, so a test can write several layouts without one replacing another.
  std::string Write(const std::string& text) {
    std::string p = dir_ / ("layout" + std::to_string(n_++) + ".json");
    testutil::WriteFile(p, text);
    return p;
  }
  testutil::TempDir dir_;
  int n_ = 0;
};

// The option ending in "-light" is dropped, the unknown key "other" is ignored, and the blank
// "disk-log" adds no disk. That leaves three disks of 50 GB, hence the total of 150.
TEST_F(Layout, UsableOptionsWithTheirNames) {
  auto path = Write(R"({
    "small": {"cpu": 4, "memory": 21504, "host-count": 100, "vm-count": 1000,
              "disk-root": "50", "disk-seat": "50GB", "disk-db": " 50 GB ", "disk-log": "", "other": 3},
    "small-light": {"cpu": 2, "memory": 8192, "disk-root": "10"},
    "medium": {"cpu": 8, "memory": 30720, "disk-root": "60"}})");
  auto opts = GetLayoutData(Bg(), path);
  ASSERT_TRUE(opts) << opts.error().Text();
  ASSERT_EQ(opts->size(), 2u);
  // The options come in no set order, so they are looked up by name, not by position.
  std::map<std::string, VMResource> by;
  for (auto& o : *opts) by[o.TypeName] = o;
  ASSERT_TRUE(by.count("small") && by.count("medium"));
  const auto& s = by["small"];
  EXPECT_EQ(s.CPU, 4);
  EXPECT_EQ(s.Memory, 21504);
  EXPECT_EQ(s.HostCount, 100);
  EXPECT_EQ(s.VMCount, 1000);
  EXPECT_EQ(s.TotalDiskSpace, 150);
  EXPECT_EQ(s.Disks.size(), 3u);
  for (auto d : {"disk-root", "disk-seat", "disk-db"}) EXPECT_EQ(s.Disks.at(d).LayoutSize, 50) << d;
}

// Types are strict here: a CPU count in quotes fails, and so does a disk size without them. One
// bad option fails the whole file instead of being skipped.
TEST_F(Layout, BrokenFilesAreErrors) {
  for (std::string text : {R"({"small": {"cpu": 4, "disk-root": "fifty"}})", R"({"small": {"cpu": "4"}})",
                           R"({"small": {"disk-root": 50}})", R"([1, 2])", R"({"small": )", ""}) {
    EXPECT_FALSE(GetLayoutData(Bg(), Write(text))) << text;
  }
  EXPECT_FALSE(GetLayoutData(Bg(), dir_ / "missing.json"));
}

// The three options are listed out of order on purpose, so that the sorting in place can be seen.
// Root is 50 GB throughout, which leaves the seat disk as the only difference between their disks.
TEST(DetermineDeploymentOptions, CPUMemoryThenDisks) {
  auto disks = [](int64_t seat) {
    return std::map<std::string, DiskUtilization>{{"disk-seat", {0, seat}}, {"disk-root", {0, 50}}};
  };
  std::vector<VMResource> opts = {Option("medium", 8, 30720, disks(100)), Option("tiny", 2, 14336, disks(25)),
                                  Option("small", 4, 21504, disks(50))};
  // More memory than the 4-CPU option: only the 8-CPU option holds it.
  auto ref = Option("ref", 4, 24000, disks(25));
  // "tiny" has too few CPUs, and "small" has enough but offers 21504 of memory against the 24000
  // asked for.
  EXPECT_EQ(Names(DetermineDeploymentOptions(Bg(), opts, ref)), std::vector<std::string>{"medium"});
  EXPECT_EQ(Names(opts), (std::vector<std::string>{"tiny", "small", "medium"}));  // sorted in place
  // A reference read from a layout (nothing used): the seat rule decides.
  ref = Option("ref", 2, 14336, disks(50));
  // A seat disk of 50 GB rules out "tiny" with its 25, while "small" with exactly 50 stays, so an
  // equal size is enough.
  EXPECT_EQ(Names(DetermineDeploymentOptions(Bg(), opts, ref)), (std::vector<std::string>{"small", "medium"}));
  // Enough CPUs but less memory never stays.
  ref = Option("ref", 2, 40000, disks(0));
  EXPECT_TRUE(DetermineDeploymentOptions(Bg(), opts, ref).empty());
}

TEST(FilterDiskOptions, TenPercentBufferOnMeasuredDisks) {
  // Measured: 100 GB used on disk-db needs 110 allotted.
  VMResource ref = Option("measured", 4, 16000, {{"disk-db", {100, 120}}, {"disk-seat", {10, 20}}});
  // 105 GB for disk-db is above the 100 in use but below the 110 needed with the buffer, so the
  // large seat disk does not save this option.
  auto tight = Option("tight", 4, 16000, {{"disk-db", {0, 105}}, {"disk-seat", {0, 200}}});
  auto roomy = Option("roomy", 4, 16000, {{"disk-db", {0, 111}}, {"disk-seat", {0, 20}}});
  // The total is 100 + 40 = 140, the same as the reference's 120 + 20. An equal total is accepted
  // even though disk-db alone misses the 110.
  auto same = Option("same-total", 4, 16000, {{"disk-db", {0, 100}}, {"disk-seat", {0, 40}}});
  // The seat disk is compared by allotted size: 19 is below the reference's 20 and fails, although
  // only 10 GB are in use.
  auto smallSeat = Option("small-seat", 4, 16000, {{"disk-db", {0, 200}}, {"disk-seat", {0, 19}}});
  EXPECT_EQ(ref.TotalDiskSpace, same.TotalDiskSpace);
  EXPECT_EQ(Names(filterDiskOptions(Bg(), {tight, roomy, same, smallSeat}, ref)),
            (std::vector<std::string>{"roomy", "same-total"}));
}

// lsblk and df stand-ins printing canned output from files beside them.
class Measure : public testutil::RootedTest {
 protected:
  // The base fixture goes first because the meminfo file is written below its root. The tools are
  // replaced only once both scripts exist.
  void SetUp() override {
    RootedTest::SetUp();
    bin_ = bins_.path().string();
    // A call with "fsused" as second argument is the check for that column, answered by exit
    // status alone: success if the marker file exists. It returns before the arguments are
    // recorded, so lsblk.args holds those of the real listing.
    Script("lsblk", "d=$(dirname \"$0\")\nif [ \"$2\" = fsused ]; then [ -f \"$d/fsused\" ]; exit $?; fi\n"
                    "echo \"$@\" > \"$d/lsblk.args\"\ncat \"$d/lsblk.json\"\n");
    Script("df", "d=$(dirname \"$0\")\ncat \"$d/df.txt\"\n");
    tools_.emplace(std::vector<std::string>{bin_});
    // 24576000 kB / 1024 gives the 24000 MB expected of the measurement.
    Put("/proc/meminfo", "MemTotal:       24576000 kB\nMemFree:         1000 kB\n");
  }
  void TearDown() override {
    tools_.reset();
    RootedTest::TearDown();
  }
  // The scripts are started as programs, so they need the interpreter line and the execute
  // permission set below.
  void Script(const std::string& name, const std::string& body) {
    testutil::WriteFile(bin_ + "/" + name, "#!/bin/sh\n" + body);
    ::chmod((bin_ + "/" + name).c_str(), 0755);
  }
  // Sets both the listing and whether the fsused column is supported. The marker is removed when
  // it is not, so an earlier call in the same test has no effect; removing a file that does not
  // exist is no error.
  void Lsblk(const std::string& json, bool fsused) {
    testutil::WriteFile(bin_ + "/lsblk.json", json);
    if (fsused)
      testutil::WriteFile(bin_ + "/fsused", "");
    else
      fs::remove(bin_ + "/fsused");
  }
  testutil::TempDir bins_;
  std::string bin_;
  std::optional<util::exec::TestStandIns> tools_;
};

constexpr int64_t kGiB = 1073741824;

// Sizes appear both as numbers and as quoted text, and used space may be null. The lifecycle
// mount, the device without a mount point and "/boot" are 100 GB each, so counting one by mistake
// would show clearly in the total.
TEST_F(Measure, PartitionsCountedInGigabytes) {
  std::string dev = "{\"blockdevices\": [";
  auto add = [&](const std::string& mp, std::string size, std::string used) {
    // Puts a comma before each entry except the first, which directly follows the bracket.
    if (dev.back() != '[') dev += ",";
    dev += "{\"size\": " + size + ", \"mountpoint\": " + mp + ", \"fsused\": " + used + "}";
  };
  add("\"/\"", std::to_string(kGiB * 21 / 2), "\"" + std::to_string(kGiB * 3) + "\"");  // 10.5 GB
  add("\"/storage/seat\"", "\"" + std::to_string(kGiB * 104 / 10) + "\"", "null");      // 10.4 GB
  add("\"[SWAP]\"", std::to_string(kGiB), "null");
  add("\"[SWAP]\"", std::to_string(2 * kGiB), "null");
  add("\"/storage/lifecycle/zelc/krsa-iso1\"", std::to_string(100 * kGiB), "0");
  add("null", std::to_string(100 * kGiB), "0");
  add("\"/boot\"", std::to_string(100 * kGiB), "0");
  Lsblk(dev + "]}", true);
  auto r = GetVMResources(Bg());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testutil::ReadFile(bin_ + "/lsblk.args"), "-o size,mountpoint,fsused -n -l -b --json\n");
  EXPECT_EQ(r->Disks.size(), 3u);
  // Root's 10.5 GB reads 10 in its own entry but counts as 11 in the total below, so the total is
  // not the sum of the entries.
  EXPECT_EQ(r->Disks["disk-root"], (DiskUtilization{3, 10}));
  EXPECT_EQ(r->Disks["disk-seat"].LayoutSize, 10);
  EXPECT_EQ(r->Disks["disk-swap"].LayoutSize, 2);  // the later swap device
  // Both swap devices count here, 1 + 2, although they share one name and the map keeps only the
  // later one.
  EXPECT_EQ(r->TotalDiskSpace, 11 + 10 + 1 + 2);
  EXPECT_EQ(r->Memory, 24000);
  EXPECT_EQ(r->CPU, ProcessCPUCount());
}

// Without the fsused column the used space comes from df in KiB: 2097152 / 1048576 = 2 GB for
// root. A mount that only df lists, such as "/other", adds no disk.
TEST_F(Measure, UsedSpaceFromDfWithoutFsused) {
  Lsblk(R"({"blockdevices": [{"size": 10737418240, "mountpoint": "/"},
                             {"size": 10737418240, "mountpoint": "/storage/db"}]})",
        false);
  testutil::WriteFile(bin_ + "/df.txt", "Mounted on         Used\n/              2097152\n/other 5\n");
  auto r = GetVMResources(Bg());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testutil::ReadFile(bin_ + "/lsblk.args"), "-o size,mountpoint -n -l -b --json\n");
  EXPECT_DOUBLE_EQ(r->Disks["disk-root"].UsedSize, 2.0);
  EXPECT_DOUBLE_EQ(r->Disks["disk-db"].UsedSize, 0);  // df does not list it

  // The space in the mount point makes three fields where two are expected, and that one line
  // fails the whole measurement.
  testutil::WriteFile(bin_ + "/df.txt", "Mounted on Used\n/mnt/my disk 12\n");
  auto bad = GetVMResources(Bg());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "format of df is not expected");
}

// A header with no lines after it is a valid, empty result. When a mount point is listed twice the
// later figure wins, so "/" ends at 7.
TEST(ParseDf, HeaderOnlyAndNumbers) {
  auto empty = parseDf(Bg(), "Mounted on      Used\n");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  auto two = parseDf(Bg(), "Mounted on Used\n/ 1\n/ 7\n/storage/log 3\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::map<std::string, int64_t>{{"/", 7}, {"/storage/log", 3}}));
  EXPECT_FALSE(parseDf(Bg(), "Mounted on Used\n/ x\n"));
}

// The fsused column is on, so the used space does not come from df and the failure comes from the
// listing itself. A negative size is refused just like text.
TEST_F(Measure, BrokenListingsFailTheMeasurement) {
  for (std::string json : {R"({"blockdevices": [{"size": "ten", "mountpoint": "/"}]})", R"(not json)",
                           R"({"blockdevices": [{"size": -5, "mountpoint": "/"}]})"}) {
    Lsblk(json, true);
    EXPECT_FALSE(GetVMResources(Bg())) << json;
  }
}

// Kilobytes are divided as whole numbers, so 1023 kB gives 0 MB. The unit and the space after the
// colon may be missing, and a line with an empty key is passed over, but a missing or non-numeric
// MemTotal is an error.
TEST_F(Measure, MemoryTable) {
  struct Case {
    std::string text;
    bool ok;
    int64_t mb;
  } cases[] = {{"MemTotal: 2048 kB\n", true, 2},
               {"MemTotal:1023 kB\n", true, 0},
               {":x\nMemTotal:  4096\n", true, 4},
               {"MemFree: 5 kB\n", false, 0},
               {"MemTotal: lots kB\n", false, 0}};
  for (const auto& c : cases) {
    Put("/proc/meminfo", c.text);
    auto m = getMemory(Bg());
    ASSERT_EQ(bool(m), c.ok) << c.text;
    if (m) { EXPECT_EQ(*m, c.mb); }
  }
}

// The real lsblk and df of this machine, once.
TEST(MeasureReal, ThisMachine) {
  auto devs = getBlockDevices(Bg());
  ASSERT_TRUE(devs) << devs.error().Text();
  EXPECT_FALSE(devs->empty());
  auto df = getUsedSpaceWithDf(Bg());
  ASSERT_TRUE(df) << df.error().Text();
  EXPECT_TRUE(df->count("/")) << "df lists no root";
}

// The count follows the affinity mask, not the number of installed processors, which can be larger
// in a container.
TEST(ProcessCPUCount, TheProcessorsThisProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(ProcessCPUCount(), CPU_COUNT(&set));
}

// A list that was never set reads as empty, so the tests can compare "no notifications" with an
// empty vector.
std::vector<std::string> Ids(const std::optional<std::vector<util::notifications::Notification>>& v) {
  std::vector<std::string> out;
  for (const auto& n : v.value_or(std::vector<util::notifications::Notification>{})) out.push_back(n.Id);
  return out;
}

constexpr const char* kP = "korvane.deployment.migration_upgrade.";

// The share applies to what is needed beyond the reservation, which counts in full: 4 + 0.5 * 12 =
// 10 and 4 + 0.75 * 12 = 13. Both lines are exclusive, so exactly 10 only warns and exactly 13 is
// silent. An error comes without the warning.
TEST(ValidateMemoryResources, ErrorAndWarningLines) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  // 16 GB needed, 4 reserved, default shares: error below 10, warning below 13.
  struct Case {
    double free;
    std::string error, warning;
  } cases[] = {{9, "resources_not_enough_memory_available_error", ""},
               {10, "", "resources_not_enough_memory_available_warning"},
               {11, "", "resources_not_enough_memory_available_warning"},
               {13, "", ""},
               {-2, "resources_not_enough_memory_available_error", ""}};
  for (const auto& c : cases) {
    auto w = ValidateMemoryResources(Bg(), "Cluster /dc1/host/c1 (host h1)", 16, c.free, 4, 0.5, 0.75);
    EXPECT_EQ(Ids(w.Errors), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{kP + c.error})
        << c.free;
    EXPECT_EQ(Ids(w.Warnings),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{kP + c.warning})
        << c.free;
  }
}

// With the shares of 0.5 and 0.75 the lines lie at 2000 and 3000 MHz, and again a value exactly on
// a line passes it. Missing host figures give an error even with plenty of free MHz, because the
// need cannot be worked out without a clock rate.
TEST(ValidateCPUResources, ProcessorsFirstThenMHz) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  // 2 vCPUs of 2000 MHz: 4000 MHz needed, no reservation.
  struct Case {
    double vcpus, free, processors, mhz;
    std::string error, warning;
  } cases[] = {
      {2, 1999, 8, 2000, "resources_not_enough_cpu_available_error", ""},
      {2, 2000, 8, 2000, "", "resources_not_enough_cpu_available_warning"},
      {2, 2999, 8, 2000, "", "resources_not_enough_cpu_available_warning"},
      {2, 3000, 8, 2000, "", ""},
      // More vCPUs than processors: that error alone, whatever the MHz.
      {4, 0, 2, 2000, "resources_not_enough_vcpu_available_error", ""},
      // A host without hardware figures or clock rate cannot be judged.
      {2, 100000, 0, 0, "failed_to_extract_information.error", ""},
      {2, 100000, 8, 0, "failed_to_extract_information.error", ""},
  };
  for (const auto& c : cases) {
    auto w = ValidateCPUResources(Bg(), "Host h1", c.vcpus, c.free, 0, c.processors, c.mhz, 0.5, 0.75);
    EXPECT_EQ(Ids(w.Errors), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{kP + c.error})
        << c.vcpus << " " << c.free << " " << c.processors;
    EXPECT_EQ(Ids(w.Warnings),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{kP + c.warning})
        << c.free;
  }
  // Other shares move the lines: 60 % and 90 % of 4000 MHz.
  EXPECT_TRUE(ValidateCPUResources(Bg(), "h", 2, 2399, 0, 8, 2000, 0.6, 0.9).HasErrors());
  // 90 % of 4000 is 3600, so 3599 warns and 3600 gives nothing.
  EXPECT_TRUE(ValidateCPUResources(Bg(), "h", 2, 3599, 0, 8, 2000, 0.6, 0.9).HasWarnings());
  EXPECT_TRUE(ValidateCPUResources(Bg(), "h", 2, 3600, 0, 8, 2000, 0.6, 0.9).Empty());
}

// Capacity is counted by cores and the vCPU limit by threads: 8 * 2000 - 6000 leaves 10000 MHz
// free, while 16 vCPUs are allowed. Hardware memory is in bytes but usage and requirement are in
// MB, so 64 GB less 16384 MB leaves 48.
TEST(HostUsage, FiguresOfEveryHost) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  config::TargetResourcesData d;
  d.FullPath = "Cluster /dc1/host/c1";
  d.TargetResource.RequiredResource.CPU = 4;
  d.TargetResource.RequiredResource.Memory = 16384;
  d.TargetResource.CPUReservation = 500;
  d.TargetResource.MemoryReservation = 1.5;
  config::HostResource h;
  h.HostSystem.Name = "h1";
  kalto::types::HostHardwareSummary hw;
  hw.CpuMhz = 2000;
  hw.NumCpuCores = 8;
  hw.NumCpuThreads = 16;
  // The shift is done in 64 bits, since 64 GB in bytes does not fit a 32-bit int.
  hw.MemorySize = int64_t(64) << 30;
  h.HostSystem.Summary.Hardware = hw;
  h.HostSystem.Summary.QuickStats.OverallCpuUsage = 6000;
  h.HostSystem.Summary.QuickStats.OverallMemoryUsage = 16384;
  d.Hosts.HostsMO.push_back(h);
  config::HostResource bare;  // no hardware summary
  bare.HostSystem.Name = "h2";
  d.Hosts.HostsMO.push_back(bare);
  getHostResourcesUsage(d);
  const auto& u = d.Hosts.HostsMO[0].ResourceUsage;
  EXPECT_EQ(u.ResourceName, "Cluster /dc1/host/c1 (host h1)");
  EXPECT_DOUBLE_EQ(u.CPU.FreeResources, 10000);
  EXPECT_DOUBLE_EQ(u.CPU.VCPUs, 16);
  EXPECT_DOUBLE_EQ(u.CPU.Reservation, 500);
  EXPECT_DOUBLE_EQ(u.Memory.RequiredResources, 16);
  EXPECT_DOUBLE_EQ(u.Memory.FreeResources, 48);
  EXPECT_DOUBLE_EQ(u.Memory.Reservation, 1.5);
  // These are the default shares, which hold as long as no configuration is loaded in this
  // process.
  EXPECT_DOUBLE_EQ(u.MinResources, 0.5);
  EXPECT_DOUBLE_EQ(u.RecommendedResources, 0.75);
  const auto& b = d.Hosts.HostsMO[1].ResourceUsage;
  // Collecting the figures reports no error for the host without hardware data. The gap shows only
  // when its figures are validated, so the two steps belong together.
  auto w = ValidateCPUResources(Bg(), b.ResourceName, b.CPU.RequiredResources, b.CPU.FreeResources, b.CPU.Reservation,
                                b.CPU.VCPUs, b.CPU.CPUMHz, b.MinResources, b.RecommendedResources);
  EXPECT_EQ(Ids(w.Errors), std::vector<std::string>{std::string(kP) + "failed_to_extract_information.error"});
}

class MinVersion : public testutil::RootedTest {};

// Only the file name is passed; the function supplies the operator directory itself. The bad texts
// are a value that is no version, a missing key, YAML that does not parse, and a list where a map
// is expected.
TEST_F(MinVersion, TheOperatorsMinimumHostVersion) {
  const std::string file = "/var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml";
  Put(file, "MIN_HOST_VERSION: 8.0.2\n");
  auto v = getMinimumSupportedContainerVersion(Bg(), "min_supported_host_deployment.yaml");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->numbers, (std::vector<int64_t>{8, 0, 2}));
  for (std::string bad : {"MIN_HOST_VERSION: eight\n", "OTHER: 1.0\n", "MIN_HOST_VERSION: [1, 2\n", "- 1.0\n"}) {
    Put(file, bad);
    EXPECT_FALSE(getMinimumSupportedContainerVersion(Bg(), "min_supported_host_deployment.yaml")) << bad;
  }
  EXPECT_FALSE(getMinimumSupportedContainerVersion(Bg(), "missing.yaml"));
}

// Run restricted to one processor, the process counts one.
TEST(ProcessCPUCount, RestrictedByTaskset) {
  // This branch runs in the restricted child process. Returning here keeps the child from starting
  // another child.
  if (std::getenv("ZELC_CPU_CHILD")) {
    EXPECT_EQ(ProcessCPUCount(), 1);
    return;
  }
  // Looks for the first processor this process may use. Processor 0 may lie outside the mask, and
  // taskset would then fail for a reason unrelated to the count.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
  // The link is resolved here because inside the shell command it would name a different program.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The restriction has to be in place before the process starts, since the count is the one found
  // at startup. The filter limits the child to this test.
  std::string cmd = "ZELC_CPU_CHILD=1 taskset -c " + std::to_string(cpu) + " " + testutil::ShellQuote(self) +
                    " --gtest_filter=ProcessCPUCount.RestrictedByTaskset >/dev/null 2>&1";
  // The child's output is discarded, so its exit status is the only result: gtest ends with a
  // nonzero status when an expectation fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class Thresholds : public testutil::RootedTest {
 protected:
  void TearDown() override {
    // Without the reset the shares set here would carry over into later tests that expect 0.5 and
    // 0.75.
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  // Writes the configuration files under the test root and then loads them. The argument holds the
  // indented lines of the "upgrade" section, which is left out when it is empty. A failed load
  // ends only this helper, not the calling test.
  void Configure(const std::string& upgrade) {
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/etc/tarvik-edgeproxy/config.xml", "<config><proxy><httpsPort>443</httpsPort></proxy></config>");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: 1\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    x: 1s\n" + (upgrade.empty() ? "" : "upgrade:\n" + upgrade));
    auto st = serviceconfig::Initialize(Bg());
    ASSERT_TRUE(st) << st.error().Text();
  }
};

// The settings are percentages and the results are fractions, so 60 becomes 0.6. Each share falls
// back on its own: with only the recommended one set, the minimum returns to 0.5 and does not keep
// the 0.6 loaded before.
TEST_F(Thresholds, SettingsOrTheDefaults) {
  EXPECT_EQ(getResourcesThresholdsPercent(), std::make_pair(0.5, 0.75));
  Configure("  minimum-free-resources: 60\n  recommended-free-resources: 90\n");
  EXPECT_EQ(getResourcesThresholdsPercent(), std::make_pair(0.6, 0.9));
  Configure("  recommended-free-resources: 80\n");
  EXPECT_EQ(getResourcesThresholdsPercent(), std::make_pair(0.5, 0.8));
}

}  // namespace
}  // namespace zelc::component::deployment::internal
