// The table "zelc.manual_discovery_products": products that users added by
// hand to the discovered environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/database/database.h"
#include "server/datamodels/datamodels.h"

namespace zelc::dataproviders {

class ManualDiscoverProductProviderIf {
 public:
  virtual ~ManualDiscoverProductProviderIf() = default;
  virtual Status Delete(const Context& ctx, const datamodels::Product& p) = 0;
  virtual Result<bool> Exists(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<datamodels::Product>> QueryAll(const Context& ctx) = 0;
  virtual Result<datamodels::Product> QueryByID(const Context& ctx, const std::string& id) = 0;
  virtual Status Save(const Context& ctx, const datamodels::Product& p) = 0;
  virtual Status Update(const Context& ctx, const datamodels::Product& p) = 0;
  // Makes the table refuse a second row with the same id, so that of two
  // creates that both passed Exists one fails with a unique violation.
  virtual Status EnsureUniqueID(const Context& ctx) {
    (void)ctx;
    return Ok();
  }
};

class ManualDiscoverProductProvider : public ManualDiscoverProductProviderIf {
 public:
  explicit ManualDiscoverProductProvider(std::shared_ptr<database::Pool> db) : sqlDB_(std::move(db)) {}
  Status Delete(const Context& ctx, const datamodels::Product& p) override;
  Result<bool> Exists(const Context& ctx, const std::string& id) override;
  Result<std::vector<datamodels::Product>> QueryAll(const Context& ctx) override;
  // Not found is an error wrapping ErrNoRows.
  Result<datamodels::Product> QueryByID(const Context& ctx, const std::string& id) override;
  Status Save(const Context& ctx, const datamodels::Product& p) override;
  Status Update(const Context& ctx, const datamodels::Product& p) override;
  // A unique index on id unless the table has one (a primary key counts).
  Status EnsureUniqueID(const Context& ctx) override;

 private:
  std::shared_ptr<database::Pool> sqlDB_;
};

inline constexpr ErrorKind ErrNoRows{"sql: no rows in result set"};

// "[a, b]" becomes "{a,b}"; other texts pass unchanged.
std::string TransformDeploymentsString(const std::string& s);

}  // namespace zelc::dataproviders
