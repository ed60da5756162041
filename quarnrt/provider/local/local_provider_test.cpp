/*
 * Drives the provider from registration to checked outcomes, using a greeter whose answer depends
 * on the name it is asked to greet. Some names make it return results that its own definitions do
 * not allow, which shows what the provider passes on and what it replaces. One fixture calls the
 * provider directly, while another puts an authentication filter in front of it, configured from a
 * temporary metadata file. The greeter counts its calls and keeps the last context, so tests can
 * tell whether a call got through and what came with it.
 */
#include "quarnrt/provider/local/local_provider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/security/authn_filter.h"

namespace quarn::provider::local {
namespace {

using data::DataValuePtr;
using data::NewStringDefinition;
using data::NewStructDefinition;

const std::string kStd = "com.tarvik.quarn.std.errors.";
constexpr const char* kGreeter = "com.example.greeter";
constexpr const char* kUnknownPerson = "com.example.greeter.unknown_person";

// Takes values of any kind, so that tests can also build inputs that break the method's
// definition.
data::StructValuePtr In(std::initializer_list<std::pair<std::string, DataValuePtr>> fields) {
  auto s = data::NewStructValue("operation-input");
  for (const auto& [k, v] : fields) s->SetField(k, v);
  return s;
}
DataValuePtr Str(std::string s) { return data::NewStringValue(std::move(s)); }

// A hand-written skeleton in the shape generated ones have: fixed
// definitions, the response-kind check first, then the input converted (here:
// validated) against its definition, then the implementation.
class Greeter final : public core::DualInterface {
 public:
  // Goes up only after the greeter's own checks have passed, so a call refused by the provider or
  // by those checks is not counted.
  int calls = 0;
  // Keeps the context alive after the call, so a test can look at what the implementation was
  // given.
  core::ExecutionContextPtr lastContext;

  Greeter() : id_(kGreeter) {
    // Borrows the "messages" field definition from the standard not_found error and adds "who",
    // which is required. The "shapeless" answer leaves that field out.
    unknownPerson_ = data::NewErrorDefinition(
        kUnknownPerson, {{"messages", bindings::StdErrorDefinition(kStd + "not_found")->Field("messages")},
                         {"who", NewStringDefinition()}});
    // "loud" is optional, and the tests do leave it out; "name" has to be given.
    Add("greet", "greet",
        NewStructDefinition("operation-input",
                            {{"name", NewStringDefinition()},
                             {"loud", data::NewOptionalDefinition(data::NewBooleanDefinition())}}),
        NewStringDefinition(), {unknownPerson_});
    // The declared output is a structure although the call answers with a string. This works
    // because the provider checks a "$task" call against a string definition instead.
    Add("reset$task", "reset", NewStructDefinition("operation-input", {}),
        NewStructDefinition("com.example.greeter.reset_result", {{"count", data::NewIntegerDefinition()}}), {});
    Add("watch", "watch", NewStructDefinition("operation-input", {}), NewStringDefinition(), {});
    // A broken definition: the input is not a structure.
    Add("broken", "broken", NewStringDefinition(), NewStringDefinition(), {});
  }

  const core::InterfaceDefinition& Definition() const override { return definition_; }
  core::InterfaceIdentifier Identifier() const override { return id_; }
  // Finds methods by the invoked name only, so "reset" without its suffix gives null and the
  // provider answers operation_not_found.
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier& m) const override {
    auto it = defs_.find(m.Name());
    return it == defs_.end() ? nullptr : it->second;
  }
  // Registers nothing, since the tests call the interface in process and not over REST.
  void RegisterRoutesHandlers(protocol::rest::Router&, const core::APIProviderPtr&,
                              const std::vector<std::shared_ptr<protocol::rest::ApplicationContextBuilder>>&,
                              const std::vector<std::shared_ptr<protocol::rest::SecurityContextBuilder>>&,
                              const protocol::rest::RequestHandlerOptions&) override {}

  core::MethodResultPtr Invoke(const core::ExecutionContextPtr& ec, const core::MethodIdentifier& m,
                               const DataValuePtr& input) override {
    // Throws for an unknown name, so it relies on the provider having found the definition before
    // it invokes the interface.
    const auto& def = *defs_.at(m.Name());
    // Both flags are worked out from the name: "watch" gives true and false, "reset$task" gives
    // false and true, and "greet" gives false twice.
    auto check = core::ValidateServerBindings(
        *ec, {m.Name(), m.Name() == "watch", m.Name().ends_with(core::kTaskSuffix)});
    if (!check.accepted) return check.result;
    // This is where a name of 5 is stopped. The provider lets it through because the input as a
    // whole is still a structure.
    if (auto errs = def.InputDefinition()->Validate(input.get()); !errs.empty()) {
      return core::NewErrorResult(bindings::CreateErrorValueFromMessages(bindings::InvalidArgumentDefinition(), errs));
    }
    ++calls;
    lastContext = ec;
    // The cast holds because the input has just passed validation against a structure definition.
    // "broken", whose definition is a string, is refused by the provider before it gets here.
    const auto& in = static_cast<const data::StructValue&>(*input);
    if (m.Name() == "reset$task") return core::NewDataResult(Str("task-1234"));
    if (m.Name() == "watch") {
      // Its one element would fail the output definition.
      auto q = std::make_shared<core::ResponseStreamChannel>(1);
      (void)q->TrySend(core::NewMonoResult(data::NewIntegerValue(1), nullptr));
      q->Close();
      return core::NewStreamMethodResult(q, [] {});
    }
    const std::string name = *in.StringField("name");
    // "greet" does not declare not_found, so the provider has to replace this error with
    // internal_server_error.
    if (name == "nobody") {
      return core::NewErrorResult(bindings::CreateErrorValueFromMessageId(
          bindings::NotFoundDefinition(), "quarn.introspection.service.not_found", {{"serviceName", name}}));
    }
    // Both names build the same declared error with an empty message list. Only "ghost" gets the
    // "who" field and so fits the definition, while "shapeless" is caught by the provider.
    if (name == "ghost" || name == "shapeless") {
      auto ev = data::NewErrorValue(kUnknownPerson);
      ev->SetField("messages", data::NewListValue());
      if (name == "ghost") ev->SetStringField("who", name);
      return core::NewErrorResult(ev);
    }
    // unexpected_input is not among the errors given for "greet", yet it passes because it is one
    // of those a method has implicitly.
    if (name == "odd") {
      return core::NewErrorResult(bindings::CreateErrorValueFromMessageId(
          bindings::StdErrorDefinition(kStd + "unexpected_input"), "quarn.method.input.invalid", {{"methodId", "x"}}));
    }
    // An integer where the definition says string, to set off the output check.
    if (name == "number") return core::NewDataResult(data::NewIntegerValue(7));
    return core::NewDataResult(Str("Hello " + name));
  }

 private:
  // Files the definition under the invoked name but builds it from the base name, so an error
  // message about "reset$task" would speak of "reset". The list of identifiers is copied, extended
  // and put into a new definition.
  void Add(const std::string& invoked, const std::string& base, data::DataDefinitionPtr in,
           data::DataDefinitionPtr out, std::vector<data::ErrorDefinitionPtr> errs) {
    defs_[invoked] =
        std::make_shared<const core::MethodDefinition>(core::NewMethodDefinition(kGreeter, base, in, out, errs));
    auto ids = definition_.MethodIdentifiers();
    ids.emplace(invoked, core::MethodIdentifier(id_, invoked));
    definition_ = core::InterfaceDefinition(id_, std::move(ids));
  }

  core::InterfaceIdentifier id_;
  data::ErrorDefinitionPtr unknownPerson_;
  std::map<std::string, core::MethodDefinitionPtr> defs_;
  core::InterfaceDefinition definition_;
};

// An interface with only a name, for registration tests.
class Named final : public core::ApiInterface {
 public:
  explicit Named(std::string n) : def_(core::InterfaceIdentifier(std::move(n)), {}) {}
  const core::InterfaceDefinition& Definition() const override { return def_; }
  core::InterfaceIdentifier Identifier() const override { return def_.Identifier(); }
  core::MethodResultPtr Invoke(const core::ExecutionContextPtr&, const core::MethodIdentifier&,
                               const DataValuePtr&) override {
    return core::NewDataResult(data::NewVoidValue());
  }
  // With no definition to find, the provider refuses any call to this interface as an unknown
  // method.
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier&) const override { return nullptr; }

 private:
  core::InterfaceDefinition def_;
};

// The arguments are a set, so their order does not matter when messages are compared.
struct Msg {
  std::string id;
  std::set<std::string> args;
  friend bool operator==(const Msg&, const Msg&) = default;
};
// GoogleTest uses this to print the messages when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Msg& m) {
  os << m.id << "(";
  for (const auto& a : m.args) os << a << ",";
  return os << ")";
}

// Turns an error's message list into comparable values in their original order. A missing field,
// or one that is not a list, gives an empty vector.
std::vector<Msg> Messages(const data::ErrorValuePtr& ev) {
  std::vector<Msg> out;
  auto list = ev->FindField("messages");
  if (!list || list->Type() != data::DataType::LIST) return out;
  for (const auto& m : static_cast<const data::ListValue*>(list)->List()) {
    auto s = static_pointer_cast<data::StructValue>(m);
    Msg msg{*s->StringField("id"), {}};
    for (const auto& a : static_cast<const data::ListValue*>(s->FindField("args"))->List()) {
      msg.args.emplace(static_pointer_cast<data::StringValue>(a)->Value());
    }
    out.push_back(msg);
  }
  return out;
}

class LocalProviderCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The introspection interfaces are loaded as well, so they share the registry with the greeter
    // in each of these tests.
    auto p = NewLocalProvider("localprovider", true);
    ASSERT_TRUE(p);
    provider_ = *p;
    greeter_ = std::make_shared<Greeter>();
    ASSERT_TRUE(provider_->RegisterInterfaces({greeter_}));
  }
  core::MethodResultPtr Call(const std::string& svc, const std::string& op, DataValuePtr input,
                             core::ExecutionContextPtr ec = nullptr) {
    if (!ec) ec = core::NewExecutionContext(nullptr, nullptr);
    // Called through the base class, so the call arrives at the local provider by virtual
    // dispatch.
    core::APIProvider& p = *provider_;
    return p.Invoke(svc, op, input, ec);
  }
  LocalProviderPtr provider_;
  std::shared_ptr<Greeter> greeter_;
};

TEST_F(LocalProviderCalls, SampleInterfaceAnswers) {
  auto r = Call(kGreeter, "greet", In({{"name", Str("Ann")}}));
  ASSERT_TRUE(r->IsSuccess());
  EXPECT_EQ(static_pointer_cast<data::StringValue>(r->Output())->Value(), "Hello Ann");

  // A task call answers with the task's identifier, checked as a string.
  auto t = Call(kGreeter, "reset$task", In({}));
  ASSERT_TRUE(t->IsSuccess());
  EXPECT_EQ(static_pointer_cast<data::StringValue>(t->Output())->Value(), "task-1234");
  // One call for "greet" and one for "reset$task"; the call below comes after this count.
  EXPECT_EQ(greeter_->calls, 2);

  // A caller without an execution context gets an empty one.
  auto bare = provider_->Invoke(kGreeter, "greet", In({{"name", Str("Cy")}}), nullptr);
  EXPECT_TRUE(bare->IsSuccess());
}

struct Refusal {
  const char* what;
  std::string service, operation;
  DataValuePtr input;
  std::string error;
  std::vector<Msg> messages;
  // False when the call must be stopped before the greeter counts it, true when the greeter
  // answers and the provider rejects that answer.
  bool reachesImplementation;
};

TEST_F(LocalProviderCalls, RefusalsAndCheckedOutcomes) {
  // An undeclared error is reported with two messages: first that the method does not declare it,
  // then the message it came with, which is this one.
  const Msg notFound{"quarn.introspection.service.not_found", {"nobody"}};
  const std::vector<Refusal> cases = {
      {"unknown interface", "com.example.nope", "greet", In({}), kStd + "operation_not_found",
       {{"quarn.method.input.invalid.interface", {"com.example.nope"}}}, false},
      {"unknown method", kGreeter, "wave", In({}), kStd + "operation_not_found",
       {{"quarn.method.input.invalid.method", {"wave"}}}, false},
      {"task operation called synchronously", kGreeter, "reset", In({}), kStd + "operation_not_found",
       {{"quarn.method.input.invalid.method", {"reset"}}}, false},
      {"string input", kGreeter, "greet", Str("Ann"), kStd + "invalid_argument",
       {{"quarn.method.input.invalid", {"greet"}}}, false},
      {"no input", kGreeter, "greet", nullptr, kStd + "invalid_argument",
       {{"quarn.method.input.invalid", {"greet"}}}, false},
      {"error value as input", kGreeter, "greet", data::NewErrorValue("x"), kStd + "invalid_argument",
       {{"quarn.method.input.invalid", {"greet"}}}, false},
      {"input definition not a structure", kGreeter, "broken", In({}), kStd + "internal_server_error",
       {{"quarn.method.input.invalid.definition", {"broken"}}}, false},
      {"input breaking its definition", kGreeter, "greet", In({{"name", data::NewIntegerValue(5)}}),
       kStd + "invalid_argument",
       {{"quarn.data.validate.mismatch", {"STRING", "INTEGER"}},
        {"quarn.data.structure.field.invalid", {"name", "operation-input"}}},
       false},
      {"output breaking its definition", kGreeter, "greet", In({{"name", Str("number")}}),
       kStd + "internal_server_error", {{"quarn.data.validate.mismatch", {"STRING", "INTEGER"}}}, true},
      {"undeclared error", kGreeter, "greet", In({{"name", Str("nobody")}}), kStd + "internal_server_error",
       {{"quarn.method.status.errors.invalid", {kStd + "not_found", "greet"}}, notFound}, true},
      {"declared error breaking its definition", kGreeter, "greet", In({{"name", Str("shapeless")}}),
       kStd + "internal_server_error", {{"quarn.data.structure.field.missing", {"who", kUnknownPerson}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The greeter is shared by all cases, so the difference is compared and not the total.
    const int before = greeter_->calls;
    auto r = Call(c.service, c.operation, c.input);
    ASSERT_FALSE(r->IsSuccess());
    EXPECT_EQ(r->Error()->Name(), c.error);
    // The order of the messages counts: for a name of 5 the mismatch of kinds comes first,
    // followed by the field it was found in.
    EXPECT_EQ(Messages(r->Error()), c.messages);
    EXPECT_EQ(greeter_->calls - before, c.reachesImplementation ? 1 : 0);
  }
}

TEST_F(LocalProviderCalls, DeclaredErrorsPassUnchanged) {
  // A method's own error and an implicit one alike.
  for (const char* name : {"ghost", "odd"}) {
    SCOPED_TRACE(name);
    auto r = Call(kGreeter, "greet", In({{"name", Str(name)}}));
    ASSERT_FALSE(r->IsSuccess());
    const auto ev = r->Error();
    // The error keeps its own name. Had the check failed, it would read internal_server_error.
    EXPECT_EQ(ev->Name(), std::string(name) == "ghost" ? kUnknownPerson : kStd + "unexpected_input");
    if (std::string(name) == "ghost") {
      // The error's additional field has to survive the check, not just its name.
      EXPECT_EQ(*ev->StringField("who"), "ghost");
    }
  }
}

TEST_F(LocalProviderCalls, StreamsPassUnchecked) {
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  // Tells the greeter's binding check that the caller takes a stream. Without it "watch" is
  // refused, as the second half of the test shows.
  ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, true});
  auto r = Call(kGreeter, "watch", In({}), ec);
  ASSERT_TRUE(r->IsResponseStream());
  auto q = r->ResponseStream();
  auto first = q->Receive(zelc::Context::Background());
  ASSERT_TRUE(first);
  // The method declares a string output, so an integer arriving here shows that the provider did
  // not look into the stream.
  EXPECT_EQ((*first)->Output()->Type(), data::DataType::INTEGER);

  // Without a stream-accepting caller the skeleton refuses with a one-element
  // stream, which the provider passes on as it is.
  auto refused = Call(kGreeter, "watch", In({}));
  ASSERT_TRUE(refused->IsResponseStream());
  EXPECT_EQ(refused->Error()->Name(), kStd + "invalid_request");
}

TEST_F(LocalProviderCalls, ResultsAreFreshAndSingleUse) {
  auto r = Call(kGreeter, "greet", In({{"name", Str("Bo")}}));
  EXPECT_TRUE(r->IsSuccess());
  // Reading the output again is allowed and gives the same value; only the change to a stream is
  // ruled out.
  EXPECT_EQ(r->Output(), r->Output());
  // In this style GoogleTest runs the test program anew for the death test instead of only
  // forking, which suits a process that may have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)r->ResponseStream(),
               "MethodResult is already consumed as mono result and cannot be converted to stream");
}

TEST_F(LocalProviderCalls, IntrospectionThroughTheProvider) {
  auto list = Call(introspection::kServiceInterface, "list", In({}));
  ASSERT_TRUE(list->IsSuccess());
  std::set<std::string> names;
  for (const auto& v : static_pointer_cast<data::ListValue>(list->Output())->List()) {
    names.emplace(static_pointer_cast<data::StringValue>(v)->Value());
  }
  // The greeter is listed without any further step, because registering it with the provider also
  // enters it in the introspector's map.
  EXPECT_EQ(names, (std::set<std::string>{introspection::kProviderInterface, introspection::kServiceInterface,
                                          introspection::kOperationInterface, kGreeter}));

  auto info = Call(introspection::kOperationInterface, "get",
                   In({{"service_id", Str(kGreeter)}, {"operation_id", Str("reset$task")}}));
  ASSERT_TRUE(info->IsSuccess());
  auto out = static_pointer_cast<data::StructValue>(
      *static_pointer_cast<data::StructValue>(info->Output())->Field("output_definition"));
  // Introspection shows the structure the task ends with, although calling the same operation
  // returns a string.
  EXPECT_EQ(*out->StringField("type"), "STRUCTURE");

  // The checksum is the same whatever the order of registration and the
  // provider's name.
  auto checksum = [&](LocalProviderPtr p) {
    auto r = p->Invoke(introspection::kProviderInterface, "get", In({}), core::NewExecutionContext(nullptr, nullptr));
    auto s = static_pointer_cast<data::StructValue>(r->Output());
    EXPECT_EQ(*s->StringField("id"), introspection::kProviderInfoName);
    return *s->StringField("checksum");
  };
  auto other = *NewLocalProvider("", true);
  // Here "a.first" is registered before the greeter, while the fixture's provider gets it last.
  // Both end up with the same five names but with separate objects, so equal sums mean that only
  // the definitions count.
  ASSERT_TRUE(other->AddInterfaces({std::make_shared<Named>("a.first"), std::make_shared<Greeter>()}));
  ASSERT_TRUE(provider_->AddInterface(std::make_shared<Named>("a.first")));
  EXPECT_EQ(checksum(provider_), checksum(other));
  EXPECT_EQ(checksum(provider_).size(), 128u);
}

TEST(LocalProviderRegistration, NamesAndDuplicates) {
  auto p = *NewLocalProvider("", true);
  EXPECT_EQ(p->Name(), "LocalProvider");
  // The default name has to reach the introspector too, not only the provider.
  EXPECT_EQ(p->Introspector()->Name(), "LocalProvider");
  // Fails because the provider was created with introspection loaded, which has already taken this
  // name.
  auto dup = p->AddInterface(std::make_shared<Named>(introspection::kProviderInterface));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "Duplicate interface com.tarvik.quarn.std.introspection.provider found. Registration failed ");

  auto nil = p->AddInterface(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "interface cannot be nil");

  // The first of a duplicate pair stays served; those after a failure are
  // not tried.
  auto first = std::make_shared<Named>("x.a");
  // The first "x.a" is registered, the second fails as a duplicate and ends the loop, so "x.c" is
  // not reached.
  auto st = p->AddInterfaces({first, std::make_shared<Named>("x.a"), std::make_shared<Named>("x.c")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Duplicate interface x.a found. Registration failed ");
  auto services = p->Introspector()->GetServices();
  EXPECT_EQ(std::count(services.begin(), services.end(), "x.a"), 1);
  EXPECT_EQ(std::count(services.begin(), services.end(), "x.c"), 0);
  // Compares pointers: the introspector must still hold the first object, not merely something of
  // that name.
  EXPECT_EQ(p->Introspector()->ServiceData().at("x.a"), first);
  EXPECT_TRUE(p->AddInterfaces({}));
  auto g = std::make_shared<Greeter>();
  auto again = p->RegisterInterfaces({g, std::make_shared<Greeter>()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Duplicate interface com.example.greeter found. Registration failed ");
  EXPECT_EQ(p->Introspector()->ServiceData().at(kGreeter), g);

  // Without introspection nothing but what is registered is served.
  auto bare = *NewLocalProvider("bare", false);
  auto r = bare->Invoke(introspection::kServiceInterface, "list", In({}), core::NewExecutionContext(nullptr, nullptr));
  ASSERT_FALSE(r->IsSuccess());
  EXPECT_EQ(r->Error()->Name(), kStd + "operation_not_found");
  // With introspection left out its names are free, so another interface may take one.
  EXPECT_TRUE(bare->AddInterface(std::make_shared<Named>(introspection::kProviderInterface)));
}

// The chain as the service wires it: authentication filter, then the local
// provider, with metadata from a file.
class Chain : public ::testing::Test {
 protected:
  // Has three outcomes: a context of another scheme gives a success that holds no identity, the
  // session "good" gives the identity "ann", and any other session is a failure.
  class SessionHandler final : public security::AuthenticationHandler {
   public:
    zelc::Result<security::UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
      if (sc.StringProperty(core::kSchemeID) != core::kSessionSchemeID) return security::UserIdentityPtr();
      if (sc.StringProperty(core::kSessionID) == "good") return security::NewUserIdentity("ann", "local", std::nullopt);
      return zelc::Fail("session expired");
    }
    std::string SupportedScheme() const override { return core::kSessionSchemeID; }
  };

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("chain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the filter reads the file. The metadata asks for a session throughout com.example and makes
    // an exception for the provider checksum, which may be read anonymously.
    std::ofstream(dir_ / "metadata.json") << R"({"authentication":{"component":{"name":"example",
      "schemes":{"session":{"type":"SESSION_AUTH","authenticationScheme":"com.tarvik.quarn.std.security.session_id"},
                 "anon":{"type":"NONE","authenticationScheme":"com.tarvik.quarn.std.security.no_authentication"}},
      "packages":{"com.example":"session"},
      "operations":{"com.tarvik.quarn.std.introspection.provider.get":"anon"}}}})";
    provider_ = *NewLocalProvider("localprovider", true);
    greeter_ = std::make_shared<Greeter>();
    ASSERT_TRUE(provider_->RegisterInterfaces({greeter_}));
    // The filter wraps the local provider, so calls made on chain_ meet authentication first and
    // the provider's own checks afterwards.
    auto f = security::NewAuthenticationFilter({std::make_shared<SessionHandler>()}, provider_,
                                               {(dir_ / "metadata.json").string()});
    ASSERT_TRUE(f) << f.error().Text();
    chain_ = *f;
  }
  // GoogleTest also runs this when a check in SetUp has failed, so the directory does not stay
  // behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  core::MethodResultPtr Call(const std::string& svc, const std::string& op, DataValuePtr input,
                             std::shared_ptr<core::SecurityContext> sc) {
    // Each call gets a new execution context, with a null security context standing for a caller
    // without credentials.
    return chain_->Invoke(svc, op, std::move(input), core::NewExecutionContext(nullptr, std::move(sc)));
  }

  std::filesystem::path dir_;
  LocalProviderPtr provider_;
  std::shared_ptr<Greeter> greeter_;
  core::APIProviderPtr chain_;
};

TEST_F(Chain, CallsPassTheFilterToTheSampleInterface) {
  auto r = Call(kGreeter, "greet", In({{"name", Str("Ann")}}), core::NewSessionSecurityContext("good"));
  // The streamed part is evaluated only on failure, so the error is not read from a successful
  // result.
  ASSERT_TRUE(r->IsSuccess()) << r->Error()->Name();
  EXPECT_EQ(static_pointer_cast<data::StringValue>(r->Output())->Value(), "Hello Ann");
  // The implementation sees who called.
  ASSERT_NE(greeter_->lastContext, nullptr);
  // The filter leaves the identity in the security context as a std::any. The cast below must name
  // exactly the stored pointer type, or it throws.
  const std::any* who = greeter_->lastContext->GetSecurityContext()->Property(core::kAuthnIdentityKey);
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(std::any_cast<security::UserIdentityPtr>(*who)->UserName(), "ann");

  auto t = Call(kGreeter, "reset$task", In({}), core::NewSessionSecurityContext("good"));
  ASSERT_TRUE(t->IsSuccess());

  // The local provider's checks hold behind the filter.
  auto undeclared = Call(kGreeter, "greet", In({{"name", Str("nobody")}}), core::NewSessionSecurityContext("good"));
  ASSERT_FALSE(undeclared->IsSuccess());
  EXPECT_EQ(undeclared->Error()->Name(), kStd + "internal_server_error");
  EXPECT_EQ(Messages(undeclared->Error()).at(0),
            (Msg{"quarn.method.status.errors.invalid", {kStd + "not_found", "greet"}}));
  // The session is valid, so the filter lets the call pass and it is the provider that refuses the
  // string input.
  auto bad = Call(kGreeter, "greet", Str("Ann"), core::NewSessionSecurityContext("good"));
  EXPECT_EQ(bad->Error()->Name(), kStd + "invalid_argument");

  // Anonymous introspection.
  auto sum = Call(introspection::kProviderInterface, "get", In({}), nullptr);
  ASSERT_TRUE(sum->IsSuccess());
  EXPECT_EQ(static_pointer_cast<data::StructValue>(sum->Output())->StringField("checksum")->size(), 128u);
  // Counts "greet", "reset$task" and the undeclared error. The string input was refused before the
  // greeter, and the checksum came from another interface.
  EXPECT_EQ(greeter_->calls, 3);
}

TEST_F(Chain, UnauthenticatedCallsStopAtTheFilter) {
  // Covers a missing context, a session the handler rejects and a scheme it does not handle; the
  // caller sees the same error for all three.
  for (auto sc : std::vector<std::shared_ptr<core::SecurityContext>>{
           nullptr, core::NewSessionSecurityContext("stale"), core::NewUserPasswordSecurityContext("u", "p")}) {
    auto r = Call(kGreeter, "greet", In({{"name", Str("Ann")}}), sc);
    ASSERT_FALSE(r->IsSuccess());
    EXPECT_EQ(r->Error()->Name(), kStd + "unauthenticated");
  }
  // None of the calls may have got as far as the implementation, even though their input was
  // valid.
  EXPECT_EQ(greeter_->calls, 0);
}

}  // namespace
}  // namespace quarn::provider::local
