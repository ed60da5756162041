#include "server/discovery/node/node.h"

#include <ldap.h>
#include <sys/time.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::discovery::node {

namespace {

// A hung registry shell must not hold the caller for ever; the request's
// own cancellation does not stop it.
constexpr std::chrono::seconds kRegistryTimeout{60};

struct RegistryOperation {
  std::string_view name, word;
};
constexpr RegistryOperation kOperations[] = {{"list-values", "list_values"}, {"add-key", "add_key"}};

// Go's \s: blank, tab, line feed, form feed, carriage return.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The quoted value after the last run of three blanks.
std::string LineValue(std::string_view line) {
  std::string_view last = line;
  for (size_t at = line.find("   "); at != std::string_view::npos; at = line.find("   ")) {
    line.remove_prefix(at + 3);
    last = line;
  }
  std::string v = Trim(last);
  if (v.size() < 2) return "";
  return v.substr(1, v.size() - 2);
}

// Drops every backslash that escapes a character other than white space.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && !Space(s[i + 1])) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The time left for one exchange: the bound, or the request's deadline.
timeval Remaining(const Context& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(kLDAPTimeout));
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*dl - Clock::now());
    limit = std::clamp(left, std::chrono::microseconds(1000), limit);
  }
  return timeval{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
}

class LDAPConnection final : public Connection {
 public:
  explicit LDAPConnection(LDAP* ld) : ld_(ld) {}
  ~LDAPConnection() override { Close(); }
  void Close() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }
  LDAP* Handle() const { return ld_; }

 private:
  LDAP* ld_;
};

class ldapClient final : public LDAPClient {
 public:
  void Close(const Context&, const ConnectionPtr& conn) override {
    if (auto* c = dynamic_cast<LDAPConnection*>(conn.get())) c->Close();
  }

  Result<ConnectionPtr> Open(const Context& ctx, const std::string& host, const std::string& dn,
                             const std::string& password) override {
    auto log = logger::WithCtxOpID(ctx);
    const std::string url = "ldap://" + host;
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, url.c_str());
    if (rc != LDAP_SUCCESS || ld == nullptr) {
      Error e(fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc)));
      log.Errorf("Failed while dialing LDAP server ({}): {}", logger::Truncated(url), logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    auto conn = std::make_shared<LDAPConnection>(ld);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval tv = Remaining(ctx);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    if (rc = ldap_connect(ld); rc != LDAP_SUCCESS) {
      Error e(fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc)));
      log.Errorf("Failed while dialing LDAP server ({}): {}", logger::Truncated(url), logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      Error e(fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc)));
      log.Errorf("Unable to bind to LDAP connection: {}", logger::TruncatedError(e.Text()));
      conn->Close();
      return Fail(e);
    }
    return ConnectionPtr(conn);
  }

  Result<SearchResult> Search(const Context& ctx, const std::string& base, const std::string& filter,
                              const std::vector<std::string>& attributes, const ConnectionPtr& conn) override {
    auto log = logger::WithCtxOpID(ctx);
    auto* c = dynamic_cast<LDAPConnection*>(conn.get());
    if (c == nullptr || c->Handle() == nullptr) {
      log.Error("Connection is not established. Cannot search for requested attributes.");
      return Fail("uninitialized LDAP connection");
    }
    LDAP* ld = c->Handle();
    int deref = LDAP_DEREF_NEVER;
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
    std::vector<char*> attrs;
    for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    timeval tv = Remaining(ctx);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, nullptr,
                               nullptr, &tv, kMaxEntries, &res);
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(res, ldap_msgfree);
    if (rc != LDAP_SUCCESS) {
      Error e = rc == LDAP_SIZELIMIT_EXCEEDED
                    ? Error(fmt::format("more than {} entries match {}", kMaxEntries, filter))
                    : Error(fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc)));
      log.Errorf("LDAP search failed: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    SearchResult out;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      Entry entry;
      if (char* dn = ldap_get_dn(ld, e)) {
        entry.DN = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* name = ldap_first_attribute(ld, e, &ber); name != nullptr; name = ldap_next_attribute(ld, e, ber)) {
        std::vector<std::string> values;
        if (berval** vals = ldap_get_values_len(ld, e, name)) {
          for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ldap_value_free_len(vals);
        }
        entry.Attributes.emplace_back(name, std::move(values));
        ldap_memfree(name);
      }
      if (ber != nullptr) ber_free(ber, 0);
      out.Entries.push_back(std::move(entry));
    }
    return out;
  }
};

std::string FirstValue(const Entry& e, std::string_view name) {
  for (const auto& [n, values] : e.Attributes) {
    if (n == name && !values.empty()) return values.front();
  }
  return "";
}

class finder final : public Finder {
 public:
  finder(std::shared_ptr<LDAPClient> client, RegistryCommandFunc registry)
      : ldapClient_(std::move(client)), registryCommand_(std::move(registry)) {}

  Result<std::vector<Node>> Find(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    auto creds = getLDAPCredentials(ctx);
    if (!creds) {
      log.Errorf("Error while fetching LDAP credentials: {}", logger::TruncatedError(creds.error().Text()));
      return Fail(creds.error());
    }
    auto nodes = listNodes(ctx, "localhost", creds->DN, creds->Password);
    if (!nodes) {
      log.Errorf("Error while fetching associated nodes: {}", logger::TruncatedError(nodes.error().Text()));
      return Fail(nodes.error());
    }
    return nodes;
  }

 private:
  Result<internal::Credentials> getLDAPCredentials(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    auto out = registryCommand_(ctx, "list-values", {std::string(kRegistryKey)});
    if (!out) {
      log.Errorf("Error while invoking registry command: {}", logger::TruncatedError(out.error().Text()));
      return Fail(out.error());
    }
    internal::Credentials c = internal::ParseCredentials(*out);
    if (c.DN.empty() || c.Password.empty()) {
      log.Error("Empty credentials were retrieved from registry result");
      return Fail("empty credentials from registry cmdResult");
    }
    return c;
  }

  Result<std::vector<Node>> listNodes(const Context& ctx, const std::string& host, const std::string& dn,
                                      const std::string& password) {
    auto log = logger::WithCtxOpID(ctx);
    auto conn = ldapClient_->Open(ctx, host, dn, password);
    if (!conn) {
      log.Errorf("Opening LDAP connection failed: {}", logger::TruncatedError(conn.error().Text()));
      return Fail(conn.error());
    }
    struct Closer {
      LDAPClient& c;
      const Context& ctx;
      const ConnectionPtr& conn;
      ~Closer() { c.Close(ctx, conn); }
    } closer{*ldapClient_, ctx, *conn};
    const std::string base = internal::SearchBase(dn);
    auto res = ldapClient_->Search(ctx, base, std::string(kComputerFilter), {"cn", std::string(kVersionAttribute)}, *conn);
    if (!res) {
      log.Errorf("Searching in LDAP service with ({}) failed: {}",
                 logger::Truncated(base), logger::TruncatedError(res.error().Text()));
      return Fail(res.error());
    }
    std::vector<Node> nodes;
    nodes.reserve(res->Entries.size());
    for (const auto& e : res->Entries) nodes.push_back(Node{FirstValue(e, "cn"), FirstValue(e, kVersionAttribute)});
    return nodes;
  }

  std::shared_ptr<LDAPClient> ldapClient_;
  RegistryCommandFunc registryCommand_;
};

}  // namespace

namespace internal {

Credentials ParseCredentials(std::string_view output) {
  Credentials c;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find("dcAccountDN") != std::string_view::npos) c.DN = LineValue(line);
    if (line.find("dcAccountPassword") != std::string_view::npos) c.Password = Unescape(LineValue(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return c;
}

std::string SearchBase(std::string_view dn) {
  auto comma = dn.find(',');
  return comma == std::string_view::npos ? std::string() : std::string(dn.substr(comma + 1));
}

}  // namespace internal

Result<std::string> RegistryCommand(const Context& ctx, std::string_view operation,
                                    const std::vector<std::string>& args) {
  auto log = logger::WithCtxOpID(ctx);
  const RegistryOperation* op = nullptr;
  for (const auto& o : kOperations) {
    if (o.name == operation) op = &o;
  }
  if (op == nullptr) {
    log.Errorf("Invalid registry operation used ({})", logger::Truncated(operation));
    return Fail(fmt::format("invalid registry operation {}", operation));
  }
  std::vector<util::exec::Arg> argv{std::string(kRegShell), std::string(op->word)};
  for (const auto& a : args) argv.emplace_back(a);
  // Bounded on its own clock, so that the request's end does not stop it.
  auto [bounded, cancel] = WithTimeout(WithoutCancel(ctx), kRegistryTimeout);
  auto r = util::exec::RunOptions(bounded, {.UseContext = true}, util::exec::Program(kSudo), argv);
  cancel();
  if (!r.ok()) {
    log.Errorf("Executing registry operation {} failed", logger::Truncated(op->word));
    return Fail(r.status.error());
  }
  return r.output;
}

std::shared_ptr<LDAPClient> NewLDAPClient() { return std::make_shared<ldapClient>(); }

std::shared_ptr<Finder> NewFinder(std::shared_ptr<LDAPClient> client, RegistryCommandFunc registry) {
  return std::make_shared<finder>(std::move(client), std::move(registry));
}

}  // namespace zelc::discovery::node
