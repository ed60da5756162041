/*
 * Exercises the introspection interfaces by filling an introspector's service map directly, with
 * no provider in between. The fixture puts the introspector's own interfaces into the map they
 * answer from, so they list themselves, and tests add fake interfaces beside them. Calls go
 * through a helper that looks up the method's definition, invokes the interface and checks the
 * outcome against that definition, so a test using it gets this check besides its own. Other tests
 * turn data definitions into struct values, compare checksums of differently filled maps, and let
 * an interface outlive its introspector.
 */
#include "quarnrt/provider/introspection/introspection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/log/logger.h"

namespace quarn::provider::introspection {
namespace {

using data::DataType;

// A served interface with fixed method definitions and no behaviour.
class FakeInterface final : public core::ApiInterface {
 public:
  explicit FakeInterface(std::string name) : id_(std::move(name)) {}
  FakeInterface& Method(const std::string& invokedName, data::DataDefinitionPtr input, data::DataDefinitionPtr output,
                        std::vector<data::ErrorDefinitionPtr> errors = {}) {
    std::string base = invokedName;
    // Cuts a trailing task suffix: "check$task" gives the base "check", while "get" stays as it
    // is. Only the method definition is built from the base. The map key and the identifier keep
    // the full name, so looking up plain "check" finds nothing.
    if (base.ends_with(core::kTaskSuffix)) base.resize(base.size() - core::kTaskSuffix.size());
    defs_[invokedName] = std::make_shared<const core::MethodDefinition>(
        core::NewMethodDefinition(id_.Name(), base, std::move(input), std::move(output), errors));
    // The interface definition is not edited in place: its identifiers are copied, extended and
    // put into a new definition. This has to go along with the entry in defs_, or Definition()
    // would list other names than GetMethodDefinition can find.
    auto ids = definition_.MethodIdentifiers();
    ids.emplace(invokedName, core::MethodIdentifier(id_, invokedName));
    definition_ = core::InterfaceDefinition(id_, std::move(ids));
    return *this;
  }
  const core::InterfaceDefinition& Definition() const override { return definition_; }
  core::InterfaceIdentifier Identifier() const override { return id_; }
  // Gives a void success for any method, even where the definition promises something else, such
  // as the integer of "get" in Upgrade(). The tests only have this interface described and never
  // invoke it.
  core::MethodResultPtr Invoke(const core::ExecutionContextPtr&, const core::MethodIdentifier&,
                               const data::DataValuePtr&) override {
    return core::NewDataResult(data::NewVoidValue());
  }
  // Looks at the method name alone and ignores which interface the identifier belongs to. An
  // unknown name gives null.
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier& id) const override {
    auto it = defs_.find(id.Name());
    return it == defs_.end() ? nullptr : it->second;
  }

 private:
  core::InterfaceIdentifier id_;
  std::map<std::string, core::MethodDefinitionPtr> defs_;
  core::InterfaceDefinition definition_;
};

data::DataDefinitionPtr Input(data::DefinitionTable fields = {}) {
  return data::NewStructDefinition("operation-input", std::move(fields));
}

// Offers one task method and one plain method, so that tests can tell the invoked name
// "check$task" from the base name "check" and find the task's named output structure again.
std::shared_ptr<FakeInterface> Upgrade() {
  auto f = std::make_shared<FakeInterface>("com.example.upgrade");
  f->Method("check$task", Input({{"spec", data::NewStringDefinition()}}),
            data::NewStructDefinition("com.example.upgrade.report", {{"ok", data::NewBooleanDefinition()}}));
  f->Method("get", Input(), data::NewIntegerDefinition());
  return f;
}

class Introspection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewLocalProviderIntrospector("anything");
    ASSERT_TRUE(made);
    in_ = *made;
    // ServiceData() is the map that introspection answers from. Without this step the interfaces
    // would neither appear in their own listing nor be found by Call.
    for (const auto& s : in_->GetIntrospectionServices()) in_->ServiceData()[s->Identifier().Name()] = s;
  }
  // Assigns, so a second interface of the same name would replace the first. The refusal of
  // duplicates belongs to LocalProvider::AddInterface, which is not involved here.
  void Add(const core::ApiInterfacePtr& i) { in_->ServiceData()[i->Identifier().Name()] = i; }

  // Calls one introspection method through its interface, after checking the
  // input against the method's input definition and the output against its
  // output definition, as the provider does.
  core::MethodResultPtr Call(const std::string& iface, const std::string& method, data::StructValuePtr input) {
    auto it = in_->ServiceData().find(iface);
    EXPECT_NE(it, in_->ServiceData().end());
    core::MethodIdentifier mid(core::InterfaceIdentifier(iface), method);
    auto def = it->second->GetMethodDefinition(mid);
    EXPECT_NE(def, nullptr);
    // A null input stands for a structure without fields, which spares tests of methods without
    // parameters from building one.
    if (!input) input = data::NewStructValue("operation-input");
    auto r = it->second->Invoke(core::NewExecutionContext(nullptr, nullptr), mid, input);
    if (r->IsSuccess()) {
      auto errs = def->OutputDefinition()->Validate(r->Output().get());
      EXPECT_TRUE(errs.empty()) << l10n::GetErrorsString(errs);
    } else {
      // An error has to be one the method declares. Only its name is looked up here; its fields
      // are not validated.
      EXPECT_NE(def->ErrorDefinition(r->Error()->Name()), nullptr);
    }
    return r;
  }

  // Collects into a set, so comparisons depend neither on the order of the list nor on repeats in
  // it.
  static std::set<std::string> Strings(const data::DataValuePtr& v) {
    std::set<std::string> out;
    for (const auto& e : static_pointer_cast<data::ListValue>(v)->List()) {
      out.emplace(static_pointer_cast<data::StringValue>(e)->Value());
    }
    return out;
  }
  // Builds an input whose fields are all strings. A field that is left out is simply absent, which
  // the case of the missing id uses.
  static data::StructValuePtr In(std::initializer_list<std::pair<std::string, std::string>> fields) {
    auto s = data::NewStructValue("operation-input");
    for (const auto& [k, v] : fields) s->SetStringField(k, v);
    return s;
  }
  // The first message of an error result: id and parameters.
  static std::pair<std::string, std::vector<std::string>> FirstMessage(const core::MethodResultPtr& r) {
    auto list = static_cast<const data::ListValue*>(r->Error()->FindField("messages"));
    auto m = static_pointer_cast<data::StructValue>(list->List().at(0));
    std::vector<std::string> args;
    for (const auto& a : static_cast<const data::ListValue*>(m->FindField("args"))->List()) {
      args.emplace_back(static_pointer_cast<data::StringValue>(a)->Value());
    }
    // Sorting makes the comparison independent of the order in which the parameters were stored,
    // so the expected lists must be written sorted too: "check" before "com.example.upgrade".
    std::sort(args.begin(), args.end());
    return {*m->StringField("id"), args};
  }

  // Held for the whole test, because interfaces taken from an introspector answer with
  // internal_server_error once it is gone.
  LocalProviderIntrospectorPtr in_;
};

TEST_F(Introspection, ServicesAndOperations) {
  EXPECT_EQ(Strings(Call(kServiceInterface, "list", nullptr)->Output()),
            (std::set<std::string>{kProviderInterface, kServiceInterface, kOperationInterface}));

  auto info = Call(kServiceInterface, "get", In({{"id", kOperationInterface}}));
  ASSERT_TRUE(info->IsSuccess());
  auto s = static_pointer_cast<data::StructValue>(info->Output());
  EXPECT_EQ(s->Name(), kServiceInfoName);
  EXPECT_EQ(Strings(*s->Field("operations")), (std::set<std::string>{"list", "get"}));

  // Added after the interfaces have already answered calls, so the next answer has to come from
  // the map as it is then and not from an earlier copy.
  Add(Upgrade());
  EXPECT_EQ(Strings(Call(kOperationInterface, "list", In({{"service_id", "com.example.upgrade"}}))->Output()),
            (std::set<std::string>{"check$task", "get"}));
}

TEST_F(Introspection, UnknownServicesAndOperations) {
  Add(Upgrade());
  struct Case {
    const char* method;
    const char* iface;
    data::StructValuePtr input;
    std::string id;
    // In sorted order, as FirstMessage returns them.
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"get", kServiceInterface, In({{"id", "com.example.nope"}}), "quarn.introspection.service.not_found",
       {"com.example.nope"}},
      // A missing id reads as the empty text.
      {"get", kServiceInterface, In({}), "quarn.introspection.service.not_found", {""}},
      {"list", kOperationInterface, In({{"service_id", "x.y"}}), "quarn.introspection.service.not_found", {"x.y"}},
      {"get", kOperationInterface, In({{"service_id", "x.y"}, {"operation_id", "get"}}),
       "quarn.introspection.service.not_found", {"x.y"}},
      // Only the name as invoked is listed.
      {"get", kOperationInterface, In({{"service_id", "com.example.upgrade"}, {"operation_id", "check"}}),
       "quarn.introspection.operation.not_found", {"check", "com.example.upgrade"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.iface) + " " + c.method);
    auto r = Call(c.iface, c.method, c.input);
    ASSERT_FALSE(r->IsSuccess());
    EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.not_found");
    EXPECT_EQ(FirstMessage(r), std::make_pair(c.id, c.args));
  }
}

// Records the framework's error lines.
class ErrorLines : public log::Logger {
 public:
  void Debug(std::string_view) override {}
  // The view is only sure to be valid during the call, so the text is copied.
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view) override {}
  std::vector<std::string> lines;
};

// Anyone may name a service: the refusal's log line keeps the message's
// words and only the name's first bytes, while the answer names it whole.
TEST_F(Introspection, UnknownServiceNameIsLoggedCut) {
  auto lines = std::make_shared<ErrorLines>();
  // The logger is shared by the whole process, so it is swapped for this test and a default one is
  // set again at the end.
  log::SetLogger(lines);
  const std::string cut = "...truncated";
  struct Case {
    std::size_t size;
    std::string logged;
  } cases[] = {
      {log::kCallerTextLimit, "Service '" + std::string(log::kCallerTextLimit, 'n') + "' not found"},
      {log::kCallerTextLimit + 1, "Service '" + std::string(log::kCallerTextLimit, 'n') + cut + "' not found"},
      {100 * 1024, "Service '" + std::string(log::kCallerTextLimit, 'n') + cut + "' not found"},
  };
  // A name of exactly the limit is logged whole. One byte more is cut back to the limit and gets
  // the marker, and a name of 102400 bytes gives the same line as that, so the line's length no
  // longer grows with the name.
  for (const auto& c : cases) {
    lines->lines.clear();
    const std::string name(c.size, 'n');
    auto r = Call(kServiceInterface, "get", In({{"id", name}}));
    ASSERT_FALSE(r->IsSuccess());
    EXPECT_EQ(FirstMessage(r).second, std::vector<std::string>{name});
    // Each refusal writes exactly one error line; the recorder is emptied at the top of the loop
    // so that earlier cases do not count.
    ASSERT_EQ(lines->lines.size(), 1u) << c.size;
    EXPECT_EQ(lines->lines[0], c.logged) << c.size;
  }
  log::SetLogger(std::make_shared<log::DefaultLogger>());
}

TEST_F(Introspection, OperationInfoOfATaskOperation) {
  Add(Upgrade());
  auto r = Call(kOperationInterface, "get", In({{"service_id", "com.example.upgrade"}, {"operation_id", "check$task"}}));
  ASSERT_TRUE(r->IsSuccess());
  auto info = static_pointer_cast<data::StructValue>(r->Output());
  // Describes the report the task finally produces, not the task identifier that a "$task" call
  // answers with.
  auto out = static_pointer_cast<data::StructValue>(*info->Field("output_definition"));
  EXPECT_EQ(*out->StringField("type"), "STRUCTURE");
  // An optional field is unwrapped in two steps: Field gives the optional, and Value() gives what
  // it holds.
  auto name = static_pointer_cast<data::OptionalValue>(*out->Field("name"));
  EXPECT_EQ(static_pointer_cast<data::StringValue>(name->Value())->Value(), "com.example.upgrade.report");

  // Four implicit errors sorted by name, then the introspection four.
  std::vector<std::string> errors;
  for (const auto& e : static_pointer_cast<data::ListValue>(*info->Field("error_definitions"))->List()) {
    auto n = static_pointer_cast<data::OptionalValue>(*static_pointer_cast<data::StructValue>(e)->Field("name"));
    errors.emplace_back(static_pointer_cast<data::StringValue>(n->Value())->Value());
  }
  const std::string p = "com.tarvik.quarn.std.errors.";
  // Compared as a vector because order and repeats matter: three names occur in both groups, so
  // the eight entries hold five different names. The fake method declares no errors of its own.
  EXPECT_EQ(errors, (std::vector<std::string>{p + "internal_server_error", p + "invalid_argument",
                                              p + "operation_not_found", p + "unexpected_input",
                                              p + "internal_server_error", p + "invalid_argument", p + "not_found",
                                              p + "unexpected_input"}));
}

TEST(DataDefinitionToStruct, KindsAndReferences) {
  // The structure contains a reference to itself, so the reference is created first without a
  // target and tied to the structure once that exists.
  auto ref = data::NewStructRefDefinition("com.example.node");
  auto node = data::NewStructDefinition(
      "com.example.node", {{"next", data::NewOptionalDefinition(ref)}, {"size", data::NewIntegerDefinition()},
                           {"raw", data::NewListDefinition(data::NewBlobDefinition())}});
  ref->SetTarget(node);
  // The definition is a cycle through "next", so the conversion ends only if it does not follow
  // the reference to its target.
  auto s = DataDefinitionToStruct(*node);
  EXPECT_TRUE(DataDefinitionStructDefinition()->Validate(s.get()).empty());

  // Fields are a list of key and value entries, so finding one is a walk through the list. A key
  // that is not there gives null.
  auto field = [&](const data::StructValuePtr& st, const std::string& key) -> data::StructValuePtr {
    auto opt = static_pointer_cast<data::OptionalValue>(*st->Field("fields"));
    for (const auto& e : static_pointer_cast<data::ListValue>(opt->Value())->List()) {
      auto entry = static_pointer_cast<data::StructValue>(e);
      if (*entry->StringField("key") == key) return static_pointer_cast<data::StructValue>(*entry->Field("value"));
    }
    return nullptr;
  };
  // Serves lists and optionals alike, as both keep their inner definition under
  // "element_definition".
  auto element = [](const data::StructValuePtr& st) {
    auto opt = static_pointer_cast<data::OptionalValue>(*st->Field("element_definition"));
    return static_pointer_cast<data::StructValue>(opt->Value());
  };
  auto isEmpty = [](const data::StructValuePtr& st, const char* f) {
    return !static_pointer_cast<data::OptionalValue>(*st->Field(f))->IsSet();
  };
  EXPECT_EQ(*field(s, "size")->StringField("type"), "LONG");
  EXPECT_EQ(*element(field(s, "raw"))->StringField("type"), "BINARY");
  auto next = element(field(s, "next"));
  EXPECT_EQ(*next->StringField("type"), "STRUCTURE_REF");
  // A reference carries its type and the name of its target but neither element nor fields, which
  // is what stops the recursion.
  EXPECT_TRUE(isEmpty(next, "element_definition"));
  EXPECT_TRUE(isEmpty(next, "fields"));
  EXPECT_FALSE(isEmpty(next, "name"));

  for (auto t : {DataType::VOID, DataType::DOUBLE, DataType::BOOLEAN, DataType::STRING, DataType::SECRET,
                 DataType::OPAQUE, DataType::ANY_ERROR}) {
    EXPECT_EQ(IntrospectionTypeName(t), data::String(t));
  }
  EXPECT_EQ(*DataDefinitionToStruct(*bindings::NotFoundDefinition())->StringField("type"), "ERROR");
}

TEST_F(Introspection, ChecksumFollowsTheOutlineOnly) {
  auto provider = [&] {
    auto r = Call(kProviderInterface, "get", nullptr);
    auto s = static_pointer_cast<data::StructValue>(r->Output());
    EXPECT_EQ(*s->StringField("id"), kProviderInfoName);
    return *s->StringField("checksum");
  };
  const std::string base = provider();
  // SHA-512 gives 64 bytes, and two hex digits for each make 128 characters.
  EXPECT_EQ(base.size(), 128u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Each argument changes one thing about an otherwise equal interface, so a differing checksum
  // can be put down to that one change.
  auto make = [](bool extraMethod, bool extraError, bool outputString, const char* fieldName) {
    auto f = std::make_shared<FakeInterface>("com.example.a");
    f->Method("get", Input({{fieldName, data::NewStringDefinition()}}),
              outputString ? data::NewStringDefinition() : data::NewIntegerDefinition(),
              extraError ? std::vector<data::ErrorDefinitionPtr>{bindings::NotFoundDefinition()}
                         : std::vector<data::ErrorDefinitionPtr>{});
    if (extraMethod) f->Method("list", Input(), data::NewVoidDefinition());
    return f;
  };
  auto sumWith = [&](std::vector<core::ApiInterfacePtr> order) {
    // A new introspector for each sum, so that no interface from an earlier call is left in the
    // map.
    auto made = NewLocalProviderIntrospector("p");
    auto in = *made;
    for (const auto& s : in->GetIntrospectionServices()) in->ServiceData()[s->Identifier().Name()] = s;
    for (const auto& i : order) in->ServiceData()[i->Identifier().Name()] = i;
    return in->GetCheckSum();
  };
  // A fixed digest, worked out outside the code: SHA-512 of "a.b", "get"
  // and the method's printed form, run together.
  {
    auto only = std::make_shared<FakeInterface>("a.b");
    only->Method("get", Input(), data::NewVoidDefinition());
    // The introspection interfaces are left out on purpose: the expected digest then depends on
    // this single method and not on their definitions.
    auto in = *NewLocalProviderIntrospector("p");
    in->ServiceData()["a.b"] = only;
    EXPECT_EQ(in->GetCheckSum(),
              "732aefe0b8a591c8b7278b5abc4df37be3635512f2b2017014998ba61eec96790ffe0e9944994b182eb78e3149b26ea1f64d6890f3"
              "ccd1bb79d24125489ed4b2");
  }

  auto a = make(false, false, false, "x");
  auto b = Upgrade();
  const std::string ab = sumWith({a, b});
  EXPECT_EQ(ab, sumWith({b, a}));
  EXPECT_NE(ab, base);
  EXPECT_NE(ab, sumWith({make(true, false, false, "x"), b}));
  EXPECT_NE(ab, sumWith({make(false, true, false, "x"), b}));
  EXPECT_NE(ab, sumWith({make(false, false, true, "x"), b}));
  // Renaming a field inside the input structure leaves the sum alone, whereas an added method, an
  // added error or another output kind changes it.
  EXPECT_EQ(ab, sumWith({make(false, false, false, "renamed"), b}));
}

TEST(Introspector, InterfacesOutlivingTheIntrospectorAnswerWithAnError) {
  core::ApiInterfacePtr svc;
  {
    auto in = *NewLocalProviderIntrospector("p");
    // The call below names kServiceInterface, so the entry taken here must be that interface. The
    // introspector is destroyed at the closing brace while svc lives on.
    svc = in->GetIntrospectionServices().at(1);
  }
  auto r = svc->Invoke(core::NewExecutionContext(nullptr, nullptr),
                       core::NewMethodIdentifier(kServiceInterface, "list"), data::NewStructValue("operation-input"));
  ASSERT_FALSE(r->IsSuccess());
  EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
}

}  // namespace
}  // namespace quarn::provider::introspection
