#include <gtest/gtest.h>

#include <mutex>

#include "quarnrt/log/logger.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"
#include "server/quarn/korvane/lcm/deployment/types.h"

namespace zelc::quarnapi::korvane::lcm::deployment {
namespace {

using namespace std::chrono_literals;
using quarn::bindings::TypeConverter;
using quarn::data::DataType;
using quarn::data::DataValuePtr;
using quarn::data::OptionalValue;
using quarn::data::StructValue;

// Records the framework log's lines.
class QuarnLog : public quarn::log::Logger {
 public:
  void Debug(std::string_view m) override { Add(m); }
  void Error(std::string_view m) override { Add(m); }
  void Info(std::string_view m) override { Add(m); }
  std::string All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard l(mu_);
    all_.append(m).append("\n");
  }
  std::mutex mu_;
  std::string all_;
};

// The first message ID of a failed conversion, empty when it converts.
template <class R>
std::string FirstId(const quarn::l10n::MessagesOr<R>& r) {
  return r ? std::string() : r.error().front().ID();
}

common::Network Static() {
  common::Network n;
  n.Mode = common::NetworkNetworkModeEnum("STATIC");
  n.Ip = "10.0.0.5";
  n.DnsServers = std::vector<std::string>{"10.0.0.1"};
  n.Prefix = 24;
  n.Gateway = "10.0.0.254";
  return n;
}

const StructValue& AsStruct(const DataValuePtr& v) { return static_cast<const StructValue&>(*v); }

TEST(DeploymentTypesTest, NetworkUnionBothWays) {
  struct Case {
    const char* name;
    std::function<void(common::Network&)> change;
    const char* id;  // empty: converts
  } cases[] = {
      {"static with the four, no host name", [](auto&) {}, ""},
      {"static with a host name", [](auto& n) { n.Hostname = "a.example"; }, ""},
      {"static without gateway", [](auto& n) { n.Gateway.reset(); }, "quarn.data.structure.union.missing"},
      {"static with empty dns servers", [](auto& n) { n.DnsServers.emplace(); }, ""},
      {"static without dns servers", [](auto& n) { n.DnsServers.reset(); }, "quarn.data.structure.union.missing"},
      {"dhcp with ip",
       [](auto& n) {
         n = common::Network{};
         n.Mode = common::NetworkNetworkModeEnum("DHCP");
         n.Ip = "10.0.0.5";
       },
       "quarn.data.structure.union.extra"},
      {"dhcp bare",
       [](auto& n) {
         n = common::Network{};
         n.Mode = common::NetworkNetworkModeEnum("DHCP");
       },
       ""},
      {"other mode with host name",
       [](auto& n) {
         n = common::Network{};
         n.Mode = common::NetworkNetworkModeEnum("MANUAL");
         n.Hostname = "h";
       },
       "quarn.data.structure.union.extra"},
      {"other mode bare",
       [](auto& n) {
         n = common::Network{};
         n.Mode = common::NetworkNetworkModeEnum("MANUAL");
       },
       ""},
  };
  for (const auto& c : cases) {
    common::Network n = Static();
    c.change(n);
    auto dv = n.GetDataValue__();
    EXPECT_EQ(FirstId(dv), c.id) << c.name;
    if (!dv) {
      // The other direction refuses the same value: built without the rule.
      auto loose = TypeConverter().ToQuarn(n, common::NetworkBindingType());
      ASSERT_FALSE(loose);
      continue;
    }
    auto back = TypeConverter().ToNative<common::Network>(*dv, common::NetworkBindingType());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Mode.Text(), n.Mode.Text()) << c.name;
    EXPECT_EQ(back->DnsServers, n.DnsServers) << c.name;
  }
}

TEST(DeploymentTypesTest, UnionRefusesInboundValues) {
  common::Network n;
  n.Mode = common::NetworkNetworkModeEnum("STATIC");
  n.Ip = "10.0.0.5";
  n.DnsServers.emplace();
  n.Prefix = 24;
  n.Gateway = "g";
  auto dv = n.GetDataValue__();
  ASSERT_TRUE(dv);
  auto s = quarn::data::static_pointer_cast<StructValue>(*dv);
  s->SetStringField("mode", "DHCP");  // the same fields, now extra
  auto back = TypeConverter().ToNative<common::Network>(s, common::NetworkBindingType());
  EXPECT_EQ(FirstId(back), "quarn.data.structure.union.extra");
}

TEST(DeploymentTypesTest, AbsentAndEmptyListsStayApart) {
  common::Network n;
  n.Mode = common::NetworkNetworkModeEnum("DHCP");
  auto absent = n.GetDataValue__();
  ASSERT_TRUE(absent);
  const auto* f = AsStruct(*absent).FindField("dns_servers");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->Type(), DataType::OPTIONAL);
  EXPECT_FALSE(static_cast<const OptionalValue*>(f)->IsSet());

  MigrationUpgradeInitSpec spec;
  spec.BreakPoints.emplace();
  auto dv = spec.GetDataValue__();
  ASSERT_TRUE(dv) << quarn::l10n::GetErrorsString(dv.error());
  const auto* bp = AsStruct(*dv).FindField("break_points");
  ASSERT_TRUE(static_cast<const OptionalValue*>(bp)->IsSet());
  auto back = TypeConverter().ToNative<MigrationUpgradeInitSpec>(*dv, MigrationUpgradeInitSpecBindingType());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->BreakPoints);
  EXPECT_TRUE(back->BreakPoints->empty());
  EXPECT_FALSE(back->Answers);
  EXPECT_FALSE(back->KrhaSpec);
  EXPECT_FALSE(back->Repository);
}

TEST(DeploymentTypesTest, RequiredAndOptionalStructures) {
  common::KrPlacementConfig placement;
  placement.ClusterPath = "/dc/host/c1";
  auto pv = TypeConverter().ToQuarn(placement, common::KrPlacementConfigBindingType());
  ASSERT_TRUE(pv);
  auto withPlacement = quarn::data::NewStructValue("com.tarvik.korvane.lcm.deployment.common.K_orvane");
  withPlacement->SetField("placement_config", *pv);
  auto k = TypeConverter().ToNative<common::Korvane>(withPlacement, common::KorvaneBindingType());
  ASSERT_TRUE(k) << quarn::l10n::GetErrorsString(k.error());
  EXPECT_FALSE(k->Connection);
  EXPECT_EQ(k->PlacementConfig.ClusterPath, "/dc/host/c1");

  auto bare = quarn::data::NewStructValue("com.tarvik.korvane.lcm.deployment.common.K_orvane");
  EXPECT_EQ(FirstId(TypeConverter().ToNative<common::Korvane>(bare, common::KorvaneBindingType())),
            "quarn.bindings.typeconverter.struct.field.missing");

  auto kv = common::Korvane{}.GetDataValue__();
  ASSERT_TRUE(kv);
  EXPECT_EQ(AsStruct(*kv).Name(), "com.tarvik.korvane.lcm.deployment.common.K_orvane");
}

TEST(DeploymentTypesTest, RepositoryFieldsInWireOrder) {
  auto t = std::static_pointer_cast<const quarn::bindings::RecordType>(RepositorySpecBindingType());
  std::vector<std::string> names;
  for (const auto& f : t->Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"address", "username", "password", "ssl_verify", "certificate"}));
  EXPECT_EQ(t->Name(), "com.tarvik.korvane.lcm.deployment.repository.spec");
  // A new description on every call.
  EXPECT_NE(RepositorySpecBindingType().get(), RepositorySpecBindingType().get());
}

TEST(DeploymentTypesTest, WrongKindPasswordLeavesNoSecretInTheLog) {
  auto log = std::make_shared<QuarnLog>();
  quarn::log::SetLogger(log);
  common::Connection c;
  c.Hostname = "kr.example";
  c.Username = "admin";
  c.Password = "s3cr3t-pw";
  auto dv = c.GetDataValue__();
  ASSERT_TRUE(dv);
  auto s = quarn::data::static_pointer_cast<StructValue>(*dv);
  s->SetField("password", quarn::data::NewIntegerValue(424242));
  auto back = TypeConverter().ToNative<common::Connection>(s, common::ConnectionBindingType());
  ASSERT_FALSE(back);
  std::string texts = quarn::l10n::GetErrorsString(back.error());

  // The record's own conversion logs its failure.
  common::Network bad;
  bad.Mode = common::NetworkNetworkModeEnum("DHCP");
  bad.Ip = "10.1.1.1";
  ASSERT_FALSE(bad.GetDataValue__());
  quarn::log::SetLogger(std::make_shared<quarn::log::DefaultLogger>());
  EXPECT_NE(log->All().find("Error in ConvertToQuarn for Network._GetDataValue method - "), std::string::npos)
      << log->All();
  EXPECT_EQ(log->All().find("s3cr3t-pw"), std::string::npos) << log->All();
  EXPECT_EQ(texts.find("s3cr3t-pw"), std::string::npos) << texts;
  EXPECT_EQ(log->All().find("424242"), std::string::npos) << log->All();
}

// The status union of the status record and of each subtask.
TEST(DeploymentTypesTest, StatusUnion) {
  using migration_upgrade::StatusInfo;
  using migration_upgrade::StatusTask;
  quarn::pqy::task::Progress progress;
  const auto t0 = TimePoint(1700000000000ms);
  auto err = quarn::data::NewErrorValue("com.tarvik.quarn.std.errors.error");
  struct Case {
    const char* status;
    bool progress, start, end, error;
    const char* id;
  } cases[] = {
      {"PENDING", false, false, false, false, ""},
      {"PENDING", true, false, false, false, "quarn.data.structure.union.extra"},
      {"RUNNING", true, true, false, false, ""},
      {"RUNNING", true, true, false, true, "quarn.data.structure.union.extra"},
      {"BLOCKED", true, true, true, false, "quarn.data.structure.union.extra"},
      {"SUCCEEDED", true, true, true, false, ""},
      {"SUCCEEDED", true, true, true, true, "quarn.data.structure.union.extra"},
      {"FAILED", true, true, false, true, "quarn.data.structure.union.missing"},
      {"FAILED", true, true, true, false, ""},
      {"CANCELED", true, true, true, true, ""},
      {"OTHER", false, true, false, false, "quarn.data.structure.union.extra"},
  };
  for (const auto& c : cases) {
    StatusTask t;
    t.Status = common::StatusEnum(c.status);
    if (c.progress) t.Progress = progress;
    if (c.start) t.StartTime = t0;
    if (c.end) t.EndTime = t0 + 1s;
    if (c.error) t.Error_ = err;
    EXPECT_EQ(FirstId(t.GetDataValue__()), c.id) << c.status << " task";

    StatusInfo info;
    info.Status = common::StatusEnum("PENDING");
    info.Subtasks["one"] = t;
    info.SubtaskOrder = {"one"};
    EXPECT_EQ(FirstId(info.GetDataValue__()), c.id) << c.status << " inside the status";
  }
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::deployment
