/*
 * Implements the graph a workflow definition is written as. The constructors make nodes, Sequence
 * chains them through owning links, and When and Split hang the heads of such chains below a node
 * as branches. Settings without a field of their own go into a property map with its own mutex, so
 * they can be set while other threads read them; names, tags and links have no such guard. Once
 * pools are built, Process finds them by name and their objects by tag.
 */
#include "server/workflow/process/process.h"

#include <fmt/format.h>

#include <utility>

namespace zelc::workflow::process {

namespace {

// The index is the bit number, so the order must follow the constants in process.h: READY (1) is
// entry 0 and STOP (16) is entry 4.
constexpr const char* kCodeNames[] = {"READY", "RUN", "COMPLETE", "ERROR", "STOP"};
constexpr const char* kFlagNames[] = {"Wait", "Notify", "Suspend", "Ignore"};

// Names the set bits from the lowest up, separated by commas. Bits at or above N have no name and
// are dropped.
template <std::size_t N>
std::string JoinBits(unsigned bits, const char* const (&names)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (!out.empty()) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace

std::string State::String() const {
  // Without a code the flags are not shown either. A code made only of unnamed bits is not zero,
  // so it gives an empty name instead of "-".
  if (Code == 0) return "-";
  std::string out = JoinBits(Code, kCodeNames);
  std::string flags = JoinBits(Flags, kFlagNames);
  if (!flags.empty()) out += "." + flags;
  return out;
}

ObjectPtr Object::With(std::initializer_list<Option> options) {
  for (const Option& o : options) {
    // Calling an empty std::function would throw, so an empty option is skipped.
    if (o) o(*this);
  }
  return Ptr();
}

ObjectPtr Object::When(std::string outcome, std::vector<ObjectPtr> objects) {
  Outbound.push_back(ObjectRef{std::move(outcome), Sequence(objects)});
  // The call has to return the object for chaining, so the mistake is kept as a property whose
  // name carries the text. An object without a Spec counts as a non-activity too.
  if (SpecAs<ActivitySpec>() == nullptr) AddProperty(std::string(kErrPrefix) + "When()", std::string());
  return Ptr();
}

void Object::AddProperty(const std::string& name, std::any value) {
  // std::any keeps the exact type, so a literal would stay a const char* and StringProperty()
  // would not see it as text. The copy also frees the value from the caller's buffer.
  if (const char* const* c = std::any_cast<const char*>(&value)) value = std::string(*c);
  std::lock_guard lock(propertiesLock_);
  properties_[name] = std::move(value);
}

std::any Object::Property(const std::string& name) const {
  // The value is copied while the lock is held, so a later AddProperty() cannot change what the
  // caller got.
  std::lock_guard lock(propertiesLock_);
  auto it = properties_.find(name);
  return it == properties_.end() ? std::any() : it->second;
}

std::string Object::StringProperty(const std::string& name) const {
  std::lock_guard lock(propertiesLock_);
  auto it = properties_.find(name);
  if (it == properties_.end()) return {};
  // The pointer form of any_cast gives null for another type instead of throwing.
  const std::string* s = std::any_cast<std::string>(&it->second);
  return s != nullptr ? *s : std::string();
}

std::vector<std::string> Object::PropertyNames() const {
  std::lock_guard lock(propertiesLock_);
  std::vector<std::string> names;
  names.reserve(properties_.size());
  for (const auto& [k, v] : properties_) names.push_back(k);
  return names;
}

Object* Object::FindOutbound(std::string_view outcome) const {
  // Outcomes may repeat; the branch added first wins and later ones with the same text are not
  // reached here.
  for (const ObjectRef& r : Outbound) {
    if (r.Outcome == outcome) return r.Ref.get();
  }
  return nullptr;
}

std::optional<ProgressSpec> Object::GetProgress() const {
  std::any v = Property(kPropProgress);
  // p points into the local copy v, so the spec is returned by value.
  if (const ProgressSpec* p = std::any_cast<ProgressSpec>(&v)) return *p;
  return std::nullopt;
}

std::optional<ProgressSpec> Object::GetProgressOnExit() const {
  std::any v = Property(kPropProgressOnExit);
  if (const ProgressSpec* p = std::any_cast<ProgressSpec>(&v)) return *p;
  return std::nullopt;
}

std::string String(const Object* o) {
  if (o == nullptr) return "<>";
  std::string label = o->Name;
  bool isLabel = o->SpecAs<LabelSpec>() != nullptr;
  std::string tags;
  for (const std::string& t : o->Tags) {  // a std::set is already in byte order
    // A label always has its own name as a tag, which would only repeat the text before it.
    if (isLabel && t == o->Name) continue;
    if (!tags.empty()) tags += ',';
    tags += t;
  }
  if (!tags.empty()) label += " [tags:" + tags + "]";
  if (o->Spec != nullptr) return fmt::format("<{}:{}> {}", o->ID, o->Spec->String(), label);
  return fmt::format("<{}> {}", o->ID, label);
}

ObjectPtr Activity(Execute execute, std::string name, std::vector<std::string> args) {
  auto o = std::make_shared<Object>();
  o->Name = std::move(name);
  if (!args.empty()) o->Name += "(" + fmt::format("{}", fmt::join(args, ",")) + ")";
  o->NextOnErrorWait = true;
  o->Spec = std::make_shared<ActivitySpec>(std::move(execute), false, std::string());
  return o;
}

ObjectPtr Label(std::string name) {
  auto o = std::make_shared<Object>();
  o->Name = std::move(name);
  o->Spec = std::make_shared<LabelSpec>();
  // Lets the label be found by tag as well, so its name must not be used as a tag elsewhere in the
  // pool.
  o->addTag(o->Name);
  return o;
}

ObjectPtr Split(std::string name, std::vector<ObjectPtr> branches) {
  auto o = std::make_shared<Object>();
  o->Name = std::move(name);
  o->Spec = std::make_shared<SplitSpec>();
  for (ObjectPtr& b : branches) o->Outbound.push_back(ObjectRef{std::string(), std::move(b)});
  return o;
}

ObjectPtr Join(std::string name) {
  auto o = std::make_shared<Object>();
  o->Name = std::move(name);
  o->Spec = std::make_shared<SyncSpec>();
  return o;
}

ObjectPtr End() {
  // Leaving Spec unset is what makes the object terminal.
  auto o = std::make_shared<Object>();
  o->Name = "#end";
  return o;
}

ObjectPtr Sequence(const std::vector<ObjectPtr>& objects) {
  ObjectPtr head;
  Object* tail = nullptr;
  for (const ObjectPtr& o : objects) {
    if (head == nullptr) head = o;
    // Walk o's own chain; the links are re-set as they are, which keeps the
    // chain intact and appends it to the one built so far.
    ObjectPtr a = o;
    // For x->y followed by z, the first walk ends with tail at y, so z is hung after y and not
    // after x. The objects must be distinct and none may already follow an earlier one: a second
    // visit would link the tail to itself and the walk would not end.
    while (a != nullptr) {
      if (tail != nullptr) tail->SetSeq(a);
      tail = a.get();
      a = a->SeqPtr();
    }
  }
  if (tail != nullptr) tail->SetSeq(nullptr);
  return head;
}

const Pool& Process::Pool(std::string_view name) const {
  // Static, so the returned reference outlives the call. A reference to a found pool lasts only as
  // long as its element in Pools.
  static const process::Pool kEmpty;
  for (const process::Pool& p : Pools) {
    if (p.Name == name) return p;
  }
  return kEmpty;
}

ObjectPtr Process::ObjectByTag(std::string_view pool, const std::string& tag) const {
  // An unknown pool needs no check of its own: the empty pool has no tags, so the search fails.
  const process::Pool& p = Pool(pool);
  auto it = p.Tags.find(tag);
  return it == p.Tags.end() ? nullptr : it->second;
}

}  // namespace zelc::workflow::process
