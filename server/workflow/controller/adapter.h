// Adapter steps: ready-made workflow objects with which a process reaches
// the peer appliance's engine (Connect, Execute, Sync), marks where events
// may start work (Entry, EntryAsync), and looks at other objects' progress
// (CheckFor, WaitFor).
//
//   controller::Adapter a;            // a.EventSender is read when a step runs
//   auto pool = process::CreatePool("source", {
//       a.Entry("PHASE:Stage"),
//       a.Connect("target", "target", "PHASE:Stage(ConnectTarget)"),
//       a.WaitFor("source", "service.DisableAll", process::COMPLETE | process::ERROR),
//   });
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "server/workflow/controller/event.h"
#include "server/workflow/process/process.h"

namespace zelc::workflow::controller {

inline constexpr const char* kPropSendEvent = ".sendEvent";
inline constexpr const char* kPropSendEventActivity = ".sendEventActivity";

class Adapter {
 public:
  // Set by the creator; may be set after the pools are built.
  std::atomic<controller::EventSender*> EventSender{nullptr};

  process::ObjectPtr Connect(const std::string& peer, const std::string& pool, const std::string& label);
  process::ObjectPtr Execute(const std::string& peer, const std::string& pool, const std::string& label);
  process::ObjectPtr Sync(const std::string& peer);
  process::ObjectPtr Entry(const std::string& label, std::vector<std::string> keys = {});
  process::ObjectPtr EntryAsync(const std::string& label, std::vector<std::string> keys = {});
  // "yes", "no", or "" for an unknown pool or tag; states 0 means any.
  process::ObjectPtr CheckFor(const std::string& pool, const std::string& tag, process::StateCode states);
  // "done", "done(wait)", "?" for an unknown pool or tag; fails only when its
  // context ends.
  process::ObjectPtr WaitFor(const std::string& pool, const std::string& tag, process::StateCode states);

 private:
  process::ObjectPtr sender(Event e, const std::string& name, std::vector<std::string> args);
  process::ObjectPtr entry(const std::string& label, const std::string& op, std::vector<std::string> keys);
};

}  // namespace zelc::workflow::controller
