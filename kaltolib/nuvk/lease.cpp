/*
 * Takes an import lease from its first state through its uploads. Wait watches the lease's
 * properties and, once it is ready, lets BuildInfo turn the device URLs into items; Upload sends
 * one item and by default reports through that item's queue. A LeaseUpdater runs one thread per
 * item, which turns the queue's reports into bytes in a shared atomic position, and one more
 * thread that sends this position as a percentage. The updater must get the same items that are
 * uploaded, because the queue is the link between them. Raising the shared done context ends the
 * threads.
 */
#include "kaltolib/nuvk/lease.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "kaltolib/property/property.h"
#include "kaltolib/task/task.h"
#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::nuvk {

namespace {

// Held while the writer runs as well as while it is replaced, so lines do not interleave. A writer
// must not call SetStdLogOutput itself: the mutex is not recursive.
std::mutex logMu;
std::function<void(std::string_view)>& LogOut() {
  static std::function<void(std::string_view)> out;
  return out;
}

void StdLog(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = std::string(stamp) + std::string(msg) + "\n";
  std::lock_guard l(logMu);
  if (LogOut()) {
    LogOut()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// The last element of a slash-separated text.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return p.empty() ? "/" : std::string(p);
}

// Clamps instead of overflowing. Overflow needs two operands of the same sign, so the sign of b
// alone tells which limit applies.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

void SetStdLogOutput(std::function<void(std::string_view)> out) {
  std::lock_guard l(logMu);
  LogOut() = std::move(out);
}

FileItem NewFileItem(soap::URLParts u, types::OvfFileItem item) {
  FileItem f;
  static_cast<types::OvfFileItem&>(f) = std::move(item);
  f.URL = std::move(u);
  f.ch = std::make_shared<progress::Queue>(1);
  return f;
}

Lease NewLease(zyvo25::ClientPtr c, types::ManagedObjectReference ref) { return Lease(std::move(c), std::move(ref)); }

zelc::Status Lease::Abort(const zelc::Context& ctx, const std::optional<types::LocalizedMethodFault>& fault) {
  types::HttpNuvkLeaseAbort req;
  req.This = ref_;
  if (fault) req.Fault = *fault;
  auto r = methods::HttpNuvkLeaseAbort(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Status Lease::Complete(const zelc::Context& ctx) {
  types::HttpNuvkLeaseComplete req;
  req.This = ref_;
  auto r = methods::HttpNuvkLeaseComplete(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Status Lease::Progress(const zelc::Context& ctx, int32_t percent) {
  types::HttpNuvkLeaseProgress req;
  req.This = ref_;
  req.Percent = percent;
  auto r = methods::HttpNuvkLeaseProgress(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Result<LeaseInfo> Lease::Wait(const zelc::Context& ctx, const std::vector<types::OvfFileItem>& items) {
  std::optional<types::HttpNuvkLeaseInfo> info;
  std::optional<types::LocalizedMethodFault> fault;
  std::string state;
  auto pc = property::DefaultCollector(c_);
  // The results live outside the callback because changes may arrive over several calls, while the
  // two flags belong to one batch. Returning true ends the wait.
  zelc::Status st = property::Wait(ctx, *pc, ref_, {"state", "info", "error"}, [&](std::vector<types::PropertyChange>& cs) {
    bool sawError = false;
    bool sawState = false;
    for (types::PropertyChange& c : cs) {
      if (c.Val.Empty()) continue;
      if (c.Name == "info") {
        if (auto* v = c.Val.As<types::HttpNuvkLeaseInfo>()) info = *v;
      } else if (c.Name == "error") {
        if (auto* v = c.Val.As<types::LocalizedMethodFault>()) {
          fault = *v;
          sawError = true;
        }
      } else if (c.Name == "state") {
        if (auto* v = c.Val.As<types::HttpNuvkLeaseState>()) {
          state = *v;
          sawState = true;
        } else if (auto* s = c.Val.As<std::string>()) {
          state = *s;
          sawState = true;
        }
      }
    }
    // Decided after the whole batch, so an info listed behind the state is still picked up.
    return sawError || (sawState && state != "initializing");
  });
  if (!st) return zelc::Fail(st.error());
  if (state == "ready") {
    // A ready lease without its info would leave nothing to upload to.
    if (!info) return zelc::Fail("nuvk lease is ready but reports no info");
    return BuildInfo(*info, items);
  }
  if (fault) return zelc::Fail(task::NewError(*fault, std::nullopt));
  return zelc::Fail(fmt::format("unexpected nuvk lease state: {}", state));
}

zelc::Result<LeaseInfo> Lease::BuildInfo(const types::HttpNuvkLeaseInfo& in,
                                         const std::vector<types::OvfFileItem>& items) const {
  if (!c_ || !c_->SoapClient) return zelc::Fail("nuvk lease: the API client has no SOAP client for transfers");
  LeaseInfo out;
  static_cast<types::HttpNuvkLeaseInfo&>(out) = in;
  for (const types::HttpNuvkLeaseDeviceUrl& d : in.DeviceUrl) {
    auto u = c_->SoapClient->ParseURL(d.Url);
    if (!u) return zelc::Fail(u.error());
    // Keyed by the parsed URL, whose host can differ from the text in d.Url when that names "*".
    // This must happen before u is moved into an item.
    if (!d.SslThumbprint.empty()) c_->SoapClient->SetThumbprint(u->HostPort(), d.SslThumbprint);
    if (items.empty()) {
      types::OvfFileItem it;
      it.DeviceId = d.Key;
      it.Path = d.TargetId.empty() ? Base(d.Url) : d.TargetId;
      it.Size = d.FileSize;
      // Falls back to the lease's total capacity: 2048 KB becomes 2,097,152 bytes.
      if (it.Size == 0) {
        int64_t bytes;
        // A capacity whose bytes overflow is no size at all.
        it.Size = __builtin_mul_overflow(in.TotalDiskCapacityInKB, int64_t{1024}, &bytes) ? 0 : bytes;
      }
      out.Items.push_back(NewFileItem(std::move(*u), std::move(it)));
      continue;
    }
    // The first item whose DeviceId equals the import key wins. The break is required, since u has
    // been moved from by then. A device URL without a match adds no item, but its thumbprint is
    // already pinned.
    for (const types::OvfFileItem& it : items) {
      if (it.DeviceId == d.ImportKey) {
        FileItem f = NewFileItem(std::move(*u), it);
        f.Thumbprint = d.SslThumbprint;
        out.Items.push_back(std::move(f));
        break;
      }
    }
  }
  return out;
}

zelc::Status Lease::Upload(const zelc::Context& ctx, const FileItem& item, progress::ReadFunc input,
                           soap::UploadParams p) {
  if (!c_ || !c_->SoapClient) return zelc::Fail("nuvk lease: the API client has no SOAP client for transfers");
  // Sink() is not const, so the const item cannot serve as the sink itself.
  FileItem sink = item;  // shares the item's queue
  if (p.Progress == nullptr) p.Progress = &sink;
  // Creating replaces the caller's headers and keeps the content type; the other branch does the
  // reverse.
  if (item.Create) {
    p.Method = "PUT";
    p.Headers = {{"Overwrite", "t"}};
  } else {
    p.Method = "POST";
    p.Type = "application/x-vnd.tarvik-streamDisk";
  }
  return c_->SoapClient->Upload(ctx, std::move(input), item.URL, p);
}

std::unique_ptr<LeaseUpdater> Lease::StartUpdater(const LeaseInfo& info) const {
  return std::make_unique<LeaseUpdater>(*this, info.Items);
}

int32_t Percent(int64_t pos, int64_t total) {
  if (total <= 0) return 0;
  int64_t scaled;
  // Past the 64-bit range the product is formed in single precision.
  float p = __builtin_mul_overflow(pos, int64_t{100}, &scaled)
                ? static_cast<float>(pos) * 100.0f / static_cast<float>(total)
                : static_cast<float>(scaled) / static_cast<float>(total);
  if (!(p > 0)) return 0;
  // Tested before the cast, so a large quotient never reaches the int32_t conversion: 500 of 400
  // is 125 and gives 100.
  if (p >= 100) return 100;
  return static_cast<int32_t>(p);
}

int64_t Estimate(int64_t size, float pct) {
  // Single precision rounds sizes above 2^24. INT64_MAX becomes 2^63, which int64_t cannot hold,
  // so the comparison with size below has to precede the cast.
  float e = static_cast<float>(size) * (pct / 100);
  if (!(e > 0)) return 0;  // negative, zero or NaN
  // A report past 100 % (a reader that gave more than the content length)
  // counts as the whole item.
  if (e >= static_cast<float>(size)) return size;
  return static_cast<int64_t>(e);
}

LeaseUpdater::LeaseUpdater(Lease lease, const std::vector<FileItem>& items) : s_(std::make_shared<State>(std::move(lease))) {
  auto [done, raise] = zelc::WithCancel(zelc::Context::Background());
  s_->done = done;
  s_->raise = raise;
  // Summed before a thread starts, because total is a plain integer that the reporting thread
  // reads without a lock. Negative sizes count as 0.
  for (const FileItem& it : items) s_->total = SaturatingAdd(s_->total, std::max<int64_t>(it.Size, 0));
  for (const FileItem& it : items) {
    items_.emplace_back([s = s_, item = it] {
      // This item's present share of pos. Adding just the difference lets the threads update one
      // sum: 40 % of 100 bytes adds 40, and closing the queue then adds 60.
      int64_t count = 0;
      int64_t size = std::max<int64_t>(item.Size, 0);
      while (true) {
        auto r = item.ch->Receive(s->done);
        if (!r) {
          // Closed: the upload finished and the item counts in full.
          if (r.error().Is(zelc::ErrClosed)) s->pos.fetch_add(size - count);
          return;
        }
        const progress::ReportPtr& rep = *r;
        // An error report ends the task and leaves the bytes counted so far in pos.
        if (!rep || rep->Error()) return;
        int64_t e = Estimate(size, rep->Percentage());
        s->pos.fetch_add(e - count);
        count = e;
      }
    });
  }
  reporter_ = std::jthread([s = s_] {
    using Clock = std::chrono::steady_clock;
    // A fixed schedule: next advances from the previous deadline, so the time a progress call
    // takes does not push later reports back.
    auto next = Clock::now() + std::chrono::seconds(2);
    while (!s->done.Sleep(next - Clock::now())) {
      int32_t pct = Percent(s->pos.load(), s->total);
      // Uses a background context, so raising done does not cancel a call under way; Done waits
      // for it instead.
      zelc::Status st = s->lease.Progress(zelc::Context::Background(), pct);
      if (!st) {
        StdLog(fmt::format("NUVK lease progress: {}", st.error().Text()));
        return;
      }
      next += std::chrono::seconds(2);
    }
  });
}

// The item threads are not joined here, so Pos() may still change after Done returns.
void LeaseUpdater::Done() {
  s_->raise();
  if (reporter_.joinable()) reporter_.join();
}

LeaseUpdater::~LeaseUpdater() {
  // Raised again for an updater destroyed without Done. It must precede the joins, as an item
  // thread may be blocked in Receive on a queue that nobody closes.
  s_->raise();
  if (reporter_.joinable()) reporter_.join();
  for (auto& t : items_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kalto::nuvk
