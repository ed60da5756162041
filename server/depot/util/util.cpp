#include "server/depot/util/util.h"

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"

namespace zelc::depotutil {

namespace {

using json = nlohmann::ordered_json;
using quarnapi::korvane::lcm::depot::ServicesAddress;
using quarnapi::korvane::lcm::depot::ServicesAddressTypeEnum;
using quarnapi::korvane::lcm::depot::ServicesNode;

constexpr util::message::Definition kPersistence{"com.tarvik.korvane.zelc.depot.persistence.error",
                                                 "com.tarvik.korvane.zelc.depot.general.resolution"};
constexpr util::message::Definition kRetrieval{"com.tarvik.korvane.zelc.depot.config_retrieval.error",
                                               "com.tarvik.korvane.zelc.depot.general.resolution"};

json Optional(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json* Member(const json& o, const char* key) {
  if (!o.is_object()) throw Bad(std::string("expected an object holding ") + key);
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}
std::string Text(const json& o, const char* key) {
  const json* v = Member(o, key);
  if (!v) return "";
  if (!v->is_string()) throw Bad(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}
std::optional<std::string> OptText(const json& o, const char* key) {
  if (!Member(o, key)) return std::nullopt;
  return Text(o, key);
}
const json& List(const json& o, const char* key) {
  static const json empty = json::array();
  const json* v = Member(o, key);
  if (!v) return empty;
  if (!v->is_array()) throw Bad(std::string("\"") + key + "\" is not a list");
  return *v;
}

}  // namespace

std::string EncodeServices(const std::vector<ServicesService>& services) {
  json list = json::array();
  for (const auto& s : services) {
    json nodes = json::array();
    for (const auto& n : s.Nodes) {
      json addresses = json::array();
      for (const auto& a : n.Addresses) addresses.push_back(json{{"Type_", a.Type_.Text()}, {"Value", a.Value}});
      nodes.push_back(json{{"Name", n.Name},
                           {"Addresses", addresses},
                           {"Port", Optional(n.Port)},
                           {"BaseUrl", Optional(n.BaseUrl)},
                           {"Certificates", n.Certificates}});
    }
    list.push_back(
        json{{"Name", s.Name}, {"Type_", s.Type_}, {"Key", s.Key}, {"Version", Optional(s.Version)}, {"Nodes", nodes}});
  }
  return json{{"Services", list}}.dump() + "\n";
}

Result<std::vector<ServicesService>> DecodeServices(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("the services configuration is not JSON"));
  try {
    std::vector<ServicesService> out;
    for (const auto& s : List(doc, "Services")) {
      ServicesService svc{Text(s, "Name"), Text(s, "Type_"), Text(s, "Key"), OptText(s, "Version"), {}};
      for (const auto& n : List(s, "Nodes")) {
        ServicesNode node{Text(n, "Name"), {}, OptText(n, "Port"), OptText(n, "BaseUrl"), {}};
        for (const auto& a : List(n, "Addresses")) {
          node.Addresses.push_back({ServicesAddressTypeEnum(Text(a, "Type_")), Text(a, "Value")});
        }
        for (const auto& c : List(n, "Certificates")) {
          if (!c.is_string()) throw Bad("a certificate is not a string");
          node.Certificates.push_back(c.get<std::string>());
        }
        svc.Nodes.push_back(std::move(node));
      }
      out.push_back(std::move(svc));
    }
    return out;
  } catch (const Bad& e) {
    return Fail(Error(e.what()));
  }
}

Status PersistConfiguration(const Context& ctx, const std::vector<ServicesService>& services) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kServicesConfigFile);
  log.Infof("Storing service configuration details to {}", logger::Truncated(path));
  // The mode is set on the file itself, whatever the process's umask.
  if (auto s = util::file::WriteBytes(path, EncodeServices(services), 0644); !s) {
    log.Errorf("Error while writing services configuration to file: {}.", logger::TruncatedError(s.error().Text()));
    return Fail(kPersistence.Err());
  }
  log.Infof("Service configuration successfully stored in {}", logger::Truncated(path));
  return {};
}

Result<std::vector<ServicesService>> RetrievePersistedData(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = util::file::Name(kServicesConfigFile);
  log.Infof("Loading service configuration details from {}", logger::Truncated(path));
  auto text = util::file::ReadBytes(path);
  if (!text && text.error().Is(ErrNotExist)) {
    log.Info("Service configuration does not exist.");
    return std::vector<ServicesService>{};
  }
  Result<std::vector<ServicesService>> got = text ? DecodeServices(*text) : Fail(text.error());
  if (!got) {
    log.Errorf("Error while reading services configuration from {}: {}",
               logger::Truncated(path), logger::TruncatedError(got.error().Text()));
    return Fail(kRetrieval.Err());
  }
  log.Infof("Service configuration successfully loaded from {}", logger::Truncated(path));
  return got;
}

}  // namespace zelc::depotutil
