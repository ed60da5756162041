// The workflow process model: objects (activities, labels, splits, syncs and
// terminal objects), the state an object is in during one event, and the
// pools and processes that the engine runs.
//
//   using namespace zelc::workflow::process;
//   auto head = Sequence(Label("start"),
//                        Activity(fetch, "Fetch", {"repo"})->With(OnErrorRetry(2)),
//                        End());
//   auto pool = CreatePool("main", {head});   // see pool_builder.h
//
// Ownership: an object owns the rest of its sequence (its `seq` link) and the
// heads of its outbound branches; the links the pool builder adds (`Next`,
// `NextOnError`, `Inbound`) do not own, so a built pool has no ownership
// cycles. A `Pool` keeps every object alive through its maps.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelc::workflow::process {

// One bit per code; 0 means "not set".
using StateCode = std::uint16_t;
inline constexpr StateCode READY = 1;
inline constexpr StateCode RUN = 2;
inline constexpr StateCode COMPLETE = 4;
inline constexpr StateCode ERROR = 8;
inline constexpr StateCode STOP = 16;

// A set of bits.
using StateFlag = std::uint16_t;
inline constexpr StateFlag Wait = 1;     // held until notified
inline constexpr StateFlag Notify = 2;   // releases a waiting object
inline constexpr StateFlag Suspend = 4;  // parked while the engine suspends
inline constexpr StateFlag Ignore = 8;   // recorded, does not move the flow

// The state of one object in one event. JSON form {"c":code,"f":flags},
// "f" left out when 0 (written by the execution state's codec).
struct State {
  StateCode Code = 0;
  StateFlag Flags = 0;

  bool Is(StateCode code) const { return Code == code; }
  bool NotSet() const { return Code == 0; }
  State With(StateFlag flag) const { return State{Code, static_cast<StateFlag>(Flags | flag)}; }
  State Clear(StateFlag flag) const {
    return State{Code, static_cast<StateFlag>(Flags & ~flag)};
  }
  bool Wait() const { return (Flags & process::Wait) != 0; }
  bool Notify() const { return (Flags & process::Notify) != 0; }
  bool Suspend() const { return (Flags & process::Suspend) != 0; }
  bool Ignore() const { return (Flags & process::Ignore) != 0; }
  // "-" for no code, else "RUN.Wait,Suspend" style.
  std::string String() const;

  friend bool operator==(const State&, const State&) = default;
};

class Object;
using ObjectPtr = std::shared_ptr<Object>;

// What an activity body returns: the outcome text selects a branch; a
// failure may come with an outcome of its own.
struct ExecResult {
  std::string Outcome;
  std::optional<zelc::Error> Err;
};

// The body of an activity.
class Execute {
 public:
  using Fn = std::function<ExecResult(const Context&)>;
  Execute() = default;
  // Implicit, so that a lambda can be passed where an Execute is expected.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Execute> &&
             std::is_invocable_r_v<ExecResult, F&, const Context&>)
  Execute(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT(google-explicit-constructor)
  // REQUIRES: the body is set.
  ExecResult Call(const Context& ctx) const { return fn_(ctx); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// Gives one argument of a progress message when the progress is reported.
using ValueReader = std::function<std::string(const Context&)>;

// A branch (outbound: Ref is the head it owns) or an arrival at a sync
// (inbound: Ref does not own, see Unowned).
struct ObjectRef {
  std::string Outcome;
  ObjectPtr Ref;
};

// A pointer that refers to the object without keeping it alive.
inline ObjectPtr Unowned(Object* o) { return ObjectPtr(ObjectPtr(), o); }

struct SpanDef {
  std::string Name;
  std::string Parent;  // empty for a top-level span
  friend bool operator==(const SpanDef&, const SpanDef&) = default;
};

struct ProgressSpec {
  std::int64_t Progress = 0;
  std::string Message;
  std::vector<ValueReader> Args;
};

// The kind of an object.
class ObjectSpec {
 public:
  virtual ~ObjectSpec() = default;
  // The part of code in which an object of this kind can be held by a wait.
  virtual StateCode CanWait(StateCode code) const = 0;
  // The code an object of this kind starts with when the flow enters it.
  virtual StateCode EntryState() const = 0;
  virtual std::string String() const = 0;
};

class ActivitySpec final : public ObjectSpec {
 public:
  ActivitySpec(process::Execute execute, bool testSupport, std::string testSpec)
      : Execute(std::move(execute)), TestSupport(testSupport), TestSpec(std::move(testSpec)) {}
  StateCode CanWait(StateCode code) const override { return code & (READY | COMPLETE); }
  StateCode EntryState() const override { return READY; }
  std::string String() const override { return "A"; }

  process::Execute Execute;
  bool TestSupport = false;
  std::string TestSpec;
};

class LabelSpec final : public ObjectSpec {
 public:
  StateCode CanWait(StateCode code) const override { return code & RUN; }
  StateCode EntryState() const override { return RUN; }
  std::string String() const override { return "L"; }
};

class SplitSpec final : public ObjectSpec {
 public:
  StateCode CanWait(StateCode code) const override { return code & READY; }
  StateCode EntryState() const override { return READY; }
  std::string String() const override { return "Split"; }
};

// A join: every arrival enters with READY, the last one completes it.
class SyncSpec final : public ObjectSpec {
 public:
  StateCode CanWait(StateCode code) const override { return code & READY; }
  StateCode EntryState() const override { return READY; }
  std::string String() const override { return "Sync"; }
};

using Option = std::function<void(Object&)>;

// One node of a workflow. Made by the constructors below; built into a pool
// once by CreatePool, read only afterwards (text properties may still be set,
// see AddProperty).
class Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::string ID;    // assigned by the pool builder
  std::string Name;  // as the constructor gave it
  std::set<std::string> Tags;
  StateCode Wait = 0;  // wait points applied when a pool starts or resumes
  Object* Next = nullptr;         // set by the pool builder
  Object* NextOnError = nullptr;  // set by the pool builder
  bool NextOnErrorWait = false;
  std::int64_t RetryOnError = 0;
  std::vector<ObjectRef> Inbound;   // arrivals at a sync
  std::vector<ObjectRef> Outbound;  // outcome branches or split branches
  std::shared_ptr<const ObjectSpec> Spec;  // none: a terminal object

  // Applies the options in order; returns this object.
  ObjectPtr With(std::initializer_list<Option> options);
  template <class... O>
    requires(std::convertible_to<O, Option> && ...)
  ObjectPtr With(O&&... options) {
    return With({Option(std::forward<O>(options))...});
  }
  // Adds an outcome branch made of the objects chained with Sequence. On an
  // object that is not an activity the branch is still added and the build
  // will fail with "When()".
  ObjectPtr When(std::string outcome, std::vector<ObjectPtr> objects);
  template <class... O>
    requires(std::convertible_to<O, ObjectPtr> && ...)
  ObjectPtr When(std::string outcome, O&&... objects) {
    return When(std::move(outcome), std::vector<ObjectPtr>{ObjectPtr(std::forward<O>(objects))...});
  }

  // Sets a property, replacing an earlier value. A C string is stored as
  // std::string. Safe against concurrent readers.
  void AddProperty(const std::string& name, std::any value);
  // The value, or an empty any when absent.
  std::any Property(const std::string& name) const;
  // The property as text; empty when absent or not text.
  std::string StringProperty(const std::string& name) const;
  // The names of all properties, in ascending byte order.
  std::vector<std::string> PropertyNames() const;

  // The next object of the same sequence.
  Object* Seq() const { return seq_.get(); }
  const ObjectPtr& SeqPtr() const { return seq_; }
  void SetSeq(ObjectPtr next) { seq_ = std::move(next); }
  // An owning pointer to this object (none for an object not made by
  // make_shared).
  ObjectPtr Ptr() { return weak_from_this().lock(); }

  // The head of the first branch whose outcome equals outcome; none when no
  // branch matches.
  Object* FindOutbound(std::string_view outcome) const;
  std::optional<ProgressSpec> GetProgress() const;
  std::optional<ProgressSpec> GetProgressOnExit() const;

  template <class S>
  const S* SpecAs() const {
    return dynamic_cast<const S*>(Spec.get());
  }

  void addTag(const std::string& tag) { Tags.insert(tag); }

 private:
  ObjectPtr seq_;
  mutable std::mutex propertiesLock_;
  std::map<std::string, std::any> properties_;
};

// True for no object or an object without a kind.
inline bool Terminal(const Object* o) { return o == nullptr || o->Spec == nullptr; }
// "<ID:kind> Name [tags:a,b]", "<ID> Name" for a terminal object, "<>" for none.
std::string String(const Object* o);
inline std::string String(const ObjectPtr& o) { return String(o.get()); }

// Constructors.
// Name is "name(a,b)" with args, the name alone without.
ObjectPtr Activity(Execute execute, std::string name, std::vector<std::string> args = {});
ObjectPtr Label(std::string name);
ObjectPtr Split(std::string name, std::vector<ObjectPtr> branches = {});
// Where the branches of the split right before it meet again: the flow goes
// on once the split and each of its branches have arrived.
ObjectPtr Join(std::string name);
ObjectPtr End();
// Chains the objects (each with its existing chain) and returns the first
// present one. Absent objects are skipped.
ObjectPtr Sequence(const std::vector<ObjectPtr>& objects);
template <class... O>
  requires(std::convertible_to<O, ObjectPtr> && ...)
ObjectPtr Sequence(O&&... objects) {
  return Sequence(std::vector<ObjectPtr>{ObjectPtr(std::forward<O>(objects))...});
}

// A built, runnable sequence of objects.
struct Pool {
  std::string Name;
  ObjectPtr Head;
  std::map<std::string, ObjectPtr> Labels;
  std::map<std::string, ObjectPtr> Tags;
  std::map<std::string, ObjectPtr> Index;
};

struct Process {
  std::string Name;
  std::vector<process::Pool> Pools;

  // The first pool of that name; an empty pool when none.
  const process::Pool& Pool(std::string_view name) const;
  // None when the pool or the tag is unknown.
  ObjectPtr ObjectByTag(std::string_view pool, const std::string& tag) const;
};

// Property names with a fixed meaning.
inline constexpr const char* kPropNext = ".next";
inline constexpr const char* kPropNextOnError = ".nextOnError";
inline constexpr const char* kPropNextOnErrorIgnore = ".nextOnErrorIgnore";
inline constexpr const char* kPropProgress = ".progress";
inline constexpr const char* kPropProgressOnExit = ".progressOnExit";
inline constexpr const char* kPropSpanStart = "span-start";
inline constexpr const char* kPropSpanEnd = "span-end";
inline constexpr const char* kErrPrefix = ".err:";

}  // namespace zelc::workflow::process
