#include <gtest/gtest.h>

#include <string>

#include "server/component/appliance/config/accounts.h"
#include "server/component/appliance/config/filesystem.h"

namespace zelc::component::appliance::config {
namespace {

TEST(AccountsJSON, EveryKeyWrittenInFieldOrderAndReadBack) {
  std::vector<User> users{{"1001", "svc", "!$6$s$h", {"svc", "ops"}, "", "/home/svc", "/bin/sh"}, {}};
  const std::string text = ToJSON(users);
  EXPECT_EQ(text.substr(0, text.find('}') + 1),
            R"([{"id":"1001","name":"svc","password":"!$6$s$h","groups":["svc","ops"],"comment":"","homedir":"/home/svc","shell":"/bin/sh"})");
  EXPECT_EQ(*UsersFromJSON(text), users);
  std::vector<Group> groups{{"1010", "ops", "$6$g$h"}};
  EXPECT_EQ(ToJSON(groups), R"([{"id":"1010","name":"ops","password":"$6$g$h"}])");
  EXPECT_EQ(*GroupsFromJSON(ToJSON(groups)), groups);
  // Missing and null keys stay empty; null is no list.
  EXPECT_EQ(*UsersFromJSON(R"([{"name":"a","groups":null}])"), (std::vector<User>{{"", "a", "", {}, "", "", ""}}));
  EXPECT_TRUE(UsersFromJSON("null")->empty());
}

TEST(AccountsJSON, MalformedOrOversizedInputFails) {
  for (const std::string& bad :
       {std::string("{"), std::string(R"({"name":"a"})"), std::string(R"([1])"), std::string(R"([{"id":1}])"),
        std::string(R"([{"groups":"a"}])"), std::string(R"([{"groups":[1]}])"),
        "[" + std::string(kMaxJSONBytes, ' ') + "]"}) {
    EXPECT_FALSE(UsersFromJSON(bad)) << bad.substr(0, 40);
  }
  std::string many = "[";
  for (size_t i = 0; i <= kMaxRecords; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_FALSE(GroupsFromJSON(many + "]"));
}

TEST(FileSystemJSON, RoundTripAndPrintedForm) {
  std::vector<FileSystem> list{{"nfs4", "rw,vers=4.1", "nas:/share", "/storage/share"}};
  const std::string text = ToJSON(list);
  EXPECT_EQ(text, R"([{"type":"nfs4","options":"rw,vers=4.1","source":"nas:/share","target":"/storage/share"}])");
  EXPECT_EQ(*FileSystemsFromJSON(text), list);
  EXPECT_EQ(list[0].String(), "{nfs4 rw,vers=4.1 nas:/share /storage/share}");
  EXPECT_FALSE(FileSystemsFromJSON(R"([{"type":4}])"));
}

}  // namespace
}  // namespace zelc::component::appliance::config
