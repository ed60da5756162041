#include "server/upgrade/desiredstate/desiredstate.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/util/file/file_json.h"

namespace zelc::upgrade::desiredstate {

namespace {

using datamodels::DesiredState;

// These two errors carry one message and no resolution.
Error OneMessageError(std::string_view id) {
  quarn::common::Error e;
  e.ErrorType = quarn::common::ErrorTypeEnum(std::string("ERROR"));
  e.Messages = {localization::NewMessage(id)};
  return e.ToError();
}

class manager final : public Manager {
 public:
  explicit manager(std::string file) : desiredStateFile_(std::move(file)) {}

  Result<DesiredState> Get(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    struct stat st{};
    if (::stat(desiredStateFile_.c_str(), &st) != 0 && errno == ENOENT) {
      log.Info("No explicit target desired state was set");
      return DesiredState{};
    }
    nlohmann::json j;
    Status s = util::file::ReadJSONValue(desiredStateFile_, &j);
    DesiredState d;
    if (s) {
      if (!j.is_object()) {
        s = Fail("json: the desired state is not an object");
      } else if (auto it = j.find("ha_slot_deployment"); it != j.end() && !it->is_null()) {
        if (it->is_boolean()) {
          d.HaSlotDeployment = it->get<bool>();
        } else {
          s = Fail("json: ha_slot_deployment is not a boolean");
        }
      }
    }
    if (!s) {
      log.Errorf("Failed to retrieve the target desired state configuration; err: {}", s.error().Text());
      return Fail(OneMessageError("korvane.deployment.migration_upgrade.desired_state.failed_to_get_error"));
    }
    return d;
  }

  Status Update(const Context& ctx, DesiredState state) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Updating target Korvane desired state to: {{{}}}", state.HaSlotDeployment);
    if (auto s = util::file::WriteJSONValue(desiredStateFile_, nlohmann::json{{"ha_slot_deployment", state.HaSlotDeployment}},
                                            0600);
        !s) {
      log.Errorf("Failed to persist the target desired state; err: {}", s.error().Text());
      return Fail(OneMessageError("korvane.deployment.migration_upgrade.desired_state.failed_to_update_error"));
    }
    return Ok();
  }

 private:
  std::string desiredStateFile_;
};

}  // namespace

ManagerPtr NewManager(std::string file) { return std::make_shared<manager>(std::move(file)); }

}  // namespace zelc::upgrade::desiredstate
