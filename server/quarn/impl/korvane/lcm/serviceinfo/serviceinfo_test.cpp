// The service-information providers over stand-ins for what they ask: the
// patcher's forms and fixed answers, the topology's mixed-mode decision and
// its telemetry, the report locations on a report folder of the test's own,
// the certificate hook's order of refresh and registration over the real
// refresher.
#include "server/quarn/impl/korvane/lcm/serviceinfo/serviceinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/component/ndc/ndc.h"
#include "server/component/plugin/registration_testing.h"
#include "server/localization/localization_testing.h"
#include "server/report/report.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/patcher/patcher.h"
#include "server/util/appliance/pnid.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/crypto/crypto.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnimpl::korvane::lcm::serviceinfo {
namespace {

namespace lt = localization::testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Null when the error carries no structure payload or a record of another class.
const quarn::common::StandardErrorFields* Fields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
// The error's wire name and its message IDs.
std::vector<std::string> Ids(const Error& e) {
  // Entry 0 is the wire name and the message IDs follow, so a test reads the first message's ID at
  // index 1. An error that is not a standard one gives the wire text alone.
  std::vector<std::string> out{e.Text()};
  if (const auto* f = Fields(e)) {
    for (const auto& m : f->Messages) out.push_back(m.Id);
  }
  return out;
}

// Adds the texts of the providers' own messages to the shared bundles. {0} takes the rejected
// version or report name. Spanish gets the refresh error alone, for the test that checks the
// caller's locale.
lt::Bundles Messages() {
  auto b = lt::FourLocales();
  b["en"] += "com.tarvik.korvane.replication.partner.error = No partners.\n"
             "com.tarvik.korvane.replication.partner.resolution = Check the directory.\n"
             "com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error = Trust not renewed.\n"
             "com.tarvik.korvane.lcm.patcher.invalid_version.error = Not a version: {0}.\n"
             "com.tarvik.korvane.lcm.patcher.invalid_version.resolution = Give numbers.\n"
             "com.tarvik.korvane.lcm.reports.refused.error = Not served: {0}.\n"
             "com.tarvik.korvane.lcm.reports.refused.resolution = Give a report.\n";
  b["es"] += "com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error = Confianza no renovada.\n";
  return b;
}

// Answers with whatever the test has set and notes each version that gets through to it.
struct FakeChecker : upgrade::patcher::Zelc {
  upgrade::patcher::Answer IsUpgradableAndCompatible(const Context&, const std::string& v) override {
    asked.push_back(v);
    return answer;
  }
  upgrade::patcher::Answer answer;
  std::vector<std::string> asked;
};

class Patcher : public ::testing::Test {
 protected:
  lt::Localized loc_{Messages()};
  // Declared before impl_, which is built from it: members are built in the order of their
  // declaration.
  std::shared_ptr<FakeChecker> checker_ = std::make_shared<FakeChecker>();
  PatcherImpl impl_{checker_};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
};

TEST_F(Patcher, OnlyAVersionReachesTheChecker) {
  // One to eight numeric parts pass, with leading zeros allowed.
  for (const char* good : {"9", "9.0.2", "9.0.2.00000", "1.2.3.4.5.6.7.8"}) EXPECT_TRUE(IsVersionText(good)) << good;
  // Covers empty text, empty parts, other characters, a trailing space, a ninth part and a text of
  // 65 digits.
  for (const std::string& bad : std::vector<std::string>{"", ".9", "9.", "9..0", "../9", "9.0.2?x=1", "9.0.2 ", "9/0", "1.2.3.4.5.6.7.8.9", "v9",
                          std::string(65, '1')}) {
    EXPECT_FALSE(IsVersionText(bad)) << bad;
    patcherapi::PatcherUpgradeSpec spec;
    spec.TargetPatcherVersion.Version = bad;
    auto r = impl_.Check(spec, *ec_);
    ASSERT_FALSE(r);
    EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"com.tarvik.quarn.std.errors.invalid_argument",
                                                        "com.tarvik.korvane.lcm.patcher.invalid_version.error",
                                                        "com.tarvik.korvane.lcm.patcher.invalid_version.resolution"}));
  }
  // None of the eleven bad versions got as far as the checker.
  EXPECT_TRUE(checker_->asked.empty());
}

TEST_F(Patcher, EachFlagGoesToItsFieldAndTheCheckersErrorPassesUnchanged) {
  // The two flags have opposite values, so an exchange of the fields would show.
  checker_->answer = {.SourceVersion = "9.0.1", .Upgradable = false, .Compatible = true, .Err = std::nullopt};
  patcherapi::PatcherUpgradeSpec spec;
  spec.TargetPatcherVersion.Version = "9.0.2";
  // The settings and the certificate flag are filled to take the path that warns about them; the
  // password must then be in no log line.
  spec.RepositorySettings = patcherapi::PatcherRepositorySettings{};
  spec.RepositorySettings->Password = "secret-pw";
  spec.CheckCertificate = true;
  auto r = impl_.Check(spec, *ec_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SourcePatcherVersion, "9.0.1");
  EXPECT_EQ(r->TargetPatcherVersion, "9.0.2");
  EXPECT_FALSE(r->IsUpgradable);
  EXPECT_TRUE(r->IsCompatible);
  EXPECT_FALSE(r->Status);
  EXPECT_FALSE(r->Notifications);
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find("secret-pw"), std::string::npos) << l.msg;

  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
  e.Messages = {localization::NewMessage("test.disk.error", {"a", "b"})};
  // Upgradable is true beside the error, to show that the error decides.
  checker_->answer = {.SourceVersion = "9.0.1", .Upgradable = true, .Compatible = false, .Err = e.ToError()};
  auto failed = impl_.Check(spec, *ec_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Ids(failed.error()), (std::vector<std::string>{"com.tarvik.quarn.std.errors.error", "test.disk.error"}));
  // Two entries: the request that ended in an error had reached the checker too.
  EXPECT_EQ(checker_->asked, (std::vector<std::string>{"9.0.2", "9.0.2"}));
}

TEST_F(Patcher, TheFixedAnswersAndTheStatusUnion) {
  auto info = impl_.Get(*ec_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TargetPatcherVersion.Version, "2.0,0");
  EXPECT_FALSE(info->RepositorySettingsInfo || info->CheckCertificate);
  // A lower bound for the start time, which is taken from the clock during the call.
  const auto before = std::chrono::system_clock::now();
  auto st = impl_.GetStatus(*ec_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status.Text(), "SUCCESS");
  ASSERT_TRUE(st->StartTime);
  EXPECT_GE(*st->StartTime, before);
  EXPECT_FALSE(st->EndTime || st->Result);
  // The conversion checks that the fields fit the status: success with a start time and no end
  // time converts.
  EXPECT_TRUE(st->GetDataValue__());
  // The union rule holds in both directions of the conversion.
  patcherapi::PatcherUpgradeResult bad = *st;
  // Starts from the valid answer and breaks one rule at a time. Here a running upgrade has an end
  // time.
  bad.Status = patcherapi::PatcherStatusEnum("IN_PROGRESS");
  bad.EndTime = *st->StartTime;
  EXPECT_FALSE(bad.GetDataValue__());
  bad.Status = patcherapi::PatcherStatusEnum("NOT_FOUND");
  // With the end time gone, the start time copied from the valid answer is what does not fit
  // NOT_FOUND.
  bad.EndTime.reset();
  EXPECT_FALSE(bad.GetDataValue__());
  EXPECT_TRUE(impl_.Upgrade(patcherapi::PatcherUpgradeSpec{}, *ec_));
}

struct FakeFinder : discovery::node::Finder {
  Result<std::vector<discovery::node::Node>> Find(const Context&) override { return nodes; }
  // Handed out as a copy, so a test can set nodes or a failure once for any number of calls.
  Result<std::vector<discovery::node::Node>> nodes = std::vector<discovery::node::Node>{};
};

// Runs the mixed-version decision over small sets of nodes and compares the returned list and the
// published record for each. A node without a version makes the set mixed; one node or none does
// not.
TEST(Topology, TheMixedModeOfTheLinkedNodes) {
  lt::Localized loc(Messages());
  struct Case {
    const char* name;
    std::vector<discovery::node::Node> nodes;
    // The joined versions and the flag as text, as the record carries them.
    std::string versions, mixed;
  } cases[] = {
      {"same versions", {{"kr1", "9.0.1"}, {"kr2", "9.0.1"}}, "9.0.1,9.0.1", "false"},
      {"one differs", {{"kr1", "9.0.1"}, {"kr2", "9.0.1"}, {"kr3", "9.0.2"}}, "9.0.1,9.0.1,9.0.2", "true"},
      {"a missing version", {{"kr1", "9.0.1"}, {"kr2", ""}}, "9.0.1,", "true"},
      {"one node", {{"kr1", "9.0.1"}}, "9.0.1", "false"},
      {"no node", {}, "", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto finder = std::make_shared<FakeFinder>();
    finder->nodes = c.nodes;
    std::vector<json> sent;
    bool answer = false;  // a failed push changes nothing for the caller
    NodesImpl impl(NodesDeps{.finder = finder, .publish = [&](const Context& ctx, telemetry::Data& d) {
                               EXPECT_TRUE(ctx.Deadline());  // the answer waits for the push, not for long
                               // The listing leaves the ID blank and the publisher fills it in, so
                               // "domain-1" in the record below comes from here.
                               d.SetKrID("domain-1");
                               sent.push_back(json::parse(*d.MarshalJSON()));
                               return answer;
                             }});
    auto r = impl.List(*lt::CallerIn(""));
    ASSERT_TRUE(r) << r.error().Text();
    // All nodes are expected in the finder's order, although the publisher answers false for every
    // case.
    ASSERT_EQ(r->size(), c.nodes.size());
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ((*r)[i].Address, c.nodes[i].KR);
      EXPECT_EQ((*r)[i].Version, c.nodes[i].Version);
    }
    // One record for each listing, the empty one included.
    ASSERT_EQ(sent.size(), 1u);
    // Compared as JSON values, so the order of the fields does not matter here.
    EXPECT_EQ(sent[0], (json{{"@id", "domain-1"}, {"@type", "mixed_mode"}, {"korvane_versions", c.versions},
                             {"mixed_mode", c.mixed}, {"status", "SUCCEEDED"}}));
  }
}

// The finder's error is replaced by the partner error, and a record is still published.
TEST(Topology, AFinderFailureIsAFailedRecordAndThePartnerError) {
  lt::Localized loc(Messages());
  auto finder = std::make_shared<FakeFinder>();
  finder->nodes = Fail(Error("ldap down"));
  std::vector<json> sent;
  NodesImpl impl(NodesDeps{.finder = finder, .publish = [&](const Context&, telemetry::Data& d) {
                             sent.push_back(json::parse(*d.MarshalJSON()));
                             return false;
                           }});
  auto r = impl.List(*lt::CallerIn(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"com.tarvik.quarn.std.errors.error",
                                                      "com.tarvik.korvane.replication.partner.error",
                                                      "com.tarvik.korvane.replication.partner.resolution"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "FAILED");
  // Blank and not "false": without the nodes nothing is known about their versions.
  EXPECT_EQ(sent[0]["mixed_mode"], "");
  EXPECT_EQ(sent[0]["korvane_versions"], "");
}

// The report folder and the service configuration of a root of the test's
// own.
class Reports : public testutil::RootedTest {
 protected:
  void SetUp() override {
    // First, since Put and Real work on the root it sets up.
    RootedTest::SetUp();
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: \"1\"\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    // The name that becomes the host of the report addresses. It must be read explicitly, as the
    // next assertion does, before a location is asked for.
    Put("/etc/tarvik/systemname_info.json", R"({"PNID": "kr.example"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    // Initialises the service configuration, so it comes after the files above are written.
    Port(443);
    dir_ = Real("/reports");
    fs::create_directories(dir_);
    Settings("dir_path=" + dir_ + "\nurl_context=lcm-reports\n");
  }
  void TearDown() override {
    // The configuration is shared by the whole process; it is dropped here so that the next test
    // does not see this root's values.
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  // Writes the proxy's configuration and initialises the service configuration again, so a test
  // can change the port between two calls.
  void Port(int port) {
    Put("/etc/tarvik-edgeproxy/config.xml",
        "<config><proxy><httpPort>80</httpPort><httpsPort>" + std::to_string(port) + "</httpsPort></proxy></config>");
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
  }
  // Replaces the whole file: a test that changes one setting must repeat dir_path, or there is no
  // reports folder.
  void Settings(const std::string& text) { Put("/var/lib/tarvik-zelc/operator/current/report_generator.conf", text); }
  Result<reportsapi::ReportsLocation> Get(const std::string& name) { return impl_.Get(name, *lt::CallerIn("")); }

  lt::Localized loc_{Messages()};
  Context ctx_ = Context::Background();
  std::string dir_;
  LocationImpl impl_;
};

// Checks how port and URL context shape the address, and that each call gives a token of its own
// with a full lifetime.
TEST_F(Reports, TheURIAndAFreshTokenForEachCall) {
  // The space in the name must come out as "+" in the query, while the space in the last context
  // below becomes %20 in the path.
  testutil::WriteFile(dir_ + "/pre check.csv", "a,b\n");
  struct Case {
    int port;
    std::string settings, uri;
  } cases[] = {
      {443, "url_context=lcm-reports", "https://kr.example/lcm-reports?filename=pre+check.csv"},
      {8443, "url_context=/lcm-reports", "https://kr.example:8443/lcm-reports?filename=pre+check.csv"},
      {443, "", "https://kr.example?filename=pre+check.csv"},
      {443, "url_context=/my reports", "https://kr.example/my%20reports?filename=pre+check.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Port(c.port);
    Settings("dir_path=" + dir_ + "\n" + c.settings + "\n");
    // Taken before the first call. With the clock read again after the calls it encloses the
    // expiry without depending on how long they took.
    const auto before = std::chrono::system_clock::now();
    auto a = Get("pre check.csv");
    // The same report again, so that the two tokens can be compared.
    auto b = Get("pre check.csv");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Uri.String(), c.uri);
    EXPECT_NE(a->DownloadFileToken.Token, b->DownloadFileToken.Token);
    EXPECT_EQ(a->DownloadFileToken.Token.size(), 36u);
    EXPECT_GE(a->DownloadFileToken.Expiry, before + report::kTokenLifetime);
    EXPECT_LE(a->DownloadFileToken.Expiry, std::chrono::system_clock::now() + report::kTokenLifetime);
    // The token is known to the shared manager under the report's name, which the download will
    // look up.
    EXPECT_TRUE(report::GetTokenManager(ctx_).ValidateFileSession(ctx_, a->DownloadFileToken.Token, "pre check.csv"));
  }
}

// Sorts the failing names into three outcomes: the general error for a name that is not acceptable
// as text, a refusal for something that exists but may not be served, and not-found for something
// that is not there.
TEST_F(Reports, NamesTheFolderCannotServe) {
  // Lies outside the reports folder. It is asked for by a relative path, which fails on the name,
  // and through a link inside the folder, which fails on where the link leads.
  testutil::WriteFile(Real("/secret.csv"), "s\n");
  fs::create_symlink(Real("/secret.csv"), dir_ + "/out.csv");
  // A link to nothing counts as missing, not as refused.
  fs::create_symlink(dir_ + "/gone.csv", dir_ + "/dangling.csv");
  // A folder with the name of a report: it exists but is no file, so it is refused.
  fs::create_directories(dir_ + "/sub.csv");
  testutil::WriteFile(dir_ + "/in.csv", "i\n");
  // A link whose target stays in the folder is served, so links as such are not what gets refused.
  fs::create_symlink(dir_ + "/in.csv", dir_ + "/alias.csv");
  const std::vector<std::string> general = {"com.tarvik.quarn.std.errors.error",
                                            "com.tarvik.korvane.zelc.undetected.product.general.error",
                                            "com.tarvik.korvane.zelc.general_resolution"};
  const std::vector<std::string> refused = {"com.tarvik.quarn.std.errors.invalid_argument",
                                            "com.tarvik.korvane.lcm.reports.refused.error",
                                            "com.tarvik.korvane.lcm.reports.refused.resolution"};
  const std::vector<std::string> missing = {"com.tarvik.quarn.std.errors.not_found"};
  // One name below holds a zero byte. It is built with its length, 9 (six for "in.csv", one for
  // the zero, two for ".x"), because a plain conversion would stop at the zero and ask for the
  // existing in.csv.
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  } cases[] = {
      {"../secret.csv", general}, {"..x", general},          {"a..b.csv", general},
      {"sub/x", general},         {std::string("in.csv\0.x", 9), general},
      {"out.csv", refused},       {"sub.csv", refused},      {"missing.csv", missing},
      {"dangling.csv", missing},
  };
  // The manager is shared by the process, so the count is compared with its value before the calls
  // and not with zero.
  const size_t before = report::GetTokenManager(ctx_).Size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(Ids(r.error()), c.ids);
  }
  EXPECT_EQ(report::GetTokenManager(ctx_).Size(), before);
  EXPECT_TRUE(Get("alias.csv"));
  // An unsafe name is refused before the settings are read.
  fs::remove(Real("/var/lib/tarvik-zelc/operator/current/report_generator.conf"));
  // Emptied so that the log holds the lines of the next call alone.
  loc_.log->lines.clear();
  ASSERT_FALSE(Get("..x"));
  // Exactly one error line. Had the settings been read first, the missing file would have been
  // reported.
  EXPECT_EQ(loc_.log->Messages(lt::Level::Error), std::vector<std::string>{"Provided report param is not safe: ..x"});
  // An acceptable name gets past that check and now fails on the settings file that was removed.
  auto unread = Get("in.csv");
  ASSERT_FALSE(unread);
  EXPECT_EQ(Ids(unread.error()), general);
}

// Without a reports folder nothing is looked up, not even in the service's
// working folder, where a report of that name is.
TEST_F(Reports, NoFolderSetResolvesNothing) {
  const std::vector<std::string> general = {"com.tarvik.quarn.std.errors.error",
                                            "com.tarvik.korvane.zelc.undetected.product.general.error",
                                            "com.tarvik.korvane.zelc.general_resolution"};
  testutil::TempDir work;
  testutil::WriteFile(work / "here.csv", "h\n");
  // Kept so that it can be restored: the working folder belongs to the whole process.
  const auto cwd = fs::current_path();
  // From here a relative lookup of here.csv would succeed, so an empty folder taken as "here"
  // would show up as a found report.
  fs::current_path(work.path());
  const size_t before = report::GetTokenManager(ctx_).Size();
  // The key missing, the key empty, and the key set to a pair of quotes, which also reads as
  // empty.
  for (const std::string settings : {"url_context=lcm-reports\n", "dir_path=\nurl_context=lcm-reports\n",
                                     "dir_path=\"\"\n"}) {
    SCOPED_TRACE(settings);
    Settings(settings);
    auto r = Get("here.csv");
    // Expectations and not assertions: an assertion would leave the test before the working folder
    // is restored.
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(Ids(r.error()), general); }
  }
  fs::current_path(cwd);
  EXPECT_EQ(report::GetTokenManager(ctx_).Size(), before);
}

// The hook over the real refresher: its switch, the token client's failure,
// and the registration that follows a refresh.
class Hook : public ::testing::Test {
 protected:
  // The tests switch off the service that the whole process shares, so it is switched on again
  // even after a failed assertion.
  void TearDown() override { component::ndc::Service()->SetEnabled(true); }
  // A null refresher selects that shared service; the registration is replaced by one that notes
  // the connection and answers registerResult_.
  CertificateImpl Make(std::shared_ptr<component::certrefresh::Refresher> r) {
    return CertificateImpl(CertificateDeps{
        .refresher = std::move(r),
        .registerPlugin = [this](const Context&, const serviceconfig::ServiceConfig&,
                                 const util::kaltoclient::Connection& c) -> Status {
          // Joins the sign-in kind, name, host and port. A connection with only the kind set gives
          // "token|||0".
          registered_.push_back(c.Auth + "|" + c.Name + "|" + c.Host + "|" + std::to_string(c.Port));
          return registerResult_;
        }});
  }
  certapi::CertificateTLSCertChange Note(std::string store) {
    certapi::CertificateTLSCertChange n;
    n.Subscription = "sub-1";
    n.CertificateStore = certapi::CertificateChangeTypeEnum(std::move(store));
    return n;
  }
  lt::Localized loc_{Messages()};
  std::vector<std::string> registered_;
  Status registerResult_ = Ok();
};

// Stops at the first step: with the token client not renewed, the registration must not be called.
TEST_F(Hook, ARefreshThatFailsRegistersNothing) {
  // Just the token client's action is given, and it fails; the other two actions are left empty.
  auto failing = std::make_shared<component::certrefresh::Refresher>(component::certrefresh::Refresher::Actions{
      .reloadRoots = {}, .reloadTokenClient = [](const Context&) -> Status { return Fail("sts down"); },
      .releaseSessions = {}});
  auto r = Make(failing).Notify(Note("MACHINE_SSL_CERT"), *lt::CallerIn("es"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"com.tarvik.quarn.std.errors.error",
                                                      "com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error",
                                                      "com.tarvik.korvane.zelc.general_resolution"}));
  // The caller asked for Spanish, the one other locale that has this text. Fields cannot be null
  // here, since the IDs above were read through it.
  EXPECT_EQ(Fields(r.error())->Messages[0].Localized, std::optional<std::string>("Confianza no renovada."));
  EXPECT_TRUE(registered_.empty());
}

// A refresher that is switched off warns and answers with success, so the registration still
// happens for each notification.
TEST_F(Hook, TheSwitchOffStillRegisters) {
  component::ndc::Service()->SetEnabled(false);
  // The second store name is made up: the hook passes it to the log and does not choose by it.
  for (const char* store : {"MACHINE_SSL_CERT", "never-seen"}) {
    auto r = Make(nullptr).Notify(Note(store), *lt::CallerIn(""));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(registered_, (std::vector<std::string>{"token|||0", "token|||0"}));
  EXPECT_EQ(loc_.log->Messages(lt::Level::Warning),
            (std::vector<std::string>{"The zelc NDC functionality is not allowed in the current state of the service",
                                      "The zelc NDC functionality is not allowed in the current state of the service"}));
}

TEST_F(Hook, ARegistrationThatFailsIsTheRefreshError) {
  // Switched off so that the call gets past the refresh without a token service and fails at the
  // registration.
  component::ndc::Service()->SetEnabled(false);
  registerResult_ = Fail(Error("no pooled session"));
  auto r = Make(nullptr).Notify(Note("x"), *lt::CallerIn(""));
  ASSERT_FALSE(r);
  // The same ID as for a failed refresh; the two steps are not told apart in the answer.
  EXPECT_EQ(Ids(r.error())[1], "com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error");
}

// The hook over the real registration on the simulated server: a record
// there that cannot be replaced is the registration's warning, and the
// notification succeeds.
class HookOverTheServer : public testutil::RootedTest {
 protected:
  void TearDown() override {
    component::ndc::Service()->SetEnabled(true);
    RootedTest::TearDown();
  }
};

TEST_F(HookOverTheServer, ARecordThatCannotBeReplacedDoesNotFailTheNotification) {
  lt::Localized loc(Messages());
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  component::plugin::testing::StagedAppliance staged(Real("/"), "9.0.0");
  ASSERT_TRUE(staged.status) << staged.status.error().Text();
  component::plugin::testing::TokenSessionsTo sessions(**sim);
  // Leaves the registration as the one step that does something.
  component::ndc::Service()->SetEnabled(false);
  // Counts the requests of one kind that the simulated server has received so far.
  auto calls = [&](const char* method) {
    return json::parse(*(*sim)->Control("requests", json{{"method", method}}.dump())).size();
  };
  // No dependencies given, so the hook uses the real registration and the shared refresher.
  CertificateImpl impl(CertificateDeps{});
  certapi::CertificateTLSCertChange note;
  note.CertificateStore = certapi::CertificateChangeTypeEnum("MACHINE_SSL_CERT");
  auto first = impl.Notify(note, *lt::CallerIn(""));
  ASSERT_TRUE(first) << testing::PrintToString(loc.log->Messages(lt::Level::Error));
  // Nothing was registered before, so the first notification creates the record.
  ASSERT_EQ(calls("RegisterExtension"), 1u);
  // From now on the server refuses to update an extension, which is what a second registration
  // tries once the record exists.
  ASSERT_TRUE((*sim)->Control("fault", R"({"method":"UpdateExtension","fault":"InvalidArgument","message":"locked"})"));
  auto second = impl.Notify(note, *lt::CallerIn(""));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(calls("UpdateExtension"), 1u);
  // Still one: the failed update is not followed by an attempt to create the record again.
  EXPECT_EQ(calls("RegisterExtension"), 1u);
  auto warnings = loc.log->Messages(lt::Level::Warning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Register plugin extension: failed to update the existing extension: error is ignored"),
            warnings.end());
}

// The real refresher on an appliance whose token service has no address
// it can be reached at: the token client cannot be made again.
class HookOnAnAppliance : public testutil::RootedTest {};

TEST_F(HookOnAnAppliance, ATokenClientThatCannotBeRemadeStopsBeforeTheRegistration) {
  lt::Localized loc(Messages());
  // A name with spaces cannot be a host, so no address can be made from it for the token service.
  Put("/etc/tarvik/systemname_info.json", R"({"PNID": "not a host"})");
  ASSERT_TRUE(util::appliance::ReadPNID(Context::Background()));
  util::quarnurl::ResetForTest(false);
  // Restores the shared state in its destructor, which also runs when an assertion leaves the test
  // early.
  struct Reset {
    ~Reset() {
      util::quarnurl::ResetForTest();
      ssolib::ResetForTest();
    }
  } reset;
  int registered = 0;
  CertificateImpl impl(CertificateDeps{
      .refresher = nullptr,
      .registerPlugin = [&](const Context&, const serviceconfig::ServiceConfig&,
                            const util::kaltoclient::Connection&) -> Status {
        ++registered;
        return Ok();
      }});
  certapi::CertificateTLSCertChange n;
  n.CertificateStore = certapi::CertificateChangeTypeEnum("MACHINE_SSL_CERT");
  auto r = impl.Notify(n, *lt::CallerIn(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error())[1], "com.tarvik.korvane.lcm.notifications.ndc.certificate.refresh_error");
  EXPECT_EQ(registered, 0);
  auto errors = loc.log->Messages(lt::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 tests for a prefix; the cause that follows it is left
  // open.
  EXPECT_EQ(errors[0].rfind("Failed to reload the STS client: ", 0), 0u) << errors[0];
}

// A pooled session that a request still holds survives the refresh of a
// notification: it is logged out only after its last release.
TEST_F(Hook, ASessionHeldByARequestOutlivesTheRefresh) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  util::quarnurl::ResetForTest(false);
  // The reaper frees a released session at its next pass.
  util::kaltoclient::ConfigurePool({.reaperInterval = std::chrono::milliseconds(50)});
  // Puts the URL routing and the pool's settings back however the test ends.
  struct Reset {
    ~Reset() {
      util::quarnurl::ResetForTest();
      util::kaltoclient::ConfigurePool({});
    }
  } reset;
  util::kaltoclient::Connection conn;
  conn.Name = "held";
  conn.Auth = "password";
  conn.Host = (*sim)->Info().host;
  conn.Port = (*sim)->Info().httpsPort;
  conn.Username = "administrator@tarvik.local";
  conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
  conn.Certificate = (*sim)->Info().certPem;
  const Context bg = Context::Background();
  // Takes one use of a pooled session and keeps it across the notification, as a request in
  // progress would.
  auto held = util::kaltoclient::Get(bg, conn);
  ASSERT_TRUE(held) << held.error().Text();
  auto logouts = [&] { return json::parse(*(*sim)->Control("requests", R"({"method":"Logout"})")).size(); };

  util::quarnurl::ResetForTest(true);  // the token service behind the sidecar
  auto r = Make(nullptr).Notify(Note("MACHINE_SSL_CERT"), *lt::CallerIn(""));
  // The refresh must succeed here, or the checks below would say nothing about what it does to a
  // session in use.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(registered_.size(), 1u);
  // The use taken above is still the only one: the refresh has neither dropped nor added any.
  EXPECT_EQ(util::kaltoclient::UseCount(*held), 1);
  EXPECT_EQ(logouts(), 0u);
  // Gives back the last use, after which the reaper may log the session out.
  util::kaltoclient::Release(bg, *held);
  // An upper limit for the polling below, so a logout that does not come fails the check and does
  // not hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Taken out of the pool first, then logged out.
  while (logouts() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(logouts(), 1u);
  // Asked after the logout was seen. As the session leaves the pool before it is logged out, the
  // pool must be empty by now.
  EXPECT_EQ(util::kaltoclient::PoolSize(), 0u);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::serviceinfo
