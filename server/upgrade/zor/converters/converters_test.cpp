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

api::Connection Conn(std::string host, std::string password = "") {
  api::Connection c;
  c.hostname = std::move(host);
  c.username = "admin";
  c.password = std::move(password);
  return c;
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
  EXPECT_EQ(back->deployment.appliance.root_password, "CENSORED");  // nothing stored, still censored
  EXPECT_EQ(back->deployment.appliance.size, "");
  EXPECT_FALSE(back->deployment.appliance.ova_info);
  EXPECT_FALSE(back->deployment.appliance.network_settings);
  ASSERT_TRUE(back->deployment.location->korvane);
  EXPECT_FALSE(back->deployment.location->korvane->connection);
  EXPECT_FALSE(back->deployment.location->korvane->placement_config.cluster_path);
  EXPECT_FALSE(back->repository);
  EXPECT_EQ(back->source_shutdown_policy, "DURING_UPGRADE");
}

TEST_F(ConverterTest, SecretsAreCensoredAndStoredValuesKept) {
  api::MigrationUpgradeInitSpec s;
  s.deployment.source_container = Conn(" src.example ");
  s.deployment.appliance.root_password = "root-pw";
  s.answers = {{"Db.PassWord", "db-pw"}, {"user", "alice"}};
  s.repository = api::RepositorySpec{U("https://repo/x"), "u", "repo-pw", std::nullopt, std::nullopt};
  s.krha_spec = api::MigrationUpgradeKrhaSpec{Conn("p", "ppw"), Conn("w", "wpw")};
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
  EXPECT_EQ(back->deployment.source_container->password, "CENSORED");  // empty when stored
  EXPECT_EQ(back->deployment.appliance.root_password, "CENSORED");
  EXPECT_EQ(back->answers.at("Db.PassWord"), "CENSORED");
  EXPECT_EQ(back->answers.at("user"), "CENSORED");  // every answer is secret
  EXPECT_EQ(back->repository->password, "CENSORED");
  EXPECT_FALSE(back->repository->certificate);
  EXPECT_FALSE(back->krha_spec);
  EXPECT_EQ(*p, stored);
  EXPECT_EQ(p->Answers.at("Db.PassWord"), "db-pw");

  // No stored repository password: absent, not censored.
  p->ScriptsLocation.RepositorySettings.Password = util::crypto::Sensitive();
  EXPECT_FALSE(Out(*p)->repository->password);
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
      {"version with blanks", with([](auto& s) { s.version = "8.0.3 build 100"; }), ""},
      {"dotted version", with([](auto& s) { s.version = "8.0.3.00100"; }), ""},
      {"underscore", with([](auto& s) { s.version = "8_0"; }), "korvane.deployment.migration_upgrade.validation_failure_error"},
      {"plus", with([](auto& s) { s.version = "8+0"; }), "korvane.deployment.migration_upgrade.validation_failure_error"},
      {"korvane with nodr", with([](auto& s) {
         s.deployment.location = api::Location{api::Nodr{}, api::Korvane{}};
       }), "korvane.deployment.migration_upgrade.spec.kr_or_host_needed"},
      {"neither", with([](auto& s) { s.deployment.location = api::Location{}; }),
       "korvane.deployment.migration_upgrade.spec.kr_or_host_needed"},
      {"size outside the table", with([](auto& s) { s.deployment.appliance.size = "HUGE"; }),
       "korvane.deployment.migration_upgrade.spec.unknown_appliance_size"},
      {"storage outside the table", with([](auto& s) { s.deployment.appliance.disk_size = "small"; }),
       "korvane.deployment.migration_upgrade.spec.unknown_storage_size"},
      {"blank name", with([](auto& s) { s.deployment.appliance.name = "   "; }),
       "korvane.deployment.migration_upgrade.desired_state.invalid_target_appliance_name_error"},
      {"CLEAN_UP twice", with([](auto& s) {
         s.cancellation_policy = api::MigrationUpgradeCancellationPolicy{true, {"CLEAN_UP", "CLEAN_UP"}, std::nullopt};
       }), ""},
      {"other method", with([](auto& s) {
         s.cancellation_policy = api::MigrationUpgradeCancellationPolicy{true, {"CLEAN_UP", "KEEP"}, std::nullopt};
       }), "korvane.deployment.migration_upgrade.spec.cancellation_policy.invalid_method"},
      {"empty repository address is dropped unchecked", with([](auto& s) {
         s.repository = api::RepositorySpec{U(""), "u", "pw", std::nullopt, std::nullopt};
       }), ""},
      {"http repository", with([](auto& s) {
         s.repository = api::RepositorySpec{U("http://repo/x"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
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
  s.repository = api::RepositorySpec{U("https://repo"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto r = In(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stand-in refused");
}

TEST_F(ConverterTest, NetworkPlacementAndPolicies) {
  api::MigrationUpgradeInitSpec s;
  api::Network dhcp;
  dhcp.mode = "DHCP";
  dhcp.ip = "10.0.0.5";
  dhcp.prefix = 24;
  dhcp.hostname = " host.example ";
  s.deployment.appliance.network_settings = dhcp;
  s.deployment.appliance.name = "  vm  ";
  api::Nodr nodr;
  nodr.connection = Conn("esx");
  nodr.connection.https_port = 8443;
  nodr.placement_config.datastore_name = "ds1";
  s.deployment.location = api::Location{nodr, std::nullopt};
  s.cancellation_policy = api::MigrationUpgradeCancellationPolicy{std::nullopt, {}, api::MigrationUpgradeSourceConnection{"DIRECT"}};
  s.post_upgrade_configuration_policy =
      api::MigrationUpgradePostUpgradeConfigurationPolicy{api::MigrationUpgradeRenameVmPolicy{true, std::nullopt}, std::nullopt};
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
  const auto& ns = *back->deployment.appliance.network_settings;
  EXPECT_EQ(ns.mode, "DHCP");
  EXPECT_EQ(ns.ip_family, "IPV4");
  EXPECT_FALSE(ns.ip);
  EXPECT_FALSE(ns.prefix);
  ASSERT_TRUE(back->deployment.location->nodr);
  EXPECT_EQ(back->deployment.location->nodr->connection.password, "CENSORED");
  EXPECT_FALSE(back->deployment.location->nodr->placement_config.network_name);
  EXPECT_EQ(back->cancellation_policy->source_connection->connection_type, "DIRECT");
  EXPECT_FALSE(back->post_upgrade_configuration_policy->rename_vm_policy->old_korvane_name);

  // Another connection type is dropped; a static network without a prefix
  // fails with the parse error itself.
  p->CancellationPolicy->SourceConnection->ConnectionType = "PROXY";
  EXPECT_FALSE(Out(*p)->cancellation_policy->source_connection);
  p->Deployment.NetworkInfo.Mode = "STATIC";
  p->Deployment.NetworkInfo.IPPrefix = "";
  auto noPrefix = Out(*p);
  ASSERT_FALSE(noPrefix);
  EXPECT_EQ(noPrefix.error().Text(), "strconv.Atoi: parsing \"\": invalid syntax");
  p->Deployment.NetworkInfo.IPPrefix = "24";
  EXPECT_EQ(Out(*p)->deployment.appliance.network_settings->prefix, 24);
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
  EXPECT_EQ(Out(p)->deployment.appliance.ova_info->location.String(), "https://host/x.ova");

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
  EXPECT_FALSE(r->username);
  EXPECT_FALSE(r->password);
  EXPECT_EQ(r->ssl_verify, false);
  EXPECT_EQ(r->certificate, "CERT");

  EXPECT_EQ(ApplySpecToInternalModel(std::nullopt), dm::ApplySpec{});
  api::MigrationUpgradeApplySpec a;
  a.pause = "BEFORE_SWITCHOVER";
  EXPECT_EQ(ApplySpecToInternalModel(a).Pause, "BEFORE_SWITCHOVER");
  EXPECT_FALSE(CreateInternalDesiredStateModel(std::nullopt).HaSlotDeployment);
  EXPECT_TRUE(CreateInternalDesiredStateModel(true).HaSlotDeployment);
}

}  // namespace
}  // namespace zelc::upgrade::zor::converters
