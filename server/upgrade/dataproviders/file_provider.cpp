#include <filesystem>
#include <mutex>

#include "server/logger/logger.h"
#include "server/upgrade/datamodels/context_json.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::dataproviders {

namespace {

using datamodels::Connection;

// Every secret of the context but the repository password, which its record
// encrypts itself.
zelc::Status EncryptSecrets(UpgradeContext& c) {
  auto enc = [](std::string& field) -> zelc::Status {
    auto e = util::crypto::EncryptString(field);
    if (!e) return Fail(e.error());
    field = std::move(*e);
    return Ok();
  };
  auto& p = c.UpgradeParameters;
  if (c.TargetDeployment) {
    if (auto s = enc(c.TargetDeployment->Password); !s) return s;
  }
  for (auto& [_, v] : p.Answers) {
    if (auto s = enc(v); !s) return s;
  }
  if (p.SourceContainer) {
    if (auto s = enc(p.SourceContainer->Password); !s) return s;
  }
  if (p.Location.Connection) {
    if (auto s = enc(p.Location.Connection->Password); !s) return s;
  }
  if (auto s = enc(p.Deployment.RootPassword); !s) return s;
  if (p.KrhaConfiguration) {
    if (auto s = enc(p.KrhaConfiguration->PassiveNodeContainerConnection.Password); !s) return s;
    if (auto s = enc(p.KrhaConfiguration->WitnessNodeContainerConnection.Password); !s) return s;
  }
  return Ok();
}

zelc::Status DecryptSecrets(const logger::Logger& log, UpgradeContext& c) {
  auto dec = [](std::string& field) -> zelc::Status {
    auto d = util::crypto::DecryptString(field);
    if (!d) return Fail(d.error());
    field = std::move(*d);
    return Ok();
  };
  auto& p = c.UpgradeParameters;
  if (c.TargetDeployment && !c.TargetDeployment->Password.empty()) {
    if (auto s = dec(c.TargetDeployment->Password); !s) return s;
  }
  for (auto& [_, v] : p.Answers) {
    if (auto s = dec(v); !s) return s;
  }
  if (p.SourceContainer && !p.SourceContainer->Password.empty()) {
    // Read on without it: the ciphertext must never be sent as a password.
    if (auto s = dec(p.SourceContainer->Password); !s) {
      log.Warnf("Unable to decrypt the source container password, it is cleared: {}", s.error().Text());
      p.SourceContainer->Password.clear();
    }
  }
  if (p.Location.Connection && !p.Location.Connection->Password.empty()) {
    if (auto s = dec(p.Location.Connection->Password); !s) return s;
  }
  if (auto s = dec(p.Deployment.RootPassword); !s) return s;
  if (p.KrhaConfiguration) {
    for (Connection* conn : {&p.KrhaConfiguration->PassiveNodeContainerConnection,
                             &p.KrhaConfiguration->WitnessNodeContainerConnection}) {
      if (conn->Password.empty()) continue;
      if (auto s = dec(conn->Password); !s) return s;
    }
  }
  return Ok();
}

class upgradeContextFileProvider final : public UpgradeContextFileProvider {
 public:
  explicit upgradeContextFileProvider(std::string file) : file_(std::move(file)) {}

  Result<std::optional<UpgradeContext>> Get(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Debug("About to fetch upgrade context");
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec) && !ec) {
      log.Warnf("Upgrade context provider file [{}] doesn't exist", file_);
      log.Warn("This might be an init call");
      return std::optional<UpgradeContext>();
    }
    auto bytes = util::file::ReadBytes(file_);
    if (!bytes) {
      log.Errorf("Unable to read file [{}]: {}", file_, bytes.error().Text());
      return Fail(bytes.error());
    }
    auto c = datamodels::UnmarshalUpgradeContext(*bytes);
    if (!c) {
      log.Errorf("Unable unmarshal from [{}] into upgrade context: {}", file_, c.error().Text());
      return Fail(c.error());
    }
    if (auto s = DecryptSecrets(log, *c); !s) {
      log.Errorf("Unable decrypt sensitive data: {}", s.error().Text());
      return Fail(s.error());
    }
    return std::optional<UpgradeContext>(std::move(*c));
  }

  zelc::Status Persist(const Context& ctx, const UpgradeContext& c) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Debug("About to persist upgrade context");
    UpgradeContext copy = c;  // a value copy: the cached context stays as it is
    if (auto s = EncryptSecrets(copy); !s) {
      log.Errorf("Unable to encrypt sensitive data: {}", s.error().Text());
      return s;
    }
    auto text = datamodels::MarshalUpgradeContext(copy);
    if (!text) {
      log.Errorf("Unable to marshal upgrade context: {}", text.error().Text());
      return Fail(text.error());
    }
    if (auto s = util::file::WriteBytes(file_, *text, 0600); !s) {
      log.Errorf("Unable write upgrade context into file: {}", s.error().Text());
      return s;
    }
    return Ok();
  }

 private:
  std::string file_;
};

class inMemoryProvider final : public UpgradeContextFileProvider {
 public:
  Result<std::optional<UpgradeContext>> Get(const Context&) override {
    std::lock_guard l(mu_);
    return last_;
  }
  zelc::Status Persist(const Context&, const UpgradeContext& c) override {
    std::lock_guard l(mu_);
    last_ = c;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::optional<UpgradeContext> last_;
};

}  // namespace

std::shared_ptr<UpgradeContextFileProvider> NewUpgradeContextFileProvider(std::string path) {
  if (path.empty()) path = util::file::Name(kUpgradeContextFile);
  return std::make_shared<upgradeContextFileProvider>(std::move(path));
}

std::shared_ptr<UpgradeContextFileProvider> NewInMemoryUpgradeContextProvider() {
  return std::make_shared<inMemoryProvider>();
}

}  // namespace zelc::upgrade::dataproviders
