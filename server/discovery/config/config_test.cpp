#include "server/discovery/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "server/discovery/error.h"
#include "tests/testutil/testutil.h"

namespace zelc::discovery::config {
namespace {

class DiscoveryConfig : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"9.0.1.0","build":"123","releasedate":"March 5, 2024"})");
    Put("/etc/sysconfig/proxy", "PROXY_ENABLED=\"yes\"\nHTTPS_PROXY=\"http://proxy:3128\"\n");
  }
  Context ctx = Context::Background();
};

TEST_F(DiscoveryConfig, ReportGeneratorSettingsLines) {
  auto lines = ParseReportGeneratorLines(
      "# comment\n\n   \ndir_path = \"/storage/reports\"\r\nurl_context=a=b\n #x\nnoequals\n"
      "csv_extn=csv\ncsv_extn= \"tsv\" \n");
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : lines) m[k] = v;  // a later line replaces an earlier one
  EXPECT_EQ(m.at("dir_path"), "/storage/reports");
  EXPECT_EQ(m.at("url_context"), "ab");
  EXPECT_EQ(m.at("#x"), "");
  EXPECT_EQ(m.at("noequals"), "");
  EXPECT_EQ(m.at("csv_extn"), "tsv");
  EXPECT_EQ(m.count("# comment"), 0u);
  // A line past 64 KiB ends the reading; what came before stays.
  auto cut = ParseReportGeneratorLines("a=1\n" + std::string(70000, 'x') + "\nb=2\n");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].first, "a");
}

TEST_F(DiscoveryConfig, MaxReportNumIsRequiredAndNumeric) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"max_report_num=5\n", true}, {"max_report_num = \"7\"\n", true}, {"dir_path=/x\n", false},
               {"max_report_num=five\n", false}, {"max_report_num=\n", false},
               {"max_report_num=99999999999999999999999\n", false}};
  for (const auto& c : cases) {
    Put("/var/lib/tarvik-zelc/operator/current/report_generator.conf", c.text + "precheck_prefix=pre_\n");
    auto r = GetReportGeneratorConfig(ctx, "");
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->PreCheckPrefix, "pre_");
      ASSERT_TRUE(r->UpdateConf);
      EXPECT_EQ(r->UpdateConf->Version, "9.0.1.0");
    }
  }
  Put("/var/lib/tarvik-zelc/operator/current/report_generator.conf", "max_report_num=5\n");
  EXPECT_EQ(GetReportGeneratorConfig(ctx, "")->MaxReports, 5);
  EXPECT_EQ(GetReportGeneratorConfig(ctx, Real("/nothing")).error().Text(),
            "error while opening report generator config file");
}

TEST_F(DiscoveryConfig, ServerUpdateSettings) {
  const std::string policy = "/etc/plomvar/appliance/software_update_policy.conf";
  Put("/etc/tarvik/appliance/customization.conf", R"({"PRODUCT_RID":"kr-rid-9"})");
  struct Case {
    std::string policy;  // empty: no file
    bool custom;
    std::string type;
  } cases[] = {{"", false, "hyq_catalog"},
               {R"({"custom_url":""})", false, "hyq_catalog"},
               {R"({"custom_url":"https://depot/kr-rid-9/catalog"})", true, "hyq_catalog"},
               {R"({"custom_url":"https://depot/single/9.0.2"})", true, "upgrade_repo"}};
  for (const auto& c : cases) {
    std::filesystem::remove(Real(policy));
    if (!c.policy.empty()) Put(policy, c.policy);
    auto kr = GetKrConfig(ctx);
    ASSERT_TRUE(kr) << kr.error().Text();
    EXPECT_EQ(kr->IsCustomURL, c.custom) << c.policy;
    EXPECT_EQ(kr->CustomURLType, c.type) << c.policy;
    EXPECT_EQ(kr->Version, "9.0.1.0");
    EXPECT_TRUE(kr->ProxyConfig.Enabled);
    EXPECT_EQ(kr->ProxyConfig.Mappings.at("https"), "http://proxy:3128");
  }
  // A custom URL needs the product RID; without a custom URL the file is not read.
  Put("/etc/tarvik/appliance/customization.conf", R"({"PRODUCT_RID":""})");
  EXPECT_EQ(GetKrConfig(ctx).error().Text(), "error_code: 1 error_message: product RID not set in customization configs");
  Put(policy, "{}");
  EXPECT_TRUE(GetKrConfig(ctx));
  std::filesystem::remove(Real("/etc/sysconfig/proxy"));
  auto noProxy = GetKrConfig(ctx);
  ASSERT_FALSE(noProxy);
  EXPECT_EQ(CodeOf(noProxy.error()), FileReadError);
  EXPECT_EQ(NewError(UpdateNotFoundError, "x").Text(), "error_code: 4 error_message: x");
}

TEST_F(DiscoveryConfig, ApplianceManagementURI) {
  Put("/etc/tarvik/appliance/firewall/welvi.conf",
      R"({"firewall":{"enable":true,"rules":[{"name":"welvi","port":"5480","protocol":"tcp"},{"port":"1"}]}})");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(*GetWELVIURI(ctx), "https://" + std::string(host) + ":5480");
  Put("/etc/tarvik/appliance/firewall/welvi.conf", R"({"firewall":{"rules":[]}})");
  EXPECT_FALSE(GetWELVIURI(ctx));
  Put("/etc/tarvik/appliance/firewall/welvi.conf", "not json");
  EXPECT_EQ(GetWELVIConfig(ctx, "").error().Text(), "error while reading welvi configs");
}

}  // namespace
}  // namespace zelc::discovery::config
