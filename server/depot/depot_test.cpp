/*
 * Tests the depot registration from its rules to its requests. Validation and registration run
 * with null or recording functions in place of the real steps. Chain checks use certificates made
 * on the spot, and the upload tests talk to a simulator that records what it receives. Errors are
 * compared by message ID and arguments rather than by text, through helpers that unpack the
 * standard error fields. Tests that start a clearing task wait for it before they look at what it
 * did.
 */
#include "server/depot/depot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/common/std_errors.h"
#include "server/depot/depot_testing.h"
#include "server/depot/preld/preld.h"
#include "server/depot/util/util.h"
#include "server/localization/localization_testing.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/pkg/tes/tes.h"
#include "server/quarn/connector/connector.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::depot {
namespace {

using json = nlohmann::json;
using quarnapi::korvane::lcm::depot::ServicesAddress;
using quarnapi::korvane::lcm::depot::ServicesAddressTypeEnum;
using quarnapi::korvane::lcm::depot::ServicesNode;
using Msgs = std::vector<std::vector<std::string>>;  // per message: ID, then the arguments

// The user that the Upload fixture creates in the simulator. The password given there must match
// the one it writes to the service account's password file.
constexpr const char* kUPN = "zelc-5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60@tarvik.local";
const std::string P = "com.tarvik.korvane.zelc.depot.";

// Loads the real message bundles from the source tree, so the tests run against the IDs and texts
// in use. Without ZELC_SOURCE_DIR the paths start at the working directory, which must then be the
// source root.
localization::testing::Bundles Shipped() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  localization::testing::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    b[l] = testutil::ReadFile(std::string(src ? src : ".") + "/server/localization/locale/" + l + "/zelc.kelmsg");
  }
  return b;
}

// Gives null when the error has no structure payload or its record is of another kind. The result
// points into the error's payload, so keep the error while using it.
const quarn::common::StandardErrorFields* Fields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}

// Flattens each message to its ID followed by its arguments. Parameters are keyed by their
// position as text, so "0" and "1" go to slots 0 and 1 whatever order the map yields them in.
Msgs MessagesOf(const Error& e) {
  Msgs out;
  const auto* f = Fields(e);
  // Returning the error's text instead of an empty list makes a failed comparison show what
  // actually came back.
  if (!f) return {{"not a standard error: " + e.Text()}};
  for (const auto& m : f->Messages) {
    std::vector<std::string> one{m.Id};
    std::vector<std::string> args(m.Params ? m.Params->size() : 0);
    for (const auto& [k, p] : m.Params.value_or(decltype(m.Params)::value_type{})) {
      // A position beyond the number of parameters is dropped, and a parameter without a string
      // value shows as "?".
      if (size_t i = std::stoul(k); i < args.size()) args[i] = p.S.value_or("?");
    }
    one.insert(one.end(), args.begin(), args.end());
    out.push_back(std::move(one));
  }
  return out;
}

// Empty when the error is not a standard one or carries no type, so it matches none of the kinds
// the tests expect.
std::string KindOf(const Error& e) {
  const auto* f = Fields(e);
  return f && f->ErrorType ? f->ErrorType->Text() : "";
}

ServicesAddress A(const char* type, const char* value) { return {ServicesAddressTypeEnum(type), value}; }

// The smallest service that passes validation: one node with one host name. Without certificates
// it gives the upload nothing to send, and without a port the port check is skipped.
ServicesService Depot(std::vector<std::string> certs = {}, std::optional<std::string> port = std::nullopt) {
  return {"depot", "HVFOLD_DEPOT", "k", std::nullopt,
          {{"node-1", {A("Fqdn", "depot.example")}, std::move(port), std::nullopt, std::move(certs)}}};
}

// ---- validation of a configuration

class Validation : public ::testing::Test {
 protected:
  localization::testing::Localized loc_{Shipped()};
  // Null functions are enough here, since validation calls none of the steps.
  ServicesManager m_{nullptr, nullptr, nullptr};
  Context ctx_ = Context::Background();
};

// Each row breaks one rule or sits on its edge: 65535 passes and 65536 fails, "+443" and "0443"
// are read as 443, and an empty port counts as not given. Refusals must quote the port exactly as
// written, including the leading space and the full run of digits.
TEST_F(Validation, RulesTable) {
  auto other = Depot();
  other.Type_ = "OTHER_DEPOT";
  // The first entry passes its checks in full; the second is refused on its type alone, before its
  // nodes are looked at.
  auto twoDepots = ServicesSetSpec{{Depot(), Depot()}};
  twoDepots.Services[1].Type_ = "HVFOLD_DEPOT";
  auto noAddress = Depot();
  noAddress.Nodes[0].Addresses.clear();
  auto noNode = Depot();
  noNode.Nodes.clear();
  struct Case {
    std::string name;
    ServicesSetSpec spec;
    Msgs want;  // empty: valid
  } cases[] = {
      {"no service", {}, {}},
      {"port +443", {{Depot({}, std::string("+443"))}}, {}},
      {"port 0443", {{Depot({}, std::string("0443"))}}, {}},
      {"port 65535", {{Depot({}, std::string("65535"))}}, {}},
      {"empty port", {{Depot({}, std::string(""))}}, {}},
      {"port 0", {{Depot({}, std::string("0"))}},
       {{P + "invalid_port.error", "0", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"port 65536", {{Depot({}, std::string("65536"))}},
       {{P + "invalid_port.error", "65536", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"port -1", {{Depot({}, std::string("-1"))}},
       {{P + "invalid_port.error", "-1", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"port with letters", {{Depot({}, std::string("44a"))}},
       {{P + "invalid_port.error", "44a", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"port with a leading space", {{Depot({}, std::string(" 443"))}},
       {{P + "invalid_port.error", " 443", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"a huge port", {{Depot({}, std::string("99999999999999999999999"))}},
       {{P + "invalid_port.error", "99999999999999999999999", "depot", "node-1"}, {P + "invalid_port.resolution"}}},
      {"unsupported type", {{other}},
       {{P + "unsupported_service_type.error", "OTHER_DEPOT"}, {P + "unsupported_service_type.resolution", "HVFOLD_DEPOT"}}},
      {"duplicate before the type check", twoDepots,
       {{P + "duplicate_service_type.error", "HVFOLD_DEPOT"}, {P + "duplicate_service_type.resolution"}}},
      {"node without address", {{noAddress}},
       {{P + "missing_address.error", "node-1", "depot"}, {P + "missing_address.resolution"}}},
      // The listener needs a node: refused here, before anything changes.
      {"service without nodes", {{noNode}}, {{P + "missing_node.error", "depot"}, {P + "missing_node.resolution"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = m_.validateSetSpec(ctx_, c.spec);
    // A valid row ends here, because there is no error to unpack.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(MessagesOf(st.error()), c.want);
    // Each refusal is the caller's fault, so the kind is the same in each failing row.
    EXPECT_EQ(KindOf(st.error()), "INVALID_ARGUMENT");
  }
}

// ---- the registration, with stand-in steps

class FakePolicy final : public update::PolicyClient {
 public:
  Result<update::PolicyInfo> Get() override { return GetWithContext(Context::Background()); }
  Result<update::PolicyInfo> GetWithContext(const Context&) override {
    // Counts reads as a sign that a clearing task got as far as the policy: zero after the wait
    // means none did.
    ++gets;
    return info;
  }
  Status Set(const update::PolicyConfig& p) override { return SetWithContext(Context::Background(), p); }
  Status SetWithContext(const Context&, const update::PolicyConfig& p) override {
    // Keeps each written policy whole, so a test can check both what was cleared and what was
    // kept.
    set.push_back(p);
    return {};
  }
  // These fields are used by the clearing thread without a lock. Tests must call
  // WaitForClearingForTest before reading them or changing them again.
  update::PolicyInfo info;
  int gets = 0;
  std::vector<update::PolicyConfig> set;
};

// Replaces the certificate, listener and policy steps with recorders, while the configuration file
// is really written and read below the test's root.
class Registration : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put("/var/tarvik-zelc/.keep", "");
    // Gives the clearing something to remove, and the settings below give it something to keep.
    policy_->info.CustomURL = "https://custom.example/repo";
    policy_->info.AutoStage = true;
    policy_->info.CertificateCheck = true;
    update::PolicyTime t;
    t.Day = update::PolicyDayOfWeekEnum("MONDAY");
    t.Hour = 3;
    t.Minute = 15;
    policy_->info.CheckSchedule = {t};
  }
  // The functions capture the fixture, so the manager must not outlive it. They read the error
  // members when called, so a test can choose the failure before each set. This constructor has no
  // removal step.
  std::unique_ptr<ServicesManager> Manager() {
    return std::make_unique<ServicesManager>(
        [this](const Context&, const std::vector<ServicesService>& s) -> Status {
          certCalls_.push_back(s.size());
          return certErr_ ? Status(Fail(*certErr_)) : Status{};
        },
        [this](const Context&, const ServicesService& s) -> Status {
          envoyCalls_.push_back(s.Name);
          return envoyErr_ ? Status(Fail(*envoyErr_)) : Status{};
        },
        [this](const Context&) -> Result<update::PolicyClientPtr> { return update::PolicyClientPtr(policy_); });
  }
  // The raw text, so tests can compare the file byte for byte and not just what decodes from it.
  std::string FileText() { return testutil::ReadFile(Real(std::string(depotutil::kServicesConfigFile))); }

  localization::testing::Localized loc_{Shipped()};
  Context ctx_ = Context::Background();
  std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
  // The number of services passed on each certificate call; one entry is added per call, even when
  // the step is told to fail.
  std::vector<size_t> certCalls_;
  std::vector<std::string> envoyCalls_;
  // Unset means that the step succeeds.
  std::optional<Error> certErr_, envoyErr_;
};

// Clearing depends on the stored list. The first set finds no depot there and starts the task; the
// second finds the one just stored and starts none, yet still runs the certificate and listener
// steps again.
TEST_F(Registration, TheFirstRegistrationClearsTheCustomURLOnceAndASecondDoesNot) {
  auto m = Manager();
  ServicesSetSpec spec{{Depot()}};
  ASSERT_TRUE(m->Set(ctx_, spec));
  m->WaitForClearingForTest();
  // Safe to read only after the wait above, which joins the task.
  ASSERT_EQ(policy_->set.size(), 1u);
  const auto& cleared = policy_->set[0];
  // The address goes together with its credentials, while the staging, certificate check and
  // schedule settings survive.
  EXPECT_FALSE(cleared.CustomURL);
  EXPECT_FALSE(cleared.Username);
  EXPECT_FALSE(cleared.Password);
  EXPECT_TRUE(cleared.AutoStage);
  EXPECT_EQ(cleared.CertificateCheck, std::optional<bool>(true));
  ASSERT_EQ(cleared.CheckSchedule.size(), 1u);
  EXPECT_EQ(cleared.CheckSchedule[0].Hour, 3);
  EXPECT_EQ(FileText(), depotutil::EncodeServices(spec.Services));

  ASSERT_TRUE(m->Set(ctx_, spec));
  m->WaitForClearingForTest();
  EXPECT_EQ(policy_->gets, 1);  // no second clearing
  EXPECT_EQ(certCalls_, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(envoyCalls_, (std::vector<std::string>{"depot", "depot"}));

  auto got = m->GetServiceSpec(ctx_, "HVFOLD_DEPOT");
  ASSERT_TRUE(got) << got.error().Text();
  // Compares the whole service, so a field lost between encoding and decoding would show up here.
  EXPECT_EQ(*got, spec.Services[0]);
}

// An empty list is valid and replaces the stored one. With no depot in it, the listener step is
// not called and no clearing starts.
TEST_F(Registration, AnEmptyListWritesAnEmptyFileAndStartsNothing) {
  auto m = Manager();
  ASSERT_TRUE(m->Set(ctx_, {}));
  m->WaitForClearingForTest();
  EXPECT_EQ(FileText(), "{\"Services\":[]}\n");
  EXPECT_EQ(policy_->gets, 0);
  EXPECT_TRUE(envoyCalls_.empty());
}

// The task runs and reads the policy once, then trims the address to nothing and leaves without
// writing.
TEST_F(Registration, AWhiteSpaceCustomURLIsNotConfigured) {
  policy_->info.CustomURL = "  \t";
  auto m = Manager();
  ASSERT_TRUE(m->Set(ctx_, {{Depot()}}));
  m->WaitForClearingForTest();
  EXPECT_EQ(policy_->gets, 1);
  EXPECT_TRUE(policy_->set.empty());
}

TEST_F(Registration, AMalformedFileIsReplacedWithoutClearing) {
  // An empty file is not the same as a missing one: reading it is an error, whereas a missing file
  // gives an empty list.
  Put(std::string(depotutil::kServicesConfigFile), "");
  auto m = Manager();
  EXPECT_FALSE(m->Get(ctx_));
  // The set succeeds over the unreadable file. Whether a depot was registered before cannot be
  // told, so the policy is not even read.
  ASSERT_TRUE(m->Set(ctx_, {{Depot()}}));
  m->WaitForClearingForTest();
  EXPECT_EQ(policy_->gets, 0);
  EXPECT_EQ(FileText(), depotutil::EncodeServices({Depot()}));
}

TEST_F(Registration, FailuresTable) {
  struct Case {
    std::string name;
    std::optional<Error> cert, envoy;
    ServicesSetSpec spec;
    Msgs want;
    std::string kind;
    // How many listener calls are expected, which shows how far the set got: 0 when validation or
    // the certificate step stops it, 1 when the listener itself fails.
    size_t envoys;
  } cases[] = {
      {"invalid spec: nothing is called", std::nullopt, std::nullopt, {{Depot({}, std::string("0"))}},
       {{P + "invalid_port.error", "0", "depot", "node-1"}, {P + "invalid_port.resolution"}}, "INVALID_ARGUMENT", 0},
      {"certificates: their error unchanged",
       util::message::Definition{"com.tarvik.korvane.zelc.depot.certificate_update.error",
                                 "com.tarvik.korvane.zelc.depot.general.resolution"}
           .Err(),
       std::nullopt, {{Depot()}}, {{P + "certificate_update.error"}, {P + "general.resolution"}}, "ERROR", 0},
      {"listener", std::nullopt, Error("unexpected response code: 412"), {{Depot()}},
       {{P + "envoy_config.error"}, {P + "envoy_config.resolution"}}, "ERROR", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row with no depot in it, so a set that went through would have started
    // a clearing. That gives the zero count of policy reads below its meaning.
    Put(std::string(depotutil::kServicesConfigFile), "{\"Services\":[]}\n");
    certErr_ = c.cert;
    envoyErr_ = c.envoy;
    envoyCalls_.clear();
    auto m = Manager();
    auto st = m->Set(ctx_, c.spec);
    m->WaitForClearingForTest();
    ASSERT_FALSE(st);
    // The certificate step's own error comes through unchanged, while the listener's "412" text is
    // replaced by the envoy_config message.
    EXPECT_EQ(MessagesOf(st.error()), c.want);
    EXPECT_EQ(KindOf(st.error()), c.kind);
    EXPECT_EQ(envoyCalls_.size(), c.envoys);
    // Persisting comes after the failing steps, so the file must still hold the text written at
    // the top of the loop.
    EXPECT_EQ(FileText(), "{\"Services\":[]}\n");  // left as it was
    EXPECT_EQ(policy_->gets, 0);
  }
}

// Separates three outcomes: no file reads as an empty list, looking up a type in it is NOT_FOUND,
// and a broken file is a retrieval error.
TEST_F(Registration, ReadingWithoutAFile) {
  auto m = Manager();
  auto all = m->Get(ctx_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto one = m->GetServiceSpec(ctx_, "HVFOLD_DEPOT");
  ASSERT_FALSE(one);
  EXPECT_EQ(KindOf(one.error()), "NOT_FOUND");
  EXPECT_EQ(MessagesOf(one.error()),
            (Msgs{{P + "service_not_found.error", "HVFOLD_DEPOT"}, {P + "service_not_found.resolution"}}));
  // An unfinished object, so decoding fails and the lookup must not report the service as merely
  // absent.
  Put(std::string(depotutil::kServicesConfigFile), "{");
  auto bad = m->GetServiceSpec(ctx_, "HVFOLD_DEPOT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(MessagesOf(bad.error()), (Msgs{{P + "config_retrieval.error"}, {P + "general.resolution"}}));
}

// ---- certificate chains

class Chains : public ::testing::Test {
 protected:
  // Fixes the service and node names, which is why "depot" and "node-1" recur in the expected
  // arguments.
  Result<std::vector<util::certificates::Certificate>> Check(std::vector<std::string> pems) {
    return validateCertificateChain(ctx_, "depot", "node-1", pems);
  }
  localization::testing::Localized loc_{Shipped()};
  Context ctx_ = Context::Background();
  testing::Chain c_;
};

// Accepted chains return just their CA certificates, in the given order, so leaves never appear in
// the expected lists. A chain may also start at an intermediate or consist of one self-signed CA.
TEST_F(Chains, ValidChainsGiveTheirCACertificatesInOrder) {
  // Ended yesterday but correctly signed by the intermediate. The date is not held against a leaf;
  // the same dates on a CA are refused in the table of invalid chains.
  auto expiredLeaf = testing::Make({.cn = "old.example", .fromDays = -30, .toDays = -1}, &c_.inter);
  auto lone = testing::Make({.cn = "Lone Root", .ca = true});
  struct Case {
    std::string name;
    std::vector<std::string> pems;
    std::vector<std::string> cas;
  } cases[] = {
      {"leaf, intermediate, root", {c_.leaf.pem, c_.inter.pem, c_.root.pem}, {c_.inter.pem, c_.root.pem}},
      {"intermediate, root", {c_.inter.pem, c_.root.pem}, {c_.inter.pem, c_.root.pem}},
      {"an expired leaf", {expiredLeaf.pem, c_.inter.pem, c_.root.pem}, {c_.inter.pem, c_.root.pem}},
      {"a lone self-signed CA", {lone.pem}, {lone.pem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Check(c.pems);
    ASSERT_TRUE(got) << got.error().Text();
    auto pems = certsToPEMStrings(*got);
    EXPECT_EQ(pems, c.cas);
  }
}

// Arguments start with the position in the chain and the common name. With the root first,
// certificate 0 should be signed by certificate 1, the intermediate, and is not, so the message
// names both. A lone leaf is also the last certificate, so it fails as a root that is no CA.
TEST_F(Chains, InvalidChainsTable) {
  // Signs itself, but with SHA-1. That signature is not accepted, so the chain is reported as
  // lacking a self-signed root.
  auto sha1Root = testing::Make({.cn = "SHA1 Root", .ca = true, .md = EVP_sha1});
  // This CA and the two below are each issued by the good root and differ in one property, so the
  // refusal comes from that property and not from a broken signature.
  auto noSign = testing::Make({.cn = "No Sign CA", .ca = true, .keyCertSign = false}, &c_.root);
  auto noUsage = testing::Make({.cn = "No Usage CA", .ca = true, .keyUsage = false}, &c_.root);
  auto expiredCA = testing::Make({.cn = "Old CA", .ca = true, .fromDays = -30, .toDays = -1}, &c_.root);
  struct Case {
    std::string name;
    std::vector<std::string> pems;
    Msgs want;
  } cases[] = {
      {"root first", {c_.root.pem, c_.inter.pem, c_.leaf.pem},
       {{P + "certificate_chain_signature.error", "0", "Depot Root CA", "1", "Depot Intermediate CA", "depot", "node-1"},
        {P + "certificate_chain_signature.resolution"}}},
      {"a lone leaf", {c_.leaf.pem},
       {{P + "certificate_root_not_ca.error", "0", "depot.example", "depot", "node-1"},
        {P + "certificate_root_not_ca.resolution", "depot", "node-1"}}},
      {"a SHA-1 root", {sha1Root.pem},
       {{P + "certificate_root_not_self_signed.error", "0", "SHA1 Root", "depot", "node-1"},
        {P + "certificate_root_not_self_signed.resolution", "depot", "node-1"}}},
      {"a CA without certificate signing", {noSign.pem, c_.root.pem},
       {{P + "certificate_ca_constraints.error", "0", "No Sign CA", "depot", "node-1"},
        {P + "certificate_ca_constraints.resolution", "depot", "node-1"}}},
      {"a CA without key usage", {noUsage.pem, c_.root.pem},
       {{P + "certificate_ca_constraints.error", "0", "No Usage CA", "depot", "node-1"},
        {P + "certificate_ca_constraints.resolution", "depot", "node-1"}}},
      {"an expired CA", {expiredCA.pem, c_.root.pem},
       {{P + "certificate_expiry.error", "0", "Old CA", "depot", "node-1"},
        {P + "certificate_expiry.resolution", "depot", "node-1"}}},
      {"not PEM", {"hello"},
       {{P + "certificate_parse.error", "depot", "node-1"}, {P + "certificate_parse.resolution", "depot", "node-1"}}},
      // Every block would reach the listener's trust: a text of two is refused.
      {"two blocks in one text", {c_.inter.pem + c_.root.pem},
       {{P + "certificate_parse.error", "depot", "node-1"}, {P + "certificate_parse.resolution", "depot", "node-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Check(c.pems);
    ASSERT_FALSE(got);
    EXPECT_EQ(MessagesOf(got.error()), c.want);
    EXPECT_EQ(KindOf(got.error()), "INVALID_ARGUMENT");
  }
}

// ---- the upload, against the simulator's trusted root chains

class Upload : public testutil::RootedTest {
 protected:
  // One simulator serves the whole suite, and SetUp resets its state for each test.
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership passes to a plain static pointer, which TearDownTestSuite deletes.
    sim_ = s->release();
    ::setenv("SSL_CERT_FILE", sim_->CertFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete sim_;
  }
  void SetUp() override {
    RootedTest::SetUp();
    // Clears the recorded requests and settings, so each test counts from zero and a status chosen
    // by another test does not carry over.
    ASSERT_TRUE(sim_->Control("reset"));
    // These modules keep state for the whole process, so what an earlier test left must go before
    // the files below are written and read.
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest(false);
    serviceconfig::ResetForTest();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.1.0"})");
    Put("/etc/tarvik/systemname_info.json", R"({"PNID":"127.0.0.1"})");
    ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
    Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
    // The simulator's port is known only once it runs, so the proxy configuration is written with
    // the actual number.
    Put("/etc/tarvik-edgeproxy/config.xml", fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>",
                                                        sim_->Info().httpsPort));
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\nCHANGESET: a\n");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    rsync-timeout: 60s\n");
    // Comes after the files above have been put in place, and a failure here stops the setup
    // before the later steps.
    auto si = serviceconfig::Initialize(ctx_);
    ASSERT_TRUE(si) << si.error().Text();
    Put("/params", "mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    ASSERT_TRUE(ssolib::Initialize(ctx_));
    ASSERT_TRUE(sim_->Control("users", json{{"name", kUPN}, {"password", "Svc-1!"}}.dump()));
    // Must encode the same password as the user just created in the simulator.
    Put(std::string(util::svcaccount::kPasswordFile), util::crypto::Base64Encode("Svc-1!", true));
    // Answers no for every address, so the outcome does not depend on the machine running the
    // tests.
    connector::SetLocalAddressCheck([](const Context&, std::string_view) -> Result<bool> { return false; });
    // Makes the simulator's own certificate the local root for the connector.
    connector::SetLocalRootsForTest(sim_->Info().certPem);
  }
  // Undoes the process-wide overrides and cached state, which would otherwise reach tests that run
  // later in the same process.
  void TearDown() override {
    tes::ResetForTest(ctx_);
    connector::SetLocalAddressCheck(nullptr);
    connector::SetLocalRootsForTest(std::nullopt);
    util::svcaccount::ResetForTest();
    util::quarnurl::ResetForTest();
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    RootedTest::TearDown();
  }
  // Returns the certificate requests recorded so far. The arguments adjust the simulator or the
  // answer: a status sets what the next upload gets, and "live" asks for the chains that still
  // exist.
  static json Chains(json args = json::object()) {
    return json::parse(*sim_->Control("trusted_root_chains", args.dump()));
  }

  static testsim::SimServer* sim_;
  localization::testing::Localized loc_{Shipped()};
  fakes::FakePath path_;
  Context ctx_ = Context::Background();
  testing::Chain c_;
};
testsim::SimServer* Upload::sim_ = nullptr;

TEST_F(Upload, TheCACertificatesOfEveryNodeGoInOneRequest) {
  auto s = Depot({c_.leaf.pem, c_.inter.pem, c_.root.pem});
  // Repeats the CA certificates of the first node, to show that duplicates are not merged; the
  // third node has none and adds nothing.
  s.Nodes.push_back({"node-2", {A("IPv4", "192.0.2.9")}, std::nullopt, std::nullopt, {c_.inter.pem, c_.root.pem}});
  s.Nodes.push_back({"node-3", {A("IPv4", "192.0.2.10")}, std::nullopt, std::nullopt, {}});
  auto st = ValidateCertsAndUpdateLUMBO(ctx_, {s});
  ASSERT_TRUE(st) << st.error().Text();
  json reqs = Chains();
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(std::string(reqs[0]["body"]));
  EXPECT_EQ(body["chain"], "");
  // Two CA certificates from each of the first two nodes, in node order and then chain order. The
  // leaf of the first node is left out.
  EXPECT_EQ(body["cert_chain"]["cert_chain"],
            (json{c_.inter.pem, c_.root.pem, c_.inter.pem, c_.root.pem}));
  // Checked on the raw text because the order of keys is lost once the body is parsed.
  EXPECT_EQ(std::string(reqs[0]["body"]).rfind("{\"cert_chain\":{\"cert_chain\":[", 0), 0u);
  bool session = false;
  for (const auto& h : reqs[0]["headers"]) {
    std::string name = h[0];
    // Header names are case-insensitive, so they are lowered before the comparison.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    session |= name == "tarvik-api-session-id" && !h[1].get<std::string>().empty();
  }
  EXPECT_TRUE(session);
}

// The first half has no certificates at all: success without a request.
TEST_F(Upload, NothingToUploadSendsNothing) {
  ASSERT_TRUE(ValidateCertsAndUpdateLUMBO(ctx_, {Depot()}));
  EXPECT_TRUE(Chains().empty());
  // The first invalid node stops the walk: nothing of the valid ones goes.
  auto s = Depot({c_.inter.pem, c_.root.pem});
  // A lone leaf is invalid. The first node's chain is good, but uploading waits until each node
  // has been checked, so it must not have been sent.
  s.Nodes.push_back({"node-2", {A("IPv4", "192.0.2.9")}, std::nullopt, std::nullopt, {c_.leaf.pem}});
  auto st = ValidateCertsAndUpdateLUMBO(ctx_, {s});
  ASSERT_FALSE(st);
  EXPECT_EQ(MessagesOf(st.error())[0][0], P + "certificate_root_not_ca.error");
  EXPECT_TRUE(Chains().empty());
}

TEST_F(Upload, AnAnswerOtherThan201FailsTheUpdate) {
  // A success code other than 201 is enough to fail the update.
  Chains({{"status", 200}});
  auto st = ValidateCertsAndUpdateLUMBO(ctx_, {Depot({c_.inter.pem, c_.root.pem})});
  ASSERT_FALSE(st);
  EXPECT_EQ(MessagesOf(st.error()), (Msgs{{P + "certificate_update.error"}, {P + "general.resolution"}}));
  EXPECT_EQ(KindOf(st.error()), "ERROR");
}

// The steps as the service binds them: certificates to the simulator, the
// listener to its reverse-proxy stand-in.
TEST_F(Upload, ARegistrationThroughTheRealSteps) {
  // Returns the endpoint that was set before, kept so that it can be put back.
  auto endpoint = preld::SetEdgeproxyEndpoint(sim_->Info().httpUrl);
  // The policy client fails on purpose: clearing reports to the log alone, so the registration
  // must still succeed.
  ServicesManager m(ValidateCertsAndUpdateLUMBO, preld::ConfigureEnvoy,
                    [](const Context&) -> Result<update::PolicyClientPtr> { return Fail(Error("no appliance")); });
  Put("/var/tarvik-zelc/.keep", "");
  auto st = m.Set(ctx_, {{Depot({c_.leaf.pem, c_.inter.pem, c_.root.pem})}});
  m.WaitForClearingForTest();
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  preld::SetEdgeproxyEndpoint(endpoint);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Chains().size(), 1u);
  json proxy = json::parse(*sim_->Control("edgeproxy", "{}"));
  ASSERT_FALSE(proxy["stored"].is_null());
  json doc = json::parse(std::string(proxy["stored"]));
  // The node's host name must arrive as the server name in the listener's TLS settings.
  EXPECT_EQ(doc["proxy_configuration"]["clusters"][0]["tls_context"]["sni"], "depot.example");
  auto back = m.GetServiceSpec(ctx_, "HVFOLD_DEPOT");
  ASSERT_TRUE(back);
  // The stored service keeps its whole chain, leaf included, although the leaf is not among the
  // certificates uploaded.
  EXPECT_EQ(back->Nodes[0].Certificates.size(), 3u);
}

// A registration refused after its certificates went in takes them out
// again: the trusted root chain it added is removed.
TEST_F(Upload, ARefusedRegistrationRemovesTheChainItAdded) {
  // Uses the four-function constructor, because the other one gives no identifier to remove. The
  // listener step always fails, so the set stops right after the certificates went in.
  ServicesManager m(AddCertificates, RemoveCertificates,
                    [](const Context&, const ServicesService&) -> Status { return Fail(Error("proxy down")); },
                    [](const Context&) -> Result<update::PolicyClientPtr> { return Fail(Error("no appliance")); });
  Put("/var/tarvik-zelc/.keep", "");
  auto st = m.Set(ctx_, {{Depot({c_.inter.pem, c_.root.pem})}});
  ASSERT_FALSE(st);
  // The caller sees the listener's failure, not a trace of the cleanup.
  EXPECT_EQ(MessagesOf(st.error())[0][0], P + "envoy_config.error");
  json reqs = Chains();
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[1]["method"], "DELETE");
  // The identifier in the path is the one the simulator gave when it answered the upload.
  EXPECT_EQ(reqs[1]["path"], std::string(kTrustedRootChainsPath) + "/chain-1");
  EXPECT_TRUE(Chains({{"live", true}}).empty());
  // An identifier that is not one the server could have given is never sent.
  EXPECT_FALSE(RemoveCertificates(ctx_, "../x"));
  EXPECT_FALSE(RemoveCertificates(ctx_, ""));
  // Still the POST and the DELETE from the set, so neither refused identifier led to a request.
  EXPECT_EQ(Chains().size(), 2u);
}

// Type names are matched exactly, so "fqdn" in lower case goes unchecked and takes a text with a
// space. For IPv6 the brackets used in URLs are refused, and an address of one family does not
// pass as the other.
TEST(Addresses, EachTypeItsForm) {
  struct Case {
    const char* type;
    const char* value;
    bool ok;
  } cases[] = {
      {"Fqdn", "depot.example", true},   {"Fqdn", "depot.example.", true}, {"Fqdn", "d-1", true},
      {"Fqdn", "", false},               {"Fqdn", "a b", false},           {"Fqdn", "-a.example", false},
      {"Fqdn", "a..example", false},     {"Fqdn", "a/b", false},           {"Fqdn", ".", false},
      {"IPv4", "192.0.2.1", true},       {"IPv4", "300.0.2.1", false},     {"IPv4", "::1", false},
      {"IPv6", "2001:db8::1", true},     {"IPv6", "192.0.2.1", false},     {"IPv6", "[::1]", false},
      {"fqdn", "any thing", true},       {"Other", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAddressOfType(c.type, c.value), c.ok) << c.type << " " << c.value;
  // A label may have 63 characters; this one has 64.
  EXPECT_FALSE(IsAddressOfType("Fqdn", std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace zelc::depot
