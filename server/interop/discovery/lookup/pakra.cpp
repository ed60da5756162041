#include "server/interop/discovery/lookup/pakra.h"

#include <cctype>

#include "server/interop/datamodel/json_read.h"
#include "server/logger/logger.h"

namespace zelc::interop::discovery::lookup {

namespace {

namespace jr = datamodel::jsonread;
using json = nlohmann::json;
using datamodel::SDDC;

const std::vector<std::string_view> kSupervisorProperties = {"config_status", "clusters", "current_version",
                                                             "@modelKey", "network_provider", "name"};
const std::vector<std::string_view> kServiceProperties = {"config_status", "supervisor_service", "cluster",
                                                          "desired_version", "name", "@modelKey"};
const std::vector<std::string_view> kEdgeProperties = {"supervisor_id", "name", "provider", "edge"};

// The answer: the property names in value order, and per instance its
// members' value lists.
struct PakraResp {
  std::vector<std::string> Properties;
  std::vector<std::vector<std::vector<json>>> Items;  // item -> member -> values
};

Status ReadPakraResp(const json& j, PakraResp* out) {
  try {
    if (j.is_null()) return Ok();
    jr::RequireObject(j, "resource-model answer");
    if (const json* p = jr::Member(j, "properties")) {
      jr::RequireArray(*p, "properties");
      for (const auto& v : *p) {
        if (v.is_null()) {
          out->Properties.emplace_back();
          continue;
        }
        if (!v.is_string()) throw jr::DecodeError("json: cannot decode " + std::string(v.type_name()) + " into string properties");
        out->Properties.push_back(v.get<std::string>());
      }
    }
    if (const json* items = jr::Member(j, "items")) {
      jr::RequireArray(*items, "items");
      for (const auto& item : *items) {
        std::vector<std::vector<json>> members;
        if (!item.is_null()) {
          jr::RequireObject(item, "item");
          for (const auto& [name, values] : item.items()) {
            if (values.is_null()) {
              members.emplace_back();
              continue;
            }
            jr::RequireArray(values, name);
            members.emplace_back(values.begin(), values.end());
          }
        }
        out->Items.push_back(std::move(members));
      }
    }
    return Ok();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The part before the first ":".
std::string BeforeColon(const std::string& s) { return s.substr(0, s.find(':')); }

const std::string* Text(const json& v) { return v.is_string() ? v.get_ptr<const std::string*>() : nullptr; }

class pakraLookup final : public PAKRALookup {
 public:
  pakraLookup(HTTPClientPtr c, ProductWhitelistPtr wl) : client_(std::move(c)), productWhitelist_(std::move(wl)) {}

  std::pair<std::vector<datamodel::SupervisorPtr>, Wrapper> GetSupervisors(const Context& ctx, const SDDC& sddc) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Discovering Supervisors installed on Korvane...");
    auto resp = query(kSupervisorModel, kSupervisorProperties);
    if (!resp) {
      log.Errorf("Failed to discover supervisor(s): {}", logger::TruncatedError(resp.error().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kSupervisorWarning.create().Notification());
      return {{}, std::move(w)};
    }
    auto out = getSupervisors(ctx, *resp, sddc);
    log.Infof("Discovered {} Supervisors installed on Korvane", out.first.size());
    return out;
  }

  std::pair<std::vector<datamodel::SupervisorServicePtr>, std::optional<Wrapper>> GetSupervisorServices(
      const Context& ctx, const SDDC& sddc) override {
    auto log = logger::WithCtxOpID(ctx);
    auto resp = query(kSupervisorServiceModel, kServiceProperties);
    if (!resp) {
      log.Errorf("Failed to discover supervisor services: {}", logger::TruncatedError(resp.error().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kSupervisorServicesWarning.create().Notification());
      return {{}, std::move(w)};
    }
    auto out = getSupervisorServices(ctx, *resp, sddc.Supervisors);
    log.Infof("Discovered {} Supervisor Services installed on Supervisors in the Korvane", out.size());
    return {std::move(out), std::nullopt};
  }

  std::pair<std::vector<datamodel::ComponentInstancePtr>, Wrapper> GetEdgeProviders(const Context& ctx,
                                                                                  const SDDC& sddc) override {
    auto resp = query(kEdgeModel, kEdgeProperties);
    if (!resp) {
      logger::WithCtxOpID(ctx).Errorf("Failed to discover edge providers: {}",
                                      logger::TruncatedError(resp.error().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kEdgeProviderWarning.create().Notification());
      return {{}, std::move(w)};
    }
    return getEdgeProviders(ctx, *resp, sddc);
  }

 private:
  Result<PakraResp> query(std::string_view model, const std::vector<std::string_view>& props) {
    PakraResp r;
    auto st = client_->Post(std::string(kResourceModelQueryPath), ResourceModelQuery(model, props),
                            [&](const json& j) { return ReadPakraResp(j, &r); });
    if (!st) return Fail(st.error());
    return r;
  }

  // Calls f(property name, value) for every value of every member of item
  // whose position names a property; values beyond the names are skipped.
  template <class F>
  static void EachValue(const PakraResp& r, const std::vector<json>& member, F&& f) {
    for (size_t i = 0; i < member.size() && i < r.Properties.size(); ++i) f(r.Properties[i], member[i]);
  }

  datamodel::SupervisorPtr newSupervisor() const {
    auto s = std::make_shared<datamodel::Supervisor>();
    const Product* p = productWhitelist_->GetProductByInternalName(kSupervisorProduct);
    s->Product = datamodel::ProductInfo{std::string(kSupervisorProduct), p ? p->PublicName : "",
                                        std::string(datamodel::kInfrastructure)};
    return s;
  }

  std::pair<std::vector<datamodel::SupervisorPtr>, Wrapper> getSupervisors(const Context& ctx, const PakraResp& r,
                                                                         const SDDC& sddc) const {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    std::vector<datamodel::SupervisorPtr> out;
    for (const auto& item : r.Items) {
      auto s = newSupervisor();
      for (const auto& member : item) {
        EachValue(r, member, [&](const std::string& prop, const json& v) {
          const std::string* t = Text(v);
          if (prop == "@modelKey" && t) s->Identifier = *t;
          if (prop == "name" && t) s->Name = *t;
          if (prop == "current_version" && t) s->Version = *t;
          if (prop == "clusters" && v.is_array() && sddc.Korvane_) {
            for (const auto& c : v) {
              const std::string* ct = Text(c);
              if (!ct) continue;
              const std::string id = BeforeColon(*ct);
              for (const auto& cl : sddc.Korvane_->Clusters) {
                if (cl && cl->Identifier == id) {
                  s->Clusters.push_back(cl);
                  break;
                }
              }
            }
          }
          if (prop == "network_provider" && t) {
            if (t->find("CADRIX") != std::string::npos) {
              if (sddc.Cadrix) {
                s->NetworkProvider = sddc.Cadrix;
              } else {
                w.WithWarning(kNetworkProviderWarning.create().Notification());
              }
            } else if (sddc.Korvane_) {
              s->NetworkProvider = sddc.Korvane_->Network;
            }
          }
        });
        s->Korvane_ = sddc.Korvane_;
      }
      if (s->NetworkProvider) {
        log.Infof("Discovered Supervisor {} version {} configured with {} network provider", s->Identifier, s->Version,
                  s->NetworkProvider->Product ? s->NetworkProvider->Product->InternalName : "");
      } else {
        log.Infof("Discovered Supervisor {} version {}",
                  logger::Truncated(s->Identifier), logger::Truncated(s->Version));
      }
      out.push_back(std::move(s));
    }
    return {std::move(out), std::move(w)};
  }

  std::string getServiceDisplayName(const std::string& name) const {
    if (const Product* p = productWhitelist_->GetProductByInternalName(name)) return p->PublicName;
    std::string head = name.substr(0, name.find('.'));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "Tarvik Velmora " + head;
  }

  std::vector<datamodel::SupervisorServicePtr> getSupervisorServices(
      const Context& ctx, const PakraResp& r, const std::vector<datamodel::SupervisorPtr>& supervisors) const {
    auto log = logger::WithCtxOpID(ctx);
    std::vector<datamodel::SupervisorServicePtr> out;
    for (const auto& item : r.Items) {
      auto svc = std::make_shared<datamodel::SupervisorService>();
      for (const auto& member : item) {
        EachValue(r, member, [&](const std::string& prop, const json& v) {
          const std::string* t = Text(v);
          if (!t) return;
          if (prop == "@modelKey") svc->Identifier = *t;
          if (prop == "desired_version") svc->Version = *t;
          if (prop == "name") {
            svc->Name = *t;
            // Filed under the service's name, the name the display-name
            // rule and the validation look the whitelist up by.
            svc->Product = datamodel::ProductInfo{*t, getServiceDisplayName(*t), std::string(datamodel::kExtension)};
          }
          if (prop == "cluster") {
            const std::string id = BeforeColon(*t);
            for (const auto& s : supervisors) {
              bool found = false;
              for (const auto& cl : s ? s->Clusters : std::vector<datamodel::ClusterPtr>{}) {
                if (cl && cl->Identifier == id) {
                  svc->Supervisor = s->Identifier;
                  found = true;
                  break;
                }
              }
              if (found) break;
            }
          }
        });
      }
      log.Infof("Discovered Supervisor Service: {} ver:{}",
                logger::Truncated(svc->Name), logger::Truncated(svc->Version));
      out.push_back(std::move(svc));
    }
    return out;
  }

  std::pair<std::vector<datamodel::ComponentInstancePtr>, Wrapper> getEdgeProviders(const Context& ctx,
                                                                                  const PakraResp& r,
                                                                                  const SDDC& sddc) const {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    std::vector<datamodel::ComponentInstancePtr> out;
    for (const auto& item : r.Items) {
      datamodel::SupervisorPtr sv;
      for (const auto& member : item) {
        bool lb = false;
        EachValue(r, member, [&](const std::string& prop, const json& v) {
          const std::string* t = Text(v);
          if (!t) return;
          if (prop == "provider") lb = t->find("ULMAR") != std::string::npos;
          if (prop == "supervisor_id") {
            sv = nullptr;
            for (const auto& s : sddc.Supervisors) {
              if (s && s->Identifier == *t) {
                sv = s;
                break;
              }
            }
          }
        });
        // An edge of no discovered supervisor has nothing to set.
        if (!sv) continue;
        if (lb) {
          log.Infof("Discover Supervisor {} configured with ULMAR edge provider", logger::Truncated(sv->Identifier));
          if (sddc.Ulmar) {
            sv->EdgeProvider = sddc.Ulmar;
          } else {
            w.WithWarning(kEdgeProviderWarning.create().Notification());
          }
        } else {
          log.Infof("Discover Supervisor {} configured with ZEQ edge provider", logger::Truncated(sv->Identifier));
          if (sddc.Korvane_) sv->EdgeProvider = sddc.Korvane_->InfraLoadBalancer;
        }
        out.push_back(sv->EdgeProvider);
      }
    }
    return {std::move(out), std::move(w)};
  }

  HTTPClientPtr client_;
  ProductWhitelistPtr productWhitelist_;
};

}  // namespace

std::string ResourceModelQuery(std::string_view model, const std::vector<std::string_view>& properties) {
  std::string body = R"({"properties": [)";
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i) body += ",";
    body += "\"" + std::string(properties[i]) + "\"";
  }
  body += "],\n\t\t\"resource_models\": [\"" + std::string(model) + "\"]}";
  return body;
}

Result<PAKRALookupPtr> NewPAKRALookup(const Context& ctx, const util::kaltoclient::Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  auto [wl, err] = GetProductWhitelist(ctx);
  if (!err) {
    log.Errorf("Failed extracting whitelist: {}", logger::TruncatedError(err.error().Text()));
    return Fail(err.error());
  }
  log.Info("Creating HTTP Session Client...");
  auto c = NewHttpSessionClient(ctx, conn);
  if (!c) {
    log.Errorf("Failed creating http client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return PAKRALookupPtr(std::make_shared<pakraLookup>(std::move(*c), std::move(wl)));
}

}  // namespace zelc::interop::discovery::lookup
