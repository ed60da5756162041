#include "quarnlib/pqy/server/tasks_api.h"

#include <thread>
#include <vector>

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

// The definitions are built at their first read, once, however many
// readers come at the same time: each gets the same one, and the metadata
// carries it.
TEST(TasksApiDefinitions, AreBuiltOnceForReadersAtTheSameTime) {
  auto api = NewTasksApiInterface(std::make_shared<FakeProvider>());
  const auto id = core::NewMethodIdentifier("com.tarvik.pqy.tasks", "list");
  std::vector<core::MethodDefinitionPtr> seen(8);
  std::vector<const protocol::OperationMetadata*> metadata(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      if (i % 2 == 0) {
        seen[i] = api->GetMethodDefinition(id);
      } else {
        metadata[i] = api->Metadata("list");
        seen[i] = api->GetMethodDefinition(id);
      }
    });
  }
  for (auto& t : readers) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]) << i;
    if (i % 2 == 1) {
      ASSERT_NE(metadata[i], nullptr) << i;
      EXPECT_EQ(metadata[i]->methodDefinition.Identifier().Name(), "list");
      EXPECT_NE(metadata[i]->methodDefinition.ErrorDefinition("com.tarvik.quarn.std.errors.invalid_argument"), nullptr);
    }
  }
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

// The manager behind a provider that only forwards: the skeleton converts
// every listed record.
class Forwarding : public TasksProvider {
 public:
  explicit Forwarding(std::shared_ptr<TasksProvider> p) : p_(std::move(p)) {}
  zelc::Status Cancel(const std::string& task, core::ExecutionContext& ec) override { return p_->Cancel(task, ec); }
  zelc::Result<task::Info> Get(const std::string& task, const std::optional<TasksGetSpec>& spec,
                               core::ExecutionContext& ec) override {
    return p_->Get(task, spec, ec);
  }
  zelc::Result<std::map<std::string, task::Info>> List(const std::optional<TasksFilterSpec>& filter,
                                                       const std::optional<TasksGetSpec>& spec,
                                                       core::ExecutionContext& ec) override {
    return p_->List(filter, spec, ec);
  }

 private:
  std::shared_ptr<TasksProvider> p_;
};

// A value tree as text, kinds and names included.
void Dump(const data::DataValue* v, std::string& out) {
  if (v == nullptr) {
    out += "nil";
    return;
  }
  out += data::String(v->Type());
  switch (v->Type()) {
    case data::DataType::STRING:
      out += "'" + std::string(static_cast<const data::StringValue*>(v)->Value()) + "'";
      break;
    case data::DataType::INTEGER:
      out += std::to_string(static_cast<const data::IntegerValue*>(v)->Value());
      break;
    case data::DataType::BOOLEAN:
      out += static_cast<const data::BooleanValue*>(v)->Value() ? "true" : "false";
      break;
    case data::DataType::OPTIONAL:
      out += "(";
      Dump(static_cast<const data::OptionalValue*>(v)->Value().get(), out);
      out += ")";
      break;
    case data::DataType::LIST: {
      const auto* l = static_cast<const data::ListValue*>(v);
      out += l->IsMap() ? "map[" : "[";
      for (const auto& e : l->List()) {
        Dump(e.get(), out);
        out += ",";
      }
      out += "]";
      break;
    }
    case data::DataType::STRUCTURE:
    case data::DataType::ERROR: {
      const auto* st = static_cast<const data::StructValue*>(v);
      out += " " + st->Name() + "{";
      for (const auto& [name, f] : st->Fields()) {
        out += name + "=";
        Dump(f.get(), out);
        out += ",";
      }
      out += "}";
      break;
    }
    default:
      break;
  }
}

std::string Answer(const core::MethodResultPtr& r) {
  std::string out = r->IsSuccess() ? "ok " : "error ";
  Dump(r->IsSuccess() ? r->Output().get() : r->Error().get(), out);
  return out;
}

data::StructValuePtr ListInputWith(std::optional<TasksGetSpec> spec) {
  bindings::StructValueBuilder b(tasksListInputType(), TypeConverter());
  b.AddStructField("FilterSpec", std::optional<TasksFilterSpec>());
  b.AddStructField("ResultSpec", std::move(spec));
  return *b.GetStructValue();
}

TEST(TasksListOfHeldRecords, AnswersWhatConvertingEveryRecordAnswers) {
  auto m = tasks::NewInMemoryManager();
  auto held = provider::local::NewLocalProvider("", false);
  auto converted = provider::local::NewLocalProvider("", false);
  ASSERT_TRUE((*held)->AddInterface(NewTasksApiInterface(m)).has_value());
  ASSERT_TRUE((*converted)->AddInterface(NewTasksApiInterface(std::make_shared<Forwarding>(m))).has_value());
  auto ec = core::NewExecutionContext(nullptr, nullptr);
  auto call = [&](const provider::local::LocalProviderPtr& p, data::DataValuePtr in) {
    return Answer(p->Invoke("com.tarvik.pqy.tasks", "list", std::move(in), ec));
  };
  auto ctx = core::WithTaskInvocationContext(zelc::Context::Background(), {"svc", "op", bindings::NewStringType()});
  standard::LocalizableMessage d;
  d.Id = "demo.description.of.a.task.longer.than.a.short.text";
  d.DefaultMessage = "Demo of {0}";
  d.Args = {"appliance-1"};
  task::Progress progress;
  progress.Total = 10;
  progress.Message.Id = "demo.step";

  auto pending = *m->CreateTask(ctx, {"", d, true});
  auto running = *m->CreateTask(ctx, {"b-running", d, false});
  auto done = *m->CreateTask(ctx, {"a-done", d, false});
  auto failed = *m->CreateTask(ctx, {"", d, false});
  auto changed = *m->CreateTask(ctx, {"", d, false});
  for (const auto& id : {running, done, failed, changed}) {
    auto work = m->StartTaskWithContext(ctx, id, progress);
    ASSERT_TRUE(work.has_value());
  }
  ASSERT_TRUE(m->SetResult(ctx, done, std::string("passed")).has_value());
  ASSERT_TRUE(m->SetError(ctx, failed, zelc::Error("worker failed")).has_value());
  auto info = *m->GetTaskInfo(changed);
  info.Progress->Completed = 7;
  info.Status = task::kBlocked;
  ASSERT_TRUE(m->SetTaskInfo(changed, info).has_value());
  (void)pending;
  // Identifiers alike in their first bytes, short ones and high bytes keep
  // the byte order of the map.
  for (const char* base : {"shared-prefix-b", "shared-prefix-a", "shared-pr", "z", "\xc3\xa9t\xc3\xa9", "a"}) {
    ASSERT_TRUE(m->CreateTask(ctx, {base, d, false}).has_value());
  }

  TasksGetSpec exclude, keep;
  exclude.ExcludeResult = true;
  keep.ExcludeResult = false;
  for (const auto& spec : {std::optional<TasksGetSpec>(), std::optional<TasksGetSpec>(exclude),
                           std::optional<TasksGetSpec>(keep)}) {
    std::string a = call(*held, ListInputWith(spec)), b = call(*converted, ListInputWith(spec));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.rfind("ok LIST", 0), 0u) << a;
    EXPECT_EQ(a.find("'passed'") != std::string::npos, !(spec && *spec->ExcludeResult)) << a;
  }

  // An answer keeps what it showed when the records change afterwards.
  auto before = (*held)->Invoke("com.tarvik.pqy.tasks", "list", ListInputWith(std::nullopt), ec);
  std::string shown = Answer(before);
  ASSERT_TRUE(m->SetError(ctx, changed, zelc::Error("plain failure")).has_value());
  EXPECT_EQ(Answer(before), shown);
  EXPECT_NE(call(*held, ListInputWith(std::nullopt)), shown);
  EXPECT_EQ(call(*held, ListInputWith(std::nullopt)), call(*converted, ListInputWith(std::nullopt)));

  // A filter and a record that does not convert give the errors they gave.
  EXPECT_EQ(call(*held, ListInput(TasksFilterSpec{})), call(*converted, ListInput(TasksFilterSpec{})));
  auto bad = *m->GetTaskInfo(running);
  bad.Progress.reset();
  ASSERT_TRUE(m->SetTaskInfo(running, bad).has_value());
  std::string refused = call(*held, ListInputWith(std::nullopt));
  EXPECT_EQ(refused, call(*converted, ListInputWith(std::nullopt)));
  EXPECT_EQ(refused.rfind("error ", 0), 0u) << refused;
}

}  // namespace
}  // namespace quarn::pqy::server
