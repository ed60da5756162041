// Spans of the upgrade's state machine, sent to the local tracing agent
// (Jaeger agent protocol: Thrift compact over UDP) when QEB_TRACING is
// "ENABLED". The root span's context is kept in a file so that one upgrade
// stays one trace across restarts.
//
//   auto provider = tracing::NewTracer(ctx);       // none when tracing is off
//   auto span = tracing::CreateSpan(ctx, nullptr, "Precheck");
//   span->SetTag("debug", true);
//   span->Finish();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::tracing {

struct SpanContext {
  uint64_t traceIdHigh = 0, traceIdLow = 0, spanId = 0, parentId = 0;
  uint8_t flags = 0;
  bool IsValid() const { return (traceIdHigh || traceIdLow) && spanId; }
  // "trace:span:parent:flags" in hexadecimal.
  std::string String() const;
};
// An unparsable text gives an empty context.
SpanContext ContextFromString(const std::string& text);

// A tag's or a log field's value: a text, a flag or a number.
using TagValue = std::variant<std::string, bool, int64_t>;
struct Tag {
  std::string key;
  TagValue value;
  bool operator==(const Tag&) const = default;
};
struct LogRecord {
  int64_t timestampMicros = 0;
  std::vector<Tag> fields;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext Context() const = 0;
  // A later tag of the same key replaces the earlier one.
  virtual void SetTag(const std::string& key, TagValue value) = 0;
  // One log entry of one field, at the present time.
  virtual void LogKV(const std::string& key, TagValue value) = 0;
  // Sends the span; tags and entries after it are dropped.
  virtual void Finish() = 0;
};

class TraceProvider {
 public:
  virtual ~TraceProvider() = default;
  // Sends what is still buffered.
  virtual void Close() = 0;
};

// None (and no error) when tracing is off; otherwise installs the tracer.
Result<std::shared_ptr<TraceProvider>> NewTracer(const Context& ctx);
std::shared_ptr<Span> CreateSpan(const Context& ctx, const Span* parent, const std::string& operationName);
void ClearSpanContext(const Context& ctx);

// "/storage/lifecycle/zelc/span.context" under the root prefix.
std::string SpanContextPath();
// For tests: the switch as read at start, and the agent's address.
void SetTracingForTest(bool on, int agentPort);
void ResetTracerForTest();

// The agent's wire form of one batch (exposed for tests).
struct SpanRecord {
  SpanContext ctx;
  std::string operationName;
  int64_t startMicros = 0, durationMicros = 0;
  std::vector<Tag> tags;
  std::vector<LogRecord> logs;
  // The tag of that key, if any.
  const TagValue* TagOf(const std::string& key) const;
};

// For tests: the finished spans, recorded in place of the agent's, in the
// order they finished, while the recorder is installed (until
// ResetTracerForTest or NewTracer with tracing on).
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual std::vector<SpanRecord> Finished() const = 0;
};
std::shared_ptr<SpanRecorder> RecordSpansForTest();
std::string EncodeEmitBatch(const std::string& serviceName, const std::vector<SpanRecord>& spans, int32_t seqId);

}  // namespace zelc::tracing
