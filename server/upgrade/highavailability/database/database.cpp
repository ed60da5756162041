#include "server/upgrade/highavailability/database/database.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "server/util/crypto/stored_value.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::highavailability::database {
namespace {

using zelc::database::Pool;

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

class HaPreemtiveDBImpl : public HaPreemtiveDB {
 public:
  explicit HaPreemtiveDBImpl(std::shared_ptr<Pool> p) : postgre_(std::move(p)) {}

  Status ClosePreemtiveDB(const Context&) override {
    // The handle is shared by the process; closing one user leaves it open.
    postgre_.reset();
    return {};
  }

  Status SelectPreemtivePairInfo(const Context& ctx, int64_t clusterID) override {
    auto r = Run(ctx, "SELECT das_preemptive_pair_info FROM YULT_COMPUTE_RESOURCE WHERE id = $1;",
                 {std::to_string(clusterID)});
    if (!r) {
      logger::WithCtxOpID(ctx).Errorf("Select query failed : {}", logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    return {};
  }

  Status UpdateClusterConfigVersion(const Context& ctx, int64_t clusterID, int n) override {
    auto r = Run(ctx,
                 "UPDATE YULT_COMPUTE_RESOURCE SET cluster_config_version = cluster_config_version + $1 "
                 "WHERE cluster_config_version IS NOT NULL AND id = $2;",
                 {std::to_string(n), std::to_string(clusterID)});
    if (!r) {
      logger::WithCtxOpID(ctx).Errorf("Updating config value failed : {}", logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    return {};
  }

  Status UpdatePreemtivePairInfoToNull(const Context& ctx, int64_t clusterID) override {
    auto r = Run(ctx,
                 "UPDATE YULT_COMPUTE_RESOURCE SET das_preemptive_pair_info = NULL "
                 "WHERE das_preemptive_pair_info IS NOT NULL AND id = $1;",
                 {std::to_string(clusterID)});
    if (!r) {
      logger::WithCtxOpID(ctx).Errorf("Updating value to NULL failed : {}", logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    return {};
  }

 private:
  Result<zelc::database::Rows> Run(const Context& ctx, const std::string& sql,
                                   const std::vector<zelc::database::Param>& params) {
    if (!postgre_) return Fail("the HA database handle is closed");
    return postgre_->Query(ctx, sql, params);
  }
  std::shared_ptr<Pool> postgre_;
};

std::mutex gMu;
std::shared_ptr<Pool> gPool;
std::string gClusterID;

// The query output with the password column shown as "***".
std::string MaskPasswords(std::string_view out) {
  std::string masked;
  for (auto line : Split(out, '\n')) {
    auto fields = Split(line, '|');
    if (fields.size() >= 3) {
      std::string l;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) l += '|';
        l += i == 2 ? std::string(" *** ") : std::string(fields[i]);
      }
      masked += l;
    } else {
      masked += line;
    }
    masked += '\n';
  }
  if (!masked.empty()) masked.pop_back();
  return masked;
}

Result<std::string> HexDecode(std::string_view t) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (t.size() % 2) return Fail("encoding/hex: odd length hex string");
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out += char(hi << 4 | lo);
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class HostDetailsImpl : public HostDetails {
 public:
  Result<HostSecret> GetSecret(const Context& ctx, const std::string& host) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Get username and password of host = {} ", logger::Truncated(host));
    auto keyText = util::file::ReadBytes(util::file::Name(util::crypto::kSymKeyFile));
    if (!keyText) {
      log.Error("Failed to read the syskey file");
      return Fail(keyText.error());
    }
    auto key = HostAddressKey(ctx, host);
    if (!key) {
      log.Error("Invalid fqdn or host ip address.");
      return Fail(key.error());
    }
    auto rec = Lookup(*key);
    if (!rec) {
      if (auto s = UpdateHostSecret(ctx); !s) {
        log.Error("Failed to update host username and password.");
        return Fail(s.error());
      }
      rec = Lookup(*key);
    }
    if (!rec) {
      log.Error("Host secret doesn't exist for given host");
      return Fail("Failed to get host secret");
    }
    auto plain = DecryptPassword(ctx, Trim(*keyText), rec->password);
    if (!plain) {
      log.Error("Failed to decrypt the host password");
      return Fail(plain.error());
    }
    rec->password = std::move(*plain);
    return *rec;
  }

  Status UpdateHostSecret(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Updating the username and password of all the hosts.");
    auto [qctx, cancel] = WithTimeout(
        ctx, std::chrono::duration_cast<Clock::duration>(
                 serviceconfig::GetTimeout(ctx, "db-cluster-config-timeout", std::chrono::seconds(30))));
    auto r = util::exec::RunOptions(
        qctx, {.UseContext = true}, util::exec::Program(kPsql),
        {"-U", "postgres", "-d", "KRDB", "-t", "-A", "-F", " | ", "-c",
         "select dns_name, user_name, password, soap_port, maintenance_mode, power_state, expected_ssl_thumbprint "
         "from yult_host;"});
    if (!r.ok()) {
      const Error err = r.status.error();
      logger::LogOutputAndError(log, pkg::logger::Level::Error, MaskPasswords(r.output), &err,
                                "Failed to get the host username and password from db");
      return Fail(err);
    }
    logger::LogOutputAndError(log, pkg::logger::Level::Info, MaskPasswords(r.output), nullptr, "Query output");
    std::string_view out = r.output;
    if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
    for (auto line : Split(out, '\n')) {
      auto row = ParseHostRow(line);
      if (!row) {
        log.Error("Failed to parse values from db query output");
        return Fail(row.error());
      }
      auto key = HostAddressKey(ctx, row->name);
      if (!key) {
        log.Error("Failed to get the host ip address.");
        return Fail(key.error());
      }
      log.Infof("Update host [{}]:{{username:{} port:{} maintenanceMode:{} powerOn:{}}}", *key,
                row->secret.username, row->secret.port, row->secret.maintenanceMode, row->secret.powerOn);
      std::lock_guard l(mu_);
      hostSecretMap_[*key] = row->secret;
    }
    return {};
  }

 private:
  std::optional<HostSecret> Lookup(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = hostSecretMap_.find(key);
    if (it == hostSecretMap_.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu_;
  std::map<std::string, HostSecret> hostSecretMap_;
};

}  // namespace

Result<std::shared_ptr<Pool>> GetSQLDb(const Context& ctx) {
  std::lock_guard l(gMu);
  if (gPool) return gPool;
  auto p = Pool::Open(std::string(kKrdbConninfo));
  if (!p) {
    logger::WithCtxOpID(ctx).Errorf("Failed to connect to the database: {}", logger::TruncatedError(p.error().Text()));
    return Fail(p.error());
  }
  (*p)->SetMaxOpenConns(3);
  (*p)->SetMaxIdleConns(3);
  logger::WithCtxOpID(ctx).Info("Connected to KRDB!");
  gPool = *p;
  return gPool;
}

Result<std::shared_ptr<HaPreemtiveDB>> NewHaPreemtiveDB(const Context& ctx) {
  auto p = GetSQLDb(ctx);
  if (!p) return Fail(p.error());
  return NewHaPreemtiveDBOn(*p);
}

std::shared_ptr<HaPreemtiveDB> NewHaPreemtiveDBOn(std::shared_ptr<Pool> pool) {
  return std::make_shared<HaPreemtiveDBImpl>(std::move(pool));
}

void SetCachedClusterID(std::string ref) {
  std::lock_guard l(gMu);
  gClusterID = std::move(ref);
}

std::string CachedClusterID() {
  std::lock_guard l(gMu);
  return gClusterID;
}

Result<int64_t> ExtractClusterID(std::string_view ref) {
  size_t dash = ref.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= ref.size()) {
    return Fail("failed to extract cluster ID from cached cluster ID");
  }
  std::string_view digits = ref.substr(dash + 1);
  // The managed server names clusters "domain-c<N>": the row id is N.
  if (digits.size() > 1 && digits[0] == 'c') digits.remove_prefix(1);
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("failed to extract cluster ID from cached cluster ID");
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      return Fail("failed to extract cluster ID from cached cluster ID");
    }
  }
  return v;
}

Result<std::string> GetKAVDApiVersion(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  std::string cached = CachedClusterID();
  auto id = ExtractClusterID(cached);
  if (!id) {
    log.Errorf("Failed to extract cluster ID from cached cluster ID: {}", logger::Truncated(cached));
    return Fail(id.error());
  }
  log.Infof("Extracted cluster ID: {}", *id);
  if (!zelc::database::HasSQLDb()) return Fail("GetSQLDb called before initializing db connection!");
  auto r = zelc::database::GetSQLDb()->Query(ctx, "SELECT DAS_CLUSTER_LCCV FROM YULT_COMPUTE_RESOURCE WHERE id = $1",
                                             {std::to_string(*id)});
  if (!r) {
    log.Errorf("Failed to get KAVD API version: {}", logger::TruncatedError(r.error().Text()));
    return Fail(r.error());
  }
  if (r->rows.empty()) {
    log.Info("No KAVD API version found, using default version 1.0");
    return std::string("1.0");
  }
  if (r->rows[0].empty() || !r->rows[0][0]) {
    Error e("converting NULL to string is unsupported");
    log.Errorf("Failed to get KAVD API version: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  log.Infof("KAVD API version: {}", logger::Truncated(*r->rows[0][0]));
  return *r->rows[0][0];
}

Result<HostRow> ParseHostRow(std::string_view line) {
  while (!line.empty() && line.back() == '|') line.remove_suffix(1);
  auto f = Split(line, '|');
  if (f.size() != 7) return Fail("failed to parse the host secret from db query output");
  HostRow row;
  row.name = Trim(f[0]);
  row.secret.username = Trim(f[1]);
  std::string_view pw = Trim(f[2]);
  if (pw.size() > 2 && pw.front() == '*') pw.remove_prefix(1);
  row.secret.password = pw;
  row.secret.port = Trim(f[3]);
  row.secret.maintenanceMode = Trim(f[4]);
  row.secret.powerOn = Trim(f[5]);
  row.secret.thumbprint = Trim(f[6]);
  return row;
}

std::shared_ptr<HostDetails> NewHostDetails() { return std::make_shared<HostDetailsImpl>(); }

Result<std::string> HostAddressKey(const Context& ctx, const std::string& host) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get IP address for host {}", logger::Truncated(host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    log.Error("Invalid host fqdn or ip address");
    return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::string key;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (!::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    // A separator keeps "1.2.3.4"+"5.6.7.8" apart from any other split.
    if (!key.empty()) key += ',';
    key += buf;
  }
  ::freeaddrinfo(res);
  if (key.empty()) return Fail(fmt::format("lookup {}: no addresses", host));
  return key;
}

Result<std::string> DecryptPassword(const Context& ctx, std::string_view keyHex, std::string_view stored) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Decrypting the host password");
  auto key = HexDecode(keyHex);
  if (!key) {
    log.Error("Failed to decode the syskey");
    return Fail(key.error());
  }
  auto raw = util::crypto::Base64Decode(stored);
  if (!raw) {
    log.Error("Failed to decode the password");
    return Fail(raw.error());
  }
  constexpr size_t kBlock = 16;
  if (raw->size() < kBlock) {
    log.Errorf("Decoded password length is less than = {}", kBlock);
    return Fail("Invalid host password");
  }
  const EVP_CIPHER* cipher = key->size() == 16   ? EVP_aes_128_cbc()
                             : key->size() == 24 ? EVP_aes_192_cbc()
                             : key->size() == 32 ? EVP_aes_256_cbc()
                                                 : nullptr;
  if (!cipher) {
    log.Error("Failed to create the New Cipher.");
    return Fail(fmt::format("crypto/aes: invalid key size {}", key->size()));
  }
  std::string_view iv = std::string_view(*raw).substr(0, kBlock);
  std::string_view ct = std::string_view(*raw).substr(kBlock);
  // Whole blocks only: a cut value is refused, not decrypted into garbage.
  if (ct.empty() || ct.size() % kBlock != 0) {
    log.Error("Failed to decrypt the host password");
    return Fail("Invalid host password");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(ct.size() + kBlock, '\0');
  int n = 0, tail = 0;
  // OpenSSL checks every padding byte, so a wrong key shows as an error.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(ct.data()), int(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Fail("Invalid host password: bad padding");
  }
  out.resize(size_t(n + tail));
  return out;
}

}  // namespace zelc::upgrade::highavailability::database
