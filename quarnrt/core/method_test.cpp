#include "quarnrt/core/method.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarnrt/bindings/error_values.h"

namespace quarn::core {
namespace {

using data::NewStringDefinition;
using data::NewStructDefinition;
using data::NewVoidDefinition;

// The ids of an error value's messages, in order.
std::vector<std::string> MessageIds(const data::ErrorValuePtr& ev) {
  std::vector<std::string> ids;
  if (!ev) return ids;
  auto list = ev->FindField("messages");
  if (!list || list->Type() != data::DataType::LIST) return ids;
  for (const auto& m : static_cast<const data::ListValue*>(list)->List()) {
    auto s = static_pointer_cast<data::StructValue>(m)->StringField("id");
    ids.push_back(s ? *s : "?");
  }
  return ids;
}

TEST(MethodIdentifier, PrintedForms) {
  auto id = NewMethodIdentifier("com.example.echo", "say");
  EXPECT_EQ(id.String(), "{{com.example.echo} say}");
  EXPECT_EQ(id.GetInterfaceIdentifier().String(), "com.example.echo");
  EXPECT_EQ(id.Name(), "say");
  EXPECT_TRUE(MethodIdentifier().IsEmpty());
  EXPECT_LT(NewMethodIdentifier("a", "b"), NewMethodIdentifier("a", "c"));
}

TEST(MethodDefinition, ImplicitErrorsAndTheirReplacement) {
  auto own = data::NewErrorDefinition("a.b", {});
  auto myInvalidArgument = data::NewErrorDefinition("com.tarvik.quarn.std.errors.invalid_argument", {});
  auto def = NewMethodDefinition("a.b", "get", NewStructDefinition("operation-input", {}), NewVoidDefinition(),
                                 {own, myInvalidArgument});
  auto errs = def.ErrorDefinitions();
  std::vector<std::string> names;
  for (const auto& e : errs) names.push_back(e->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "com.tarvik.quarn.std.errors.internal_server_error",
                                             "com.tarvik.quarn.std.errors.invalid_argument",
                                             "com.tarvik.quarn.std.errors.operation_not_found",
                                             "com.tarvik.quarn.std.errors.unexpected_input"}));
  EXPECT_EQ(def.ErrorDefinition("com.tarvik.quarn.std.errors.invalid_argument"), myInvalidArgument);
  EXPECT_EQ(def.ErrorDefinition("com.tarvik.quarn.std.errors.not_found"), nullptr);
  // The implicit ones are the standard definitions, with their fields.
  EXPECT_TRUE(def.ErrorDefinition("com.tarvik.quarn.std.errors.internal_server_error")->HasField("messages"));
}

TEST(MethodDefinition, PrintedForm) {
  auto def = NewMethodDefinition("a.b", "get", NewStructDefinition("operation-input", {}), NewVoidDefinition(), {});
  EXPECT_EQ(def.String(),
            "Name: a.b.getInput: STRUCTUREOutput: VOID"
            "Error: com.tarvik.quarn.std.errors.internal_server_error"
            "Error: com.tarvik.quarn.std.errors.invalid_argument"
            "Error: com.tarvik.quarn.std.errors.operation_not_found"
            "Error: com.tarvik.quarn.std.errors.unexpected_input");
  // An optional prints as the empty text.
  auto opt = NewMethodDefinition("a.b", "get", NewStructDefinition("operation-input", {}),
                                 data::NewOptionalDefinition(NewStringDefinition()), {});
  EXPECT_NE(opt.String().find("Output: Error: "), std::string::npos);
}

TEST(MethodDefinition, MissingDefinitionsGiveTheEmptyDefinition) {
  for (bool missingInput : {true, false}) {
    auto in = missingInput ? nullptr : NewStructDefinition("operation-input", {});
    auto out = missingInput ? NewVoidDefinition() : nullptr;
    auto def = NewMethodDefinition("a.b", "get", in, out, {data::NewErrorDefinition("x", {})});
    EXPECT_TRUE(def.Identifier().IsEmpty());
    EXPECT_EQ(def.InputDefinition(), nullptr);
    EXPECT_EQ(def.OutputDefinition(), nullptr);
    EXPECT_TRUE(def.ErrorDefinitions().empty());
    EXPECT_EQ(def.String(), "");
  }
}

TEST(InterfaceDefinition, KeysAreMethodNamesAsInvoked) {
  InterfaceIdentifier iface("com.example.upgrade");
  auto d = NewInterfaceDefinition(iface, {MethodIdentifier(iface, "check$task"), MethodIdentifier(iface, "get")});
  EXPECT_EQ(d.Identifier().Name(), "com.example.upgrade");
  ASSERT_EQ(d.MethodIdentifiers().size(), 2u);
  EXPECT_EQ(d.MethodIdentifiers().at("check$task").Name(), "check$task");
}

// A result that counts its closer calls.
struct Counted {
  int closes = 0;
  MethodResultPtr Stream(std::vector<MonoResultPtr> items) {
    auto q = std::make_shared<ResponseStreamChannel>(items.empty() ? 1 : items.size());
    for (auto& i : items) EXPECT_TRUE(q->TrySend(i));
    q->Close();
    return NewStreamMethodResult(q, [this] { ++closes; });
  }
};

TEST(MethodResult, MonoReadsTakeTheQueueOnceAndCloseOnce) {
  Counted c;
  auto out = data::NewStringValue("x");
  auto r = c.Stream({NewMonoResult(out, nullptr)});
  EXPECT_TRUE(r->IsResponseStream());
  EXPECT_EQ(r->Output(), out);
  EXPECT_EQ(r->Error(), nullptr);
  EXPECT_TRUE(r->IsSuccess());
  EXPECT_EQ(r->Output(), out);
  EXPECT_EQ(c.closes, 1);
}

TEST(MethodResult, OrdinaryConstructors) {
  auto out = data::NewIntegerValue(4);
  auto ev = data::NewErrorValue("com.tarvik.quarn.std.errors.not_found");
  struct Case {
    MethodResultPtr r;
    bool success;
    bool hasRuntime;
  };
  MethodResultRuntimeData rd{404, {{"X-A", {"1", "2"}}}};
  std::vector<Case> cases = {
      {NewDataResult(out), true, false},
      {NewErrorResult(ev), false, false},
      {NewMethodResult(out, nullptr), true, false},
      {NewDataResultWithData(out, rd), true, true},
      {NewErrorResultWithData(ev, rd), false, true},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(c.r->IsResponseStream());
    EXPECT_EQ(c.r->IsSuccess(), c.success);
    EXPECT_EQ(c.r->Output(), c.success ? data::DataValuePtr(out) : nullptr);
    EXPECT_EQ(c.r->Error(), c.success ? nullptr : ev);
    ASSERT_EQ(c.r->GetRuntimeData() != nullptr, c.hasRuntime);
    if (c.hasRuntime) {
      EXPECT_EQ(c.r->GetRuntimeData()->Headers.at("X-A").size(), 2u);
    }
  }
  EXPECT_TRUE(NewMonoResult(nullptr, nullptr)->IsSuccess());
  EXPECT_FALSE(NewMonoResult(out, ev)->IsSuccess());
}

TEST(MethodResult, OrdinaryResultTakenAsStreamOfOne) {
  auto r = NewDataResult(data::NewBooleanValue(true));
  auto q = r->ResponseStream();
  ASSERT_TRUE(q);
  auto first = q->Receive(zelc::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->IsSuccess());
  auto end = q->Receive(zelc::Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(zelc::ErrClosed));
}

TEST(MethodResult, MonoReadWaitsForTheProducer) {
  auto q = std::make_shared<ResponseStreamChannel>(1);
  int closes = 0;
  auto r = NewStreamMethodResult(q, [&] { ++closes; });
  std::jthread producer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)q->Send(zelc::Context::Background(), NewMonoResult(data::NewStringValue("late"), nullptr));
    q->Close();
  });
  auto out = r->Output();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_pointer_cast<data::StringValue>(out)->Value(), "late");
  EXPECT_EQ(closes, 1);
}

TEST(MethodResult, StreamClosedWithoutResultReadsAsInternalError) {
  Counted c;
  auto r = c.Stream({});
  EXPECT_FALSE(r->IsSuccess());
  EXPECT_EQ(r->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(MessageIds(r->Error()), std::vector<std::string>{"quarn.bindings.error.internal"});
  EXPECT_EQ(c.closes, 1);
}

using MethodResultDeathTest = ::testing::Test;

TEST_F(MethodResultDeathTest, MixingMonoAndStreamReadsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto r = NewDataResult(data::NewVoidValue());
        (void)r->Output();
        (void)r->ResponseStream();
      },
      "MethodResult is already consumed as mono result and cannot be converted to stream");
  EXPECT_DEATH(
      {
        auto r = NewDataResult(data::NewVoidValue());
        (void)r->ResponseStream();
        (void)r->Output();
      },
      "MethodResult is already consumed as stream and cannot be converted to mono result");
  EXPECT_DEATH((void)NewStreamMethodResult(nullptr, [] {}),
               "core.NewStreamMethodResult requires result channel and closer function");
  EXPECT_DEATH((void)NewStreamMethodResult(std::make_shared<ResponseStreamChannel>(1), nullptr),
               "core.NewStreamMethodResult requires result channel and closer function");
}

TEST(MethodResult, StreamErrorResultCancelsTheChildContextWhenRead) {
  auto ec = NewExecutionContext(nullptr, nullptr);
  auto parent = ec->GetContext();
  auto ev = data::NewErrorValue("com.tarvik.quarn.std.errors.invalid_request");
  auto r = NewStreamErrorMethodResult(*ec, ev);
  EXPECT_TRUE(r->IsResponseStream());
  EXPECT_FALSE(ec->GetContext().Done());
  EXPECT_EQ(r->Error(), ev);
  EXPECT_TRUE(ec->GetContext().Done());
  EXPECT_FALSE(parent.Done());
}

struct BindingCase {
  const char* name;
  std::optional<ResponseType> stored;
  ServerBindingInfo binding;
  bool accepted;
  const char* message;  // refusal message id
  bool stream;          // refusal delivered as a stream
};

TEST(ValidateServerBindings, ResponseKindsAndTaskCalls) {
  const std::vector<BindingCase> cases = {
      {"mono, nothing stored", std::nullopt, {"get", false, false}, true, nullptr, false},
      {"stream, nothing stored", std::nullopt, {"watch", true, false},
       false, "quarn.protocol.server.response.stream_type_not_acceptable", true},
      {"stream accepted", ResponseType{true, true}, {"watch", true, false}, true, nullptr, false},
      {"mono refused by stream-only", ResponseType{false, true}, {"get", false, false},
       false, "quarn.protocol.server.response.mono_type_not_acceptable", false},
      {"task called synchronously", std::nullopt, {"check", false, true},
       false, "quarn.protocol.server.response.non_task_not_acceptable", false},
      {"task called as task", std::nullopt, {"check$task", false, true}, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ec = NewExecutionContext(nullptr, nullptr);
    if (c.stored) ec->SetConnectionMetadata(kResponseTypeKey, *c.stored);
    auto check = ValidateServerBindings(*ec, c.binding);
    EXPECT_EQ(check.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(check.result, nullptr);
      continue;
    }
    ASSERT_NE(check.result, nullptr);
    EXPECT_EQ(check.result->IsResponseStream(), c.stream);
    auto ev = check.result->Error();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.invalid_request");
    EXPECT_EQ(MessageIds(ev), std::vector<std::string>{c.message});
  }
}

TEST(ResponseType, DefaultsAndStoredValues) {
  auto ec = NewExecutionContext(nullptr, nullptr);
  EXPECT_TRUE(ClientAcceptsMono(ec->GetContext()));
  EXPECT_FALSE(ClientAcceptsStream(ec->GetContext()));
  ec->SetConnectionMetadata(kResponseTypeKey, ResponseType{false, true});
  EXPECT_FALSE(ClientAcceptsMono(ec->GetContext()));
  EXPECT_TRUE(ClientAcceptsStream(ec->GetContext()));
  // Something else under the key counts as nothing stored.
  ec->SetConnectionMetadata(kResponseTypeKey, std::string("stream"));
  EXPECT_TRUE(ClientAcceptsMono(ec->GetContext()));
}

}  // namespace
}  // namespace quarn::core
