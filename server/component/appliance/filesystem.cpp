#include "server/component/appliance/filesystem.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::appliance {

namespace exec = util::exec;
using config::FileSystem;

const errorx::ErrorKind& ErrMount = errorx::New("mount", {"fs"});

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

Result<std::vector<FileSystem>> Parse(const std::string& text) {
  using nlohmann::json;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("findmnt output is not a JSON object");
  std::vector<FileSystem> out;
  auto list = j.find("filesystems");
  if (list == j.end() || list->is_null()) return out;
  if (!list->is_array()) return Fail("findmnt output: \"filesystems\" is not a list");
  for (const auto& e : *list) {
    if (!e.is_object()) return Fail("findmnt output: an entry is not an object");
    FileSystem f;
    for (auto [key, field] :
         {std::pair{"fstype", &f.Type}, {"options", &f.Options}, {"source", &f.Source}, {"target", &f.Target}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(std::string("findmnt output: \"") + key + "\" is not a text");
      *field = it->get<std::string>();
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A source or mount point that starts with "-" would be read by the tool
// as an option.
std::optional<Error> OptionLike(const FileSystem& fs) {
  if (fs.Source.starts_with("-") || fs.Target.starts_with("-") || fs.Type.starts_with("-")) {
    return Error("source, type or mount point starts with '-'");
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

Result<std::vector<FileSystem>> findmnt(const Context& ctx, const std::string& mountPoint,
                                        const std::vector<std::string>& types) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<exec::Arg> args{"--json", "--list", "-u"};
  if (!mountPoint.empty()) {
    args.emplace_back("--mountpoint");
    args.emplace_back(mountPoint);
  }
  if (!types.empty()) {
    args.emplace_back("-t");
    args.emplace_back(Join(types, ","));
  }
  args.emplace_back("-o");
  args.emplace_back("FSTYPE,OPTIONS,SOURCE,TARGET");
  // findmnt exits with 1 when nothing matches, an answer, not a fault; its
  // output decides.
  auto r = exec::RunOptions(ctx, {.AnswerExitCodes = {1}}, exec::Tool("/usr/bin/findmnt"), std::move(args));
  if (!r.ok()) log.Warnf("Failed to get mounted file systems, assume no mounted file systems: {}", r.status.error().Text());
  std::string out = Trim(r.output);
  if (out.empty()) return std::vector<FileSystem>{};
  auto list = Parse(out);
  if (!list) {
    log.Errorf("Failed to get mounted file systems, parse failed: out: {}, err: {}", out, list.error().Text());
    return Fail(ErrMount.Wrap(list.error()));
  }
  return list;
}

}  // namespace internal

Result<std::vector<FileSystem>> GetFileSystems(const Context& ctx, const std::string& type,
                                               const std::vector<std::string>& moreTypes) {
  std::vector<std::string> types{type};
  types.insert(types.end(), moreTypes.begin(), moreTypes.end());
  logger::WithCtxOpID(ctx).Infof("Get mounted file systems of type {}", FormatList(types));
  return internal::findmnt(ctx, "", types);
}

std::vector<Error> MountFileSystems(const Context& ctx, const std::vector<FileSystem>& list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Mount file systems");
  std::vector<Error> errs;
  for (const auto& fs : list) {
    log.Infof("Check file system {}:[{}]", fs.Type, fs.Target);
    if (auto bad = OptionLike(fs)) {
      errs.push_back(ErrMount.Wrap(*bad).Param("fs", fs));
      log.Errorf("Failed to check file system: {}", errs.back().Text());
      continue;
    }
    auto mounted = internal::findmnt(ctx, fs.Target, {});
    if (!mounted) {
      errs.push_back(ErrMount.Wrap(mounted.error()).Param("fs", fs));
      log.Errorf("Failed to check file system: {}", errs.back().Text());
      continue;
    }
    if (!mounted->empty()) {
      log.Infof("Mount file system {}:[{}]: already mounted", fs.Type, fs.Target);
      continue;
    }
    log.Infof("Mount file system {}:[{}]", fs.Type, fs.Target);
    auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/mount"),
                              {"-t", fs.Type, "-o", fs.Options, fs.Source, fs.Target});
    if (!r.ok()) {
      errs.push_back(ErrMount.Wrap(r.status.error()).Param("fs", fs));
      log.Errorf("Failed to mount file system: out: {}, err: {}", logger::TruncatedError(r.output),
                 logger::TruncatedError(r.status.error().Text()));
    }
  }
  if (errs.empty()) {
    log.Infof("Mounted all file systems");
  } else {
    log.Errorf("Mounted file systems with errors");
  }
  return errs;
}

std::vector<Error> UnmountFileSystems(const Context& ctx, const std::vector<FileSystem>& list) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Unmount file systems");
  std::vector<Error> errs;
  for (const auto& fs : list) {
    log.Infof("Unmount file system {}:[{}]", fs.Type, fs.Target);
    if (auto bad = OptionLike(fs)) {
      errs.push_back(ErrMount.Wrap(*bad).Param("fs", fs));
      log.Errorf("Failed to unmount file system: out: , err: {}", bad->Text());
      continue;
    }
    auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/umount"), {"-t", fs.Type, "-f", fs.Target});
    if (!r.ok()) {
      errs.push_back(ErrMount.Wrap(r.status.error()).Param("fs", fs));
      log.Errorf("Failed to unmount file system: out: {}, err: {}", r.output, r.status.error().Text());
    }
  }
  if (errs.empty()) {
    log.Infof("Unmounted all file systems");
  } else {
    log.Errorf("Unmounted file systems with errors");
  }
  return errs;
}

Status MountISO(const Context& ctx, const std::string& image, const std::string& mountPoint) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Mount ISO [{}] in [{}]", image, mountPoint);
  auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/mount"), {"-o", "loop", image, mountPoint});
  if (!r.ok()) {
    log.Errorf("Failed to mount ISO({}) at {}:\n Output: {} \n Error: {}", image, mountPoint, r.output,
               r.status.error().Text());
    return r.status;
  }
  log.Infof("Successfully mounted the requested ISO");
  return Ok();
}

Status UnmountISO(const Context& ctx, const std::string& mountPoint) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Unmount ISO [{}]", mountPoint);
  auto r = exec::RunOptions(ctx, {}, exec::Tool("/usr/bin/umount"), {"-f", mountPoint});
  if (!r.ok()) {
    log.Errorf("Failed to unmount ISO({}):\n Output: {} \n Error: {}", mountPoint, r.output, r.status.error().Text());
    return r.status;
  }
  log.Infof("Successfully unmounted the requested ISO");
  return Ok();
}

}  // namespace zelc::component::appliance
