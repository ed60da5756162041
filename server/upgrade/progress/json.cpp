#include "server/upgrade/progress/json.h"

#include <nlohmann/json.hpp>

#include "server/upgrade/progress/gojson.h"

namespace zelc::upgrade::progress {

namespace {

using gojson::json;

// A progress document never comes near this; bigger input is not ours.
constexpr std::size_t kMaxDocument = 16u << 20;

}  // namespace

void StatusToJSON(json& j, const Status& s) {
  j = json::object();
  j["Key"] = s.Key;
  j["StartTime"] = gojson::TimeToJSON(s.StartTime);
  j["EndTime"] = gojson::TimeToJSON(s.EndTime);
  j["LastUpdate"] = gojson::TimeToJSON(s.LastUpdate);
  j["Progress"] = s.Progress;
  j["ProgressMessage"] = s.ProgressMessage ? gojson::MessageToJSON(*s.ProgressMessage) : json(nullptr);
  j["FailureError"] = s.FailureError ? gojson::ErrorToJSON(*s.FailureError) : json(nullptr);
  j["Blocked"] = s.Blocked;
  j["PausedAt"] = s.PausedAt ? json(*s.PausedAt) : json(nullptr);
  j["ResumeRequested"] = s.ResumeRequested;
}

zelc::Status StatusFromJSON(const json& j, Status* out) {
  if (!j.is_object()) return Fail(gojson::Mismatch(j, "Status", "progress.Status"));
  Status s;
  if (auto r = gojson::Read(j, "Key", &s.Key); !r) return r;
  if (const json* v = gojson::Member(j, "StartTime")) {
    if (auto r = gojson::TimeFromJSON(*v, "StartTime", &s.StartTime); !r) return r;
  }
  if (const json* v = gojson::Member(j, "EndTime")) {
    if (auto r = gojson::TimeFromJSON(*v, "EndTime", &s.EndTime); !r) return r;
  }
  if (const json* v = gojson::Member(j, "LastUpdate")) {
    if (auto r = gojson::TimeFromJSON(*v, "LastUpdate", &s.LastUpdate); !r) return r;
  }
  if (auto r = gojson::Read(j, "Progress", &s.Progress); !r) return r;
  if (const json* v = gojson::Member(j, "ProgressMessage")) {
    if (auto r = gojson::MessageFromJSON(*v, &s.ProgressMessage.emplace()); !r) return r;
  }
  s.FailureError = gojson::ErrorFromJSON(gojson::Member(j, "FailureError"));
  if (auto r = gojson::Read(j, "Blocked", &s.Blocked); !r) return r;
  if (auto r = gojson::Read(j, "PausedAt", &s.PausedAt); !r) return r;
  if (auto r = gojson::Read(j, "ResumeRequested", &s.ResumeRequested); !r) return r;
  *out = std::move(s);
  return Ok();
}

void CombinedStatusToJSON(json& j, const CombinedStatus& c) {
  j = json::object();
  StatusToJSON(j["Status"], c);
  if (c.SubStatus.empty()) {
    j["SubStatus"] = nullptr;
  } else {
    json list = json::array();
    for (const auto& s : c.SubStatus) {
      json e;
      StatusToJSON(e, s);
      list.push_back(std::move(e));
    }
    j["SubStatus"] = std::move(list);
  }
}

zelc::Status CombinedStatusFromJSON(const json& j, CombinedStatus* out) {
  if (j.is_null()) {
    *out = CombinedStatus{};
    return Ok();
  }
  if (!j.is_object()) return Fail(gojson::Mismatch(j, "CombinedStatus", "progress.CombinedStatus"));
  CombinedStatus c;
  if (const json* v = gojson::Member(j, "Status")) {
    if (auto r = StatusFromJSON(*v, &c); !r) return r;
  }
  if (const json* v = gojson::Member(j, "SubStatus")) {
    if (!v->is_array()) return Fail(gojson::Mismatch(*v, "SubStatus", "[]progress.Status"));
    for (const auto& e : *v) {
      Status s;
      if (auto r = StatusFromJSON(e, &s); !r) return r;
      c.SubStatus.push_back(std::move(s));
    }
  }
  *out = std::move(c);
  return Ok();
}

std::string MarshalStatus(const Status& s) {
  json j;
  StatusToJSON(j, s);
  return gojson::Marshal(j, false);
}

Result<Status> UnmarshalStatus(std::string_view text) {
  auto j = gojson::Parse(text, kMaxDocument);
  if (!j) return Fail(j.error());
  Status s;
  if (auto r = StatusFromJSON(*j, &s); !r) return Fail(r.error());
  return s;
}

std::string MarshalCombinedStatus(const CombinedStatus& c) {
  json j;
  CombinedStatusToJSON(j, c);
  return gojson::Marshal(j, false);
}

Result<CombinedStatus> UnmarshalCombinedStatus(std::string_view text) {
  auto j = gojson::Parse(text, kMaxDocument);
  if (!j) return Fail(j.error());
  CombinedStatus c;
  if (auto r = CombinedStatusFromJSON(*j, &c); !r) return Fail(r.error());
  return c;
}

}  // namespace zelc::upgrade::progress
