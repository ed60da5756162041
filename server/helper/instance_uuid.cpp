#include "server/helper/instance_uuid.h"

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::helper {

Result<std::string> ReadInstanceUUID(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::string path = util::file::Name(kInstanceFile);
  std::optional<std::string> found;
  Status s = util::file::ReadWithCallback(path, [&](util::file::File& f) -> Status {
    auto text = f.ReadAll();
    if (!text) return Fail(text.error());
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      // A line over 64 KiB ends the reading, as if the file ended there.
      if (nl - pos > 64 * 1024) break;
      // A line ends at its LF alone: a CR before it stays in the value, as blanks do.
      std::string_view line(text->data() + pos, nl - pos);
      pos = nl + 1;
      if (line.find("instanceUuid") == std::string_view::npos) continue;
      size_t eq = line.find('=');
      // A line without "=" holds no value; look further.
      if (eq == std::string_view::npos) continue;
      size_t next = line.find('=', eq + 1);
      found = std::string(line.substr(eq + 1, next == std::string_view::npos ? std::string_view::npos : next - eq - 1));
      break;
    }
    return Ok();
  });
  if (!s) {
    log.Errorf("Cannot open the config file {} due to error {}", path, s.error().Text());
    return Fail(s.error());
  }
  if (!found) {
    log.Infof("Unable to find  KR UUID in config file {}", path);
    return Fail("unable to find KR UUID in config file");
  }
  log.Infof("Retrieved KR UUID {} from config file {}", *found, path);
  return *found;
}

}  // namespace zelc::helper
