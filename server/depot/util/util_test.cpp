#include "server/depot/util/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/file/file.h"
#include "tests/testutil/testutil.h"

namespace zelc::depotutil {
namespace {

using quarnapi::korvane::lcm::depot::ServicesAddressTypeEnum;
using quarnapi::korvane::lcm::depot::ServicesNode;

std::string FirstMessageID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "";
}

std::vector<ServicesService> Sample() {
  ServicesNode n{"node-1", {{ServicesAddressTypeEnum("Fqdn"), "depot.example"}}, std::string("443"), std::nullopt,
                 {"-----BEGIN CERTIFICATE-----\nA<&>\n-----END CERTIFICATE-----\n"}};
  ServicesNode bare{"node-2", {}, std::nullopt, std::string("/d"), {}};
  return {{"depot", "HVFOLD_DEPOT", "k-1", std::nullopt, {n, bare}}};
}

localization::testing::Bundles Shipped() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  localization::testing::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    b[l] = testutil::ReadFile(std::string(src ? src : ".") + "/server/localization/locale/" + l + "/zelc.kelmsg");
  }
  return b;
}

class DepotFile : public testutil::RootedTest {
 protected:
  localization::testing::Localized loc_{Shipped()};
  void SetUp() override {
    RootedTest::SetUp();
    Put("/var/tarvik-zelc/.keep", "");
  }
  Context ctx_ = Context::Background();
};

TEST_F(DepotFile, CompactTextInFieldOrderWithANewline) {
  EXPECT_EQ(EncodeServices(Sample()),
            R"({"Services":[{"Name":"depot","Type_":"HVFOLD_DEPOT","Key":"k-1","Version":null,"Nodes":[)"
            R"({"Name":"node-1","Addresses":[{"Type_":"Fqdn","Value":"depot.example"}],"Port":"443","BaseUrl":null,)"
            R"("Certificates":["-----BEGIN CERTIFICATE-----\nA<&>\n-----END CERTIFICATE-----\n"]},)"
            R"({"Name":"node-2","Addresses":[],"Port":null,"BaseUrl":"/d","Certificates":[]}]}]})"
            "\n");
  EXPECT_EQ(EncodeServices({}), "{\"Services\":[]}\n");
}

TEST_F(DepotFile, WrittenWithMode0644UnderAnyUmaskAndReadBack) {
  for (mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    mode_t before = ::umask(mask);
    auto st = PersistConfiguration(ctx_, Sample());
    ::umask(before);
    ASSERT_TRUE(st) << st.error().Text();
    struct stat sb{};
    ASSERT_EQ(::stat(Real(std::string(kServicesConfigFile)).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
  }
  auto back = RetrievePersistedData(ctx_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, Sample());
}

TEST_F(DepotFile, ReadingTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool ok;
    size_t services;
  } cases[] = {
      {"no file", std::nullopt, true, 0},
      {"empty file", "", false, 0},
      {"not JSON", "{", false, 0},
      {"null lists", R"({"Services":[{"Name":"a","Type_":"HVFOLD_DEPOT","Key":"","Version":null,"Nodes":null}]})", true,
       1},
      {"null services", R"({"Services":null})", true, 0},
      {"a string for the nodes", R"({"Services":[{"Nodes":"x"}]})", false, 0},
      {"a number for the name", R"({"Services":[{"Name":1}]})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IgnoreError(util::file::Remove(Real(std::string(kServicesConfigFile))));
    if (c.text) Put(std::string(kServicesConfigFile), *c.text);
    auto got = RetrievePersistedData(ctx_);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(got->size(), c.services);
    } else {
      EXPECT_EQ(FirstMessageID(got.error()), "com.tarvik.korvane.zelc.depot.config_retrieval.error");
    }
  }
}

TEST_F(DepotFile, AMissingFolderFailsTheWrite) {
  IgnoreError(util::file::Remove(Real("/var/tarvik-zelc/.keep")));
  ASSERT_EQ(::rmdir(Real("/var/tarvik-zelc").c_str()), 0);
  auto st = PersistConfiguration(ctx_, Sample());
  ASSERT_FALSE(st);
  EXPECT_EQ(FirstMessageID(st.error()), "com.tarvik.korvane.zelc.depot.persistence.error");
}

}  // namespace
}  // namespace zelc::depotutil
