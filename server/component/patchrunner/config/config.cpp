#include "server/component/patchrunner/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zelc::component::patchrunner::config {
namespace {

using nlohmann::json;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Each reader throws std::runtime_error on a value of the wrong type; the
// caller turns it into an error.
const json* Field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string String(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}

std::optional<std::string> OptString(const json& obj, const char* key) {
  if (!Field(obj, key)) return std::nullopt;
  return String(obj, key);
}

std::vector<std::string> Strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  const json* v = Field(obj, key);
  if (!v) return out;
  if (!v->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  for (const auto& e : *v) {
    if (!e.is_string()) throw std::runtime_error(std::string("\"") + key + "\" holds a non-string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

const json& Object(const json& v, const char* what) {
  if (!v.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return v;
}

LocalizableMessage Message(const json& v) {
  const json& o = Object(v, "message");
  return {.ID = String(o, "id"),
          .DefaultMessage = String(o, "translatable"),
          .Args = Strings(o, "args"),
          .Localized = OptString(o, "localized")};
}

std::optional<LocalizableMessage> OptMessage(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  if (!v) return std::nullopt;
  return Message(*v);
}

LocalizableMessage MessageOrEmpty(const json& obj, const char* key) {
  return OptMessage(obj, key).value_or(LocalizableMessage{});
}

const json* List(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  if (v && !v->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  return v;
}

Discovery Decode(const json& root) {
  Discovery d;
  Object(root, "output");
  if (const json* req = Field(root, "requirements")) {
    if (const json* qs = List(Object(*req, "\"requirements\""), "questions")) {
      for (const auto& q : *qs) {
        Object(q, "question");
        d.Requirements.Questions.push_back({.DataItem = String(q, "userDataId"),
                                            .Text = MessageOrEmpty(q, "text"),
                                            .Description = MessageOrEmpty(q, "description"),
                                            .Type = String(q, "kind"),
                                            .AllowedValues = Strings(q, "allowedValues"),
                                            .DefaultAnswer = OptString(q, "defaultAnswer")});
      }
    }
  }
  if (const json* ms = List(root, "mismatches")) {
    for (const auto& m : *ms) {
      Object(m, "mismatch");
      d.MisMatches.push_back({.ID = String(m, "problemId"),
                              .RelatedUserID = String(m, "relatedUserDataId"),
                              .Message = MessageOrEmpty(m, "text"),
                              .Resolution = OptMessage(m, "resolution"),
                              .Severity = String(m, "severity")});
    }
  }
  if (const json* rc = Field(root, "replicationConfig")) {
    for (const auto& [k, v] : Object(*rc, "\"replicationConfig\"").items()) {
      if (!v.is_string()) throw std::runtime_error("\"replicationConfig\" holds a non-string");
      d.ReplicationConfig[k] = v.get<std::string>();
    }
  }
  return d;
}

}  // namespace

std::vector<MisMatch> Discovery::GetErrorMismatches() const {
  std::vector<MisMatch> out;
  for (const auto& m : MisMatches)
    if (Lower(m.Severity) == "error") out.push_back(m);
  return out;
}

Result<Discovery> ParseDiscovery(const std::string& text) {
  if (text.size() > kMaxOutputBytes) return Fail("output file larger than " + std::to_string(kMaxOutputBytes) + " bytes");
  try {
    // The callback sees every nesting level before it is built, so a deep
    // file is refused early.
    json::parser_callback_t limit = [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxOutputDepth) throw std::runtime_error("output file nested too deeply");
      return true;
    };
    json root = json::parse(text, limit);
    return Decode(root);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot decode output file: ") + e.what());
  }
}

Result<Discovery> ReadDiscovery(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    if (text.size() + size_t(n) > kMaxOutputBytes) {
      ::close(fd);
      return Fail("read " + path + ": larger than " + std::to_string(kMaxOutputBytes) + " bytes");
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return ParseDiscovery(text);
}

quarn::standard::LocalizableMessage ConvertLocalizableMessage(const LocalizableMessage& m) {
  quarn::standard::LocalizableMessage out;
  out.Id = m.ID;
  out.Args = m.Args;
  out.Localized = m.Localized;
  const std::string& s = m.DefaultMessage;
  std::string text;
  size_t i = 0;
  while (i < s.size()) {
    size_t p = s.find("%(", i);
    if (p == std::string::npos) break;
    text.append(s, i, p - i);
    size_t d = p + 2, e = d;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    size_t idx = 0;
    bool ok = e > d && e < s.size() && s[e] == ')';
    if (ok) {
      auto r = std::from_chars(s.data() + d, s.data() + e, idx);
      ok = r.ec == std::errc() && idx < m.Args.size();
    }
    if (ok) {
      text += m.Args[idx];
      i = e + 1;
    } else {
      // Not a placeholder that can be filled: keep "%" and scan on after it.
      text += '%';
      i = p + 1;
    }
  }
  if (i < s.size()) text.append(s, i, std::string::npos);
  out.DefaultMessage = std::move(text);
  return out;
}

quarnapi::notifications::Notifications ConvertMismatches(const std::vector<MisMatch>& mismatches) {
  quarnapi::notifications::Notifications out;
  for (const auto& m : mismatches) {
    quarnapi::notifications::Notification n;
    n.Message = ConvertLocalizableMessage(m.Message);
    n.Id = !m.ID.empty() ? m.ID : !m.RelatedUserID.empty() ? m.RelatedUserID : n.Message.Id;
    n.Time = std::chrono::system_clock::now();
    if (m.Resolution) n.Resolution = ConvertLocalizableMessage(*m.Resolution);
    std::string sev = Lower(m.Severity);
    auto& list = sev == "error" ? out.Errors : sev == "warning" ? out.Warnings : out.Info;
    if (!list) list.emplace();
    list->push_back(std::move(n));
  }
  return out;
}

}  // namespace zelc::component::patchrunner::config
