// Controller events: the one record that crosses between the workflow
// engines of the two appliances, its payload text (JSON, gzip, Base64 on
// one line), and the transport that sends an event to the peer and turns
// the answer back into a state and a failure.
//
//   Transport t{.eventProcessor = &controller, .Handler = carrier};
//   auto r = t.Send(ctx, "target", event);     // the peer's state, or a failure
//   std::string answer = t.Receive(ctx, payload);   // on the peer; never fails
//
// The decompressed payload is limited to kMaxPayloadBytes, and its Base64
// text accordingly; larger ones are refused with a clear failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/workflow/env/env.h"
#include "server/workflow/state/state.h"

namespace zelc::workflow::controller {

struct Event {
  std::string Op;     // "connect", "execute" or "sync"
  std::string Peer;   // empty: processed where it was made
  std::string Pool;   // empty: the receiver's current pool
  std::string Label;  // empty for "sync"
  std::string Error;  // failure text of an answer
  state::Process State;

  // "op:%s peer:%s, pool:%s, label:%s", "-" for no peer or pool.
  std::string String() const;
};

// A send whose event did not reach the peer, or whose answer could not be
// read: the peer reported nothing, so the failure is the send's own (an
// answer carrying the peer's failure is not of this kind). The error
// carries the peer's name as a NotDelivered payload.
inline constexpr ErrorKind ErrNotDelivered{"the event was not delivered"};
struct NotDelivered {
  std::string peer;
};

// Most bytes of a decompressed payload (its JSON text).
inline constexpr size_t kMaxPayloadBytes = 64u << 20;
// Most bytes of a payload text, line breaks included.
inline constexpr size_t kMaxPayloadTextBytes = 2 * kMaxPayloadBytes;

// Compact JSON in the record's key order ("error" only when set).
std::string EventJSON(const Event& e);
Result<std::string> EncodeEvent(const Event& e);
// An empty event with the failure on failure.
Result<Event> DecodeEvent(std::string_view payload);
Result<std::string> compressPayload(std::string_view bytes);
Result<std::string> decompressPayload(std::string_view bytes, size_t limit = kMaxPayloadBytes);
std::string Base64(std::string_view bytes);
// Standard alphabet with padding; line breaks are skipped.
Result<std::string> Unbase64(std::string_view text, size_t limit = kMaxPayloadTextBytes);

// A state beside a failure: the peer's answer state travels with its error
// text.
struct ProcessResult {
  state::Process State;
  std::optional<zelc::Error> Err;
};

class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual Status SendEvent(const Context& ctx, Event e) = 0;
};

class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  virtual ProcessResult ProcessEvent(const Context& ctx, Event e) = 0;
};

// The carrier: delivers a payload to the peer's Receive and returns its
// answer text unchanged.
class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  virtual Result<std::string> SendRequest(const Context& ctx, const std::string& address,
                                          const std::string& payload) = 0;
};

struct Transport {
  EventProcessor* eventProcessor = nullptr;
  std::shared_ptr<TransportHandler> Handler;
  // None: the peer name is the address.
  std::function<std::string(const Context&, const Event&)> GetPeerAddress;

  ProcessResult Send(const Context& ctx, const std::string& peer, const Event& e) const;
  std::string Receive(const Context& ctx, std::string_view payload) const;
  std::string receiveComplete(const Context& ctx, const Event& answer) const;
};

// Writes the context's operation ID and accept-language into the
// environment ("Ctx.opID", "Ctx.lang"), and restores them from one.
void RememberContext(const Context& ctx, env::Env* e);
Context MakeContext(const Context& ctx, const env::Env* e);

}  // namespace zelc::workflow::controller
