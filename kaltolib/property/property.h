// The client side of the server's property collector: retrieval of
// properties into records, and waiting for their changes.
//
//   auto pc = property::DefaultCollector(apiClient);
//   std::vector<mo::VirtualMachine> vms;
//   auto st = pc->Retrieve(ctx, refs, {"name", "runtime.powerState"}, &vms);
//
//   property::WaitFilter f;
//   f.Add(task, "Task", {"info"});
//   st = property::WaitForUpdates(ctx, *pc, f, [&](std::vector<types::ObjectUpdate>& ups) { return done(ups); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::property {

using Ref = types::ManagedObjectReference;

// The one-waiter rule of a collector handle.
inline constexpr zelc::ErrorKind kErrConcurrentCollector{
    "only one waiter at a time may invoke WaitForUpdates, WaitForUpdatesEx or CheckForUpdates on a given property "
    "collector"};

class Filter {
 public:
  Filter(std::shared_ptr<soap::RoundTripper> rt, Ref ref) : rt_(std::move(rt)), ref_(std::move(ref)) {}
  const Ref& Reference() const { return ref_; }
  zelc::Status Destroy(const zelc::Context& ctx);

 private:
  std::shared_ptr<soap::RoundTripper> rt_;
  Ref ref_;
};

struct WaitFilter {
  types::CreateFilter Request;  // _this is set to the collector when the filter is made
  std::optional<types::WaitOptions> Options;
  bool FailOnMissing = false;
  bool Truncated = false;  // output: the last update set's "truncated"

  // An object and the paths of its type to watch (all of them when none).
  WaitFilter& Add(const Ref& obj, std::string type, std::vector<std::string> paths,
                  std::vector<xml::Poly<types::SelectionSpec>> selectSet = {});
};

using UpdateFunc = std::function<bool(std::vector<types::ObjectUpdate>& updates)>;

class Collector {
 public:
  Collector(std::shared_ptr<soap::RoundTripper> rt, Ref ref) : rt_(std::move(rt)), ref_(std::move(ref)) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Ref& Reference() const { return ref_; }
  soap::RoundTripper& RoundTripper() const { return *rt_; }

  // A private collector of the session.
  zelc::Result<std::shared_ptr<Collector>> Create(const zelc::Context& ctx);
  zelc::Status Destroy(const zelc::Context& ctx);
  zelc::Result<std::shared_ptr<Filter>> CreateFilter(const zelc::Context& ctx, types::CreateFilter req);
  zelc::Status CancelWaitForUpdates(const zelc::Context& ctx);

  // req.This is ignored: the call goes to this collector. At most one
  // max-objects value.
  zelc::Result<std::vector<types::ObjectContent>> RetrieveProperties(const zelc::Context& ctx,
                                                                    types::RetrieveProperties req,
                                                                    std::vector<int32_t> maxObjects = {});

  // One request for all references; dst: the raw contents
  // (std::vector<types::ObjectContent>), or a destination that
  // mo::LoadObjectContent takes.
  zelc::Status Retrieve(const zelc::Context& ctx, const std::vector<Ref>& objs, const std::vector<std::string>& paths,
                        const xml::Type* dstType, void* dst);
  template <class T>
  zelc::Status Retrieve(const zelc::Context& ctx, const std::vector<Ref>& objs, const std::vector<std::string>& paths,
                        T* dst) {
    return Retrieve(ctx, objs, paths, xml::TypeOf<T>(), dst);
  }
  template <class T>
  zelc::Status RetrieveOne(const zelc::Context& ctx, const Ref& obj, const std::vector<std::string>& paths, T* dst) {
    return Retrieve(ctx, std::vector<Ref>{obj}, paths, xml::TypeOf<T>(), dst);
  }

  // The wait loop on an existing filter of this collector. A cancelled
  // context sends CancelWaitForUpdates and returns the cancellation.
  zelc::Status WaitForUpdatesEx(const zelc::Context& ctx, WaitFilter& f, const UpdateFunc& cb);

 private:
  std::mutex mu_;  // one waiter at a time (try-lock only)
  std::shared_ptr<soap::RoundTripper> rt_;
  Ref ref_;
};

// The session's shared collector, named in the service content.
std::shared_ptr<Collector> DefaultCollector(const zyvo25::ClientPtr& c);

// Creates the filter, waits, destroys the filter.
zelc::Status WaitForUpdatesEx(const zelc::Context& ctx, Collector& c, WaitFilter& f, const UpdateFunc& cb);
// Waits on a private collector made for the wait and destroyed after it.
zelc::Status WaitForUpdates(const zelc::Context& ctx, Collector& c, WaitFilter& f, const UpdateFunc& cb);
// Waits on the given properties of one object.
zelc::Status Wait(const zelc::Context& ctx, Collector& c, const Ref& obj, std::vector<std::string> paths,
                  const std::function<bool(std::vector<types::PropertyChange>&)>& cb);

// Expected values by property path: a text (compared by the value's own
// text form or as a shell pattern), a typed value, or a predicate.
class Match {
 public:
  using Predicate = std::function<bool(const xml::Any&)>;
  using Entry = std::variant<std::string, xml::Any, Predicate>;

  Match& Set(std::string path, Entry e) {
    m_[std::move(path)] = std::move(e);
    return *this;
  }
  bool Property(const types::DynamicProperty& p) const;
  std::vector<Ref> AnyObjectContent(const std::vector<types::ObjectContent>& objs) const;
  std::vector<std::string> Keys() const;

 private:
  std::map<std::string, Entry> m_;
};

}  // namespace kalto::property
