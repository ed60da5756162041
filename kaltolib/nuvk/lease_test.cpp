/*
 * Checks leases at two levels. The arithmetic and BuildInfo are tested without a server, on
 * hand-made device URLs. The simulator tests then log in, set up the next lease through control
 * calls, import a virtual machine, and follow the lease through waiting, uploading and progress
 * reports. Results are read back from the simulator as well as from the client, and since the
 * updater works on its own threads, those checks poll or wait on a condition with a time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "kaltolib/fault/fault.h"
#include "kaltolib/nuvk/lease.h"
#include "kaltolib/object/common.h"
#include "kaltolib/session/session.h"
#include "tests/sim/sim_server.h"

namespace kalto::nuvk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A report with fixed contents, sent into an item's queue by hand to stand for what an upload
// would send.
class PctReport : public progress::Report {
 public:
  explicit PctReport(float p, std::optional<zelc::Error> e = std::nullopt) : p_(p), e_(std::move(e)) {}
  float Percentage() const override { return p_; }
  std::optional<zelc::Error> Error() const override { return e_; }
  std::string Detail() const override { return ""; }

 private:
  float p_;
  std::optional<zelc::Error> e_;
};

// The id becomes the DeviceId, which BuildInfo compares with a device URL's import key.
types::OvfFileItem Item(std::string id, int64_t size, bool create = false) {
  types::OvfFileItem it;
  it.DeviceId = std::move(id);
  it.Path = it.DeviceId + ".kvd";
  it.Size = size;
  it.Create = create;
  return it;
}

TEST(LeaseTest, PercentAndEstimate) {
  struct Case {
    int64_t pos, total;
    int32_t want;
  } cases[] = {
      {250, 400, 62},  // 100 B done and 300 B at half: 62.5 truncated
      {0, 400, 0},
      {400, 400, 100},
      {0, 0, 0},  // nothing to transfer
      {500, 400, 100},
      {-5, 400, 0},
      {INT64_MAX, INT64_MAX, 100},  // pos * 100 overflows
  };
  for (const Case& tc : cases) EXPECT_EQ(Percent(tc.pos, tc.total), tc.want) << tc.pos << "/" << tc.total;
  EXPECT_EQ(Estimate(300, 50), 150);
  // 3 bytes at 50 % are 1.5, truncated to 1; the next case, 250 %, is capped at the item's 300
  // bytes.
  EXPECT_EQ(Estimate(3, 50), 1);
  EXPECT_EQ(Estimate(300, 250), 300);
  EXPECT_EQ(Estimate(300, -1), 0);
  EXPECT_EQ(Estimate(300, std::nanf("")), 0);
}

// Needs no server, because BuildInfo just parses URLs and stores thumbprints on the SOAP client.
// The unusual port 8443 makes it visible whether the client's own port is carried over.
class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_shared<zyvo25::Client>();
    api_->SoapClient = *soap::NewClient("https://kr.example:8443/sdk", false);
  }
  static types::HttpNuvkLeaseDeviceUrl Dev(std::string key, std::string importKey, std::string url, std::string tp) {
    types::HttpNuvkLeaseDeviceUrl d;
    d.Key = std::move(key);
    d.ImportKey = std::move(importKey);
    d.Url = std::move(url);
    d.SslThumbprint = std::move(tp);
    return d;
  }
  zyvo25::ClientPtr api_;
};

TEST_F(InfoTest, ItemsInDeviceURLOrderWithPinnedThumbprints) {
  types::HttpNuvkLeaseInfo info;
  // The devices are deliberately in a different order from the items passed below, so the result
  // shows which of the two orders is kept.
  info.DeviceUrl = {Dev("/vm/0", "disk2", "https://esx1.example/nuvk/52/disk-2.kvd", "AA:02"),
                    Dev("/vm/1", "disk9", "https://esx1.example/nuvk/52/disk-9.kvd", ""),
                    Dev("/vm/2", "disk1", "https://*/nuvk/52/disk-1.kvd", "AA:01")};
  Lease l(api_, {"HttpNuvkLease", "52", ""});
  auto out = l.BuildInfo(info, {Item("disk1", 100), Item("disk2", 300), Item("disk3", 5)});
  ASSERT_TRUE(out) << out.error().Text();
  // disk9 matches no item and disk3 no device URL: neither gives an item.
  ASSERT_EQ(out->Items.size(), 2u);
  EXPECT_EQ(out->Items[0].DeviceId, "disk2");
  EXPECT_EQ(out->Items[0].Size, 300);
  EXPECT_EQ(out->Items[0].Thumbprint, "AA:02");
  EXPECT_EQ(out->Items[0].URL.String(), "https://esx1.example/nuvk/52/disk-2.kvd");
  EXPECT_EQ(out->Items[1].DeviceId, "disk1");
  EXPECT_EQ(out->Items[1].Thumbprint, "AA:01");
  // "*" is the client's own host, port included.
  EXPECT_EQ(out->Items[1].URL.String(), "https://kr.example:8443/nuvk/52/disk-1.kvd");
  // The pins must sit on the SOAP client too, the second one under the host that replaced "*",
  // with its port.
  EXPECT_EQ(api_->SoapClient->Thumbprint("esx1.example"), "AA:02");
  EXPECT_EQ(api_->SoapClient->Thumbprint("kr.example:8443"), "AA:01");
  // A shared queue would mix the progress of two uploads.
  EXPECT_NE(out->Items[0].ch, out->Items[1].ch);
}

TEST_F(InfoTest, ItemsFromDeviceURLsAlone) {
  types::HttpNuvkLeaseInfo info;
  info.TotalDiskCapacityInKB = 2048;
  auto d0 = Dev("/vm/0", "k0", "https://host/transfer/52f1/disk-0.kvd", "");
  // No target ID and no size: the path comes from the end of the URL and the size from the total
  // capacity, 2048 * 1024 = 2,097,152.
  auto d1 = Dev("/vm/1", "k1", "https://host/transfer/52f1/", "");
  // The target ID takes precedence over the URL, whose last element would have been "52f1".
  d1.TargetId = "named.kvd";
  d1.FileSize = 77;
  auto d2 = Dev("/vm/2", "k2", "https://host/", "");
  info.DeviceUrl = {d0, d1, d2};
  auto out = Lease(api_, {"HttpNuvkLease", "52", ""}).BuildInfo(info, {});
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->Items.size(), 3u);
  // Without given items the DeviceId is the device's key, not its import key "k0".
  EXPECT_EQ(out->Items[0].DeviceId, "/vm/0");
  EXPECT_EQ(out->Items[0].Path, "disk-0.kvd");
  EXPECT_EQ(out->Items[0].Size, 2097152);
  EXPECT_EQ(out->Items[0].Thumbprint, "");
  EXPECT_EQ(out->Items[1].Path, "named.kvd");
  EXPECT_EQ(out->Items[1].Size, 77);
  EXPECT_EQ(out->Items[2].Path, "host");

  // A hostile capacity whose bytes overflow gives no size rather than a wrapped one.
  info.TotalDiskCapacityInKB = INT64_MAX / 2;
  out = Lease(api_, {"HttpNuvkLease", "52", ""}).BuildInfo(info, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Items[0].Size, 0);

  // The port is out of range. One URL that does not parse fails the whole result, even though the
  // three before it are good.
  info.DeviceUrl.push_back(Dev("/vm/3", "k3", "https://host:99999999/x", ""));
  EXPECT_FALSE(Lease(api_, {"HttpNuvkLease", "52", ""}).BuildInfo(info, {}));
}

// The lease against the simulator: import, wait, upload, progress.
class LeaseSimTest : public ::testing::Test {
 protected:
  // The certificate pin is set before the API client is made, and login follows, since the tests
  // import with this session.
  void SetUp() override {
    auto sim = zelc::testsim::SimServer::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    auto sc = *soap::NewClient(sim_->SdkUrl(), false);
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    api_ = *zyvo25::NewClient(bg_, sc);
    session::Manager sm(api_);
    ASSERT_TRUE(sm.Login(bg_, session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
  }
  // The writer is shared by the whole process, and one test installs a lambda that refers to its
  // own locals. An empty function brings back standard error.
  void TearDown() override { SetStdLogOutput(nullptr); }

  // A failed control call is recorded as a test failure and yields a null JSON value, so the
  // caller carries on.
  json Control(std::string_view name, const json& args) {
    auto r = sim_->Control(name, args.dump());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? json::parse(*r) : json();
  }
  object::ResourcePool Pool() {
    auto ref = Control("lookup", {{"path", "/dc1/host/cluster1/Resources"}}).get<std::string>();
    types::ManagedObjectReference r;
    EXPECT_TRUE(r.FromString(ref)) << ref;
    return object::ResourcePool(api_, r);
  }
  zelc::Result<Lease> Import(std::string name) {
    types::VirtualMachineImportSpec spec;
    spec.ConfigSpec.Name = std::move(name);
    return Pool().ImportVApp(bg_, xml::Poly<types::ImportSpec>(spec), nullptr, nullptr);
  }
  // Waits until the lease's transferProgress is want, or 60 s pass.
  bool WaitProgress(const Lease& l, int want) {
    // Generous compared with the updater's 2-second period, as a slow machine may need several
    // rounds before the wanted value shows.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = Control("get", {{"obj", l.Reference().String()}, {"name", "transferProgress"}});
      if (v == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  zelc::Context bg_ = zelc::Context::Background();
  std::unique_ptr<zelc::testsim::SimServer> sim_;
  zyvo25::ClientPtr api_;
};

progress::ReadFunc Bytes(std::shared_ptr<std::string> data) {
  // The offset is shared, so copies of the returned function continue one stream instead of
  // starting over. 3000 bytes read in pieces of 2048 come as 2048, 952 and then 0, the end.
  auto off = std::make_shared<size_t>(0);
  return [data, off](char* b, size_t n) -> zelc::Result<size_t> {
    size_t k = std::min(n, data->size() - *off);
    std::copy_n(data->data() + *off, k, b);
    *off += k;
    return k;
  };
}

TEST_F(LeaseSimTest, ImportWaitUploadComplete) {
  // Has to precede Import, as it describes the devices of the lease that the import creates.
  Control("lease", {{"devices", {{{"importKey", "disk1"}, {"targetId", "d1.kvd"}, {"fileSize", 3000}},
                                 {{"importKey", "disk2"}, {"targetId", "d2.kvd"}, {"fileSize", 5000}}}}});
  auto lease = Import("imported-1");
  ASSERT_TRUE(lease) << lease.error().Text();
  // Passed in reverse order and with create set on disk2 alone, so matching by key and both upload
  // methods are exercised in one run.
  auto info = lease->Wait(bg_, {Item("disk2", 5000, true), Item("disk1", 3000)});
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->Items.size(), 2u);
  EXPECT_EQ(info->Items[0].DeviceId, "disk1");
  EXPECT_EQ(info->Items[0].Thumbprint, sim_->Info().thumbprintSha1);
  auto up = lease->StartUpdater(*info);
  EXPECT_EQ(up->Total(), 8000);
  std::vector<std::shared_ptr<std::string>> data;
  for (const FileItem& it : info->Items) {
    // The first item is filled with 'a' and the second with 'b', so contents swapped between the
    // disks would show up in the download below.
    data.push_back(std::make_shared<std::string>(static_cast<size_t>(it.Size), static_cast<char>('a' + data.size())));
    soap::UploadParams p;
    p.ContentLength = it.Size;
    // Both uploads get the same type and header. Upload is expected to replace the type for the
    // POST and to keep it for the PUT.
    p.Type = "application/x-custom";
    p.Headers = {{"X-Caller", "1"}};
    ASSERT_TRUE(lease->Upload(bg_, it, Bytes(data.back()), p)) << it.DeviceId;
  }
  ASSERT_TRUE(lease->Complete(bg_));
  // Done waits for the reporting thread but not for the item threads, hence the polling below, at
  // most 3000 * 10 ms = 30 s.
  up->Done();
  // Each queue was closed by its upload, so both items count in full.
  for (int i = 0; i < 3000 && up->Pos() != 8000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(up->Pos(), 8000);

  json uploads = Control("lease", json::object());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["file"], "d1.kvd");
  EXPECT_EQ(uploads[0]["method"], "POST");
  EXPECT_EQ(uploads[0]["contentType"], "application/x-vnd.tarvik-streamDisk");
  EXPECT_EQ(uploads[0]["bytes"], 3000);
  EXPECT_EQ(uploads[1]["file"], "d2.kvd");
  EXPECT_EQ(uploads[1]["method"], "PUT");
  EXPECT_EQ(uploads[1]["overwrite"], "t");
  EXPECT_EQ(uploads[1]["contentType"], "application/x-custom");
  // Reads the second disk back to compare its content, not just the byte count.
  auto back = sim_->Http("GET", "/nuvk/" + lease->Reference().Value + "/d2.kvd");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, *data[1]);
  auto state = Control("get", {{"obj", lease->Reference().String()}, {"name", "state"}});
  EXPECT_EQ(state["_value"], "done");
}

TEST_F(LeaseSimTest, WaitOutcomes) {
  struct Case {
    json next;
    const char* want;
  } cases[] = {
      {{{"state", "error"}, {"fault", {{"type", "InvalidState"}, {"message", "The datastore is full."}}}},
       "The datastore is full."},
      {{{"state", "done"}}, "unexpected nuvk lease state: done"},
  };
  int i = 0;
  for (const Case& tc : cases) {
    Control("lease", {{"next", tc.next}});
    auto lease = Import("outcome-" + std::to_string(i++));
    ASSERT_TRUE(lease) << lease.error().Text();
    auto info = lease->Wait(bg_, {});
    ASSERT_FALSE(info);
    // With a fault the text is the fault's own message; a lease that ends as "done" has none, so
    // Wait names the state instead.
    EXPECT_EQ(info.error().Text(), tc.want);
  }
  // The fault stays matchable by its kind.
  Control("lease", {{"next", cases[0].next}});
  auto lease = Import("outcome-x");
  ASSERT_TRUE(lease);
  auto info = lease->Wait(bg_, {});
  ASSERT_FALSE(info);
  EXPECT_TRUE(fault::Is<types::InvalidState>(info.error()));
}

TEST_F(LeaseSimTest, UpdaterReportsCombinedProgress) {
  auto lease = Import("progress-1");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Wait(bg_, {}));
  // Nothing is sent to this address: the test puts the reports into the queues itself.
  auto u = *soap::ParseURLParts("https://127.0.0.1/none");
  std::vector<FileItem> items{NewFileItem(u, Item("a", 100)), NewFileItem(u, Item("b", 300)),
                              NewFileItem(u, Item("c", 600))};
  // The updater copies the items, but the copies share their queues with the vector, so what is
  // sent below reaches its threads.
  LeaseUpdater up(*lease, items);
  EXPECT_EQ(up.Total(), 1000);
  // a done, b at half, c stopped by an error report after 10 %.
  ASSERT_TRUE(items[0].ch->Send(bg_, std::make_shared<PctReport>(40)));
  // Closing after a report of 40 % adds the remaining 60 bytes, which makes 100 for this item.
  items[0].ch->Close();
  ASSERT_TRUE(items[1].ch->Send(bg_, std::make_shared<PctReport>(50)));
  ASSERT_TRUE(items[2].ch->Send(bg_, std::make_shared<PctReport>(10)));
  // The percentage of an error report is not used. Had the 20 % counted, c would stand at 120
  // bytes and the lease at 37.
  ASSERT_TRUE(items[2].ch->Send(bg_, std::make_shared<PctReport>(20, zelc::Error("broken pipe"))));
  // (100 + 150 + 60) * 100 / 1000 = 31; the error left c's 60 bytes in place.
  EXPECT_TRUE(WaitProgress(*lease, 31));
  up.Done();
  EXPECT_EQ(up.Pos(), 310);
}

TEST_F(LeaseSimTest, FailingProgressLogsOnceAndStops) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Runs on the reporting thread, so the lines are guarded by a mutex and the test is woken
  // through the condition variable.
  SetStdLogOutput([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  auto lease = Import("progress-2");
  ASSERT_TRUE(lease);
  auto info = lease->Wait(bg_, {});
  ASSERT_TRUE(info);
  // Set after Wait and before the updater starts, so the first progress call already fails.
  Control("fault", {{"method", "HttpNuvkLeaseProgress"}, {"fault", "InvalidState"}, {"message", "lease gone"}, {"count", 0}});
  auto up = lease->StartUpdater(*info);
  {
    // The inner scope releases mu before Done joins the reporting thread, whose writer takes the
    // same mutex.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return !lines.empty(); }));
  }
  up->Done();
  std::lock_guard g(mu);
  ASSERT_EQ(lines.size(), 1u);
  // Also checks the time stamp and the newline that the logger puts around the message.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d NUVK lease progress: .*lease gone.*\n)")))
      << lines[0];
  // A single request shows that the reporting thread stopped at the first failure instead of
  // trying again.
  EXPECT_EQ(Control("requests", {{"method", "HttpNuvkLeaseProgress"}}).size(), 1u);
}

}  // namespace
}  // namespace kalto::nuvk
