/*
 * Keeps the disabled identifiers in one JSON file: reading decodes its "disabled" object into a
 * map, and writing encodes the whole map anew, without any other member the file had. A missing
 * file means nothing is disabled, and text that does not decode is renamed aside, while a failed
 * read or an oversized file is an error. Writer and reader test the same byte bound, so a text
 * written here is not too large to read back. Callers must serialise a read and the write that
 * depends on it.
 */
#include <cstdio>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/component/upgradeprecheck/internal/internal.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::upgradeprecheck::internal {

namespace file = util::file;
using nlohmann::json;

// The "disabled" member: an object (any values), or absent or null.
Result<std::map<std::string, bool>> DecodeSelection(std::string_view text) {
  // The false turns off exceptions: bad text, an empty one too, gives a discarded value instead.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("not JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  std::map<std::string, bool> out;
  auto it = j.find("disabled");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail("\"disabled\" is not an object");
  // The key alone disables, so {"x":false} still yields an entry for x; a value that is no boolean
  // is stored as true.
  for (const auto& [k, v] : it->items()) out[k] = v.is_boolean() ? v.get<bool>() : true;
  return out;
}

Result<std::map<std::string, bool>> GetDisabledPrecheckIDs(const Context& ctx) {
  const std::string path = file::Name(kSelectionFile);
  auto log = logger::WithCtxOpID(ctx);
  auto text = file::ReadBytes(path);
  if (!text) {
    // Before the first write there is no file, which is an empty selection and no failure.
    if (text.error().Is(ErrNotExist)) return std::map<std::string, bool>{};
    log.Errorf("Failed to read {} due to {}", logger::Truncated(path), logger::TruncatedError(text.error().Text()));
    return Fail(text.error());
  }
  if (text->size() > kMaxSelectionBytes) {
    // Not ours (the writer keeps the bound): the user's selection may be in
    // it, so it stays where it is and the read fails.
    log.Errorf("Failed to read {}: larger than {} bytes; the file is kept as it is",
               logger::Truncated(path), kMaxSelectionBytes);
    return Fail(fmt::format("{}: larger than {} bytes", path, kMaxSelectionBytes));
  }
  Result<std::map<std::string, bool>> m = DecodeSelection(*text);
  if (m) return m;
  // A broken file would block every validation until repaired by hand; it
  // is kept beside for inspection and nothing counts as disabled.
  log.Errorf("Failed to read {} due to {}", logger::Truncated(path), logger::TruncatedError(m.error().Text()));
  // An earlier file of that name is replaced by the rename, so just the latest broken one is kept.
  const std::string aside = path + ".corrupt";
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    Error e = Error::FromErrno("rename", path, errno);
    log.Errorf("Failed to move {} aside: {}", logger::Truncated(path), logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  log.Warnf("Moved the unreadable precheck selection to {}; no precheck is disabled", logger::Truncated(aside));
  return std::map<std::string, bool>{};
}

Status UpdatePrecheckStatus(const Context& ctx, const std::map<std::string, bool>& disabled) {
  const std::string path = file::Name(kSelectionFile);
  // json objects keep their keys sorted, and dump without an indent puts no spaces in.
  json j = json::object();
  j["disabled"] = json::object();
  for (const auto& [k, v] : disabled) j["disabled"][k] = v;
  std::string text;
  try {
    text = j.dump() + "\n";
  } catch (const json::exception& e) {  // an identifier that is not UTF-8
    logger::WithCtxOpID(ctx).Errorf("Failed to write to {} due to {}",
                                    logger::Truncated(path), logger::TruncatedError(e.what()));
    return Fail(fmt::format("precheck identifiers do not encode: {}", e.what()));
  }
  // The newline counts too: a text of exactly 1048576 bytes is written, and the reader takes it as
  // well.
  if (text.size() > kMaxSelectionBytes) {
    logger::WithCtxOpID(ctx).Errorf("Not writing {}: {} bytes, more than {}",
                                    logger::Truncated(path), text.size(), kMaxSelectionBytes);
    return Fail(fmt::format("the precheck selection takes more than {} bytes", kMaxSelectionBytes));
  }
  auto s = file::WriteWithCallback(path, 0600, [&](file::File& f) { return f.Write(text); });
  if (!s) logger::WithCtxOpID(ctx).Errorf("Failed to write to {} due to {}",
                                          logger::Truncated(path), logger::TruncatedError(s.error().Text()));
  return s;
}

}  // namespace zelc::component::upgradeprecheck::internal
