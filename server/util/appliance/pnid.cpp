#include "server/util/appliance/pnid.h"

#include <mutex>
#include <shared_mutex>

#include "server/logger/logger.h"
#include "server/util/file/file_json.h"

namespace zelc::util::appliance {
namespace {

// Written by the start-up and the upgrade's re-initialisation while other
// tasks read it.
std::shared_mutex pnidMu;
std::string pnid;

}  // namespace

Status ReadPNID(const Context& ctx) {
  nlohmann::json j;
  Status s = file::ReadJSONValue(file::Name(kSystemNameFile), &j);
  std::string value;
  if (s) {
    if (!j.is_object()) {
      s = Fail("json: system name file is not an object");
    } else if (auto it = j.find("PNID"); it != j.end() && !it->is_null()) {
      if (it->is_string()) {
        value = it->get<std::string>();
      } else {
        s = Fail(std::string("json: \"PNID\" must be a string, got ") + it->type_name());
      }
    }
  }
  if (!s) {
    logger::WithCtxOpID(ctx).Errorf("util/appliance: PNID failed: {}", s.error().Text());
    return s;
  }
  std::unique_lock l(pnidMu);
  pnid = std::move(value);
  return Ok();
}

std::string PNID() {
  std::shared_lock l(pnidMu);
  return pnid;
}

}  // namespace zelc::util::appliance
