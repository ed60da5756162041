#include "server/util/tls/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::util::tls {

namespace {

using json = nlohmann::json;

struct CipherRow {
  const char* iana;
  std::uint16_t id;
  const char* tool;     // for the command-line tool; empty where none
  const char* openssl;  // what our own TLS stack is given
};

constexpr CipherRow kCiphers[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256",
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384",
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "", "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

struct GroupRow {
  const char* upper;
  std::uint16_t id;
  const char* tool;
  const char* openssl;
};

constexpr GroupRow kGroups[] = {
    {"X25519", 29, "x25519", "X25519"},
    {"PRIME256V1", 23, "prime256v1", "P-256"},
    {"SECP384R1", 24, "secp384r1", "P-384"},
    {"SECP521R1", 25, "secp521r1", "P-521"},
};

std::uint16_t VersionCode(const std::string& v) {
  if (v == "tlsv1_0") return kVersionTLS10;
  if (v == "tlsv1_1") return kVersionTLS11;
  if (v == "tlsv1_2") return kVersionTLS12;
  if (v == "tlsv1_3") return kVersionTLS13;
  return 0;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Status TypeError(const std::string& member, const char* want) {
  return Fail(fmt::format("json: cannot unmarshal into field {} of type {}", member, want));
}

Status DecodeEntry(const json& j, ProtocolEntry& e) {
  if (!j.is_object()) return TypeError("tls_protocols", "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = Lower(it.key());
    if (k == "version") {
      if (it->is_null()) continue;
      if (!it->is_string()) return TypeError("version", "string");
      e.Version = it->get<std::string>();
    } else if (k == "ciphers") {
      if (it->is_null()) continue;
      if (!it->is_string()) return TypeError("ciphers", "string");
      e.Ciphers = it->get<std::string>();
    }
  }
  return Ok();
}

Result<ProfileFile> ReadInto(const std::string& path, ProfileFile rec) {
  auto bytes = file::ReadBytes(file::Name(path));
  if (!bytes) return Fail(bytes.error());
  if (auto st = DecodeProfileFile(*bytes, rec); !st) return Fail(st.error());
  return rec;
}

}  // namespace

Status DecodeProfileFile(const std::string& text, ProfileFile& rec) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid character in profile: not JSON");
  if (!j.is_object()) return TypeError("profile", "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = Lower(it.key());
    const json& v = *it;
    if (v.is_null()) continue;
    if (k == "flavor") {
      if (!v.is_string()) return TypeError("flavor", "string");
      rec.Flavor = v.get<std::string>();
    } else if (k == "allow_overrides") {
      if (!v.is_boolean()) return TypeError("allow_overrides", "bool");
      rec.AllowOverrides = v.get<bool>();
    } else if (k == "groups") {
      if (!v.is_string()) return TypeError("groups", "string");
      rec.Groups = v.get<std::string>();
    } else if (k == "tls_protocols") {
      if (!v.is_array()) return TypeError("tls_protocols", "array");
      std::vector<ProtocolEntry> list(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        if (rec.TLSProtocols && i < rec.TLSProtocols->size()) list[i] = (*rec.TLSProtocols)[i];
        if (auto st = DecodeEntry(v[i], list[i]); !st) {
          rec.TLSProtocols = std::move(list);
          return st;
        }
      }
      rec.TLSProtocols = std::move(list);
    }
  }
  return Ok();
}

std::pair<std::uint16_t, std::string> MapCipherSuite(const std::string& name) {
  for (const auto& r : kCiphers) {
    if (name == r.iana) return {r.id, r.tool};
  }
  return {0, ""};
}

std::pair<std::uint16_t, std::string> MapCurvePreference(const std::string& upperName) {
  for (const auto& r : kGroups) {
    if (upperName == r.upper) return {r.id, r.tool};
  }
  return {0, ""};
}

Profile FromFile(const ProfileFile& f) {
  Profile p;
  std::vector<std::uint16_t> versions;
  if (f.TLSProtocols) {
    for (const auto& e : *f.TLSProtocols) {
      const std::uint16_t v = e.Version ? VersionCode(*e.Version) : 0;
      if (v != 0) versions.push_back(v);
      if (!e.Ciphers) continue;
      for (const auto& name : Split(*e.Ciphers, ':')) {
        auto [id, tool] = MapCipherSuite(name);
        if (id != 0) p.CipherSuites.push_back(id);
        if (!tool.empty()) {
          p.CipherNames.push_back(tool);
          if (v == kVersionTLS13) p.TLS13CipherNames.push_back(tool);
        }
      }
    }
  }
  if (f.Groups) {
    for (const auto& name : Split(*f.Groups, ':')) {
      auto [id, tool] = MapCurvePreference(Upper(name));
      if (id != 0) p.CurvePreferences.push_back(id);
      if (!tool.empty()) p.CurveNames.push_back(tool);
    }
  }
  if (!versions.empty()) {
    p.MinVersion = *std::min_element(versions.begin(), versions.end());
    p.MaxVersion = *std::max_element(versions.begin(), versions.end());
  }
  return p;
}

Profile LoadProfile(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto global = ReadInto(kGlobalProfilePath, ProfileFile{});
  if (!global) {
    log.Debugf("Unable to read global tls profile [{}]: {}", kGlobalProfilePath, global.error().Text());
    return Profile{};
  }
  ProfileFile rec = *global;
  if (rec.AllowOverrides.value_or(false)) {
    auto bytes = file::ReadBytes(file::Name(kServiceProfilePath));
    Status st = bytes ? DecodeProfileFile(*bytes, rec) : Status(Fail(bytes.error()));
    if (!st) log.Errorf("Unable to read zelc tls profile [{}]: {}", kServiceProfilePath, st.error().Text());
  }
  return FromFile(rec);
}

Config ClientConfig(const Context& ctx, const std::optional<Settings>& settings) {
  Profile p = LoadProfile(ctx);
  Config c;
  c.MinVersion = p.MinVersion;
  c.MaxVersion = p.MaxVersion;
  c.CurvePreferences = p.CurvePreferences;
  c.CipherSuites = p.CipherSuites;
  if (settings) {
    c.RootCAs = settings->RootCAs;
    c.ServerName = settings->ServerName;
    c.InsecureSkipVerify = settings->InsecureSkipVerify;
    c.VerifyConnection = settings->VerifyConnection;
  }
  return c;
}

std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites) {
  std::string out;
  for (auto id : suites) {
    if (id == 0x1301 || id == 0x1302) continue;
    for (const auto& r : kCiphers) {
      if (r.id != id) continue;
      if (!out.empty()) out += ':';
      out += r.openssl;
    }
  }
  return out;
}

std::string OpenSSLCipherSuites(const std::vector<std::uint16_t>& suites) {
  std::string out;
  for (auto id : suites) {
    if (id != 0x1301 && id != 0x1302) continue;
    if (!out.empty()) out += ':';
    out += id == 0x1301 ? "TLS_AES_128_GCM_SHA256" : "TLS_AES_256_GCM_SHA384";
  }
  return out;
}

std::string OpenSSLGroupList(const std::vector<std::uint16_t>& groups) {
  std::string out;
  for (auto id : groups) {
    for (const auto& r : kGroups) {
      if (r.id != id) continue;
      if (!out.empty()) out += ':';
      out += r.openssl;
    }
  }
  return out;
}

namespace {

int VerifyChain(X509_STORE_CTX* x, void* arg) {
  const Config& cfg = *static_cast<const Config*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::string serverName = cfg.ServerName;
  if (serverName.empty() && ssl != nullptr) {
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) serverName = sni;
  }
  if (!cfg.InsecureSkipVerify) {
    if (!cfg.ServerName.empty()) {
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(x), cfg.ServerName.c_str(), 0);
    }
    if (X509_verify_cert(x) <= 0) return 0;
  }
  if (!cfg.VerifyConnection) return 1;
  helper::ConnectionState st;
  st.ServerName = serverName;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  auto der = [](X509* c) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(c, &buf);
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
  };
  if (leaf) st.PeerCertificates.push_back(der(leaf));
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c == leaf || (leaf && X509_cmp(c, leaf) == 0)) continue;
    st.PeerCertificates.push_back(der(c));
  }
  Status s = cfg.VerifyConnection(st);
  if (!s) {
    logger::Process().Errorf("TLS connection verification failed: {}", s.error().Text());
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

Status Apply(const Config& cfg, ssl_ctx_st* ctx) {
  if (cfg.MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx, cfg.MinVersion) != 1) {
    return Fail("tls: cannot set the minimum protocol version");
  }
  if (cfg.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, cfg.MaxVersion) != 1) {
    return Fail("tls: cannot set the maximum protocol version");
  }
  if (!cfg.CipherSuites.empty()) {
    std::string list = OpenSSLCipherList(cfg.CipherSuites);
    std::string suites13 = OpenSSLCipherSuites(cfg.CipherSuites);
    if (!list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return Fail("tls: no usable cipher suite in the profile");
    }
    if (!suites13.empty() && SSL_CTX_set_ciphersuites(ctx, suites13.c_str()) != 1) {
      return Fail("tls: no usable TLS 1.3 cipher suite in the profile");
    }
  }
  if (!cfg.CurvePreferences.empty()) {
    std::string groups = OpenSSLGroupList(cfg.CurvePreferences);
    if (!groups.empty() && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return Fail("tls: no usable group in the profile");
    }
  }
  if (cfg.InsecureSkipVerify || cfg.VerifyConnection || !cfg.ServerName.empty()) {
    // Peer verification stays on in OpenSSL so that a failure of ours ends
    // the handshake; what is checked is decided here.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyChain, const_cast<Config*>(&cfg));
  }
  return Ok();
}

}  // namespace zelc::util::tls
