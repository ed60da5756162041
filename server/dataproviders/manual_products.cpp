/*
 * Stores hand-added products in one table and reads them back, one SQL statement per operation.
 * Rows pass through RowToProduct, which checks for NULLs and turns the deployments text into a
 * list. Each method logs a failed statement with its texts cut to a bound and hands the database
 * error to its caller. Save runs its insert under the caller's context; the other operations use
 * the background context and take only the log's operation id from the caller, so cancelling does
 * not stop them.
 */
#include "server/dataproviders/manual_products.h"

#include "server/logger/logger.h"

namespace zelc::dataproviders {

namespace {

// Expects the columns in the order id, name, version, internal_name, deployments, which both
// SELECTs below must keep. The size is tested first, so the indexes that follow are in range. NULL
// is accepted for deployments only.
Result<datamodels::Product> RowToProduct(const std::vector<std::optional<std::string>>& row) {
  if (row.size() != 5 || !row[0] || !row[1] || !row[2] || !row[3]) {
    return Fail("sql: Scan error: converting NULL to string is unsupported");
  }
  datamodels::Product p;
  p.Identifier = *row[0];
  p.Name = *row[1];
  p.Version = *row[2];
  p.InternalName = *row[3];
  // The table has no category column: each stored product gets this one, whatever it had when
  // saved.
  p.Category = "Manual";
  // NULL and an empty text both mean no deployments; the parser would refuse an empty text.
  if (row[4] && !row[4]->empty()) {
    auto list = database::ParseTextArray(TransformDeploymentsString(*row[4]));
    // QueryAll recognises this failure by the "deployments: " prefix and then reads the cause, so
    // the prefix and the attached cause have to stay together.
    if (!list) return Fail(Error::WithCause("deployments: " + list.error().Text(), list.error()));
    p.Deployments = std::move(*list);
  }
  return p;
}

// A product and a database error as the log lines take them: the caller's
// fields stand in both, so each is bounded.
std::string Shown(const datamodels::Product& p) { return logger::Truncated(p.String(), 4 * logger::kCallerTextLimit); }
std::string Shown(const Error& e) { return logger::Truncated(e.Text(), 4 * logger::kCallerTextLimit); }

}  // namespace

std::string TransformDeploymentsString(const std::string& s) {
  // The size test keeps front and back from being called on an empty text. "[]" becomes "{}", an
  // empty list.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    std::string t = "{" + s.substr(1, s.size() - 2) + "}";
    std::string out;
    for (char c : t) {
      // Drops spaces inside names too: "[a b]" becomes "{ab}". Texts already in braces do not come
      // this way and keep theirs.
      if (c != ' ') out += c;
    }
    return out;
  }
  return s;
}

Status ManualDiscoverProductProvider::Save(const Context& ctx, const datamodels::Product& p) {
  auto log = logger::WithCtxOpID(ctx);
  // Refused before the database is touched, so an auto-discovered product leaves no row.
  if (p.Auto) {
    log.Warnf("Won't save product as it is Auto discoverable: {}", logger::Truncated(Shown(p)));
    return Fail("not allowed product to save");
  }
  auto r = sqlDB_->Query(ctx,
                         "INSERT INTO zelc.manual_discovery_products (id, name, version, internal_name, "
                         "deployments) VALUES ($1, $2, $3, $4, $5);",
                         {p.Identifier, p.Name, p.Version, p.InternalName, database::FormatTextArray(p.Deployments)});
  if (!r) {
    log.Errorf("Could not insert in the database product {} due to {}",
               logger::Truncated(Shown(p)), logger::Truncated(Shown(r.error())));
    // The database error is passed on as it came, so a caller can still tell a duplicate id from
    // other failures.
    return Fail(r.error());
  }
  log.Debugf("Successfully inserted in the database product {}", logger::Truncated(Shown(p)));
  return Ok();
}

// Changes the deployments alone; the other fields of p only reach the log. An id that matches no
// row is still a success, as the affected count is not looked at.
Status ManualDiscoverProductProvider::Update(const Context& ctx, const datamodels::Product& p) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = sqlDB_->Query(Context::Background(), "UPDATE zelc.manual_discovery_products SET deployments=$2 WHERE id=$1;",
                         {p.Identifier, database::FormatTextArray(p.Deployments)});
  if (!r) {
    log.Errorf("Could not update product {} due to {}",
               logger::Truncated(Shown(p)), logger::Truncated(Shown(r.error())));
    return Fail(r.error());
  }
  log.Debugf("Successfully update product with ID {} to delta {}", logger::Truncated(p.Identifier), Shown(p));
  return Ok();
}

// Goes by the identifier alone, and deleting an id that is not there succeeds.
Status ManualDiscoverProductProvider::Delete(const Context& ctx, const datamodels::Product& p) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = sqlDB_->Query(Context::Background(), "DELETE FROM zelc.manual_discovery_products WHERE id=$1;",
                         {p.Identifier});
  if (!r) {
    log.Errorf("Could not delete product {} due to {}",
               logger::Truncated(Shown(p)), logger::Truncated(Shown(r.error())));
    return Fail(r.error());
  }
  log.Debugf("Successfully deleted from the database product {}", logger::Truncated(Shown(p)));
  return Ok();
}

Result<bool> ManualDiscoverProductProvider::Exists(const Context& ctx, const std::string& id) {
  auto r = sqlDB_->Query(Context::Background(),
                         "SELECT EXISTS (select true from zelc.manual_discovery_products where id=$1);", {id});
  // SELECT EXISTS yields one row with one non-null value, so any other shape is treated as an
  // error instead of being read as "no". The tests run left to right, which keeps the later ones
  // from touching a failed result or a missing row.
  if (!r || r->rows.size() != 1 || r->rows[0].size() != 1 || !r->rows[0][0]) {
    Error e = r ? Error("sql: unexpected result") : r.error();
    logger::WithCtxOpID(ctx).Errorf("Could not check if product with ID {} exists {}", logger::Truncated(id), Shown(e));
    return Fail(e);
  }
  // PostgreSQL's text form of a boolean is t or f.
  return *r->rows[0][0] == "t";
}

// All or nothing: the first unreadable row fails the whole call. The statement has no ORDER BY, so
// the order of the list is not fixed.
Result<std::vector<datamodels::Product>> ManualDiscoverProductProvider::QueryAll(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = sqlDB_->Query(Context::Background(),
                         "SELECT id, name, version, internal_name, deployments FROM zelc.manual_discovery_products;");
  if (!r) {
    log.Errorf("Could not init query {}", logger::Truncated(Shown(r.error())));
    return Fail(r.error());
  }
  std::vector<datamodels::Product> out;
  for (const auto& row : r->rows) {
    auto p = RowToProduct(row);
    if (!p) {
      // True only when the error begins with the prefix. RowToProduct attaches a cause to exactly
      // that error, which is why the cause can be dereferenced in this branch.
      if (p.error().Text().rfind("deployments: ", 0) == 0) {
        log.Errorf("Could not read product deployments: {}", logger::Truncated(Shown(*p.error().Cause())));
      } else {
        log.Errorf("Could not read product row {}", logger::Truncated(Shown(p.error())));
      }
      return Fail(p.error());
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Result<datamodels::Product> ManualDiscoverProductProvider::QueryByID(const Context& ctx, const std::string& id) {
  auto r = sqlDB_->Query(Context::Background(),
                         "SELECT id, name, version, internal_name, deployments FROM zelc.manual_discovery_products "
                         "WHERE id=$1;",
                         {id});
  if (!r) {
    logger::WithCtxOpID(ctx).Errorf("Could not query product with ID {}: {}", logger::Truncated(id), Shown(r.error()));
    return Fail(r.error());
  }
  // No row is a normal outcome here, told apart by its error kind and not logged.
  if (r->rows.empty()) return Fail(Error(ErrNoRows));
  return RowToProduct(r->rows[0]);
}

Status ManualDiscoverProductProvider::EnsureUniqueID(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  // Looks for a unique index whose single key column is id, under whatever name; a primary key
  // qualifies, an index over id and another column does not. If the table does not exist, the
  // regclass cast fails and the error branch below reports it.
  auto has = sqlDB_->Query(Context::Background(),
                           "SELECT EXISTS (SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                           "AND a.attnum = i.indkey[0] WHERE i.indrelid = 'zelc.manual_discovery_products'::regclass "
                           "AND i.indisunique AND i.indnkeyatts = 1 AND a.attname = 'id');");
  if (!has || has->rows.size() != 1 || has->rows[0].size() != 1 || !has->rows[0][0]) {
    Error e = has ? Error("sql: unexpected result") : has.error();
    log.Errorf("Could not read the keys of the manual products table: {}", logger::TruncatedError(e.Text()));
    return Fail(e);
  }
  if (*has->rows[0][0] == "t") return Ok();
  // Fails if the table already holds two rows with one id; that error goes to the caller and the
  // rows stay. IF NOT EXISTS makes an index of the same name a success.
  auto made = sqlDB_->Query(Context::Background(),
                            "CREATE UNIQUE INDEX IF NOT EXISTS manual_discovery_products_id_key ON "
                            "zelc.manual_discovery_products (id);");
  if (!made) {
    log.Errorf("Could not add a unique key on the id of the manual products table: {}",
               logger::TruncatedError(made.error().Text()));
    return Fail(made.error());
  }
  log.Info("Added a unique key on the id of the manual products table");
  return Ok();
}

}  // namespace zelc::dataproviders
