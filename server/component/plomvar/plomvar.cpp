#include "server/component/plomvar/plomvar.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kaltolib/sts/sts.h"
#include "server/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/quarn/connector/connector.h"

namespace zelc::component::plomvar {

namespace file = util::file;
using nlohmann::json;

namespace {

// The record as the service's reader expects it: one JSON string holding
// the record's indented text, not the record as an object.
json InstallOperation() {
  return json(std::string(R"(
    {
	"cancelable": false,
	"description": {
		"args": [],
		"default_message": "Migration-based upgrade in progress",
		"id": "com.tarvik.migration_upgrade.upgrade_operation_description"
	},
	"end_time": null,
	"last_updated_time": "1970-01-01T00:00:00.000Z",
	"start_time": "1970-01-01T00:00:00.000Z",
	"operation": "install",
	"progress": {
		"completed": 50,
		"message": {
			"args": [],
			"default_message": "Migration-based upgrade in progress. Check Korvane lifecycle service.",
			"id": "com.tarvik.migration_upgrade.upgrade_operation_progress"
		},
		"total": 100
	},
	"service": "zelc/zor",
	"status": "RUNNING",
	"subtask_order": [],
	"subtasks": {}
	}
	)"));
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

const char* const kGeneralError = "com.tarvik.korvane.zelc.undetected.product.general.error";

// The update endpoint's state, from a request signed with the
// holder-of-key token. An answer outside 2xx is an error, not an empty
// (idle) state.
Result<std::string> getStatus(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto url = plomvarURL(ctx, "/rest/appliance/update");
  if (!url) {
    log.Errorf("Failed to create HTTP request to get Patching Status: {}", url.error().Text());
    return Fail(url.error());
  }
  util::http::Request req;
  req.Method = "GET";
  req.URL = *url;
  auto signer = hokSigner(ctx);
  if (!signer || !*signer) {
    Error e = signer ? Error("no holder-of-key signer") : signer.error();
    log.Errorf("Failed to get HOK Signer: {}", e.Text());
    return Fail(e);
  }
  kalto::soap::HttpRequest sreq;
  sreq.Method = req.Method;
  sreq.URL = req.URL;
  if (auto st = (*signer)->SignRequest(sreq); !st) {
    log.Errorf("Failed to get sign request: {}", st.error().Text());
    return Fail(st.error());
  }
  req.Headers.Set("Authorization", sreq.Headers.Get("Authorization"));
  // No proxy; the request context and the client's default limit bound the
  // wait, so a hung service cannot hold the caller forever.
  auto client = util::http::NewClient(ctx, util::http::ClientOptions{.NoProxy = true});
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) {
    log.Errorf("Getting upgrade status failed {}:", resp.error().Text());
    return Fail(resp.error());
  }
  auto text = resp->ReadAll(kMaxStateBytes);
  resp->Close();
  if (!text) {
    log.Errorf("Failed to read response body {}:", text.error().Text());
    return Fail(text.error());
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    log.Errorf("Getting upgrade status failed: status code {}", resp->StatusCode);
    return Fail(fmt::format("appliance management answered status code {}", resp->StatusCode));
  }
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || (j.contains("state") && !j["state"].is_string())) {
    log.Errorf("Failed to unmarshal response body {}:", "not a status object");
    return Fail("appliance management answered a body that is not a status");
  }
  return j.value("state", std::string());
}

Result<quarn::protocol::client::ConnectorPtr> apiConnector(const Context& ctx) {
  auto url = plomvarURL(ctx, "/api");
  if (!url) return Fail(url.error());
  auto u = util::quarnurl::Uri::Parse(*url);
  if (!u) return Fail(u.error());
  return connector::LocalSAMLConnector(ctx, *u);
}

}  // namespace

std::function<Result<std::string>(const Context&, std::string_view)> plomvarURL =
    [](const Context& ctx, std::string_view path) -> Result<std::string> {
  auto u = util::quarnurl::LocalPlomvar(ctx, path);
  if (!u) return Fail(u.error());
  return u->String();
};
std::function<Result<std::shared_ptr<kalto::sts::Signer>>(const Context&)> hokSigner = ssolib::GetHOKSigner;

std::function<Result<update::HistoryInternalClientPtr>(const Context&)> newInternalHistoryClient =
    [](const Context& ctx) -> Result<update::HistoryInternalClientPtr> {
  auto c = apiConnector(ctx);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Unable to instantiate the Quarn controller: {}", c.error().Text());
    return Fail(c.error());
  }
  return update::NewHistoryInternalClient(*c);
};

std::function<Result<backup::DetailsClientPtr>(const Context&)> newBackupJobsDetailClient =
    [](const Context& ctx) -> Result<backup::DetailsClientPtr> {
  auto c = apiConnector(ctx);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed to create quarn connector: {}", c.error().Text());
    return Fail(c.error());
  }
  return backup::NewDetailsClient(*c);
};

Result<backup::Jobs> ListBackupJobsDetails(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto client = newBackupJobsDetailClient(ctx);
  if (!client || !*client) {
    Error e = client ? Error("no backup client") : client.error();
    log.Errorf("Failed to create backup client: {}", e.Text());
    return Fail(e);
  }
  // The caller's context bounds the listing.
  auto jobs = (*client)->ListWithContext(ctx, std::nullopt);
  if (!jobs) {
    log.Error("Failed to get Korvane's backups.");
    return Fail(jobs.error());
  }
  return jobs;
}

std::pair<bool, std::optional<Error>> IsInPlaceUpgradeRunning(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto state = getStatus(ctx);
  if (!state) return {true, state.error()};
  if (state->empty() || *state == "UP_TO_DATE") {
    log.Info("There is no running upgrade at the moment");
    return {false, std::nullopt};
  }
  log.Error("There is an already running in-place upgrade at the moment");
  return {true, std::nullopt};
}

Status RecordUpgradeHistory(const Context& ctx, upgrade::dataproviders::UpgradeContextProvider& store,
                            const std::string& sourceVersion) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Initializing the internal history client to record the upgrade");
  auto client = newInternalHistoryClient(ctx);
  if (!client || !*client) {
    log.Warnf("Unable to initialize the internal history client: {}", client ? "none" : client.error().Text());
    return Fail(util::message::Definition{kGeneralError, "com.tarvik.korvane.zelc.general_resolution"}.Err());
  }
  auto uc = store.Get();
  if (auto s = internal::RecordUpgradeInformationOnKR(ctx, **client, sourceVersion, uc); !s) {
    log.Warnf("Failed to write upgrade information: {}", s.error().Text());
    return s;
  }
  return Ok();
}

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
