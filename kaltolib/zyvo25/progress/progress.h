// Progress of transfers and server tasks: a sink hands out a queue, the
// transfer or the wait puts reports on it and closes it when done.
//
//   progress::SinkFunc sink([q] { return q; });   // q: std::shared_ptr<progress::Queue>
//   auto r = progress::NewReader(ctx, &sink, input, size);
//   while (n = r->Read(buf, sizeof buf)) ...;
//   r->Done(err);                                  // last report, then the queue closes
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"

namespace kalto::progress {

class Report {
 public:
  virtual ~Report() = default;
  virtual float Percentage() const = 0;
  virtual std::optional<zelc::Error> Error() const = 0;
  virtual std::string Detail() const = 0;
};

using ReportPtr = std::shared_ptr<const Report>;
using Queue = zelc::Channel<ReportPtr>;

class Sinker {
 public:
  virtual ~Sinker() = default;
  // The queue reports go to; the sender closes it when done.
  virtual std::shared_ptr<Queue> Sink() = 0;
};

class SinkFunc : public Sinker {
 public:
  explicit SinkFunc(std::function<std::shared_ptr<Queue>()> f) : f_(std::move(f)) {}
  std::shared_ptr<Queue> Sink() override { return f_(); }

 private:
  std::function<std::shared_ptr<Queue>()> f_;
};

using ReadFunc = std::function<zelc::Result<size_t>(char* buf, size_t n)>;

// Counts what it reads and reports each read to the sink, one report at a
// time: a slow reader of the sink slows the transfer; an ended context
// drops the report and releases it.
class Reader {
 public:
  Reader(const zelc::Context& ctx, Sinker* sink, ReadFunc r, int64_t size);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  zelc::Result<size_t> Read(char* buf, size_t n);
  // The last report, carrying err; closes the sink's queue once delivered.
  void Done(const std::optional<zelc::Error>& err);
  int64_t Position() const { return pos_; }
  uint64_t BytesPerSecond() const { return bps_->load(); }

 private:
  void Relay();

  ReadFunc r_;
  int64_t pos_ = 0;
  int64_t size_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> bps_;
  zelc::Context ctx_;
  std::shared_ptr<Queue> sink_;
  Queue ch_{1};
  std::atomic<bool> done_{false};
  std::thread relay_;
};

std::unique_ptr<Reader> NewReader(const zelc::Context& ctx, Sinker* sink, ReadFunc r, int64_t size);

// What a transfer reports: position, size and rate at one moment.
class ReaderReport : public Report {
 public:
  ReaderReport(int64_t pos, int64_t size, std::shared_ptr<std::atomic<uint64_t>> bps,
               std::optional<zelc::Error> err)
      : pos_(pos), size_(size), bps_(std::move(bps)), err_(std::move(err)) {}
  float Percentage() const override;
  std::optional<zelc::Error> Error() const override { return err_; }
  std::string Detail() const override;
  int64_t Position() const { return pos_; }
  int64_t Size() const { return size_; }

 private:
  int64_t pos_;
  int64_t size_;
  std::shared_ptr<std::atomic<uint64_t>> bps_;
  std::optional<zelc::Error> err_;
};

}  // namespace kalto::progress
