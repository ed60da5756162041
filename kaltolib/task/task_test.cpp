/*
 * Runs the task wait against a simulator whose task steps can be scripted, held and released, and
 * checks which reports, information and errors come out. Tests that script a task set its schedule
 * before Start creates the task, then call WaitEx on the reference Start returned. Where a reader
 * or a cancellation matters, a second thread works on the progress queue while the wait runs, and
 * it is joined before its results are read. The last test needs no server and checks fault
 * matching on errors built by hand.
 */
#include "kaltolib/task/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <algorithm>
#include <thread>

#include "kaltolib/client.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "tests/sim/sim_server.h"

namespace kalto::task {
namespace {

using json = nlohmann::json;
using zelc::testsim::SimServer;

const zelc::Context& Bg() {
  static const zelc::Context c = zelc::Context::Background();
  return c;
}

// One simulator serves the suite; each test resets it and logs in anew, so no schedule or session
// carries over.
class TaskWaitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    auto sc = *soap::NewClient(sim_->SdkUrl(), false);
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    auto c = kalto::NewClient(Bg(), sc);
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
    // Starting tasks and reading properties need a session, so the login comes before both.
    ASSERT_TRUE(c_->Login(Bg(), session::UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}));
    pc_ = property::DefaultCollector(c_->API());
  }
  // Returns the new task's reference. A failed call is recorded with EXPECT, since ASSERT can't be
  // used in a function that returns a value, and the reference stays empty.
  types::ManagedObjectReference Start(bool powerOn, const std::string& vm) {
    types::ManagedObjectReference r;
    if (powerOn) {
      types::PowerOnVMTask req;
      req.This = {"VirtualMachine", vm, ""};
      auto t = methods::PowerOnVMTask(Bg(), *c_->API(), req);
      EXPECT_TRUE(t) << t.error().Text();
      if (t) r = t->Returnval;
    } else {
      types::PowerOffVMTask req;
      req.This = {"VirtualMachine", vm, ""};
      auto t = methods::PowerOffVMTask(Bg(), *c_->API(), req);
      EXPECT_TRUE(t) << t.error().Text();
      if (t) r = t->Returnval;
    }
    return r;
  }
  static std::string ServerState(const std::string& task) {
    auto r = sim_->Control("tasks");
    if (!r) return "";
    for (const auto& t : json::parse(*r)) {
      if (t.dump().find("\"" + task + "\"") != std::string::npos) {
        std::string s = t.dump();
        for (const char* st : {"success", "error", "running", "queued"}) {
          if (s.find(std::string("\"") + st + "\"") != std::string::npos) return st;
        }
      }
    }
    return "";
  }

  static SimServer* sim_;
  std::shared_ptr<kalto::Client> c_;
  std::shared_ptr<property::Collector> pc_;
};
SimServer* TaskWaitTest::sim_ = nullptr;

TEST_F(TaskWaitTest, SuccessGivesTheInformation) {
  auto t = Start(false, "vm-43");
  types::TaskInfo info;
  auto st = WaitEx(Bg(), t, *pc_, nullptr, &info);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(info.State, "success");
  EXPECT_EQ(info.Task.Value, t.Value);
}

// Until the reader reads, the wait's progress goes to a queue of one place:
// of queued, running 10 and running 50 only the first the wait saw fits, and
// none holds the wait up; the end waits for the reader. The server holds the
// task at running 50 until the wait has taken that state in (it asked again
// after the server got there), so the reader's start depends on no pace.
TEST_F(TaskWaitTest, SlowReaderMissesProgressButGetsTheEnd) {
  ASSERT_TRUE(sim_->Control("task_schedule", R"({"method":"PowerOffVM_Task","steps":[
      {"state":"queued"},{"state":"running","progress":10,"after_ms":30},
      {"state":"running","progress":50,"after_ms":30,"hold":true},{"state":"success"}]})"));
  auto t = Start(false, "vm-43");
  // With one place, the first report fills the queue and later TrySend calls find no room until
  // the reader takes it.
  auto q = std::make_shared<progress::Queue>(1);
  progress::SinkFunc sink([q] { return q; });
  std::vector<std::string> states;
  bool closed = false;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::thread reader([&] {
    {
      // The reader stays here until letGo sets go, so nothing is taken from the queue while the
      // task is still running.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return go; });
    }
    while (true) {
      auto r = q->Receive(Bg());
      if (!r) {
        // The loop ends on any error, but only a closed queue sets the flag; the check at the end
        // thus shows that WaitEx closed it.
        closed = r.error().Is(zelc::ErrClosed);
        return;
      }
      states.push_back(dynamic_cast<const Progress&>(**r).Info().State);
    }
  });
  types::TaskInfo info;
  zelc::Status st = zelc::Ok();
  // st and info are written by this thread, so the test reads them only after waiter.join().
  std::thread waiter([&] { st = WaitEx(Bg(), t, *pc_, &sink, &info); });
  // Frees the reader and then lets the held task go on to success. Both are needed: the final
  // report waits for the room that the reader makes. It runs twice in a passing test, the second
  // time from Joined, which changes nothing for the reader.
  auto letGo = [&] {
    {
      std::lock_guard l(mu);
      go = true;
    }
    cv.notify_all();
    (void)sim_->Control("task_advance", json{{"task", t.Value}}.dump());
  };
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the program. This object is declared after the threads and so destroyed before them; it
  // releases both and joins them.
  struct Joined {
    std::function<void()> letGo;
    std::thread& a;
    std::thread& b;
    ~Joined() {
      letGo();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joined{letGo, waiter, reader};

  auto eventually = [](const std::function<bool()>& p) {
    // 12000 tries with 5 ms between them give at least 60 seconds before giving up, while a met
    // condition returns at once.
    for (int i = 0; i < 12000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    auto r = sim_->Control("tasks");
    if (!r) return false;
    auto all = json::parse(*r);
    // The answer is an object keyed by task reference. A task not listed yet, or without progress,
    // counts as not there yet and is asked about again.
    return all.contains(t.Value) && all[t.Value].value("progress", 0) == 50;
  })) << "the server never held the task at 50";
  // The wait asks again and finds nothing new: it has taken in running 50.
  ASSERT_TRUE(eventually([&] {
    auto r = sim_->Control("waiting", R"({"current":true})");
    return r && json::parse(*r).get<int>() >= 1;
  })) << "the wait never took in running 50";
  letGo();
  waiter.join();
  reader.join();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(states.size(), 2u) << "one place: the first progress the wait saw, then the end";
  EXPECT_EQ(states.back(), "success");
  EXPECT_TRUE(closed);
  // The success step sets no progress of its own, so the last value, 50, is still in the final
  // information.
  EXPECT_EQ(info.Progress, 50);
}

TEST_F(TaskWaitTest, TaskErrorCarriesItsFault) {
  // The fault has two levels: InvalidState on the outside and, as its faultCause,
  // ManagedObjectNotFound.
  ASSERT_TRUE(sim_->Control("task_schedule", R"({"method":"PowerOnVM_Task","steps":[{"state":"queued"},
      {"state":"error","after_ms":10,"fault":{"type":"InvalidState","message":"the host is in maintenance",
       "fields":{"faultCause":{"_type":"LocalizedMethodFault","fault":{"_type":"ManagedObjectNotFound",
       "obj":{"_ref":"HostSystem:host-22"}},"localizedMessage":"gone"}}}}]})"));
  auto t = Start(true, "vm-42");
  types::TaskInfo info;
  auto st = WaitEx(Bg(), t, *pc_, nullptr, &info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the host is in maintenance");
  // The information is filled in although the wait returns an error.
  EXPECT_EQ(info.State, "error");
  EXPECT_TRUE(fault::Is<types::InvalidState>(st.error()));
  // Matching also looks into the cause. NotFound below is in neither level and must not match.
  EXPECT_TRUE(fault::Is<types::ManagedObjectNotFound>(st.error()));
  EXPECT_FALSE(fault::Is<types::NotFound>(st.error()));
}

TEST_F(TaskWaitTest, CancelledWaitIsNotAFinishedTask) {
  ASSERT_TRUE(sim_->Control("task_schedule", R"({"method":"PowerOffVM_Task","steps":[{"state":"queued"},
      {"state":"running","progress":5,"hold":true},{"state":"success"}]})"));
  auto t = Start(false, "vm-43");
  auto [ctx, cancel] = zelc::WithCancel(Bg());
  // Four places hold both the queued and the running report, so the running one can't be dropped
  // before the canceller reads it.
  auto q = std::make_shared<progress::Queue>(4);
  progress::SinkFunc sink([q] { return q; });
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the wait has seen the held running state.
    while (true) {
      auto r = q->Receive(Bg());
      // If the wait ends early, its closed queue ends this thread too, and the join below can't
      // hang.
      if (!r) return;
      if (dynamic_cast<const Progress&>(**r).Info().State == "running") break;
    }
    cancel();
  });
  types::TaskInfo info;
  auto st = WaitEx(ctx, t, *pc_, &sink, &info);
  // Joined before the first ASSERT, which could otherwise leave the test with the thread still
  // joinable.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(zelc::ErrCanceled)) << st.error().Text();
  EXPECT_TRUE(q->Closed());
  // The simulator still accepts an advance for this task: cancelling the wait did not end the task
  // itself.
  ASSERT_TRUE(sim_->Control("task_advance", json{{"task", t.Value}}.dump()));
}

TEST(FaultIsTest, Table) {
  auto soapFault = [](xml::Any f) {
    soap::Fault sf;
    sf.Code = "ServerFaultCode";
    sf.Detail.Fault = std::move(f);
    return soap::WrapSoapFault(sf);
  };
  types::ManagedObjectNotFound monf;
  types::InvalidState caused;
  // Puts the looked-for fault one level down, as the cause of an InvalidState, so that the row
  // built from it can match only through the cause.
  caused.FaultCause.emplace().Fault = monf;
  zelc::Error fromTask = NewError(types::LocalizedMethodFault{{}, xml::Poly<types::MethodFault>(caused), "m"}, {});
  // The rows vary how the fault is packed: plain, wrapped, joined, inside a task error or in a
  // result. Types are compared exactly, so InvalidPowerState does not match InvalidState, which it
  // extends. A null target matches only when there is no error at all.
  struct Case {
    const char* name;
    std::optional<zelc::Error> err;
    const xml::Type* target;
    bool want;
  } cases[] = {
      {"soap fault of the type", soapFault(xml::Any::Of(monf)), xml::TypeOf<types::ManagedObjectNotFound>(), true},
      {"soap fault of another type", soapFault(xml::Any::Of(types::NotFound{})),
       xml::TypeOf<types::ManagedObjectNotFound>(), false},
      {"an extending fault does not match", soapFault(xml::Any::Of(types::InvalidPowerState{})),
       xml::TypeOf<types::InvalidState>(), false},
      {"wrapped", zelc::Error::Wrap(soapFault(xml::Any::Of(monf)), "reading"), xml::TypeOf<types::ManagedObjectNotFound>(), true},
      {"joined", fault::Join({zelc::Error("other"), soapFault(xml::Any::Of(monf))}),
       xml::TypeOf<types::ManagedObjectNotFound>(), true},
      {"task error through its cause", fromTask, xml::TypeOf<types::ManagedObjectNotFound>(), true},
      {"fault in a result", soap::WrapZyvoFault(xml::Any::Of(types::NoPermission{})), xml::TypeOf<types::NoPermission>(), true},
      {"plain error", zelc::Error("x"), xml::TypeOf<types::ManagedObjectNotFound>(), false},
      {"no target, no error", std::nullopt, nullptr, true},
      {"no target, an error", zelc::Error("x"), nullptr, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(fault::Is(tc.err, tc.target), tc.want);
  }
}

}  // namespace
}  // namespace kalto::task
