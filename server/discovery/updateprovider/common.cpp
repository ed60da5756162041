#include "server/discovery/updateprovider/common.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "server/logger/logger.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/file/file.h"

namespace zelc::discovery::updateprovider::detail {

Result<TempDir> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // TMPDIR names a real folder, as every other reader of it takes it: one
  // below the root prefix is named here without it.
  const std::string fixedTmp = tmp.empty() ? std::string("/tmp") : util::file::Unrooted(tmp.string());
  std::string pattern = util::file::Name(fixedTmp) + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Fail(Error::FromErrno("mkdtemp", pattern, errno));
  return TempDir{.fixed = fixedTmp + "/" + std::filesystem::path(pattern).filename().string(), .real = pattern};
}

void RemoveTempDir(const Context& ctx, const TempDir& d) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Cleaning up temp directory: {}", logger::Truncated(d.fixed));
  std::error_code ec;
  std::filesystem::remove_all(d.real, ec);
  if (ec) log.Warnf("Could not clear temp directory due to error: {}", logger::TruncatedError(ec.message()));
}

component::upgraderepo::Repository RepositoryOf(const std::string& url, const config::KrConfig& kr) {
  const auto& p = kr.PolicyConfig;
  return component::upgraderepo::Repository{
      .URL = url,
      .Username = p.Username,
      .Password = util::crypto::Sensitive(p.Password),
      .InsecureSkipVerify = p.CertificateCheck.has_value() && !*p.CertificateCheck,
  };
}

}  // namespace zelc::discovery::updateprovider::detail
