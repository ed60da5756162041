/*
 * Reads properties of server objects, waits for their changes, and tests values against match
 * entries. A read sends one request for many objects. A wait registers a filter and then asks in a
 * loop, passing the version of the last update set with the next request. The free wait functions
 * wrap that loop: they create the server object it needs and release it whether the wait succeeds
 * or fails. A collector runs one wait at a time. Matching works only on values already received
 * and makes no calls.
 */
#include "kaltolib/property/property.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/context_keys.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::property {

namespace {

// A context that neither ends nor has a deadline, keeping the caller's
// operation ID: server objects are released even for a cancelled caller.
zelc::Context Fresh(const zelc::Context& ctx) {
  zelc::Context bg = zelc::Context::Background();
  if (const std::string* id = ctx.Value(zelc::kSoapOpIDKey)) bg = zelc::WithValue(bg, zelc::kSoapOpIDKey, *id);
  return bg;
}

// Merges the result of a wait with that of the cleanup after it. If one failed, that one is
// returned; if both failed, the text names both and the wait's error is the cause, so a caller
// that tests for a particular fault still finds the one that ended the wait.
zelc::Status Combine(const zelc::Status& wait, const zelc::Status& destroy, std::string_view what) {
  if (destroy) return wait;
  if (wait) return destroy;
  return zelc::Fail(zelc::Error::WithCause(fmt::format("destroy {} failed with {} after failing to wait for updates: {}",
                                                       what, destroy.error().Text(), wait.error().Text()),
                                           wait.error()));
}

}  // namespace

// The reference is cleared only after the server has confirmed, so a failed call leaves it in
// place for another attempt.
zelc::Status Filter::Destroy(const zelc::Context& ctx) {
  types::DestroyPropertyFilter req;
  req.This = ref_;
  auto r = methods::DestroyPropertyFilter(ctx, *rt_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  ref_ = Ref{};
  return zelc::Ok();
}

// Adds one object entry and one property entry per call, and returns the filter so that calls can
// be chained. The type is given apart from the object because with a selectSet the properties may
// be wanted from other objects than the starting one. No paths means all properties of the type.
WaitFilter& WaitFilter::Add(const Ref& obj, std::string type, std::vector<std::string> paths,
                            std::vector<xml::Poly<types::SelectionSpec>> selectSet) {
  types::ObjectSpec os;
  os.Obj = obj;
  os.SelectSet = std::move(selectSet);
  Request.Spec.ObjectSet.push_back(std::move(os));
  types::PropertySpec ps;
  ps.Type = std::move(type);
  if (paths.empty()) {
    ps.All = true;
  } else {
    ps.PathSet = std::move(paths);
  }
  Request.Spec.PropSet.push_back(std::move(ps));
  return *this;
}

// Wraps the collector named in the client's service content; no call is made and nothing new is
// created on the server.
std::shared_ptr<Collector> DefaultCollector(const zyvo25::ClientPtr& c) {
  return std::make_shared<Collector>(c, c->ServiceContent.PropertyCollector);
}

// The new collector exists on the server until Destroy is called; this code does not do so when
// the pointer is dropped.
zelc::Result<std::shared_ptr<Collector>> Collector::Create(const zelc::Context& ctx) {
  types::CreatePropertyCollector req;
  req.This = ref_;
  auto r = methods::CreatePropertyCollector(ctx, *rt_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::make_shared<Collector>(rt_, r->Returnval);
}

zelc::Status Collector::Destroy(const zelc::Context& ctx) {
  types::DestroyPropertyCollector req;
  req.This = ref_;
  auto r = methods::DestroyPropertyCollector(ctx, *rt_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  ref_ = Ref{};
  return zelc::Ok();
}

zelc::Result<std::shared_ptr<Filter>> Collector::CreateFilter(const zelc::Context& ctx, types::CreateFilter req) {
  // Whatever reference the caller put into the request is replaced by this collector's own.
  req.This = ref_;
  auto r = methods::CreateFilter(ctx, *rt_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::make_shared<Filter>(rt_, r->Returnval);
}

zelc::Status Collector::CancelWaitForUpdates(const zelc::Context& ctx) {
  types::CancelWaitForUpdates req;
  req.This = ref_;
  auto r = methods::CancelWaitForUpdates(ctx, *rt_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Result<std::vector<types::ObjectContent>> Collector::RetrieveProperties(const zelc::Context& ctx,
                                                                             types::RetrieveProperties req,
                                                                             std::vector<int32_t> maxObjects) {
  // The vector stands for an optional argument: empty leaves the limit unset, one value sets it,
  // and more are refused before any call.
  if (maxObjects.size() > 1) return zelc::Fail("maxObjectsArgs accepts a single value");
  types::RetrieveOptions opts;
  if (!maxObjects.empty()) opts.MaxObjects = maxObjects[0];
  return mo::RetrievePropertiesEx(ctx, *rt_, ref_, opts, std::move(req.SpecSet));
}

zelc::Status Collector::Retrieve(const zelc::Context& ctx, const std::vector<Ref>& objs,
                                 const std::vector<std::string>& paths, const xml::Type* dstType, void* dst) {
  if (objs.empty()) return zelc::Fail("object references is empty");
  types::PropertyFilterSpec spec;
  std::set<std::string, std::less<>> seen;
  for (const Ref& o : objs) {
    // Properties are asked for once per type, objects once per reference: two virtual machines and
    // one host give two property entries and three object entries. All types share the same path
    // list.
    if (seen.insert(o.Type).second) {
      types::PropertySpec ps;
      ps.Type = o.Type;
      if (paths.empty()) {
        ps.All = true;
      } else {
        ps.PathSet = paths;
      }
      spec.PropSet.push_back(std::move(ps));
    }
    types::ObjectSpec os;
    os.Obj = o;
    os.Skip = false;
    spec.ObjectSet.push_back(std::move(os));
  }
  types::RetrieveProperties req;
  req.SpecSet.push_back(std::move(spec));
  auto contents = RetrieveProperties(ctx, std::move(req));
  if (!contents) return zelc::Fail(contents.error());
  // A caller that asks for the raw contents gets them moved out unchanged. The type comparison is
  // what makes the cast of dst valid.
  if (dstType == xml::TypeOf<std::vector<types::ObjectContent>>()) {
    *static_cast<std::vector<types::ObjectContent>*>(dst) = std::move(*contents);
    return zelc::Ok();
  }
  return mo::LoadObjectContent(*contents, true, dstType, dst);
}

zelc::Status Collector::WaitForUpdatesEx(const zelc::Context& ctx, WaitFilter& f, const UpdateFunc& cb) {
  // A second wait on the same collector fails at once instead of queueing behind the first, which
  // may last without limit. The lock is held until this method returns, callbacks included, so a
  // callback must not start another wait on this collector.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return zelc::Fail(zelc::Error(kErrConcurrentCollector));
  types::WaitForUpdatesEx req;
  req.This = ref_;
  if (f.Options) req.Options = *f.Options;
  while (true) {
    auto res = methods::WaitForUpdatesEx(ctx, *rt_, req);
    if (!res) {
      auto cerr = ctx.Err();
      // Only a cancelled context takes this path; after a passed deadline the error is returned
      // without a cancel call. The cancel needs a fresh context, since the caller's own has
      // already ended.
      if (cerr && cerr->Is(zelc::ErrCanceled)) {
        // The server keeps waiting unless told; the caller learns that it
        // was cancelled, not that the wait ended.
        auto st = CancelWaitForUpdates(Fresh(ctx));
        if (!st) {
          return zelc::Fail(zelc::Error::WithCause(
              fmt::format("{} (CancelWaitForUpdates failed: {})", res.error().Text(), st.error().Text()), res.error()));
        }
      }
      return zelc::Fail(res.error());
    }
    if (!res->Returnval) {
      // An answer without an update set ends the wait successfully if the caller set a maximum
      // wait. Without one the same request is sent again, with its version unchanged.
      if (f.Options && f.Options->MaxWaitSeconds) return zelc::Ok();
      continue;
    }
    types::UpdateSet& set = *res->Returnval;
    // The version is taken over before the callbacks run, and the next request continues from it.
    req.Version = set.Version;
    // Set before the callbacks, so that they can read from the filter whether this update set is
    // partial.
    f.Truncated = set.Truncated.value_or(false);
    if (set.FilterSet.empty()) {
      // The callback still hears of an update set without filters, through an empty list, but its
      // return value cannot end the wait here.
      std::vector<types::ObjectUpdate> none;
      (void)cb(none);
    }
    for (types::PropertyFilterUpdate& fu : set.FilterSet) {
      // All objects of this filter update are checked before its callback runs, and the first
      // missing property becomes the error. Callbacks for earlier filter updates of the same set
      // have already run by then.
      if (f.FailOnMissing) {
        for (const types::ObjectUpdate& ou : fu.ObjectSet) {
          if (!ou.MissingSet.empty()) return zelc::Fail(soap::WrapZyvoFault(ou.MissingSet[0].Fault.Fault));
        }
      }
      // True means the caller has seen enough: the wait ends with success, and the remaining
      // filter updates of this set are not delivered.
      if (cb(fu.ObjectSet)) return zelc::Ok();
    }
  }
}

// Waits on the caller's own collector and adds a filter to it only for the length of the wait.
// Filters already on that collector also report their updates to cb.
zelc::Status WaitForUpdatesEx(const zelc::Context& ctx, Collector& c, WaitFilter& f, const UpdateFunc& cb) {
  auto filter = c.CreateFilter(ctx, f.Request);
  if (!filter) return zelc::Fail(filter.error());
  zelc::Status wait = c.WaitForUpdatesEx(ctx, f, cb);
  zelc::Status destroy = (*filter)->Destroy(Fresh(ctx));
  return Combine(wait, destroy, "property filter");
}

zelc::Status WaitForUpdates(const zelc::Context& ctx, Collector& c, WaitFilter& f, const UpdateFunc& cb) {
  // A collector of its own lets this wait run beside others started from c, since the lock belongs
  // to the new one.
  auto pc = c.Create(ctx);
  if (!pc) return zelc::Fail(pc.error());
  // The lambda catches the early return of a failed CreateFilter, so that the collector is
  // destroyed on that path as well. The filter gets no Destroy of its own.
  zelc::Status wait = [&]() -> zelc::Status {
    auto filter = (*pc)->CreateFilter(ctx, f.Request);
    if (!filter) return zelc::Fail(filter.error());
    return (*pc)->WaitForUpdatesEx(ctx, f, cb);
  }();
  zelc::Status destroy = (*pc)->Destroy(Fresh(ctx));
  return Combine(wait, destroy, "property collector");
}

zelc::Status Wait(const zelc::Context& ctx, Collector& c, const Ref& obj, std::vector<std::string> paths,
                  const std::function<bool(std::vector<types::PropertyChange>&)>& cb) {
  WaitFilter f;
  // The object's own type is used, so the paths are read on the object itself and no selection
  // leads further.
  f.Add(obj, obj.Type, std::move(paths));
  return WaitForUpdates(ctx, c, f, [&](std::vector<types::ObjectUpdate>& ups) {
    for (types::ObjectUpdate& u : ups) {
      // The first true ends the wait; later objects in the same list are not shown to cb.
      if (cb(u.ChangeSet)) return true;
    }
    return false;
  });
}

// --- Match ------------------------------------------------------------------

namespace {

bool DeepEqual(const xml::Type* t, const void* a, const void* b);

// Values of different concrete types are unequal even if their contents look alike: a 32-bit 5
// does not equal a 64-bit 5. This check also gives DeepEqual its precondition that both pointers
// have the type t.
bool DeepEqualAny(const xml::Any& a, const xml::Any& b) {
  if (a.ConcreteType() != b.ConcreteType()) return false;
  if (a.Empty()) return true;
  return DeepEqual(a.ConcreteType(), a.Ptr(), b.Ptr());
}

// Compares two values of the same type t by walking its description. The const_casts are needed
// because the accessors take non-const pointers; nothing is written through them.
bool DeepEqual(const xml::Type* t, const void* a, const void* b) {
  namespace d = xml::detail;
  switch (t->kind) {
    case xml::Kind::Bool: return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case xml::Kind::String: return *t->str(const_cast<void*>(a)) == *t->str(const_cast<void*>(b));
    case xml::Kind::Float32:
    case xml::Kind::Float64: return d::GetFloat(t, a) == d::GetFloat(t, b);
    case xml::Kind::List:
    case xml::Kind::Array: {
      size_t n = t->len(a);
      // Lengths are compared first, so the index calls stay within both lists.
      if (n != t->len(b)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!DeepEqual(t->elem(), t->index(const_cast<void*>(a), i), t->index(const_cast<void*>(b), i))) return false;
      }
      return true;
    }
    case xml::Kind::Optional: {
      void* x = t->get(const_cast<void*>(a));
      void* y = t->get(const_cast<void*>(b));
      // With at least one side absent, the two are equal only if both are.
      if (x == nullptr || y == nullptr) return x == y;
      return DeepEqual(t->elem(), x, y);
    }
    case xml::Kind::Poly: return DeepEqualAny(*t->any(const_cast<void*>(a)), *t->any(const_cast<void*>(b)));
    case xml::Kind::Record:
      for (const xml::Member& m : t->members) {
        if (!DeepEqual(m.type(), m.addr(const_cast<void*>(a)), m.addr(const_cast<void*>(b)))) return false;
      }
      return true;
    // Maps are not compared and count as unequal, even a map with itself.
    case xml::Kind::Map: return false;
    default:
      if (t->IsInt()) return d::GetInt(t, a) == d::GetInt(t, b);
      if (t->IsUint()) return d::GetUint(t, a) == d::GetUint(t, b);
      return false;
  }
}

// Reads a whole decimal integer, and clamps one that does not fit. For int16_t "70000" gives 32767
// and "-70000" gives -32768, while "12x" gives 0 because text is left over. A failed parse cannot
// be told from a real zero.
template <class T>
T ParseClamped(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return (!s.empty() && s[0] == '-') ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

// Matches a string entry against one value, which must not be empty. Booleans and numbers are
// compared by reading the entry as the value's type; strings, custom field values and object
// references are turned into text and matched as a shell pattern.
bool MatchText(const std::string& entry, const xml::Any& value) {
  const xml::Type* t = value.ConcreteType();
  const void* v = value.Ptr();
  std::string text;
  switch (t->kind) {
    case xml::Kind::Bool: return (entry == "true" || entry == "1" || entry == "t" || entry == "T" || entry == "TRUE" ||
                                  entry == "True") == *static_cast<const bool*>(v);
    case xml::Kind::Int16: return ParseClamped<int16_t>(entry) == *static_cast<const int16_t*>(v);
    case xml::Kind::Int32: return ParseClamped<int32_t>(entry) == *static_cast<const int32_t*>(v);
    case xml::Kind::Int64: return ParseClamped<int64_t>(entry) == *static_cast<const int64_t*>(v);
    case xml::Kind::Float32: return static_cast<float>(std::strtod(entry.c_str(), nullptr)) == *static_cast<const float*>(v);
    case xml::Kind::Float64: return std::strtod(entry.c_str(), nullptr) == *static_cast<const double*>(v);
    case xml::Kind::String: text = *t->str(const_cast<void*>(v)); break;
    case xml::Kind::Record:
      if (const auto* cf = value.As<types::CustomFieldStringValue>()) {
        // Key and value are joined by a colon, so a pattern such as "7:prod*" picks field 7 with a
        // value that begins with prod.
        text = fmt::format("{}:{}", cf->Key, cf->Value);
      } else if (const auto* r = value.As<types::ManagedObjectReference>()) {
        text = r->String();
      } else {
        return false;
      }
      break;
    // Other kinds, unsigned integers among them, can be matched only by a typed value or a
    // predicate.
    default: return false;
  }
  // The lone star is handled first because FNM_PATHNAME keeps a star from matching a slash:
  // through fnmatch, "*" would miss a text such as "a/b".
  if (entry == "*") return true;
  return fnmatch(entry.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

// Tries the entry on the value as a whole, then, for an array record, on its elements. A predicate
// may therefore be called first with the whole array and then once per element until it returns
// true. An empty value matches nothing, not even "*".
bool MatchValue(const Match::Entry& e, const xml::Any& value) {
  if (value.Empty()) return false;
  if (const xml::Any* typed = std::get_if<xml::Any>(&e)) {
    if (DeepEqualAny(*typed, value)) return true;
  }
  if (const Match::Predicate* p = std::get_if<Match::Predicate>(&e)) {
    if ((*p)(value)) return true;
  }
  const xml::Type* t = value.ConcreteType();
  // Array values arrive as records whose name begins with "ArrayOf" and whose first member is the
  // list.
  if (t->kind == xml::Kind::Record && t->name.starts_with("ArrayOf") && !t->members.empty()) {
    const xml::Member& m = t->members[0];
    const xml::Type* lt = m.type();
    void* list = m.addr(const_cast<void*>(value.Ptr()));
    for (size_t i = 0; i < lt->len(list); ++i) {
      void* item = lt->index(list, i);
      xml::Any elem;
      const xml::Type* et = lt->elem();
      // A polymorphic element is copied with the concrete type it holds, so the comparison sees
      // that type and not the declared base. Other elements are cloned, and elem takes the clone.
      if (et->kind == xml::Kind::Poly) {
        elem = *et->any(item);
      } else {
        elem.Adopt(et, et->clone(item), false);
      }
      if (MatchValue(e, elem)) return true;
    }
    // An array matches through its elements or not at all; it never goes on to the text
    // comparison.
    return false;
  }
  if (const std::string* s = std::get_if<std::string>(&e)) {
    return MatchText(*s, value);
  }
  return false;
}

}  // namespace

// The property name has to equal an entry's path exactly; patterns apply to values, not to paths.
// A property without an entry does not match.
bool Match::Property(const types::DynamicProperty& p) const {
  auto it = m_.find(p.Name);
  if (it == m_.end()) return false;
  return MatchValue(it->second, p.Val);
}

// One matching property is enough to select an object; the entries are not all required. The break
// keeps an object from being added twice, and the result follows the input order.
std::vector<Ref> Match::AnyObjectContent(const std::vector<types::ObjectContent>& objs) const {
  std::vector<Ref> out;
  for (const auto& o : objs) {
    for (const auto& p : o.PropSet) {
      if (Property(p)) {
        out.push_back(o.Obj);
        break;
      }
    }
  }
  return out;
}

// Returns the paths that have an entry, usable as the path list of a retrieval, in the map's
// iteration order.
std::vector<std::string> Match::Keys() const {
  std::vector<std::string> k;
  for (const auto& [path, e] : m_) k.push_back(path);
  return k;
}

}  // namespace kalto::property
