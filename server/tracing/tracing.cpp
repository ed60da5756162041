#include "server/tracing/tracing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "server/logger/logger.h"
#include "server/os/statefile/statefile.h"
#include "server/util/file/file.h"

namespace zelc::tracing {

namespace {

struct Settings {
  bool on;
  int port = 6831;
};

Settings& TracingSettings() {
  static Settings s{[] {
    const char* v = std::getenv("QEB_TRACING");
    return v && std::string(v) == "ENABLED";
  }()};
  return s;
}

// Thrift compact protocol, as much as the agent's emitBatch needs.
class Compact {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  void ZigZag64(int64_t v) { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void ZigZag32(int32_t v) { Varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)); }
  void Field(int16_t id, uint8_t type) {
    int16_t delta = id - last_;
    if (delta > 0 && delta <= 15) {
      out += static_cast<char>((delta << 4) | type);
    } else {
      out += static_cast<char>(type);
      ZigZag32(id);
    }
    last_ = id;
  }
  void String(const std::string& s) {
    Varint(s.size());
    out += s;
  }
  void ListHeader(size_t n, uint8_t type) {
    if (n < 15) {
      out += static_cast<char>((n << 4) | type);
    } else {
      out += static_cast<char>(0xf0 | type);
      Varint(n);
    }
  }
  void BeginStruct() {
    stack_.push_back(last_);
    last_ = 0;
  }
  void EndStruct() {
    out += '\0';
    last_ = stack_.back();
    stack_.pop_back();
  }
  std::string out;

 private:
  int16_t last_ = 0;
  std::vector<int16_t> stack_;
};

constexpr uint8_t kTrue = 1, kFalse = 2, kI32 = 5, kI64 = 6, kBinary = 8, kList = 9, kStruct = 12;

// The agent's tag types.
constexpr int32_t kTagString = 0, kTagBool = 2, kTagLong = 3;

void EncodeTags(Compact& w, const std::vector<Tag>& tags) {
  w.ListHeader(tags.size(), kStruct);
  for (const auto& t : tags) {
    w.BeginStruct();
    w.Field(1, kBinary);
    w.String(t.key);
    w.Field(2, kI32);
    if (const auto* text = std::get_if<std::string>(&t.value)) {
      w.ZigZag32(kTagString);
      w.Field(3, kBinary);
      w.String(*text);
    } else if (const auto* flag = std::get_if<bool>(&t.value)) {
      w.ZigZag32(kTagBool);
      w.Field(5, *flag ? kTrue : kFalse);
    } else {
      w.ZigZag32(kTagLong);
      w.Field(6, kI64);
      w.ZigZag64(std::get<int64_t>(t.value));
    }
    w.EndStruct();
  }
}

uint64_t RandomID() {
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard l(mu);
  uint64_t v;
  do v = gen(); while (v == 0);
  return v;
}

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const SpanRecord& s) = 0;
};

class UdpReporter : public Reporter {
 public:
  UdpReporter(int fd, int port) : fd_(fd) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(port));
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpReporter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Report(const SpanRecord& s) override {
    logger::Process().Infof("Reporting span {}", s.ctx.String());
    std::string packet = EncodeEmitBatch("zelc", {s}, ++seq_);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<int32_t> seq_{0};
};

class Recorder : public Reporter, public SpanRecorder {
 public:
  void Report(const SpanRecord& s) override {
    std::lock_guard l(mu_);
    spans_.push_back(s);
  }
  std::vector<SpanRecord> Finished() const override {
    std::lock_guard l(mu_);
    return spans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanRecord> spans_;
};

std::mutex tracerMu;
std::shared_ptr<Reporter> registered;  // the process-wide tracer once NewTracer ran

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RealSpan : public Span {
 public:
  RealSpan(std::shared_ptr<Reporter> r, SpanRecord rec) : reporter_(std::move(r)), rec_(std::move(rec)) {}
  SpanContext Context() const override { return rec_.ctx; }
  void SetTag(const std::string& key, TagValue value) override {
    std::lock_guard l(mu_);
    if (finished_) return;
    for (auto& t : rec_.tags) {
      if (t.key == key) {
        t.value = std::move(value);
        return;
      }
    }
    rec_.tags.push_back({key, std::move(value)});
  }
  void LogKV(const std::string& key, TagValue value) override {
    std::lock_guard l(mu_);
    if (finished_) return;
    rec_.logs.push_back({NowMicros(), {{key, std::move(value)}}});
  }
  void Finish() override {
    SpanRecord done;
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      finished_ = true;
      rec_.durationMicros = NowMicros() - rec_.startMicros;
      done = rec_;
    }
    reporter_->Report(done);
  }

 private:
  std::shared_ptr<Reporter> reporter_;
  std::mutex mu_;
  SpanRecord rec_;
  bool finished_ = false;
};

class NoopSpan : public Span {
 public:
  SpanContext Context() const override { return {}; }
  void SetTag(const std::string&, TagValue) override {}
  void LogKV(const std::string&, TagValue) override {}
  void Finish() override {}
};

class JaegerTracer : public TraceProvider {
 public:
  void Close() override {}  // spans are sent as they finish
};

std::shared_ptr<Span> StartSpan(const std::string& name, const SpanContext* parent) {
  std::shared_ptr<Reporter> r;
  {
    std::lock_guard l(tracerMu);
    r = registered;
  }
  if (!r) return std::make_shared<NoopSpan>();
  SpanRecord rec;
  rec.operationName = name;
  rec.startMicros = NowMicros();
  rec.ctx.spanId = RandomID();
  rec.ctx.flags = 1;  // sampled: the sampler keeps every trace
  if (parent && parent->IsValid()) {
    rec.ctx.traceIdHigh = parent->traceIdHigh;
    rec.ctx.traceIdLow = parent->traceIdLow;
    rec.ctx.parentId = parent->spanId;
  } else {
    rec.ctx.traceIdLow = RandomID();
  }
  return std::make_shared<RealSpan>(r, rec);
}

bool Registered() {
  std::lock_guard l(tracerMu);
  return registered != nullptr;
}

os::statefile::StateFile SpanFile() { return {SpanContextPath()}; }

}  // namespace

std::string SpanContext::String() const {
  char buf[96];
  if (traceIdHigh) {
    std::snprintf(buf, sizeof buf, "%llx%016llx:%llx:%llx:%x", static_cast<unsigned long long>(traceIdHigh),
                  static_cast<unsigned long long>(traceIdLow), static_cast<unsigned long long>(spanId),
                  static_cast<unsigned long long>(parentId), flags);
  } else {
    std::snprintf(buf, sizeof buf, "%llx:%llx:%llx:%x", static_cast<unsigned long long>(traceIdLow),
                  static_cast<unsigned long long>(spanId), static_cast<unsigned long long>(parentId), flags);
  }
  return buf;
}

SpanContext ContextFromString(const std::string& text) {
  SpanContext c;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto hex = [](const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 16) return false;
    char* end = nullptr;
    *out = std::strtoull(s.c_str(), &end, 16);
    return *end == '\0';
  };
  if (parts.size() != 4 || parts[0].size() > 32) return {};
  uint64_t f = 0;
  std::string t = parts[0];
  bool ok = true;
  if (t.size() > 16) {
    ok = hex(t.substr(0, t.size() - 16), &c.traceIdHigh) && hex(t.substr(t.size() - 16), &c.traceIdLow);
  } else {
    ok = hex(t, &c.traceIdLow);
  }
  ok = ok && hex(parts[1], &c.spanId) && hex(parts[2], &c.parentId) && hex(parts[3], &f) && f <= 0xff;
  if (!ok || !c.IsValid()) return {};
  c.flags = static_cast<uint8_t>(f);
  return c;
}

std::string EncodeEmitBatch(const std::string& serviceName, const std::vector<SpanRecord>& spans, int32_t seqId) {
  Compact w;
  w.out += static_cast<char>(0x82);         // protocol id
  w.out += static_cast<char>(0x01 | (4 << 5));  // version 1, one-way call
  w.Varint(static_cast<uint32_t>(seqId));
  w.String("emitBatch");
  w.BeginStruct();  // arguments
  w.Field(1, kStruct);
  w.BeginStruct();  // Batch
  w.Field(1, kStruct);
  w.BeginStruct();  // Process
  w.Field(1, kBinary);
  w.String(serviceName);
  w.EndStruct();
  w.Field(2, kList);
  w.ListHeader(spans.size(), kStruct);
  for (const auto& s : spans) {
    w.BeginStruct();
    w.Field(1, kI64);
    w.ZigZag64(static_cast<int64_t>(s.ctx.traceIdLow));
    w.Field(2, kI64);
    w.ZigZag64(static_cast<int64_t>(s.ctx.traceIdHigh));
    w.Field(3, kI64);
    w.ZigZag64(static_cast<int64_t>(s.ctx.spanId));
    w.Field(4, kI64);
    w.ZigZag64(static_cast<int64_t>(s.ctx.parentId));
    w.Field(5, kBinary);
    w.String(s.operationName);
    w.Field(7, kI32);
    w.ZigZag32(s.ctx.flags);
    w.Field(8, kI64);
    w.ZigZag64(s.startMicros);
    w.Field(9, kI64);
    w.ZigZag64(s.durationMicros);
    if (!s.tags.empty()) {
      w.Field(10, kList);
      EncodeTags(w, s.tags);
    }
    if (!s.logs.empty()) {
      w.Field(11, kList);
      w.ListHeader(s.logs.size(), kStruct);
      for (const auto& l : s.logs) {
        w.BeginStruct();
        w.Field(1, kI64);
        w.ZigZag64(l.timestampMicros);
        w.Field(2, kList);
        EncodeTags(w, l.fields);
        w.EndStruct();
      }
    }
    w.EndStruct();
  }
  w.EndStruct();  // Batch
  w.EndStruct();  // arguments
  return w.out;
}

std::string SpanContextPath() { return util::file::Name("/storage/lifecycle/zelc/span.context"); }

void SetTracingForTest(bool on, int agentPort) {
  TracingSettings().on = on;
  TracingSettings().port = agentPort;
}

void ResetTracerForTest() {
  std::lock_guard l(tracerMu);
  registered.reset();
}

std::shared_ptr<SpanRecorder> RecordSpansForTest() {
  auto r = std::make_shared<Recorder>();
  std::lock_guard l(tracerMu);
  registered = r;
  return r;
}

const TagValue* SpanRecord::TagOf(const std::string& key) const {
  for (const auto& t : tags) {
    if (t.key == key) return &t.value;
  }
  return nullptr;
}

Result<std::shared_ptr<TraceProvider>> NewTracer(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  if (!TracingSettings().on) {
    log.Debug("Not setting globaltracer.");
    return std::shared_ptr<TraceProvider>();
  }
  std::string addr = "127.0.0.1:" + std::to_string(TracingSettings().port);
  log.Infof("Initializing tracer: traces will be sent to {}", addr);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error err = Error::FromErrno("socket", "", errno);
    log.Errorf("Error during jaeger tracer initialization: {}", err.Text());
    return Fail(err);
  }
  auto reporter = std::make_shared<UdpReporter>(fd, TracingSettings().port);
  {
    std::lock_guard l(tracerMu);
    registered = reporter;
  }
  return std::shared_ptr<TraceProvider>(std::make_shared<JaegerTracer>());
}

std::shared_ptr<Span> CreateSpan(const Context& ctx, const Span* parent, const std::string& operationName) {
  auto log = logger::WithCtxOpID(ctx);
  if (parent) {
    log.Debug("Create child Span with fresh context");
    SpanContext pc = parent->Context();
    return StartSpan(operationName, &pc);
  }
  // The persisted root, when there is one.
  if (Registered()) {
    auto v = SpanFile().GetOrDefault("");
    if (!v || v->empty()) {
      log.Debug("Create parent span with fresh context");
      auto span = StartSpan(operationName, nullptr);
      std::string text = span->Context().String();
      if (auto s = SpanFile().Set(text); !s) {
        log.Errorf("Failed to persist span context in {}: {}", SpanContextPath(), s.error().Text());
      } else {
        log.Infof("Setting span context from operation {}: {} ", operationName, text);
      }
      return span;
    }
    log.Debug("Create child Span with persisted context");
    SpanContext pc = ContextFromString(*v);
    return StartSpan(operationName, &pc);
  }
  log.Debug("Create child Span with persisted context");
  return StartSpan(operationName, nullptr);
}

void ClearSpanContext(const Context& ctx) {
  IgnoreError(SpanFile().Remove());
  logger::WithCtxOpID(ctx).Info("Persisted Span Context is cleared");
}

}  // namespace zelc::tracing
