#include "server/workflow/env/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/util/crypto/crypto.h"
#include "server/util/crypto/sensitive_json.h"
#include "server/workflow/env/json_codec.h"
#include "tests/testutil/testutil.h"

// A record with a secret member, as the appliance records hold them.
namespace envtest {
struct Conn {
  std::string User;
  zelc::util::crypto::Sensitive Password;
  std::int64_t Port = 0;
};
void to_json(nlohmann::json& j, const Conn& c) {
  j = nlohmann::json{{"user", c.User}, {"password", c.Password}, {"port", c.Port}};
}
void from_json(const nlohmann::json& j, Conn& c) {
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) it->get_to(c.User);
  if (auto it = j.find("password"); it != j.end()) it->get_to(c.Password);
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) it->get_to(c.Port);
}
}  // namespace envtest

namespace zelc::workflow::env {
namespace {

using envtest::Conn;
using util::crypto::Sensitive;
using Strings = std::vector<std::string>;

std::string Raw(const Env& e, const std::string& name) {
  auto v = e.Get(name);
  return v ? *v : "<absent>";
}

Time At(std::int64_t secs, std::int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                          std::chrono::nanoseconds(nanos)));
}

TEST(Env, BuiltInTypesRoundTrip) {
  auto e = NewEnv();
  ASSERT_TRUE(Store(e, "s", std::string("a<b>&c \"q\"")));
  ASSERT_TRUE(Store(e, "i", std::int64_t{-42}));
  ASSERT_TRUE(Store(e, "t", At(1765767845, 120000000)));
  ASSERT_TRUE(Store(e, "t0", At(1765767845)));
  ASSERT_TRUE(Store(e, "b", ByteString{0xde, 0xad, 0xbe, 0xef, 0x00}));
  ASSERT_TRUE(Store(e, "bl", std::vector<ByteString>{{'h', 'i'}, {}}));
  ASSERT_TRUE(Store(e, "l", Strings{"x", "y"}));
  ASSERT_TRUE(Store(e, "ll", std::vector<Strings>{{"a"}, {}, {"b", "c"}}));
  ASSERT_TRUE(Store(e, "m", std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}));
  ASSERT_TRUE(Store(e, "f", std::map<std::string, bool>{{"on", true}, {"off", false}}));

  struct Want {
    const char* name;
    const char* text;
  } texts[] = {
      {"s", R"("a<b>&c \"q\"")"},
      {"i", "-42"},
      {"t", R"("2025-12-15T03:04:05.12Z")"},
      {"t0", R"("2025-12-15T03:04:05Z")"},
      {"b", R"("3q2+7wA=")"},
      {"bl", R"(["aGk=",""])"},
      {"l", R"(["x","y"])"},
      {"ll", R"([["a"],[],["b","c"]])"},
      {"m", R"({"a":"2","z":"1"})"},
      {"f", R"({"off":false,"on":true})"},
  };
  for (const auto& w : texts) EXPECT_EQ(Raw(*e, w.name), w.text) << w.name;

  EXPECT_EQ(*Load<std::string>(e, "s"), "a<b>&c \"q\"");
  EXPECT_EQ(*Load<std::int64_t>(e, "i"), -42);
  EXPECT_EQ(*Load<Time>(e, "t"), At(1765767845, 120000000));
  EXPECT_EQ(*Load<ByteString>(e, "b"), (ByteString{0xde, 0xad, 0xbe, 0xef, 0x00}));
  EXPECT_EQ(*Load<std::vector<ByteString>>(e, "bl"), (std::vector<ByteString>{{'h', 'i'}, {}}));
  EXPECT_EQ(*Load<Strings>(e, "l"), (Strings{"x", "y"}));
  EXPECT_EQ(*Load<std::vector<Strings>>(e, "ll"), (std::vector<Strings>{{"a"}, {}, {"b", "c"}}));
  EXPECT_EQ((*Load<std::map<std::string, std::string>>(e, "m")).at("a"), "2");
  EXPECT_EQ((*Load<std::map<std::string, bool>>(e, "f")).at("on"), true);
  auto any = Load<std::vector<RawJSON>>(e, "ll");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, (std::vector<RawJSON>{{R"(["a"])"}, {"[]"}, {R"(["b","c"])"}}));
}

TEST(Env, MissingAndNullNamesLoadTheZeroValue) {
  auto e = NewEnv();
  EXPECT_EQ(*Load<std::string>(e, "never"), "");
  EXPECT_EQ(*Load<std::int64_t>(e, "never"), 0);
  EXPECT_TRUE(Load<Strings>(e, "never")->empty());
  EXPECT_FALSE(Load<std::optional<Strings>>(e, "never")->has_value());

  auto read = Env::FromJSON(R"({"data":{"n":null,"ll":[["a"],null]}})");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(Raw(**read, "n"), "null");
  EXPECT_EQ(*Load<std::string>(*read, "n"), "");
  EXPECT_EQ(*Load<std::int64_t>(*read, "n"), 0);
  EXPECT_FALSE(Load<std::optional<Strings>>(*read, "n")->has_value());
  EXPECT_EQ(*Load<std::vector<Strings>>(*read, "ll"), (std::vector<Strings>{{"a"}, {}}));
  EXPECT_EQ(Load<Conn>(*read, "n")->User, "");
}

TEST(Env, AbsentValuesRemoveTheName) {
  auto e = NewEnv();
  ASSERT_TRUE(Store(e, "l", std::optional<Strings>(Strings{"a"})));
  ASSERT_TRUE(Store(e, "l", std::optional<Strings>()));
  EXPECT_EQ(e->Get("l"), nullptr);
  EXPECT_TRUE(Load<Strings>(e, "l")->empty());
  ASSERT_TRUE(Store(e, "m", std::optional<std::map<std::string, bool>>()));
  EXPECT_EQ(e->Get("m"), nullptr);
  EXPECT_TRUE(e->HasData());  // a removal still creates the map

  ASSERT_TRUE(Store(e, "empty", std::optional<Strings>(Strings{})));
  EXPECT_EQ(Raw(*e, "empty"), "[]");
  ASSERT_TRUE(Store(e, "emptymap", std::map<std::string, std::string>{}));
  EXPECT_EQ(Raw(*e, "emptymap"), "{}");
  ASSERT_TRUE(Store(e, "nobytes", std::optional<ByteString>()));
  EXPECT_EQ(e->Get("nobytes"), nullptr);
  ASSERT_TRUE(Store(e, "bytes", ByteString{}));
  EXPECT_EQ(Raw(*e, "bytes"), "\"\"");
  EXPECT_EQ(e->JSON(), R"({"data":{"bytes":"","empty":[],"emptymap":{}}})");
}

TEST(Env, FailuresNameTheValueAndLeaveTheEnvironmentUsable) {
  auto e = NewEnv();
  ASSERT_TRUE(Store(e, "count", std::string("seven")));
  auto bad = Load<std::int64_t>(e, "count");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "wfenv: invalid load for count: json: cannot unmarshal string into value of type int64");
  const auto* info = bad.error().Payload<Error>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Op, "load");
  EXPECT_EQ(info->Name, "count");
  ASSERT_NE(bad.error().Cause(), nullptr);  // the reader's failure is kept
  EXPECT_EQ(*Load<std::string>(e, "count"), "seven");

  struct Case {
    const char* stored;
    const char* wantSuffix;
  } mismatches[] = {
      {"1.5", "json: cannot unmarshal number 1.5 into value of type int64"},
      {"18446744073709551615", "json: cannot unmarshal number 18446744073709551615 into value of type int64"},
      {"true", "json: cannot unmarshal bool into value of type int64"},
      {"{\"a\":1}", "json: cannot unmarshal object into value of type int64"},
  };
  for (const auto& c : mismatches) {
    auto read = Env::FromJSON(std::string(R"({"data":{"n":)") + c.stored + "}}");
    ASSERT_TRUE(read) << c.stored;
    auto r = Load<std::int64_t>(*read, "n");
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().Text(), std::string("wfenv: invalid load for n: ") + c.wantSuffix);
  }

  auto wrongList = Env::FromJSON(R"({"data":{"l":["a",2]}})");
  ASSERT_TRUE(wrongList);
  EXPECT_FALSE(Load<Strings>(*wrongList, "l"));
  auto wrongTime = Env::FromJSON(R"({"data":{"t":"yesterday"}})");
  ASSERT_TRUE(wrongTime);
  auto t = Load<Time>(*wrongTime, "t");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "wfenv: invalid load for t: parsing time \"yesterday\": not in RFC 3339 form");
  auto wrongBytes = Env::FromJSON(R"({"data":{"b":"!!!!"}})");
  ASSERT_TRUE(wrongBytes);
  EXPECT_FALSE(Load<ByteString>(*wrongBytes, "b"));
}

TEST(Env, NoEnvironment) {
  auto l = Load<std::string>(static_cast<const Env*>(nullptr), "secret-name");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "wfenv: env not found in the context");
  ASSERT_NE(l.error().Payload<Error>(), nullptr);
  EXPECT_EQ(l.error().Payload<Error>()->Op, "env");
  auto s = Store(static_cast<Env*>(nullptr), "secret-name", std::int64_t{1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "wfenv: env not found in the context");
  EXPECT_EQ(s.error().Text().find("secret-name"), std::string::npos);
}

TEST(Env, CloneMergeClear) {
  auto e = NewEnv();
  ASSERT_TRUE(Store(e, "a", std::string("1")));
  ASSERT_TRUE(Store(e, "b", std::string("2")));

  auto all = e->Clone();
  EXPECT_EQ(all->JSON(), e->JSON());
  EXPECT_EQ(all->Get("a"), e->Get("a"));  // texts are shared, maps are not
  ASSERT_TRUE(Store(all, "c", std::string("3")));
  EXPECT_EQ(e->Get("c"), nullptr);

  auto some = e->Clone({"b", "missing"});
  EXPECT_EQ(some->JSON(), R"({"data":{"b":"2"}})");
  auto none = e->Clone(std::vector<std::string>{});
  EXPECT_EQ(none->JSON(), R"({"data":null})");
  EXPECT_EQ(NewEnv()->JSON(), R"({"data":null})");

  auto other = NewEnv();
  ASSERT_TRUE(Store(other, "b", std::string("two")));
  ASSERT_TRUE(Store(other, "d", std::string("four")));
  e->Merge(*other);
  EXPECT_EQ(e->JSON(), R"({"data":{"a":"1","b":"two","d":"four"}})");
  EXPECT_EQ(other->JSON(), R"({"data":{"b":"two","d":"four"}})");
  e->Merge(*e);
  EXPECT_EQ(e->JSON(), R"({"data":{"a":"1","b":"two","d":"four"}})");

  std::shared_ptr<Env> holder = e;
  e->Clear();
  EXPECT_EQ(holder->JSON(), R"({"data":null})");
  EXPECT_EQ(*Load<std::string>(holder, "a"), "");
}

TEST(Env, JSONFormKeepsValueTextsAndByteOrder) {
  const std::string in =
      "{\"x\":1,\"data\":{\"b\":1.50, \"B\":\"\\u003c\",\"a\" : { \"k\" : [ 1 , 2 ] },\"\\u00e9\":1e5}}";
  auto e = Env::FromJSON(in);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->JSON(), "{\"data\":{\"B\":\"\\u003c\",\"a\":{\"k\":[1,2]},\"b\":1.50,\"\xc3\xa9\":1e5}}");
  EXPECT_EQ(*Load<std::string>(*e, "B"), "<");

  struct Bad {
    const char* text;
  } bad[] = {{""}, {"{\"data\":"}, {"[1]"}, {"{\"data\":[1]}"}, {"{\"data\":{\"a\":tru}}"}, {"{} x"}};
  for (const auto& b : bad) EXPECT_FALSE(Env::FromJSON(b.text)) << b.text;
  auto noData = Env::FromJSON("{}");
  ASSERT_TRUE(noData);
  EXPECT_FALSE((*noData)->HasData());
}

TEST(Env, ConcurrentStoresAndClones) {
  auto e = NewEnv();
  // A merge of an older clone may bring back an older value, so each
  // writer's last store waits until the merging is over.
  std::atomic<bool> merged{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([e, t, &merged] {
      for (int i = 0; i < 199; ++i) {
        IgnoreError(Store(e, "k" + std::to_string(t), std::int64_t{i}));
        IgnoreError(Load<std::int64_t>(e, "k0"));
      }
      while (!merged.load()) std::this_thread::yield();
      IgnoreError(Store(e, "k" + std::to_string(t), std::int64_t{199}));
    });
  }
  for (int i = 0; i < 100; ++i) {
    auto c = e->Clone();
    e->Merge(*c);
  }
  merged = true;
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(*Load<std::int64_t>(e, "k" + std::to_string(t)), 199);
}

TEST(Env, CrossMergesDoNotBlockEachOther) {
  auto a = NewEnv(), b = NewEnv();
  ASSERT_TRUE(Store(a, "a", std::string("1")));
  ASSERT_TRUE(Store(b, "b", std::string("2")));
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) a->Merge(*b);
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) b->Merge(*a);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a->JSON(), R"({"data":{"a":"1","b":"2"}})");
  EXPECT_EQ(b->JSON(), a->JSON());
}

class SensitiveEnvTest : public testutil::RootedTest {};

TEST_F(SensitiveEnvTest, SecretsAreEncryptedInTheStoredText) {
  Put(std::string(util::crypto::kKeyFile), "0123456789abcdef0123456789abcdef");
  auto e = NewEnv();
  Conn c{"admin", Sensitive("s3cr3t-pass"), 5432};
  ASSERT_TRUE(Store(e, "conn", c));
  std::string stored = Raw(*e, "conn");
  EXPECT_EQ(stored.find("s3cr3t-pass"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"user\":\"admin\""), std::string::npos) << stored;
  EXPECT_EQ(e->JSON().find("s3cr3t-pass"), std::string::npos);

  auto back = Load<Conn>(e, "conn");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Password.Value(), "s3cr3t-pass");
  EXPECT_EQ(back->Port, 5432);

  // The encrypted text survives a trip through the environment's JSON form.
  auto copy = Env::FromJSON(e->JSON());
  ASSERT_TRUE(copy);
  EXPECT_EQ(Load<Conn>(*copy, "conn")->Password.Value(), "s3cr3t-pass");

  ASSERT_TRUE(Store(e, "empty", Conn{"u", Sensitive(), 0}));
  EXPECT_NE(Raw(*e, "empty").find("\"password\":\"\""), std::string::npos) << Raw(*e, "empty");
  EXPECT_EQ(Load<Conn>(e, "empty")->Password.Value(), "");

  auto damaged = Env::FromJSON(R"({"data":{"conn":{"user":"u","password":"%%%"}}})");
  ASSERT_TRUE(damaged);
  auto r = Load<Conn>(*damaged, "conn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("wfenv: invalid load for conn: ", 0), 0u) << r.error().Text();
}

TEST_F(SensitiveEnvTest, StoreWithoutKeyStoresNothing) {
  auto e = NewEnv();
  ASSERT_TRUE(Store(e, "conn", std::string("before")));
  auto s = Store(e, "conn", Conn{"admin", Sensitive("pw"), 1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("wfenv: invalid store for conn: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(s.error().Payload<Error>()->Op, "store");
  EXPECT_EQ(s.error().Text().find("pw\""), std::string::npos);
  EXPECT_EQ(Raw(*e, "conn"), "\"before\"");
}

}  // namespace
}  // namespace zelc::workflow::env
