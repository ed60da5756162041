#include "server/component/ha/kavd.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/context_keys.h"
#include "server/logger/logger.h"
#include "server/upgrade/highavailability/database/database.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/tls/tls.h"

namespace zelc::component::ha {

namespace hadb = upgrade::highavailability::database;

struct CsiClusterConfigInfoEx::Doc {
  xmlDocPtr doc = nullptr;
  ~Doc() {
    if (doc) xmlFreeDoc(doc);
  }
  xmlNodePtr Root() const { return xmlDocGetRootElement(doc); }
};

namespace {

constexpr std::string_view kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";

std::string Esc(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

bool Is(xmlNodePtr n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

std::vector<xmlNodePtr> Children(xmlNodePtr n, const char* local) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next) {
    if (Is(c, local)) out.push_back(c);
  }
  return out;
}

xmlNodePtr Child(xmlNodePtr n, const char* local) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next) {
    if (Is(c, local)) return c;
  }
  return nullptr;
}

std::string Text(xmlNodePtr n) {
  if (!n) return {};
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return s;
}

Result<uint64_t> ParseU64(std::string_view s, std::string_view what) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos) return Fail(fmt::format("{}: empty number", what));
  s = s.substr(b, e - b + 1);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return Fail(fmt::format("{}: not an unsigned 64-bit number: {}", what, s));
    }
  }
  return v;
}

MoRef RefOf(xmlNodePtr n) {
  MoRef r;
  if (!n) return r;
  if (xmlChar* t = xmlGetProp(n, BAD_CAST "type")) {
    r.type = reinterpret_cast<const char*>(t);
    xmlFree(t);
  }
  if (xmlChar* g = xmlGetProp(n, BAD_CAST "serverGuid")) {
    r.serverGuid = reinterpret_cast<const char*>(g);
    xmlFree(g);
  }
  r.value = Text(n);
  return r;
}

// Parses a whole document of bounded size; no network, no entities.
Result<xmlDocPtr> ParseDoc(std::string_view text) {
  if (text.size() > kMaxAnswerBytes) return Fail("kavd: answer too large");
  xmlDocPtr d = xmlReadMemory(text.data(), int(text.size()), "kavd.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                                    XML_PARSE_NOWARNING);
  if (!d || !xmlDocGetRootElement(d)) {
    if (d) xmlFreeDoc(d);
    return Fail("kavd: the answer is not well-formed XML");
  }
  return d;
}

std::string Dump(xmlDocPtr doc, xmlNodePtr n) {
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, doc, n, 0, 0);
  std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return s;
}

// Exchanges two siblings' places in the tree.
void SwapNodes(xmlNodePtr a, xmlNodePtr b) {
  if (!a || !b || a == b) return;
  xmlNodePtr marker = xmlNewText(BAD_CAST "");
  xmlAddPrevSibling(a, marker);
  xmlUnlinkNode(a);
  xmlAddPrevSibling(b, a);
  xmlUnlinkNode(b);
  xmlAddPrevSibling(marker, b);
  xmlUnlinkNode(marker);
  xmlFreeNode(marker);
}

// The SOAP body's first element of an answer, or the fault as an error.
struct Answer {
  std::shared_ptr<CsiClusterConfigInfoEx::Doc> doc;
  xmlNodePtr body = nullptr;
};

Result<Answer> ReadAnswer(int status, std::string_view text) {
  auto d = ParseDoc(text);
  if (!d) return Fail(Error::Wrap(d.error(), fmt::format("HTTP status {}", status)));
  Answer a;
  a.doc = std::make_shared<CsiClusterConfigInfoEx::Doc>();
  a.doc->doc = *d;
  xmlNodePtr env = a.doc->Root();
  xmlNodePtr body = Is(env, "Envelope") ? Child(env, "Body") : nullptr;
  xmlNodePtr first = nullptr;
  for (xmlNodePtr c = body ? body->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      first = c;
      break;
    }
  }
  if (!first) return Fail(fmt::format("kavd: HTTP status {} without a SOAP body", status));
  if (Is(first, "Fault") && first->ns && std::string_view(reinterpret_cast<const char*>(first->ns->href)) == kEnvNs) {
    return Fail(fmt::format("ServerFaultCode: {}", Text(Child(first, "faultstring"))));
  }
  if (status != 200) return Fail(fmt::format("kavd: HTTP status {}", status));
  a.body = first;
  return a;
}

// A document of its own for the element, with the namespaces it uses from
// its ancestors declared on its copy.
Result<CsiClusterConfigInfoEx> ConfigFromNode(xmlNodePtr rv) {
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr copy = d ? xmlDocCopyNode(rv, d, 1) : nullptr;
  if (!copy) {
    if (d) xmlFreeDoc(d);
    return Fail("kavd: cannot copy the cluster configuration");
  }
  xmlDocSetRootElement(d, copy);
  xmlReconciliateNs(d, copy);
  xmlChar* mem = nullptr;
  int n = 0;
  xmlDocDumpMemory(d, &mem, &n);
  xmlFreeDoc(d);
  std::string text = mem ? std::string(reinterpret_cast<const char*>(mem), size_t(n)) : std::string();
  xmlFree(mem);
  return CsiClusterConfigInfoEx::Parse(text);
}

Result<Answer> RawCall(const Context& ctx, kalto::soap::Client& client, const std::string& body) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope xmlns=\"";
  doc += kEnvNs;
  doc += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
  if (const std::string* id = ctx.Value(kSoapOpIDKey); id && !id->empty()) {
    doc += "<Header><operationID>" + Esc(*id) + "</operationID></Header>";
  }
  doc += "<Body>" + body + "</Body></Envelope>";
  kalto::soap::HttpRequest req;
  req.Method = "POST";
  const auto& u = client.URL();
  req.URL = u.Scheme + "://" + u.HostPort() + u.Path;
  req.Headers.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.Headers.Set("SOAPAction", std::string(client.Namespace) + "/" + client.Version);
  req.Body = std::move(doc);
  Result<Answer> out = Fail("kavd: no answer");
  auto st = client.Do(ctx, std::move(req), [&](kalto::soap::HttpResponse& r) -> Status {
    auto text = r.ReadAll(kMaxAnswerBytes);
    if (!text) return Fail(text.error());
    out = ReadAnswer(r.StatusCode, *text);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

std::string RefXml(const char* name, const MoRef& r) {
  std::string s = fmt::format("<{} type=\"{}\"", name, Esc(r.type));
  if (!r.serverGuid.empty()) s += fmt::format(" serverGuid=\"{}\"", Esc(r.serverGuid));
  return s + fmt::format(">{}</{}>", Esc(r.value), name);
}

class KavdClientImpl : public KavdClient {
 public:
  KavdClientImpl(kalto::soap::ClientPtr c, std::string host, std::shared_ptr<hadb::HostDetails> table)
      : client_(std::move(c)), host_(std::move(host)), table_(std::move(table)) {}

  kalto::soap::ClientPtr GetClient() override { return client_; }

  Status Login(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Running login on KAVD");
    auto s = table_->GetSecret(ctx, host_);
    if (!s) {
      log.Errorf("Unable to fetch host {} secret", host_);
      return Fail(s.error());
    }
    std::string body = fmt::format(
        "<KavdServiceLogin xmlns=\"urn:internalcsi\">{}<username>{}</username><password>{}</password>"
        "<nulvdPort>{}</nulvdPort></KavdServiceLogin>",
        This(), Esc(s->username), Esc(s->password), kNulvdPort);
    auto r = Send(ctx, body);
    if (!r) {
      log.Errorf("Failed to login at kavd service on host {} {}", host_, r.error().Text());
      return Fail(r.error());
    }
    return {};
  }

  Status Logout(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Running logout on KAVD");
    auto r = Send(ctx, "<KavdServiceLogout xmlns=\"urn:internalcsi\">" + This() + "</KavdServiceLogout>");
    if (!r) {
      log.Errorf("Failed to logout at kavd service on host {} {}", host_, r.error().Text());
      return Fail(r.error());
    }
    return {};
  }

  Result<CsiClusterConfigInfoEx> GetClusterConfigInfoEx(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Running getClusterConfigInfoEx on KAVD");
    auto r = Send(ctx, "<GetClusterConfigInfoEx xmlns=\"urn:internalcsi\">" + This() + "</GetClusterConfigInfoEx>");
    Result<CsiClusterConfigInfoEx> out = r ? [&]() -> Result<CsiClusterConfigInfoEx> {
      xmlNodePtr rv = Child(r->body, "returnval");
      if (!rv) return Fail("kavd: GetClusterConfigInfoExResponse without returnval");
      return ConfigFromNode(rv);
    }()
                                           : Result<CsiClusterConfigInfoEx>(Fail(r.error()));
    if (!out) log.Errorf("Failed to get cluster config ex from kavd on host {} {}", host_, out.error().Text());
    return out;
  }

  Status SetClusterConfig(const Context& ctx, const CsiClusterConfigInfoEx& config) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Running setClusterConfig on KAVD");
    auto el = config.ConfigElement();
    Status st = el ? Status{} : Status(Fail(el.error()));
    if (st) {
      auto r = Send(ctx, "<SetClusterConfig xmlns=\"urn:internalcsi\">" + This() + *el + "</SetClusterConfig>");
      if (!r) st = Fail(r.error());
    }
    if (!st) log.Errorf("Failed to set cluster config on host {} {}", host_, st.error().Text());
    return st;
  }

  Result<CsiClusterInfo> RetrieveClusterInfo(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Running retrieveClusterInfo on KAVD");
    auto r = Send(ctx, "<RetrieveClusterInfo xmlns=\"urn:internalcsi\">" + This() + "</RetrieveClusterInfo>");
    Result<CsiClusterInfo> out = r ? ParseInfo(Child(r->body, "returnval")) : Result<CsiClusterInfo>(Fail(r.error()));
    if (!out) log.Errorf("Failed to retrieve cluster info from kavd on host {} {}", host_, out.error().Text());
    return out;
  }

 private:
  static std::string This() { return "<_this type=\"CsiKavdService\">kavdService</_this>"; }

  static Result<CsiClusterInfo> ParseInfo(xmlNodePtr rv) {
    if (!rv) return Fail("kavd: RetrieveClusterInfoResponse without returnval");
    CsiClusterInfo i;
    i.ClusterState = Text(Child(rv, "clusterState"));
    if (xmlNodePtr m = Child(rv, "masterId")) i.MasterID = Text(m);
    i.FaultDomainID = Text(Child(rv, "faultDomainId"));
    struct {
      const char* name;
      uint64_t* to;
    } nums[] = {{"hostListVersion", &i.HostListVersion},
                {"configVersion", &i.ConfigVersion},
                {"vmMetadataVersion", &i.VMMetadataVersion}};
    for (auto& n : nums) {
      xmlNodePtr e = Child(rv, n.name);
      if (!e) continue;
      auto v = ParseU64(Text(e), n.name);
      if (!v) return Fail(v.error());
      *n.to = *v;
    }
    return i;
  }

  Result<Answer> Send(const Context& ctx, const std::string& body) { return RawCall(ctx, *client_, body); }

  kalto::soap::ClientPtr client_;
  std::string host_;
  std::shared_ptr<hadb::HostDetails> table_;
};

std::mutex gFactoryMu;
KavdClientFactory gFactory;

}  // namespace

Result<CsiClusterConfigInfoEx> CsiClusterConfigInfoEx::Parse(std::string_view elementXml) {
  auto d = ParseDoc(elementXml);
  if (!d) return Fail(d.error());
  CsiClusterConfigInfoEx c;
  c.doc_ = std::make_shared<Doc>();
  c.doc_->doc = *d;
  // The version must read as a number; a missing one reads as 0.
  if (xmlNodePtr v = Child(c.doc_->Root(), "version")) {
    auto n = ParseU64(Text(v), "version");
    if (!n) return Fail(n.error());
  }
  return c;
}

CsiClusterConfigInfoEx CsiClusterConfigInfoEx::Copy() const {
  CsiClusterConfigInfoEx c;
  if (doc_) {
    c.doc_ = std::make_shared<Doc>();
    c.doc_->doc = xmlCopyDoc(doc_->doc, 1);
  }
  return c;
}

uint64_t CsiClusterConfigInfoEx::Version() const {
  if (!doc_) return 0;
  auto n = ParseU64(Text(Child(doc_->Root(), "version")), "version");
  return n ? *n : 0;
}

void CsiClusterConfigInfoEx::SetVersion(uint64_t v) {
  if (!doc_) return;
  xmlNodePtr root = doc_->Root();
  xmlNodePtr n = Child(root, "version");
  std::string t = std::to_string(v);
  if (n) {
    xmlNodeSetContent(n, BAD_CAST t.c_str());
  } else {
    xmlNewTextChild(root, root->ns, BAD_CAST "version", BAD_CAST t.c_str());
  }
}

std::vector<CsiDasVmPreemptiblePairInfo> CsiClusterConfigInfoEx::PreemptibleVMPairList() const {
  std::vector<CsiDasVmPreemptiblePairInfo> out;
  if (!doc_) return out;
  for (xmlNodePtr e : Children(doc_->Root(), "preemptibleVmPairList")) {
    CsiDasVmPreemptiblePairInfo p;
    std::string k = Text(Child(e, "key"));
    p.Key = k.empty() ? 0 : int32_t(std::strtol(k.c_str(), nullptr, 10));
    p.MonitoredVM = RefOf(Child(e, "monitoredVm"));
    p.PreemptibleVM = RefOf(Child(e, "preemptibleVm"));
    p.MonitoredVMCfgFilePath = Text(Child(e, "monitoredVmCfgFilePath"));
    p.PreemptibleVMCfgFilePath = Text(Child(e, "preemptibleVmCfgFilePath"));
    out.push_back(std::move(p));
  }
  return out;
}

int CsiClusterConfigInfoEx::SwapPreemptiblePair(const std::string& source, const std::string& target) {
  if (!doc_) return 0;
  xmlNodePtr root = doc_->Root();
  const auto entries = Children(root, "preemptibleVmPairList");
  int swapped = 0;
  for (xmlNodePtr e : entries) {
    xmlNodePtr mon = Child(e, "monitoredVm"), pre = Child(e, "preemptibleVm");
    if (!mon || !pre || Text(mon) != source || Text(pre) != target) continue;
    // Element names go with the places: the two references, and the two
    // paths, change contents by renaming each other.
    xmlNodeSetName(mon, BAD_CAST "preemptibleVm");
    xmlNodeSetName(pre, BAD_CAST "monitoredVm");
    SwapNodes(mon, pre);
    xmlNodePtr mp = Child(e, "monitoredVmCfgFilePath"), pp = Child(e, "preemptibleVmCfgFilePath");
    if (mp && pp) {
      std::string a = Text(mp), b = Text(pp);
      xmlNodeSetContent(mp, nullptr);
      xmlNodeAddContent(mp, BAD_CAST b.c_str());
      xmlNodeSetContent(pp, nullptr);
      xmlNodeAddContent(pp, BAD_CAST a.c_str());
    }
    // To the end of the list: after the list's last entry as it is now.
    auto now = Children(root, "preemptibleVmPairList");
    if (now.back() != e) {
      xmlUnlinkNode(e);
      xmlAddNextSibling(now.back(), e);
    }
    SetVersion(Version() + 1);
    ++swapped;
  }
  return swapped;
}

Result<std::string> CsiClusterConfigInfoEx::ConfigElement() const {
  if (!doc_) return Fail("kavd: no cluster configuration");
  xmlDocPtr copy = xmlCopyDoc(doc_->doc, 1);
  if (!copy) return Fail("kavd: cannot copy the cluster configuration");
  xmlNodePtr root = xmlDocGetRootElement(copy);
  xmlNodeSetName(root, BAD_CAST "config");
  std::string s = Dump(copy, root);
  xmlFreeDoc(copy);
  return s;
}

std::string CsiClusterConfigInfoEx::String() const { return doc_ ? Dump(doc_->doc, doc_->Root()) : std::string(); }

Result<std::shared_ptr<KavdClient>> NewKavdClient(const Context& ctx, const std::string& host) {
  auto log = logger::WithCtxOpID(ctx);
  auto table = hadb::NewHostDetails();
  if (auto s = table->UpdateHostSecret(ctx); !s) {
    log.Error("Host details not updated");
    return Fail(s.error());
  }
  auto secret = table->GetSecret(ctx, host);
  if (!secret) {
    log.Errorf("Failed to get secret for host {}", host);
    return Fail(secret.error());
  }
  log.Debugf("Host port:[{}]\n", secret->port);
  int port = 0;
  if (auto p = std::strtol(secret->port.c_str(), nullptr, 10);
      !secret->port.empty() && secret->port.find_first_not_of("0123456789") == std::string::npos && p > 0 && p < 65536) {
    port = int(p);
  } else {
    log.Errorf("Failed to convert nulvd port to int: {}", "strconv.Atoi: parsing \"" + secret->port + "\": invalid syntax");
  }
  auto url = util::quarnurl::URL(host, port, "/kavd");
  Result<util::quarnurl::Uri> remote = url ? util::quarnurl::ExternalTP(ctx, *url, secret->thumbprint)
                                           : Result<util::quarnurl::Uri>(Fail(url.error()));
  if (!remote) {
    log.Errorf("Unable to construct a remote URL: {}", remote.error().Text());
    return Fail(remote.error());
  }
  auto sc = kalto::soap::NewClient(remote->String(), false);
  if (!sc) return Fail(sc.error());
  (*sc)->Namespace = std::string(kKavdNamespace);
  // The service's proxy selection and the appliance's TLS profile, as for
  // every other outbound SOAP client.
  kalto::soap::Transport& t = (*sc)->HttpTransport();
  t.Proxy = [](const std::string& u) { return util::http::Proxy(u); };
  auto tlsCfg = std::make_shared<util::tls::Config>(util::tls::ClientConfig(ctx));
  t.TLS.Configure = [tlsCfg](ssl_ctx_st* c) { return util::tls::Apply(*tlsCfg, c); };
  // The server's thumbprint for the host is the only certificate trusted
  // besides the system's roots; none is fetched on first use.
  if (!secret->thumbprint.empty()) {
    (*sc)->SetThumbprint(kalto::soap::NormalizeHostPort((*sc)->URL().HostPort()), secret->thumbprint);
  }
  auto version = hadb::GetKAVDApiVersion(ctx);
  if (!version) return Fail(version.error());
  (*sc)->Version = *version;
  return std::shared_ptr<KavdClient>(std::make_shared<KavdClientImpl>(*sc, host, table));
}

Result<std::vector<ZyvoDasPreemptibleInfo>> RetrievePreemptibleVmPairInfo(const Context& ctx,
                                                                          kalto::soap::Client& c,
                                                                          const MoRef& cluster) {
  auto r = RawCall(ctx, c,
                   "<RetrievePreemptibleVmPairInfo xmlns=\"urn:zyvo25\">" + RefXml("_this", cluster) +
                       "</RetrievePreemptibleVmPairInfo>");
  if (!r) return Fail(r.error());
  std::vector<ZyvoDasPreemptibleInfo> out;
  for (xmlNodePtr e : Children(r->body, "returnval")) {
    ZyvoDasPreemptibleInfo p;
    if (xmlNodePtr id = Child(e, "id")) {
      auto v = ParseU64(Text(id), "id");
      if (!v || *v > uint64_t(INT32_MAX)) return Fail("RetrievePreemptibleVmPairInfo: id is not a 32-bit number");
      p.ID = int32_t(*v);
    }
    p.MonitoredVm = RefOf(Child(e, "monitoredVm"));
    p.PreemptibleVm = RefOf(Child(e, "preemptibleVm"));
    out.push_back(std::move(p));
  }
  return out;
}

Status ApplyPreemptibleVmPairSpec(const Context& ctx, kalto::soap::Client& c, const MoRef& cluster,
                                  const std::string& operation, std::optional<int32_t> removeKey,
                                  const ZyvoDasPreemptibleInfo& info) {
  std::string spec = "<spec><operation>" + Esc(operation) + "</operation>";
  if (removeKey) spec += fmt::format("<removeKey xsi:type=\"xsd:int\">{}</removeKey>", *removeKey);
  spec += "<info>";
  if (info.ID) spec += fmt::format("<id>{}</id>", info.ID);
  spec += RefXml("monitoredVm", info.MonitoredVm) + RefXml("preemptibleVm", info.PreemptibleVm) + "</info></spec>";
  auto r = RawCall(ctx, c,
                   "<ApplyPreemptibleVmPairSpec xmlns=\"urn:zyvo25\">" + RefXml("_this", cluster) + spec +
                       "</ApplyPreemptibleVmPairSpec>");
  if (!r) return Fail(r.error());
  return {};
}

void SetKavdClientFactory(KavdClientFactory f) {
  std::lock_guard l(gFactoryMu);
  gFactory = std::move(f);
}

KavdClientFactory GetKavdClientFactory() {
  std::lock_guard l(gFactoryMu);
  if (gFactory) return gFactory;
  return NewKavdClient;
}

}  // namespace zelc::component::ha
