#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "server/discovery/updateprovider/updateprovider.h"
#include "server/upgrade/iso/iso.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::iso {

namespace {

using json = nlohmann::json;

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of the exact key, else the first whose key differs in case only.
const json* Member(const json& j, std::string_view key) {
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (SameKey(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status Text(const json& j, std::string_view key, std::string& out) {
  const json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(fmt::format("json: \"{}\" is not a string", key));
  out = v->get<std::string>();
  return Ok();
}

Status Flag(const json& j, std::string_view key, bool& out) {
  const json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(fmt::format("json: \"{}\" is not a boolean", key));
  out = v->get<bool>();
  return Ok();
}

}  // namespace

std::string EncodeStageDetails(const StageDetails& d) {
  nlohmann::ordered_json j;
  j["version"] = d.Version;
  j["build"] = d.Build;
  j["mount_point"] = d.MountPoint;
  j["ova_path"] = d.OvaPath;
  j["upgrade_repo"] = d.UpgradeRepo;
  j["patcher_repo"] = d.PatcherRepo;
  j["is_policy_present"] = d.IsPolicyPresent;
  j["is_policy_cleaned_up"] = d.IsPolicyCleanedUp;
  j["sym_link"] = d.SymLink;
  j["repo_type"] = d.RepoType;
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<StageDetails> DecodeStageDetails(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("json: the stage record is not one JSON object");
  StageDetails d;
  for (auto [key, field] : {std::pair{"version", &d.Version}, {"build", &d.Build}, {"mount_point", &d.MountPoint},
                            {"ova_path", &d.OvaPath}, {"upgrade_repo", &d.UpgradeRepo},
                            {"patcher_repo", &d.PatcherRepo}, {"sym_link", &d.SymLink}, {"repo_type", &d.RepoType}}) {
    if (auto s = Text(j, key, *field); !s) return Fail(s.error());
  }
  if (auto s = Flag(j, "is_policy_present", d.IsPolicyPresent); !s) return Fail(s.error());
  if (auto s = Flag(j, "is_policy_cleaned_up", d.IsPolicyCleanedUp); !s) return Fail(s.error());
  return d;
}

zelc::Error NewError(ErrorCode code, std::string message) {
  std::string text = fmt::format("error_code: {} error_message: {}", code, message);
  return zelc::Error(std::move(text)).WithPayload(StageError{code, std::move(message)});
}

const StageError* StageErrorOf(const zelc::Error& err) { return err.OwnPayload<StageError>(); }

namespace internal {

// Every ":/" that a rebuilt URL leaves after its scheme back to "://".
std::string RestoreScheme(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == '/' && (i + 2 >= s.size() || s[i + 2] != '/')) out += '/';
  }
  return out;
}

std::string DropElements(std::string_view url, int n) {
  std::string s(url);
  for (int i = 0; i < n; ++i) {
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return "";
    s.resize(slash);
  }
  // A path that lost everything after the host keeps its scheme form.
  return RestoreScheme(s);
}

std::string getUpgradeRepoPath(std::string_view url, std::string_view version) {
  std::string u(url);
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.erase(u.begin());
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.pop_back();
  if (!u.empty() && u.back() == '/') u.pop_back();
  auto slash = u.rfind('/');
  std::string last = slash == std::string::npos ? u : u.substr(slash + 1);
  if (slash != std::string::npos && discovery::updateprovider::internal::IsSemanticVersion(last)) {
    return RestoreScheme(u.substr(0, slash) + "/" + std::string(version));
  }
  return u + "/" + std::string(version);
}

bool IsOwnMountPoint(const std::string& path) {
  const std::string prefix = util::file::Name(std::string(kWorkDir)) + "/" + std::string(kMountPrefix);
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
  }
  return true;
}

}  // namespace internal

bool IsInStagedPayload(const std::string& realPath) {
  char buf[PATH_MAX];
  const char* work = ::realpath(util::file::Name(std::string(kWorkDir)).c_str(), buf);
  if (work == nullptr) return false;
  const std::string prefix = std::string(work) + "/" + std::string(kMountPrefix);
  if (realPath.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  while (i < realPath.size() && std::isdigit(static_cast<unsigned char>(realPath[i]))) ++i;
  return i > prefix.size() && (i == realPath.size() || realPath[i] == '/');
}

}  // namespace zelc::upgrade::iso
