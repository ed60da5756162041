/*
 * Turns the upgrade context, its notifications and a single state into JSON text and back. Writing
 * builds a JSON tree through the ToJSON overloads and hands it to gj::Marshal; reading parses the
 * text, requires an object at the top, and fills a fresh value through the FromJSON overloads,
 * stopping at the first error. The two sides are joined by nothing but their key strings, so a
 * field added or renamed on one side needs the same change on the other. Optional parts are
 * written as null instead of being left out, and null reads back as absent.
 */
#include "server/upgrade/datamodels/context_json.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "server/upgrade/progress/gojson.h"
#include "server/upgrade/progress/json.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"

namespace zelc::upgrade::datamodels {

namespace {

namespace gj = progress::gojson;
using gj::json;
using gj::Read;
using quarnapi::notifications::Notification;

// Leaves the enclosing function or lambda with the error when expr fails. The do/while makes it
// one statement, so it can follow an if without braces, as in the reading of times below. Inside a
// lambda it leaves only that lambda, whose status the outer TRY or return then has to pass on.
#define TRY(expr)                  \
  do {                             \
    auto _s = (expr);              \
    if (!_s) return Fail(_s.error()); \
  } while (0)

// Forward declarations: the templates below find the overloads by name.
json ToJSON(const Connection& c);
// Opt and ReadOpt look up plain names where they are defined, and argument-dependent lookup does
// not see into this unnamed namespace. An overload for a type given to either template must
// therefore be declared ahead of it.
json ToJSON(const ResourceAllocationInfo& r);
json ToJSON(const KorvaneInventory& k);
json ToJSON(const NodrInventory& n);
json ToJSON(const SourceConnection& s);
json ToJSON(const CancellationPolicy& c);
json ToJSON(const RenameVMPolicy& r);
json ToJSON(const DeleteVMPolicy& d);
json ToJSON(const KrhaConfiguration& k);
json ToJSON(const SourceDeployment& s);
json ToJSON(const TargetDeployment& t);
json ToJSON(const Notifications& n);
zelc::Status FromJSON(const json& j, Connection* c);
zelc::Status FromJSON(const json& j, ResourceAllocationInfo* r);
zelc::Status FromJSON(const json& j, KorvaneInventory* k);
zelc::Status FromJSON(const json& j, NodrInventory* n);
zelc::Status FromJSON(const json& j, SourceConnection* s);
zelc::Status FromJSON(const json& j, CancellationPolicy* c);
zelc::Status FromJSON(const json& j, RenameVMPolicy* r);
zelc::Status FromJSON(const json& j, DeleteVMPolicy* d);
zelc::Status FromJSON(const json& j, KrhaConfiguration* k);
zelc::Status FromJSON(const json& j, SourceDeployment* s);
zelc::Status FromJSON(const json& j, TargetDeployment* t);
zelc::Status FromJSON(const json& j, Notifications* n);

// An empty list is written as null, not as []. The notification lists differ: there an empty list
// and an absent one stay distinct.
json Strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json(v);
}

// Calls fn on the member object when it is present and not null.
template <class Fn>
zelc::Status Object(const json& obj, std::string_view name, Fn fn) {
  // Member gives no pointer for a missing key and for null alike; in both cases the target keeps
  // the value it had. ReadOpt, in contrast, resets its target.
  const json* v = gj::Member(obj, name);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(gj::Mismatch(*v, name, "object"));
  return fn(*v);
}

// --- writing

json ToJSON(const Connection& c) {
  json j = json::object();
  j["Hostname"] = c.Hostname;
  j["Username"] = c.Username;
  j["Password"] = c.Password;
  j["HTTPSPort"] = c.HTTPSPort;
  j["SSLVerify"] = c.SSLVerify;
  j["Certificate"] = c.Certificate;
  return j;
}

// The key stays in the document with null when there is no value, so a reader sees the same set of
// keys whether or not the optional parts are set.
template <class T>
json Opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ToJSON(*v);
}
// Strings and flags have no ToJSON of their own. These plain overloads win over the template on an
// exact match and convert the value directly.
json Opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json Opt(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

json ToJSON(const ResourceAllocationInfo& r) {
  json j = json::object();
  j["Reservation"] = r.Reservation;
  j["Allocate"] = r.Allocate;
  return j;
}

// The network and image settings are built as objects of their own and moved in, giving the
// nesting that the matching FromJSON walks with Object.
json ToJSON(const ApplianceDeployment& d) {
  json n = json::object();
  n["AutoTargetNetwork"] = d.NetworkInfo.AutoTargetNetwork;
  n["IPFamily"] = d.NetworkInfo.IPFamily;
  n["Mode"] = d.NetworkInfo.Mode;
  n["IPAddress"] = d.NetworkInfo.IPAddress;
  n["IPPrefix"] = d.NetworkInfo.IPPrefix;
  n["IPGateway"] = d.NetworkInfo.IPGateway;
  n["DNSServers"] = Strings(d.NetworkInfo.DNSServers);
  n["Hostname"] = d.NetworkInfo.Hostname;
  json o = json::object();
  o["Location"] = d.Ova.Location;
  o["LocalStorage"] = d.Ova.LocalStorage;
  o["SSLVerify"] = d.Ova.SSLVerify;
  o["Checksum"] = d.Ova.Checksum;
  o["ChecksumAlgorithm"] = d.Ova.ChecksumAlgorithm;
  o["Certificate"] = d.Ova.Certificate;
  json j = json::object();
  j["Name"] = Opt(d.Name);
  j["Size"] = d.Size;
  j["ThinDiskMode"] = Opt(d.ThinDiskMode);
  j["DiskSize"] = d.DiskSize;
  j["RootPassword"] = d.RootPassword;
  j["CEIP"] = Opt(d.CEIP);
  j["NetworkInfo"] = std::move(n);
  j["Ova"] = std::move(o);
  j["CPUAllocation"] = Opt(d.CPUAllocation);
  j["MemoryAllocation"] = Opt(d.MemoryAllocation);
  // This key is in lower case with underscores, unlike its neighbours; the reader asks for exactly
  // this spelling.
  j["DesiredStateInstallParam"] = json{{"ha_slot_deployment", d.DesiredStateInstallParam.HaSlotDeployment}};
  return j;
}

json ToJSON(const KorvaneInventory& k) {
  json j = json::object();
  j["VMFolderPath"] = k.VMFolderPath;
  j["ResourcePoolPath"] = k.ResourcePoolPath;
  j["ClusterPath"] = k.ClusterPath;
  j["HostPath"] = k.HostPath;
  j["DatastoreName"] = k.DatastoreName;
  j["DatastoreClusterName"] = k.DatastoreClusterName;
  j["NetworkName"] = k.NetworkName;
  return j;
}

json ToJSON(const NodrInventory& n) {
  json j = json::object();
  j["ResourcePoolPath"] = n.ResourcePoolPath;
  j["DatastoreName"] = n.DatastoreName;
  j["NetworkName"] = n.NetworkName;
  return j;
}

// The double braces matter: a list holding one pair whose first item is a string becomes an
// object, here {"ConnectionType": value}, and not an array. The other one-field writers rely on
// the same rule.
json ToJSON(const SourceConnection& s) { return json{{"ConnectionType", s.ConnectionType}}; }

json ToJSON(const CancellationPolicy& c) {
  json j = json::object();
  j["AutoCancel"] = c.AutoCancel;
  j["Methods"] = Strings(c.Methods);
  j["SourceConnection"] = Opt(c.SourceConnection);
  return j;
}

json ToJSON(const RenameVMPolicy& r) {
  json j = json::object();
  j["PreserveOriginalVMName"] = r.PreserveOriginalVMName;
  j["OldKorvaneVMName"] = r.OldKorvaneVMName;
  return j;
}
json ToJSON(const DeleteVMPolicy& d) { return json{{"SourceKR", d.SourceKR}}; }

// Both connections are plain members, not optional ones, so two objects are written even when
// their fields hold nothing but defaults.
json ToJSON(const KrhaConfiguration& k) {
  json j = json::object();
  j["PassiveNodeContainerConnection"] = ToJSON(k.PassiveNodeContainerConnection);
  j["WitnessNodeContainerConnection"] = ToJSON(k.WitnessNodeContainerConnection);
  return j;
}

json ToJSON(const SourceDeployment& s) { return json{{"CancelMethod", s.CancelMethod}}; }

json ToJSON(const TargetDeployment& t) {
  json j = json::object();
  if (t.PublicCert) {
    // The certificate is stored as its DER bytes in base64, which the reader decodes and parses
    // again; a missing one becomes null.
    j["PublicCert"] = util::crypto::Base64Encode(util::certificates::EncodeDER(t.PublicCert.get()));
  } else {
    j["PublicCert"] = nullptr;
  }
  j["Address"] = t.Address;
  j["Username"] = t.Username;
  j["Password"] = t.Password;
  j["PrivateKey"] = t.PrivateKey;
  j["Knownhosts"] = t.Knownhosts;
  j["InstanceUUID"] = t.InstanceUUID;
  j["TargetTopology"] = t.TargetTopology;
  return j;
}

json ToJSON(const Notification& n) {
  json j = json::object();
  j["Id"] = n.Id;
  j["Time"] = gj::TimeToJSON(n.Time);
  j["Message"] = gj::MessageToJSON(n.Message);
  j["Resolution"] = n.Resolution ? gj::MessageToJSON(*n.Resolution) : json(nullptr);
  return j;
}

// Keeps three cases apart: no list gives null, an empty list gives [], and a filled one gives an
// array in the same order. ReadList restores the same three.
json ToJSON(const std::optional<std::vector<Notification>>& l) {
  if (!l) return nullptr;
  json a = json::array();
  for (const auto& n : *l) a.push_back(ToJSON(n));
  return a;
}

json ToJSON(const Notifications& n) {
  json j = json::object();
  j["Info"] = ToJSON(n.Info);
  j["Warnings"] = ToJSON(n.Warnings);
  j["Errors"] = ToJSON(n.Errors);
  return j;
}

json ToJSON(const ZORState& s) {
  json j = json::object();
  j["Name"] = s.Name;
  j["Order"] = s.Order;
  j["RunningStatus"] = s.RunningStatus;
  j["CompleteStatus"] = s.CompleteStatus;
  j["RequiresPreviousFinished"] = s.RequiresPreviousFinished;
  j["Phase"] = s.Phase;
  j["DowntimeOperation"] = s.DowntimeOperation;
  j["DurationContribution"] = s.DurationContribution;
  return j;
}

// Returns a Result, unlike the other ToJSON overloads, because encrypting the repository password
// can fail. The caller has to check it before using the tree.
Result<json> ToJSON(const UpgradeParameters& p) {
  json j = json::object();
  j["Version"] = p.Version;
  j["User"] = p.User;
  j["SourceKRName"] = p.SourceKRName;
  j["SourceContainer"] = Opt(p.SourceContainer);
  j["Deployment"] = ToJSON(p.Deployment);
  json loc = json::object();
  loc["Connection"] = Opt(p.Location.Connection);
  loc["KRDeployment"] = Opt(p.Location.KRDeployment);
  loc["NODRDeployment"] = Opt(p.Location.NODRDeployment);
  j["Location"] = std::move(loc);
  const auto& rs = p.ScriptsLocation.RepositorySettings;
  // The repository password enters the tree in encrypted form only. If encryption fails, the whole
  // conversion fails, so no document is written that lacks the password or holds it in clear.
  auto pw = util::crypto::EncryptString(rs.Password.Value());
  if (!pw) return Fail(pw.error());
  json repo = json::object();
  repo["URL"] = rs.URL;
  repo["Username"] = rs.Username;
  repo["SSLVerify"] = rs.SSLVerify;
  repo["Certificate"] = rs.Certificate;
  repo["Password"] = *pw;
  json scripts = json::object();
  scripts["LocalPath"] = p.ScriptsLocation.LocalPath;
  scripts["RepositorySettings"] = std::move(repo);
  j["ScriptsLocation"] = std::move(scripts);
  // Follows the rule of Strings: an empty map of answers is written as null, not as {}.
  j["Answers"] = p.Answers.empty() ? json(nullptr) : json(p.Answers);
  j["BreakPoints"] = Strings(p.BreakPoints);
  j["SourceShutdownPolicy"] = p.SourceShutdownPolicy;
  j["CancellationPolicy"] = Opt(p.CancellationPolicy);
  json post = json::object();
  post["RenameVMPolicy"] = Opt(p.PostUpgradeConfiguration.RenameVMPolicy);
  post["DeleteVMPolicy"] = Opt(p.PostUpgradeConfiguration.DeleteVMPolicy);
  j["PostUpgradeConfiguration"] = std::move(post);
  j["KrhaConfiguration"] = Opt(p.KrhaConfiguration);
  return j;
}

// --- reading

zelc::Status FromJSON(const json& j, Connection* c) {
  TRY(Read(j, "Hostname", &c->Hostname));
  TRY(Read(j, "Username", &c->Username));
  TRY(Read(j, "Password", &c->Password));
  TRY(Read(j, "HTTPSPort", &c->HTTPSPort));
  TRY(Read(j, "SSLVerify", &c->SSLVerify));
  return Read(j, "Certificate", &c->Certificate);
}

// Replaces the whole optional. The object is read into a fresh record and moved over at the end,
// so no field of an earlier value survives, and a failed read leaves *out as it was. A missing key
// or null empties it; a value of another kind, such as a number or a list, is an error.
template <class T>
zelc::Status ReadOpt(const json& obj, std::string_view name, std::optional<T>* out) {
  const json* v = gj::Member(obj, name);
  if (!v) {
    out->reset();
    return Ok();
  }
  if (!v->is_object()) return Fail(gj::Mismatch(*v, name, "object"));
  T rec;
  TRY(FromJSON(*v, &rec));
  *out = std::move(rec);
  return Ok();
}

zelc::Status FromJSON(const json& j, ResourceAllocationInfo* r) {
  TRY(Read(j, "Reservation", &r->Reservation));
  return Read(j, "Allocate", &r->Allocate);
}

// Fields are written straight into *d as they are read, so an error halfway leaves the earlier
// ones filled in. UnmarshalUpgradeContext tolerates that because it drops its local context on
// failure; a new caller should do the same.
zelc::Status FromJSON(const json& j, ApplianceDeployment* d) {
  TRY(Read(j, "Name", &d->Name));
  TRY(Read(j, "Size", &d->Size));
  TRY(Read(j, "ThinDiskMode", &d->ThinDiskMode));
  TRY(Read(j, "DiskSize", &d->DiskSize));
  TRY(Read(j, "RootPassword", &d->RootPassword));
  TRY(Read(j, "CEIP", &d->CEIP));
  // The return type is spelled out because the body returns both from TRY and from the last Read,
  // and both have to convert to one Status. The shorter lambdas with a single return can leave it
  // to deduction.
  TRY(Object(j, "NetworkInfo", [&](const json& n) -> zelc::Status {
    auto& ni = d->NetworkInfo;
    TRY(Read(n, "AutoTargetNetwork", &ni.AutoTargetNetwork));
    TRY(Read(n, "IPFamily", &ni.IPFamily));
    TRY(Read(n, "Mode", &ni.Mode));
    TRY(Read(n, "IPAddress", &ni.IPAddress));
    TRY(Read(n, "IPPrefix", &ni.IPPrefix));
    TRY(Read(n, "IPGateway", &ni.IPGateway));
    TRY(Read(n, "DNSServers", &ni.DNSServers));
    return Read(n, "Hostname", &ni.Hostname);
  }));
  TRY(Object(j, "Ova", [&](const json& o) -> zelc::Status {
    auto& ova = d->Ova;
    TRY(Read(o, "Location", &ova.Location));
    TRY(Read(o, "LocalStorage", &ova.LocalStorage));
    TRY(Read(o, "SSLVerify", &ova.SSLVerify));
    TRY(Read(o, "Checksum", &ova.Checksum));
    TRY(Read(o, "ChecksumAlgorithm", &ova.ChecksumAlgorithm));
    return Read(o, "Certificate", &ova.Certificate);
  }));
  TRY(ReadOpt(j, "CPUAllocation", &d->CPUAllocation));
  TRY(ReadOpt(j, "MemoryAllocation", &d->MemoryAllocation));
  return Object(j, "DesiredStateInstallParam", [&](const json& s) {
    return Read(s, "ha_slot_deployment", &d->DesiredStateInstallParam.HaSlotDeployment);
  });
}

zelc::Status FromJSON(const json& j, KorvaneInventory* k) {
  TRY(Read(j, "VMFolderPath", &k->VMFolderPath));
  TRY(Read(j, "ResourcePoolPath", &k->ResourcePoolPath));
  TRY(Read(j, "ClusterPath", &k->ClusterPath));
  TRY(Read(j, "HostPath", &k->HostPath));
  TRY(Read(j, "DatastoreName", &k->DatastoreName));
  TRY(Read(j, "DatastoreClusterName", &k->DatastoreClusterName));
  return Read(j, "NetworkName", &k->NetworkName);
}

zelc::Status FromJSON(const json& j, NodrInventory* n) {
  TRY(Read(j, "ResourcePoolPath", &n->ResourcePoolPath));
  TRY(Read(j, "DatastoreName", &n->DatastoreName));
  return Read(j, "NetworkName", &n->NetworkName);
}

zelc::Status FromJSON(const json& j, SourceConnection* s) { return Read(j, "ConnectionType", &s->ConnectionType); }

zelc::Status FromJSON(const json& j, CancellationPolicy* c) {
  TRY(Read(j, "AutoCancel", &c->AutoCancel));
  TRY(Read(j, "Methods", &c->Methods));
  return ReadOpt(j, "SourceConnection", &c->SourceConnection);
}

zelc::Status FromJSON(const json& j, RenameVMPolicy* r) {
  TRY(Read(j, "PreserveOriginalVMName", &r->PreserveOriginalVMName));
  return Read(j, "OldKorvaneVMName", &r->OldKorvaneVMName);
}
zelc::Status FromJSON(const json& j, DeleteVMPolicy* d) { return Read(j, "SourceKR", &d->SourceKR); }

// Unlike the fields read with ReadOpt, a missing connection leaves the member with its current
// values, and nothing records that it was missing.
zelc::Status FromJSON(const json& j, KrhaConfiguration* k) {
  TRY(Object(j, "PassiveNodeContainerConnection",
             [&](const json& c) { return FromJSON(c, &k->PassiveNodeContainerConnection); }));
  return Object(j, "WitnessNodeContainerConnection",
                [&](const json& c) { return FromJSON(c, &k->WitnessNodeContainerConnection); });
}

zelc::Status FromJSON(const json& j, SourceDeployment* s) { return Read(j, "CancelMethod", &s->CancelMethod); }

zelc::Status FromJSON(const json& j, TargetDeployment* t) {
  // With the key missing or null the pointer is left untouched, which for a fresh record means no
  // certificate. A value that is present must be a string of valid base64 holding a certificate;
  // otherwise the whole read fails.
  if (const json* c = gj::Member(j, "PublicCert")) {
    if (!c->is_string()) return Fail(gj::Mismatch(*c, "PublicCert", "[]byte"));
    auto der = util::crypto::Base64Decode(c->get<std::string>());
    if (!der) return Fail(der.error());
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets this separate
    // one and the decoded buffer keeps its own start.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    // Empty data is turned away before the call and ends in the same error as data that does not
    // parse.
    X509* x = der->empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!x) return Fail("x509: malformed certificate");
    // d2i_X509 returns an object the caller owns. X509_free as the deleter releases it through
    // OpenSSL once the last copy of the pointer is gone; a plain delete would be wrong for it.
    t->PublicCert = std::shared_ptr<x509_st>(x, X509_free);
  }
  TRY(Read(j, "Address", &t->Address));
  TRY(Read(j, "Username", &t->Username));
  TRY(Read(j, "Password", &t->Password));
  TRY(Read(j, "PrivateKey", &t->PrivateKey));
  TRY(Read(j, "Knownhosts", &t->Knownhosts));
  TRY(Read(j, "InstanceUUID", &t->InstanceUUID));
  return Read(j, "TargetTopology", &t->TargetTopology);
}

zelc::Status FromJSON(const json& j, Notification* n) {
  TRY(Read(j, "Id", &n->Id));
  if (const json* t = gj::Member(j, "Time")) TRY(gj::TimeFromJSON(*t, "Time", &n->Time));
  if (const json* m = gj::Member(j, "Message")) TRY(gj::MessageFromJSON(*m, &n->Message));
  // The message is created only when the key holds a value, so a null written for a missing
  // resolution reads back as none. If parsing then fails, the half-filled message goes away with
  // the notification, which ReadList keeps in a local until it is complete.
  if (const json* r = gj::Member(j, "Resolution")) TRY(gj::MessageFromJSON(*r, &n->Resolution.emplace()));
  return Ok();
}

zelc::Status ReadList(const json& j, std::string_view name, std::optional<std::vector<Notification>>* out) {
  const json* v = gj::Member(j, name);
  if (!v) {
    out->reset();
    return Ok();
  }
  if (!v->is_array()) return Fail(gj::Mismatch(*v, name, "[]Notification"));
  // Creates the empty list before the loop, so that [] reads back as a present list without
  // entries and not as an absent one. It also drops any entries held before.
  out->emplace();
  for (const auto& e : *v) {
    // A null is accepted for the list as a whole but not for an entry: [null] fails here. One bad
    // entry fails the entire list, and no entry is skipped.
    if (!e.is_object()) return Fail(gj::Mismatch(e, name, "Notification"));
    Notification n;
    TRY(FromJSON(e, &n));
    (*out)->push_back(std::move(n));
  }
  return Ok();
}

zelc::Status FromJSON(const json& j, Notifications* n) {
  TRY(ReadList(j, "Info", &n->Info));
  TRY(ReadList(j, "Warnings", &n->Warnings));
  return ReadList(j, "Errors", &n->Errors);
}

zelc::Status FromJSON(const json& j, ZORState* s) {
  TRY(Read(j, "Name", &s->Name));
  TRY(Read(j, "Order", &s->Order));
  TRY(Read(j, "RunningStatus", &s->RunningStatus));
  TRY(Read(j, "CompleteStatus", &s->CompleteStatus));
  TRY(Read(j, "RequiresPreviousFinished", &s->RequiresPreviousFinished));
  TRY(Read(j, "Phase", &s->Phase));
  TRY(Read(j, "DowntimeOperation", &s->DowntimeOperation));
  return Read(j, "DurationContribution", &s->DurationContribution);
}

// Takes the groups in the order they are written. Deployment, Location, ScriptsLocation and
// PostUpgradeConfiguration are plain members read through Object, so a missing one keeps its
// current values; the parts read with ReadOpt are emptied instead.
zelc::Status FromJSON(const json& j, UpgradeParameters* p) {
  TRY(Read(j, "Version", &p->Version));
  TRY(Read(j, "User", &p->User));
  TRY(Read(j, "SourceKRName", &p->SourceKRName));
  TRY(ReadOpt(j, "SourceContainer", &p->SourceContainer));
  TRY(Object(j, "Deployment", [&](const json& d) { return FromJSON(d, &p->Deployment); }));
  TRY(Object(j, "Location", [&](const json& l) -> zelc::Status {
    TRY(ReadOpt(l, "Connection", &p->Location.Connection));
    TRY(ReadOpt(l, "KRDeployment", &p->Location.KRDeployment));
    return ReadOpt(l, "NODRDeployment", &p->Location.NODRDeployment);
  }));
  TRY(Object(j, "ScriptsLocation", [&](const json& s) -> zelc::Status {
    TRY(Read(s, "LocalPath", &p->ScriptsLocation.LocalPath));
    return Object(s, "RepositorySettings", [&](const json& r) -> zelc::Status {
      auto& rs = p->ScriptsLocation.RepositorySettings;
      TRY(Read(r, "URL", &rs.URL));
      TRY(Read(r, "Username", &rs.Username));
      TRY(Read(r, "SSLVerify", &rs.SSLVerify));
      TRY(Read(r, "Certificate", &rs.Certificate));
      // The stored text goes through a local string because the password is not a plain one:
      // Unmarshal takes the form that the writer encrypted. Its status is the lambda's result and
      // passes out through both Object calls, so a password it refuses fails the whole document.
      std::string pw;
      TRY(Read(r, "Password", &pw));
      return rs.Password.Unmarshal(pw);
    });
  }));
  TRY(Read(j, "Answers", &p->Answers));
  TRY(Read(j, "BreakPoints", &p->BreakPoints));
  TRY(Read(j, "SourceShutdownPolicy", &p->SourceShutdownPolicy));
  TRY(ReadOpt(j, "CancellationPolicy", &p->CancellationPolicy));
  TRY(Object(j, "PostUpgradeConfiguration", [&](const json& c) -> zelc::Status {
    TRY(ReadOpt(c, "RenameVMPolicy", &p->PostUpgradeConfiguration.RenameVMPolicy));
    return ReadOpt(c, "DeleteVMPolicy", &p->PostUpgradeConfiguration.DeleteVMPolicy);
  }));
  return ReadOpt(j, "KrhaConfiguration", &p->KrhaConfiguration);
}

}  // namespace

// Fails only when the upgrade parameters cannot be converted, which comes down to encrypting the
// repository password. The tree is local, so a failure leaves no partial text behind.
Result<std::string> MarshalUpgradeContext(const UpgradeContext& c) {
  json j = json::object();
  j["UUID"] = c.UUID;
  // This helper fills a slot in place instead of returning a value; operator[] creates the entry
  // first and the helper writes into it.
  progress::CombinedStatusToJSON(j["CombinedStatus"], c.CombinedStatus);
  j["DesiredState"] = ToJSON(c.DesiredState);
  j["StatusState"] = c.StatusState;
  auto params = ToJSON(c.UpgradeParameters);
  if (!params) return Fail(params.error());
  j["UpgradeParameters"] = std::move(*params);
  j["SourceDeployment"] = Opt(c.SourceDeployment);
  j["TargetDeployment"] = Opt(c.TargetDeployment);
  j["Notifications"] = Opt(c.Notifications);
  j["RemainingDbData"] = c.RemainingDbData;
  j["RemainingFileData"] = c.RemainingFileData;
  j["ServicesPrestarted"] = c.ServicesPrestarted;
  j["ResumedBreakPoints"] = Strings(c.ResumedBreakPoints);
  j["CurrentZelcVersion"] = c.CurrentZelcVersion;
  json apply = json::object();
  apply["Pause"] = Opt(c.ApplySpec.Pause);
  apply["StartSwitchover"] = gj::TimeToJSON(c.ApplySpec.StartSwitchover);
  apply["EndSwitchover"] = gj::TimeToJSON(c.ApplySpec.EndSwitchover);
  apply["OptimalOverallUpgradeTime"] = c.ApplySpec.OptimalOverallUpgradeTime;
  j["ApplySpec"] = std::move(apply);
  j["WaitingForCADRIXUpgrade"] = c.WaitingForCADRIXUpgrade;
  return gj::Marshal(j, true);
}

// Fills a local context and returns it only when each step has succeeded, so a caller gets a
// complete context or an error, never a partly read one.
Result<UpgradeContext> UnmarshalUpgradeContext(std::string_view text) {
  auto parsed = gj::Parse(text, kMaxContextDocument);
  if (!parsed) return Fail(parsed.error());
  // A reference into parsed, which has to live as long as j and the member pointers taken from it.
  const json& j = *parsed;
  // Text that parses but is not an object, such as null or [], is refused here, before any member
  // is looked up.
  if (!j.is_object()) return Fail(gj::Mismatch(j, "UpgradeContext", "object"));
  UpgradeContext c;
  TRY(Read(j, "UUID", &c.UUID));
  if (const json* s = gj::Member(j, "CombinedStatus")) TRY(progress::CombinedStatusFromJSON(*s, &c.CombinedStatus));
  TRY(Object(j, "DesiredState", [&](const json& s) { return FromJSON(s, &c.DesiredState); }));
  TRY(Read(j, "StatusState", &c.StatusState));
  TRY(Object(j, "UpgradeParameters", [&](const json& p) { return FromJSON(p, &c.UpgradeParameters); }));
  TRY(ReadOpt(j, "SourceDeployment", &c.SourceDeployment));
  TRY(ReadOpt(j, "TargetDeployment", &c.TargetDeployment));
  TRY(ReadOpt(j, "Notifications", &c.Notifications));
  TRY(Read(j, "RemainingDbData", &c.RemainingDbData));
  TRY(Read(j, "RemainingFileData", &c.RemainingFileData));
  TRY(Read(j, "ServicesPrestarted", &c.ServicesPrestarted));
  TRY(Read(j, "ResumedBreakPoints", &c.ResumedBreakPoints));
  TRY(Read(j, "CurrentZelcVersion", &c.CurrentZelcVersion));
  TRY(Object(j, "ApplySpec", [&](const json& a) -> zelc::Status {
    TRY(Read(a, "Pause", &c.ApplySpec.Pause));
    // A missing or null time skips the parser and leaves the field as the fresh context had it.
    if (const json* t = gj::Member(a, "StartSwitchover")) TRY(gj::TimeFromJSON(*t, "StartSwitchover", &c.ApplySpec.StartSwitchover));
    if (const json* t = gj::Member(a, "EndSwitchover")) TRY(gj::TimeFromJSON(*t, "EndSwitchover", &c.ApplySpec.EndSwitchover));
    return Read(a, "OptimalOverallUpgradeTime", &c.ApplySpec.OptimalOverallUpgradeTime);
  }));
  TRY(Read(j, "WaitingForCADRIXUpgrade", &c.WaitingForCADRIXUpgrade));
  return c;
}

// Needs no Result, since none of the conversions under Notifications can report an error. The
// caller's choice of escaping is handed on to Marshal; MarshalZORState passes none.
std::string MarshalNotifications(const Notifications& n, bool escapeHTML) {
  return gj::Marshal(ToJSON(n), false, escapeHTML);
}

// Applies the same parse limit as for a whole context. The text {} is accepted and gives three
// absent lists, while {"Info": []} gives a present, empty Info list and leaves the other two
// absent.
Result<Notifications> UnmarshalNotifications(std::string_view text) {
  auto j = gj::Parse(text, kMaxContextDocument);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(gj::Mismatch(*j, "Notifications", "object"));
  Notifications n;
  TRY(FromJSON(*j, &n));
  return n;
}

std::string MarshalZORState(const ZORState& s) { return gj::Marshal(ToJSON(s), false); }

// Reads one state on its own, through the same FromJSON that serves DesiredState within a context,
// so both places share one set of keys.
Result<ZORState> UnmarshalZORState(std::string_view text) {
  auto j = gj::Parse(text, kMaxContextDocument);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(gj::Mismatch(*j, "ZORState", "object"));
  ZORState s;
  TRY(FromJSON(*j, &s));
  return s;
}

}  // namespace zelc::upgrade::datamodels
