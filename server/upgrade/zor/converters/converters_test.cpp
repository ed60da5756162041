#include <gtest/gtest.h>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/zor/converters/quarnconverter.h"

namespace zelc::upgrade::zor::converters {
namespace {

namespace dm = datamodels;

// The message IDs and the kind of a standard error.
struct Std {
  std::string type;
  std::vector<std::string> ids;
  std::vector<std::string> resArgs;
};
Std Of(const Error& e) {
  Std out;
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f) return out;
  out.type = f->ErrorType ? f->ErrorType->Text() : "";
  for (const auto& m : f->Messages) out.ids.push_back(m.Id);
  if (f->Messages.size() == 2) {
    const auto& res = f->Messages[1];
    out.resArgs = res.Args;
    if (out.resArgs.empty() && res.Params) {
      for (const auto& [_, p] : *res.Params) out.resArgs.push_back(p.S.value_or(""));
    }
  }
  return out;
}

quarn::bindings::Uri U(std::string_view s) { return *quarn::bindings::Uri::Parse(s); }

common::Connection Conn(std::string host, std::string password = "") {
  common::Connection c;
  c.Hostname = std::move(host);
  c.Username = "admin";
  c.Password = std::move(password);
  return c;
}

api::RepositorySpec Repo(std::string_view uri, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
  api::RepositorySpec r;
  r.Address = U(uri);
  r.Username = std::move(user);
  r.Password = std::move(password);
  return r;
}

api::MigrationUpgradeCancellationPolicy Cancel(std::optional<bool> automatic, std::vector<std::string> methods) {
  api::MigrationUpgradeCancellationPolicy cp;
  cp.Automatic = automatic;
  auto& m = cp.Method.emplace();
  for (auto& s : methods) m.emplace_back(s);
  return cp;
}

class ConverterTest : public ::testing::Test {
 protected:
  void TearDown() override { ValidateRepositoryURI = DefaultValidateRepositoryURI; }
  Result<dm::UpgradeParameters> In(const api::MigrationUpgradeInitSpec& s) {
    return migrationInitSpecConverter{}.GetInternalModel(ctx, s);
  }
  Result<api::MigrationUpgradeInitSpec> Out(const dm::UpgradeParameters& p) {
    return migrationInitSpecConverter{}.GetQuarnModel(ctx, p);
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
  Context ctx;
};

TEST_F(ConverterTest, EmptySpecGetsTheDefaultsAndComesBackCensored) {
  auto p = In(api::MigrationUpgradeInitSpec{});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Deployment.Size, "unknown");
  EXPECT_EQ(p->Deployment.DiskSize, "unknown");
  EXPECT_TRUE(p->Deployment.NetworkInfo.AutoTargetNetwork);
  EXPECT_EQ(p->Deployment.NetworkInfo.IPFamily, "IPv4");
  EXPECT_EQ(p->Deployment.Ova, dm::OvaInformation{});
  EXPECT_FALSE(p->Deployment.CPUAllocation);
  EXPECT_EQ(p->SourceShutdownPolicy, "DURING_UPGRADE");
  ASSERT_TRUE(p->Location.KRDeployment);
  EXPECT_EQ(*p->Location.KRDeployment, dm::KorvaneInventory{});
  EXPECT_FALSE(p->Location.Connection);
  EXPECT_FALSE(p->CancellationPolicy);

  auto back = Out(*p);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Deployment.Appliance.RootPassword, "CENSORED");  // nothing stored, still censored
  EXPECT_EQ(back->Deployment.Appliance.Size, "");
  EXPECT_FALSE(back->Deployment.Appliance.OvaInfo);
  EXPECT_FALSE(back->Deployment.Appliance.NetworkSettings);
  ASSERT_TRUE(back->Deployment.Location->Korvane);
  EXPECT_FALSE(back->Deployment.Location->Korvane->Connection);
  EXPECT_FALSE(back->Deployment.Location->Korvane->PlacementConfig.ClusterPath);
  EXPECT_FALSE(back->Repository);
  EXPECT_EQ(back->SourceShutdownPolicy, "DURING_UPGRADE");
}

TEST_F(ConverterTest, SecretsAreCensoredAndStoredValuesKept) {
  api::MigrationUpgradeInitSpec s;
  s.Deployment.SourceContainer = Conn(" src.example ");
  s.Deployment.Appliance.RootPassword = "root-pw";
  s.Answers = {{"Db.PassWord", "db-pw"}, {"user", "alice"}};
  s.Repository = Repo("https://repo/x", "u", "repo-pw");
  s.KrhaSpec = api::MigrationUpgradeKrhaSpec{.PassiveNodeContainer = Conn("p", "ppw"), .WitnessNodeContainer = Conn("w", "wpw")};
  auto p = In(s);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->SourceContainer->Hostname, "src.example");
  EXPECT_EQ(p->SourceContainer->HTTPSPort, 443);
  EXPECT_TRUE(p->SourceContainer->SSLVerify);
  EXPECT_EQ(p->ScriptsLocation.RepositorySettings.Password.Value(), "repo-pw");
  EXPECT_TRUE(p->ScriptsLocation.RepositorySettings.SSLVerify);
  EXPECT_EQ(p->KrhaConfiguration->WitnessNodeContainerConnection.Password, "wpw");
  const dm::UpgradeParameters stored = *p;

  auto back = Out(*p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Deployment.SourceContainer->Password, "CENSORED");  // empty when stored
  EXPECT_EQ(back->Deployment.Appliance.RootPassword, "CENSORED");
  EXPECT_EQ(back->Answers->at("Db.PassWord"), "CENSORED");
  EXPECT_EQ(back->Answers->at("user"), "CENSORED");  // every answer is secret
  EXPECT_EQ(back->Repository->Password, "CENSORED");
  EXPECT_FALSE(back->Repository->Certificate);
  EXPECT_FALSE(back->KrhaSpec);
  EXPECT_EQ(*p, stored);
  EXPECT_EQ(p->Answers.at("Db.PassWord"), "db-pw");

  // No stored repository password: absent, not censored.
  p->ScriptsLocation.RepositorySettings.Password = util::crypto::Sensitive();
  EXPECT_FALSE(Out(*p)->Repository->Password);
}

TEST_F(ConverterTest, Refusals) {
  auto with = [](const std::function<void(api::MigrationUpgradeInitSpec&)>& f) {
    api::MigrationUpgradeInitSpec s;
    f(s);
    return s;
  };
  struct Case {
    const char* name;
    api::MigrationUpgradeInitSpec spec;
    std::string id;  // empty: accepted
  } cases[] = {
      {"version with blanks", with([](auto& s) { s.Version = "8.0.3 build 100"; }), ""},
      {"dotted version", with([](auto& s) { s.Version = "8.0.3.00100"; }), ""},
      {"underscore", with([](auto& s) { s.Version = "8_0"; }), "korvane.deployment.migration_upgrade.validation_failure_error"},
      {"plus", with([](auto& s) { s.Version = "8+0"; }), "korvane.deployment.migration_upgrade.validation_failure_error"},
      {"korvane with nodr", with([](auto& s) {
         s.Deployment.Location = common::Location{.Nodr = common::Nodr{}, .Korvane = common::Korvane{}};
       }), "korvane.deployment.migration_upgrade.spec.kr_or_host_needed"},
      {"neither", with([](auto& s) { s.Deployment.Location = common::Location{}; }),
       "korvane.deployment.migration_upgrade.spec.kr_or_host_needed"},
      {"size outside the table", with([](auto& s) { s.Deployment.Appliance.Size = common::ApplianceSizeEnum("HUGE"); }),
       "korvane.deployment.migration_upgrade.spec.unknown_appliance_size"},
      {"storage outside the table", with([](auto& s) { s.Deployment.Appliance.DiskSize = common::StorageSizeEnum("small"); }),
       "korvane.deployment.migration_upgrade.spec.unknown_storage_size"},
      {"blank name", with([](auto& s) { s.Deployment.Appliance.Name = "   "; }),
       "korvane.deployment.migration_upgrade.desired_state.invalid_target_appliance_name_error"},
      {"CLEAN_UP twice", with([](auto& s) {
         s.CancellationPolicy = Cancel(true, {"CLEAN_UP", "CLEAN_UP"});
       }), ""},
      {"other method", with([](auto& s) {
         s.CancellationPolicy = Cancel(true, {"CLEAN_UP", "KEEP"});
       }), "korvane.deployment.migration_upgrade.spec.cancellation_policy.invalid_method"},
      {"empty repository address is dropped unchecked", with([](auto& s) {
         s.Repository = Repo("", "u", "pw");
       }), ""},
      {"http repository", with([](auto& s) {
         s.Repository = Repo("http://repo/x");
       }), "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error"},
  };
  for (const auto& c : cases) {
    auto r = In(c.spec);
    if (c.id.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    Std e = Of(r.error());
    EXPECT_EQ(e.type, "INVALID_ARGUMENT") << c.name;
    ASSERT_EQ(e.ids.size(), 2u) << c.name;
    EXPECT_EQ(e.ids[0], c.id) << c.name;
  }
  auto bad = In(cases[10].spec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Of(bad.error()).resArgs, std::vector<std::string>{"CLEAN_UP"});
  auto dropped = In(cases[11].spec);
  EXPECT_EQ(dropped->ScriptsLocation.RepositorySettings, dm::RepositorySettings{});
}

TEST_F(ConverterTest, RepositoryURIRules) {
  struct Case {
    const char* uri;
    const char* id;
  } cases[] = {
      {"https://repo.example/path", ""},
      {"file:///var/repo", ""},
      {"file://LocalHost/var/repo", ""},
      {"/var/repo", ""},
      {"file://other/var/repo", "korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error"},
      {"ftp://repo/x", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error"},
      {"relative/path", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error"},
  };
  for (const auto& c : cases) {
    auto s = DefaultValidateRepositoryURI(ctx, c.uri);
    if (std::string(c.id).empty()) {
      EXPECT_TRUE(s) << c.uri;
    } else {
      ASSERT_FALSE(s) << c.uri;
      EXPECT_EQ(Of(s.error()).ids.at(0), c.id) << c.uri;
      EXPECT_EQ(Of(s.error()).ids.at(1), "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution");
    }
  }
  // The check is replaceable, and its error passes through unchanged.
  ValidateRepositoryURI = [](const Context&, std::string_view) -> zelc::Status { return Fail("stand-in refused"); };
  api::MigrationUpgradeInitSpec s;
  s.Repository = Repo("https://repo");
  auto r = In(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stand-in refused");
}

TEST_F(ConverterTest, NetworkPlacementAndPolicies) {
  api::MigrationUpgradeInitSpec s;
  common::Network dhcp;
  dhcp.Mode = common::NetworkNetworkModeEnum("DHCP");
  dhcp.Ip = "10.0.0.5";
  dhcp.Prefix = 24;
  dhcp.Hostname = " host.example ";
  s.Deployment.Appliance.NetworkSettings = dhcp;
  s.Deployment.Appliance.Name = "  vm  ";
  common::Nodr nodr;
  nodr.Connection = Conn("esx");
  nodr.Connection.HttpsPort = 8443;
  nodr.PlacementConfig.DatastoreName = "ds1";
  s.Deployment.Location = common::Location{.Nodr = nodr};
  s.CancellationPolicy = Cancel(std::nullopt, {});
  s.CancellationPolicy->SourceConnection.emplace().ConnectionType = api::MigrationUpgradeConnectionTypeEnum("DIRECT");
  s.PostUpgradeConfigurationPolicy =
      api::MigrationUpgradePostUpgradeConfigurationPolicy{.RenameVmPolicy = api::MigrationUpgradeRenameVmPolicy{.PreserveOriginalVmName = true}};
  auto p = In(s);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Deployment.Name, "  vm  ");  // kept untrimmed
  EXPECT_EQ(p->Deployment.NetworkInfo.IPAddress, "10.0.0.5");
  EXPECT_EQ(p->Deployment.NetworkInfo.IPPrefix, "24");
  EXPECT_EQ(p->Deployment.NetworkInfo.Hostname, "host.example");
  EXPECT_EQ(p->Location.Connection->HTTPSPort, 8443);
  EXPECT_EQ(p->Location.NODRDeployment->DatastoreName, "ds1");
  EXPECT_FALSE(p->CancellationPolicy->AutoCancel);

  auto back = Out(*p);
  ASSERT_TRUE(back);
  const auto& ns = *back->Deployment.Appliance.NetworkSettings;
  EXPECT_EQ(ns.Mode, "DHCP");
  EXPECT_EQ(ns.IpFamily, "IPV4");
  EXPECT_FALSE(ns.Ip);
  EXPECT_FALSE(ns.Prefix);
  ASSERT_TRUE(back->Deployment.Location->Nodr);
  EXPECT_EQ(back->Deployment.Location->Nodr->Connection.Password, "CENSORED");
  EXPECT_FALSE(back->Deployment.Location->Nodr->PlacementConfig.NetworkName);
  EXPECT_EQ(back->CancellationPolicy->SourceConnection->ConnectionType, "DIRECT");
  EXPECT_FALSE(back->PostUpgradeConfigurationPolicy->RenameVmPolicy->OldKorvaneName);

  // Another connection type is dropped; a static network without a prefix
  // fails with the parse error itself.
  p->CancellationPolicy->SourceConnection->ConnectionType = "PROXY";
  EXPECT_FALSE(Out(*p)->CancellationPolicy->SourceConnection);
  p->Deployment.NetworkInfo.Mode = "STATIC";
  p->Deployment.NetworkInfo.IPPrefix = "";
  auto noPrefix = Out(*p);
  ASSERT_FALSE(noPrefix);
  EXPECT_EQ(noPrefix.error().Text(), "strconv.Atoi: parsing \"\": invalid syntax");
  p->Deployment.NetworkInfo.IPPrefix = "24";
  EXPECT_EQ(Out(*p)->Deployment.Appliance.NetworkSettings->Prefix, 24);
}

TEST_F(ConverterTest, OutboundSizesAndOva) {
  dm::UpgradeParameters p;
  p.Deployment.Size = "unknown";
  p.Deployment.DiskSize = "unknown";
  p.Deployment.NetworkInfo.AutoTargetNetwork = true;
  p.Location.KRDeployment = dm::KorvaneInventory{};
  p.Deployment.Ova.SSLVerify = true;  // a field set, no location
  auto r = Out(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Of(r.error()).ids.at(0), "korvane.deployment.migration_upgrade.spec.ova_uri_structure");
  p.Deployment.Ova.Location = "https://host/x.ova";
  ASSERT_TRUE(Out(p));
  EXPECT_EQ(Out(p)->Deployment.Appliance.OvaInfo->Location.String(), "https://host/x.ova");

  p.Deployment.Size = "Small";
  r = Out(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(Of(r.error()).ids.at(0), "korvane.deployment.migration_upgrade.spec.unknown_appliance_size");
  EXPECT_EQ(*ToSizeSpec(ctx, "xlarge"), "XLARGE");
  EXPECT_EQ(*ToStorageSizeSpec(ctx, "unknown"), "");
  EXPECT_FALSE(ToStorageSizeSpec(ctx, "tiny"));
}

TEST_F(ConverterTest, SmallCompanions) {
  EXPECT_FALSE(ToRepository(ctx, "", "u", "p", true, ""));
  EXPECT_FALSE(ToRepository(ctx, "https://repo/%zz", "u", "p", true, ""));
  auto r = ToRepository(ctx, "https://repo", "", "", false, "CERT");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Username);
  EXPECT_FALSE(r->Password);
  EXPECT_EQ(r->SslVerify, false);
  EXPECT_EQ(r->Certificate, "CERT");

  EXPECT_EQ(ApplySpecToInternalModel(std::nullopt), dm::ApplySpec{});
  api::MigrationUpgradeApplySpec a;
  a.Pause = api::MigrationUpgradePausePolicyEnum("BEFORE_SWITCHOVER");
  EXPECT_EQ(ApplySpecToInternalModel(a).Pause, "BEFORE_SWITCHOVER");
  EXPECT_FALSE(CreateInternalDesiredStateModel(std::nullopt).HaSlotDeployment);
  EXPECT_TRUE(CreateInternalDesiredStateModel(true).HaSlotDeployment);
}

}  // namespace
}  // namespace zelc::upgrade::zor::converters
