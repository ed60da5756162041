#include "kaltolib/zyvo25/progress/progress.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>

namespace kalto::progress {

float ReaderReport::Percentage() const {
  if (size_ <= 0) return 0;
  return static_cast<float>(100.0 * static_cast<double>(pos_) / static_cast<double>(size_));
}

std::string ReaderReport::Detail() const {
  double b = static_cast<double>(bps_ ? bps_->load() : 0);
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  return fmt::format("{:.1f}{}/s", b, units[u]);
}

Reader::Reader(const zelc::Context& ctx, Sinker* sink, ReadFunc r, int64_t size)
    : r_(std::move(r)), size_(size), bps_(std::make_shared<std::atomic<uint64_t>>(0)), ctx_(ctx) {
  sink_ = sink != nullptr ? sink->Sink() : nullptr;
  relay_ = std::thread([this] { Relay(); });
}

Reader::~Reader() {
  if (!done_) ch_.Close();
  // The relay ends when the reader's queue closes or the context ends.
  ch_.Close();
  if (relay_.joinable()) relay_.join();
}

void Reader::Relay() {
  // The rate: bytes read during the last second, from the reports seen.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> window;
  bool closedByDone = false;
  bool deliver = sink_ != nullptr;
  while (true) {
    auto v = ch_.Receive(ctx_);
    if (!v) {
      closedByDone = v.error().Is(zelc::ErrClosed) && done_;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    auto* rr = dynamic_cast<const ReaderReport*>(v->get());
    if (rr != nullptr) {
      window.emplace_back(now, rr->Position());
      while (!window.empty() && now - window.front().first > std::chrono::seconds(1)) window.pop_front();
      bps_->store(window.empty() ? 0 : static_cast<uint64_t>(window.back().second - window.front().second));
    }
    if (deliver && !sink_->Send(ctx_, std::move(*v))) {
      if (ctx_.Done()) break;
      // The sink was closed (a second upload into the item of a failed
      // one): its reports are dropped, and still taken here, so that no
      // Read waits for a relay that is gone.
      deliver = false;
    }
  }
  if (closedByDone && deliver) sink_->Close();
}

zelc::Result<size_t> Reader::Read(char* buf, size_t n) {
  auto got = r_(buf, n);
  if (!got) return got;
  pos_ += static_cast<int64_t>(*got);
  auto rep = std::make_shared<ReaderReport>(pos_, size_, bps_, std::nullopt);
  zelc::IgnoreError(ch_.Send(ctx_, std::move(rep)));  // dropped when the context ends
  return got;
}

void Reader::Done(const std::optional<zelc::Error>& err) {
  if (done_) return;
  auto rep = std::make_shared<ReaderReport>(pos_, size_, bps_, err);
  if (ch_.Send(ctx_, std::move(rep))) {
    done_ = true;
    ch_.Close();
  }
}

std::unique_ptr<Reader> NewReader(const zelc::Context& ctx, Sinker* sink, ReadFunc r, int64_t size) {
  return std::make_unique<Reader>(ctx, sink, std::move(r), size);
}

}  // namespace kalto::progress
