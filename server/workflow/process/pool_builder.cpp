/*
 * Turns a list of objects into a linked pool by passing over the same tree several times. Tags are
 * indexed first because jumps are looked up by tag, default successors are set before explicit
 * ones override them, and sync objects collect their predecessors only once those links are final.
 * Faults met on the way are marked as properties on the objects, so that one build reports them
 * together at the end.
 */
#include "server/workflow/process/pool_builder.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <utility>

namespace zelc::workflow::process {

namespace {

constexpr const char* kErrDupTag = ".err:DupTag";
constexpr const char* kErrNext = ".err:Next";
constexpr const char* kErrNextOnError = ".err:NextOnError";

using Visit = std::function<void(Object* o, Object* parent)>;

// Depth first: each object, then its branches in order, then its sequence
// successor. With skipTerminal, terminal objects and their branches are left
// out.
void Walk(Object* head, Object* parent, bool skipTerminal, const Visit& visit) {
  for (Object* o = head; o != nullptr; o = o->Seq()) {
    if (skipTerminal && Terminal(o)) continue;
    visit(o, parent);
    for (const ObjectRef& r : o->Outbound) Walk(r.Ref.get(), o, skipTerminal, visit);
  }
}

class poolBuilder {
 public:
  void createIndex(Object* head) {
    Walk(head, nullptr, false, [&](Object* o, Object*) {
      for (const std::string& tag : o->Tags) {
        auto [it, inserted] = tags_.try_emplace(tag, nullptr);
        if (inserted) {
          it->second = o->Ptr();
          if (it->second == nullptr) it->second = Unowned(o);
          continue;
        }
        // The first holder is marked too, so both appear in the error. The property's value is
        // empty: the name alone carries the fault.
        o->AddProperty(kErrDupTag, std::string());
        it->second->AddProperty(kErrDupTag, std::string());
      }
    });
  }

  static void setNext(Object* head) {
    // Walk visits a parent before its branches, so parent->Next is already set when the last
    // object of a branch takes it over. That is how a branch rejoins the sequence after its
    // parent.
    Walk(head, nullptr, true, [](Object* o, Object* parent) {
      if (o->Seq() != nullptr) {
        o->Next = o->Seq();
      } else if (parent != nullptr) {
        o->Next = parent->Next;
      }
    });
  }

  void updateNext(Object* head) {
    Walk(head, nullptr, true, [&](Object* o, Object*) {
      if (std::string next = o->StringProperty(kPropNext); !next.empty()) {
        if (Object* t = byTag(next)) {
          o->Next = t;
        } else {
          o->AddProperty(kErrNext, std::string());
        }
      }
      if (o->SpecAs<ActivitySpec>() == nullptr) return;
      // Tested before the tag lookup so that ignoring wins, and after the jump above so that
      // NextOnError gets the final Next.
      if (!o->StringProperty(kPropNextOnErrorIgnore).empty()) {
        o->NextOnError = o->Next;
        o->NextOnErrorWait = false;
        return;
      }
      std::string onError = o->StringProperty(kPropNextOnError);
      if (onError.empty()) {
        o->NextOnError = o;
        return;
      }
      o->NextOnError = byTag(onError);
      if (o->NextOnError == nullptr) o->AddProperty(kErrNextOnError, std::string());
    });
  }

  void generateObjectID(Object* head, const std::string& prefix) {
    int n = 0;
    for (Object* o = head; o != nullptr; o = o->Seq()) {
      o->ID = prefix + std::to_string(++n);
      ObjectPtr p = o->Ptr();
      index_[o->ID] = p != nullptr ? p : Unowned(o);
    }
    // Each branch extends its owner's ID, so the owners are numbered first: the third object in
    // the first branch of object 2 gets 2[1].3.
    for (Object* o = head; o != nullptr; o = o->Seq()) {
      int k = 0;
      for (const ObjectRef& r : o->Outbound) {
        ++k;
        generateObjectID(r.Ref.get(), fmt::format("{}[{}].", o->ID, k));
      }
    }
  }

  // Objects without Next are skipped together with their branches.
  static void buildSync(Object* head) {
    for (Object* o = head; o != nullptr; o = o->Seq()) {
      if (o->Next == nullptr) continue;
      // Entries come from Next, not from Seq, so a jump or a branch end that leads to a sync
      // object counts as well.
      if (o->Next->SpecAs<SyncSpec>() != nullptr) {
        o->Next->Inbound.push_back(ObjectRef{std::string(), Unowned(o)});
      }
      for (const ObjectRef& r : o->Outbound) buildSync(r.Ref.get());
    }
  }

  void checkErrors(Object* head) {
    Walk(head, nullptr, false, [&](Object* o, Object*) {
      std::string names;
      for (const std::string& p : o->PropertyNames()) {  // already in byte order
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix, which is then cut off: .err:DupTag is reported as DupTag.
        if (p.rfind(kErrPrefix, 0) != 0) continue;
        if (!names.empty()) names += ',';
        names += p.substr(std::string_view(kErrPrefix).size());
      }
      if (!names.empty()) errors_.push_back("[" + o->Name + "]:" + names);
    });
  }

  Object* byTag(const std::string& tag) const {
    auto it = tags_.find(tag);
    return it == tags_.end() ? nullptr : it->second.get();
  }

  std::map<std::string, ObjectPtr> tags_;
  std::map<std::string, ObjectPtr> index_;
  std::vector<std::string> errors_;
};

}  // namespace

Result<Pool> CreatePool(std::string name, std::vector<ObjectPtr> objects) {
  // An absent last entry is looked through to the last present object, so
  // the pool still ends in a terminal object.
  const Object* last = nullptr;
  for (auto it = objects.rbegin(); it != objects.rend() && last == nullptr; ++it) last = it->get();
  // For an empty list last stays null too, so End is added there as well.
  if (last == nullptr || last->Spec != nullptr) objects.push_back(End());
  ObjectPtr head = Sequence(objects);

  poolBuilder b;
  b.createIndex(head.get());
  poolBuilder::setNext(head.get());
  b.updateNext(head.get());
  b.generateObjectID(head.get(), "");
  poolBuilder::buildSync(head.get());
  b.checkErrors(head.get());
  if (!b.errors_.empty()) return Fail(fmt::format("{}", fmt::join(b.errors_, ", ")));

  Pool pool;
  pool.Name = std::move(name);
  pool.Head = std::move(head);
  for (const auto& [tag, o] : b.tags_) {
    // Labels are keyed by Name and not by tag, and the loop must come before tags_ is moved out.
    if (o->SpecAs<LabelSpec>() != nullptr) pool.Labels[o->Name] = o;
  }
  pool.Tags = std::move(b.tags_);
  pool.Index = std::move(b.index_);
  return pool;
}

}  // namespace zelc::workflow::process
