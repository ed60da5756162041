// Import leases: the server's handle on one OVF import. The client waits
// until the lease is ready, uploads each disk to the device URL the lease
// names and reports the progress to the server while it does.
//
//   auto lease = pool.ImportVApp(ctx, spec, &folder, nullptr);   // object::ResourcePool
//   auto info = lease->Wait(ctx, specResult.FileItem);
//   auto u = lease->StartUpdater(*info);
//   for (auto& item : info->Items) lease->Upload(ctx, item, reader, {.ContentLength = item.Size});
//   lease->Complete(ctx);
//   u->Done();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/progress/progress.h"
#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::nuvk {

// One file to transfer. Copies share the progress queue, so an item is the
// progress sink of the one upload that uses it.
struct FileItem : types::OvfFileItem, progress::Sinker {
  soap::URLParts URL;
  std::string Thumbprint;  // expected certificate thumbprint of the transfer host, or empty
  std::shared_ptr<progress::Queue> ch;

  std::shared_ptr<progress::Queue> Sink() override { return ch; }
};

FileItem NewFileItem(soap::URLParts u, types::OvfFileItem item);

struct LeaseInfo : types::HttpNuvkLeaseInfo {
  std::vector<FileItem> Items;  // in the order of the device URLs
};

class LeaseUpdater;

class Lease {
 public:
  Lease(zyvo25::ClientPtr c, types::ManagedObjectReference ref) : ref_(std::move(ref)), c_(std::move(c)) {}

  const types::ManagedObjectReference& Reference() const { return ref_; }

  zelc::Status Abort(const zelc::Context& ctx, const std::optional<types::LocalizedMethodFault>& fault);
  zelc::Status Complete(const zelc::Context& ctx);
  zelc::Status Progress(const zelc::Context& ctx, int32_t percent);

  // Waits until the lease leaves "initializing". Ready: the info, with one
  // item per device URL (matched to items by import key when items are
  // given) and the device URLs' thumbprints pinned on the SOAP client.
  zelc::Result<LeaseInfo> Wait(const zelc::Context& ctx, const std::vector<types::OvfFileItem>& items);

  // Uploads one item. Without a progress sink in p the item is the sink.
  zelc::Status Upload(const zelc::Context& ctx, const FileItem& item, progress::ReadFunc input,
                      soap::UploadParams p);

  // Starts the progress tasks of the info's items and the reporting task.
  std::unique_ptr<LeaseUpdater> StartUpdater(const LeaseInfo& info) const;

  // The info's items for the device URLs (the part of Wait after "ready").
  zelc::Result<LeaseInfo> BuildInfo(const types::HttpNuvkLeaseInfo& info,
                                    const std::vector<types::OvfFileItem>& items) const;

 private:
  types::ManagedObjectReference ref_;
  zyvo25::ClientPtr c_;
};

Lease NewLease(zyvo25::ClientPtr c, types::ManagedObjectReference ref);

// Turns the items' progress reports into a progress call on the lease
// every 2 seconds. Done is called once, after the last upload.
class LeaseUpdater {
 public:
  LeaseUpdater(Lease lease, const std::vector<FileItem>& items);
  ~LeaseUpdater();
  LeaseUpdater(const LeaseUpdater&) = delete;
  LeaseUpdater& operator=(const LeaseUpdater&) = delete;

  // Raises done and waits until the reporting task has ended.
  void Done();

  // Bytes transferred so far (estimated) and the sum of the items' sizes.
  int64_t Pos() const { return s_->pos.load(); }
  int64_t Total() const { return s_->total; }

 private:
  struct State {
    std::atomic<int64_t> pos{0};
    int64_t total = 0;
    Lease lease;
    zelc::Context done;
    zelc::CancelFunc raise;
    explicit State(Lease l) : lease(std::move(l)) {}
  };
  std::shared_ptr<State> s_;
  std::vector<std::jthread> items_;
  std::jthread reporter_;
};

// The percentage the reporting task sends: pos * 100 / total in single
// precision, truncated, kept within 0..100; 0 when the sizes add up to 0.
int32_t Percent(int64_t pos, int64_t total);

// The estimate of bytes done of an item of the given size at pct percent.
int64_t Estimate(int64_t size, float pct);

// The plain standard logger's output ("YYYY/MM/DD HH:MM:SS " before each
// line, to standard error); tests put their own writer in its place.
void SetStdLogOutput(std::function<void(std::string_view line)> out);

}  // namespace kalto::nuvk
