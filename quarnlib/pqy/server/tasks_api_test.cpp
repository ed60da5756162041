#include "quarnlib/pqy/server/tasks_api.h"

#include <gtest/gtest.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/provider/local/local_provider.h"

namespace quarn::pqy::server {
namespace {

namespace errors = standard::errors;
using bindings::TypeConverter;

// Answers with what the test sets and remembers what it was asked.
class FakeProvider : public TasksProvider {
 public:
  zelc::Status Cancel(const std::string& task, core::ExecutionContext&) override {
    lastTask = task;
    if (err) return zelc::Fail(*err);
    return zelc::Ok();
  }
  zelc::Result<task::Info> Get(const std::string& task, const std::optional<TasksGetSpec>& spec,
                               core::ExecutionContext&) override {
    lastTask = task;
    lastSpec = spec;
    if (err) return zelc::Fail(*err);
    return info;
  }
  zelc::Result<std::map<std::string, task::Info>> List(const std::optional<TasksFilterSpec>& filter,
                                                       const std::optional<TasksGetSpec>& spec,
                                                       core::ExecutionContext&) override {
    lastFilter = filter;
    lastSpec = spec;
    if (err) return zelc::Fail(*err);
    return std::map<std::string, task::Info>{{"t1:svc", info}};
  }

  std::optional<zelc::Error> err;
  task::Info info;
  std::string lastTask;
  std::optional<TasksGetSpec> lastSpec;
  std::optional<TasksFilterSpec> lastFilter;
};

task::Info Pending() {
  task::Info i;
  i.Description.Id = "d";
  i.Service = "svc";
  i.Operation = "op";
  i.Status = task::kPending;
  return i;
}

data::StructValuePtr GetInput(const std::string& task, std::optional<TasksGetSpec> spec = std::nullopt) {
  bindings::StructValueBuilder b(tasksGetInputType(), TypeConverter());
  b.AddStructField("Task", task);
  b.AddStructField("Spec", spec);
  return *b.GetStructValue();
}

data::StructValuePtr ListInput(std::optional<TasksFilterSpec> filter = std::nullopt) {
  bindings::StructValueBuilder b(tasksListInputType(), TypeConverter());
  b.AddStructField("FilterSpec", filter);
  b.AddStructField("ResultSpec", std::optional<TasksGetSpec>());
  return *b.GetStructValue();
}

data::StructValuePtr CancelInput(const std::string& task) {
  bindings::StructValueBuilder b(tasksCancelInputType(), TypeConverter());
  b.AddStructField("Task", task);
  return *b.GetStructValue();
}

std::vector<std::string> MessageIds(const data::ErrorValuePtr& ev) {
  std::vector<std::string> out;
  const auto* msgs = dynamic_cast<const data::ListValue*>(ev->FindField("messages"));
  if (msgs == nullptr) return out;
  for (const auto& m : msgs->List()) {
    auto id = static_cast<const data::StructValue&>(*m).StringField("id");
    out.push_back(id.value_or("?"));
  }
  return out;
}

class TasksApiTest : public ::testing::Test {
 protected:
  TasksApiTest() : fake_(std::make_shared<FakeProvider>()), api_(NewTasksApiInterface(fake_)) {
    fake_->info = Pending();
    auto lp = provider::local::NewLocalProvider("", false);
    local_ = *lp;
    EXPECT_TRUE(local_->AddInterface(api_).has_value());
  }
  core::MethodResultPtr Call(const std::string& op, data::DataValuePtr input) {
    return local_->Invoke("com.tarvik.pqy.tasks", op, std::move(input), core::NewExecutionContext(nullptr, nullptr));
  }

  std::shared_ptr<FakeProvider> fake_;
  std::shared_ptr<TasksApiInterface> api_;
  provider::local::LocalProviderPtr local_;
};

TEST_F(TasksApiTest, DefinitionsDeclareTheErrorsOfEachOperation) {
  EXPECT_EQ(api_->Identifier().Name(), "com.tarvik.pqy.tasks");
  EXPECT_EQ(api_->Definition().MethodIdentifiers().size(), 3u);
  auto get = api_->GetMethodDefinition(core::NewMethodIdentifier("com.other", "get"));
  ASSERT_NE(get, nullptr);
  EXPECT_NE(get->ErrorDefinition("com.tarvik.quarn.std.errors.not_found"), nullptr);
  EXPECT_NE(get->ErrorDefinition("com.tarvik.quarn.std.errors.operation_not_found"), nullptr);  // implicit
  auto list = api_->GetMethodDefinition(core::NewMethodIdentifier("com.tarvik.pqy.tasks", "list"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ErrorDefinition("com.tarvik.quarn.std.errors.not_found"), nullptr);
  EXPECT_EQ(api_->GetMethodDefinition(core::NewMethodIdentifier("com.tarvik.pqy.tasks", "delete")), nullptr);

  const auto* cancel = api_->Metadata("cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->restMetadata.successCode, 204);
  EXPECT_EQ(cancel->restMetadata.dispatchParam, "action=cancel");
  EXPECT_EQ(cancel->restMetadata.errorCodeMap.at("com.tarvik.quarn.std.errors.not_allowed_in_current_state"), 400);
  EXPECT_EQ(api_->Metadata("get")->restMetadata.queryParamsNameMap.at("spec.exclude_result"), "exclude_result");
}

TEST_F(TasksApiTest, GetPassesSpecAndConvertsTheRecord) {
  TasksGetSpec spec;
  spec.ExcludeResult = true;
  auto r = Call("get", GetInput("t1:svc", spec));
  ASSERT_TRUE(r->IsSuccess());
  EXPECT_EQ(fake_->lastTask, "t1:svc");
  ASSERT_TRUE(fake_->lastSpec && fake_->lastSpec->ExcludeResult);
  EXPECT_TRUE(*fake_->lastSpec->ExcludeResult);
  auto back = TypeConverter().ToNative<task::Info>(r->Output(), task::InfoBindingType());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Status, task::kPending);

  Call("get", GetInput("t2:svc"))->IsSuccess();
  EXPECT_FALSE(fake_->lastSpec);
}

TEST_F(TasksApiTest, ProviderErrors) {
  errors::NotFound nf;
  standard::LocalizableMessage m;
  m.Id = "quarn.task.not_found";
  nf.Messages = {m};
  struct Case {
    const char* name;
    const char* op;
    zelc::Error err;
    const char* wantName;
    std::vector<std::string> wantIds;
  } cases[] = {
      {"declared error passes", "get", nf.ToError(), "com.tarvik.quarn.std.errors.not_found", {"quarn.task.not_found"}},
      {"undeclared error", "list", nf.ToError(), "com.tarvik.quarn.std.errors.internal_server_error", {}},
      {"plain error", "cancel", zelc::Error("boom"), "com.tarvik.quarn.std.errors.internal_server_error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->err = c.err;
    data::DataValuePtr in = std::string(c.op) == "get" ? GetInput("x") : std::string(c.op) == "list" ? ListInput()
                                                                                                    : CancelInput("x");
    auto r = Call(c.op, in);
    ASSERT_FALSE(r->IsSuccess());
    EXPECT_EQ(r->Error()->Name(), c.wantName);
    EXPECT_EQ(MessageIds(r->Error()), c.wantIds);
  }
}

TEST_F(TasksApiTest, CancelGivesVoidAndInvalidCallsAreRefused) {
  auto r = Call("cancel", CancelInput("t1:svc"));
  ASSERT_TRUE(r->IsSuccess());
  EXPECT_EQ(r->Output()->Type(), data::DataType::VOID);

  auto bad = api_->Invoke(core::NewExecutionContext(nullptr, nullptr), core::NewMethodIdentifier("x", "Get"),
                          GetInput("t"));
  ASSERT_FALSE(bad->IsSuccess());
  EXPECT_EQ(bad->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");

  auto ec = core::NewExecutionContext(nullptr, nullptr);
  ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{false, true});
  auto stream = api_->Invoke(ec, core::NewMethodIdentifier("com.tarvik.pqy.tasks", "get"), GetInput("t"));
  ASSERT_FALSE(stream->IsSuccess());
  EXPECT_EQ(stream->Error()->Name(), "com.tarvik.quarn.std.errors.invalid_request");
  EXPECT_EQ(MessageIds(stream->Error()),
            std::vector<std::string>{"quarn.protocol.server.response.mono_type_not_acceptable"});

  auto wrongKind = data::NewStructValue("operation-input");
  wrongKind->SetField("task", data::NewIntegerValue(4));
  auto r2 = Call("get", wrongKind);
  ASSERT_FALSE(r2->IsSuccess());
  EXPECT_EQ(r2->Error()->Name(), "com.tarvik.quarn.std.errors.invalid_argument");
}

TEST_F(TasksApiTest, RealManagerBehindTheSkeleton) {
  auto m = tasks::NewInMemoryManager();
  auto api = NewTasksApiInterface(m);
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(), {"svc", "op", bindings::NewStringType()});
  auto id = *m->CreateTask(ctx, {"", {}, false});

  auto list = api->Invoke(ec, core::NewMethodIdentifier("com.tarvik.pqy.tasks", "list"), ListInput());
  ASSERT_TRUE(list->IsSuccess());
  auto tasks = TypeConverter().ToNative<std::map<std::string, task::Info>>(
      list->Output(), api->Metadata("list")->outputType);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->count(id), 1u);

  // The manager refuses filters with an error list does not declare.
  auto filtered = api->Invoke(ec, core::NewMethodIdentifier("com.tarvik.pqy.tasks", "list"), ListInput(TasksFilterSpec{}));
  ASSERT_FALSE(filtered->IsSuccess());
  EXPECT_EQ(filtered->Error()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");

  auto missing = api->Invoke(ec, core::NewMethodIdentifier("com.tarvik.pqy.tasks", "get"), GetInput("nope"));
  ASSERT_FALSE(missing->IsSuccess());
  EXPECT_EQ(missing->Error()->Name(), "com.tarvik.quarn.std.errors.not_found");
}

}  // namespace
}  // namespace quarn::pqy::server
