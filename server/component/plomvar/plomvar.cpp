#include "server/component/plomvar/plomvar.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::plomvar {

namespace file = util::file;
using nlohmann::json;

namespace {

json Message(const char* id, const char* text) {
  return json{{"args", json::array()}, {"default_message", text}, {"id", id}};
}

json InstallOperation() {
  return json{
      {"cancelable", false},
      {"description",
       Message("com.tarvik.migration_upgrade.upgrade_operation_description", "Migration-based upgrade in progress")},
      {"end_time", nullptr},
      {"last_updated_time", "1970-01-01T00:00:00.000Z"},
      {"start_time", "1970-01-01T00:00:00.000Z"},
      {"operation", "install"},
      {"progress",
       {{"completed", 50},
        {"message", Message("com.tarvik.migration_upgrade.upgrade_operation_progress",
                            "Migration-based upgrade in progress. Check Korvane lifecycle service.")},
        {"total", 100}}},
      {"service", "zelc/zor"},
      {"status", "RUNNING"},
      {"subtask_order", json::array()},
      {"subtasks", json::object()},
  };
}

// Compact, keys sorted (nlohmann's objects are), a line feed at the end.
Status WriteJSON(const std::string& path, const json& j, file::Mode mode) {
  const std::string text = j.dump() + "\n";
  return file::WriteWithCallback(path, mode, [&](file::File& f) { return f.Write(text); });
}

// Reads the service's state file whole, changes "state" and
// "operation_id", and writes every other key back as it was.
Status updateStateFile(const std::string& state, const std::string& operation) {
  const std::string path = file::Name(kStateFile);
  auto text = file::ReadBytes(path);
  if (!text) return Fail(text.error());
  if (text->size() > kMaxStateBytes) return Fail(fmt::format("{} is larger than {} bytes", path, kMaxStateBytes));
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return Fail(path + " does not hold a JSON object");
  j["state"] = state;
  if (operation.empty()) {
    j.erase("operation_id");
  } else {
    j["operation_id"] = operation;
  }
  return WriteJSON(path, j, 0644);
}

}  // namespace

Status SetUpgradeInProgress(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Marking upgrade in progress in Plomvar service.");
  if (auto s = WriteJSON(file::Name(kInstallOperationFile), InstallOperation(), 0600); !s) {
    log.Errorf("Failed to set progress file: {}", s.error().Text());
    return s;
  }
  if (auto s = updateStateFile("INSTALL_IN_PROGRESS", kInstallOperationFile); !s) {
    log.Errorf("Failed to update state file: {}", s.error().Text());
    return s;
  }
  return Ok();
}

Status SetUpgradeCompleted(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Marking upgrade as completed in Plomvar service.");
  if (auto s = updateStateFile("UP_TO_DATE", ""); !s) {
    log.Errorf("Failed to update state file: {}", s.error().Text());
    return s;
  }
  const std::string record = file::Name(kInstallOperationFile);
  if (auto r = file::Remove(record); !r) {
    log.Errorf("Failed to remove progress file {}: {}", record, r.error().Text());
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace zelc::component::plomvar
