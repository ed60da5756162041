#include <string>
#include <vector>

#include "server/component/appliance/internal/accounts.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::appliance::internal {

namespace file = util::file;

std::string Path(const char* fixed) { return file::Name(fixed); }

std::vector<std::string> Fields(std::string_view record) {
  std::vector<std::string> out;
  for (;;) {
    auto colon = record.find(':');
    out.emplace_back(record.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    record.remove_prefix(colon + 1);
  }
}

namespace {

bool FieldEquals(std::string_view line, size_t field, std::string_view value) {
  for (size_t i = 0; i < field; ++i) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':')) == value;
}

}  // namespace

Result<std::string> GetPwdFileRecord(const Context& ctx, const std::string& path, size_t field,
                                     const std::string& value) {
  auto log = logger::WithCtxOpID(ctx);
  auto lines = file::ReadWithFilter(path, [&](std::string_view line, bool* keep, bool*) {
    *keep = FieldEquals(line, field, value);
  });
  if (!lines) {
    log.Errorf("Failed to read {} file: {}", path, lines.error().Text());
    return Fail(lines.error());
  }
  if (lines->empty()) return std::string();
  if (lines->size() > 1) {
    log.Warnf("File {} contains more than one record for field[{}]='{}'", path, field, value);
  }
  return std::move(lines->front());
}

bool recordExists(const Context& ctx, const std::string& path, size_t field, const std::string& value) {
  auto r = GetPwdFileRecord(ctx, path, field, value);
  return r && !r->empty();
}

Status SetPwdFileRecord(const Context& ctx, const std::string& path, file::Mode mode, const std::string& record) {
  auto log = logger::WithCtxOpID(ctx);
  if (record.find_first_of("\r\n") != std::string::npos) {
    Error e("passwd-like record contains embedded newline");
    log.Errorf("Refusing to write {}: {}", path, e.Text());
    return Fail(std::move(e));
  }
  // The lines are whole once read: a close that fails after them is no
  // reason to leave the record unwritten.
  Status closed = Ok();
  auto lines = file::ReadWithFilter(path, {}, &closed);
  if (!lines) {
    log.Errorf("Failed to open {} file: {}", path, lines.error().Text());
    return Fail(lines.error());
  }
  if (!closed) log.Warnf("Failed to close {} file: {}", path, closed.error().Text());
  // A record without a colon has no key prefix and is always appended.
  auto colon = record.find(':');
  std::string content;
  bool replaced = false;
  for (const auto& line : *lines) {
    if (!replaced && colon != std::string::npos && line.compare(0, colon + 1, record, 0, colon + 1) == 0) {
      content += record;
      replaced = true;
    } else {
      content += line;
    }
    content += '\n';
  }
  if (!replaced) content += record + '\n';
  return file::WriteWithCallback(path, mode, [&](file::File& f) { return f.Write(content); });
}

}  // namespace zelc::component::appliance::internal
