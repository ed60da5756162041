#include "server/interop/compatibility/store.h"

#include <mutex>
#include <shared_mutex>

#include "server/discovery/error.h"
#include "server/helper/helper.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::interop::compatibility {

namespace {

std::shared_mutex& BundleLock() {
  static std::shared_mutex mu;
  return mu;
}

Result<datamodel::ProductInterop> ReadDocument(const Context& ctx, const std::string& path) {
  auto text = util::file::ReadBytes(path);
  if (!text) return Fail(text.error());
  return datamodel::DecodeProductInterop(ctx, *text);
}

class fileDataStore final : public CompatibilityBundle {
 public:
  Result<datamodel::ProductInterop> Get(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Retrieving Compatibility Data");
    Result<datamodel::ProductInterop> doc = [&] {
      std::shared_lock l(BundleLock());
      return ReadDocument(ctx, BundleFilePath());
    }();
    if (!doc) {
      log.Errorf("Error while reading interop data: {}", logger::TruncatedError(doc.error().Text()));
      return Fail(doc.error());
    }
    log.Info("Successfully retrieved interop data from file fileDataStore");
    return doc;
  }

  Result<std::optional<datamodel::InteropBundleMetadata>> GetMetadata(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Retrieving bundle metadata");
    std::shared_lock l(BundleLock());
    const std::string path = BundleFilePath();
    if (!helper::CheckPathExist(path)) return Fail(::zelc::discovery::LocalBundleMissingError());
    auto doc = ReadDocument(ctx, path);
    if (!doc) {
      log.Errorf("Error while reading interop bundle: {}", logger::TruncatedError(doc.error().Text()));
      return Fail(::zelc::discovery::LocalBundleParseError());
    }
    log.Info("Successfully retrieved interop bundle metadata.");
    return doc->Metadata;
  }

  Status Save(const Context& ctx, const datamodel::ProductInterop& doc) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Saving Compatibility Data");
    // Mode 0000: the service runs as root, which the mode does not hold back.
    if (auto s = helper::CreateDirIfNotExists(util::file::Name(kInteropDir), 0); !s) {
      log.Errorf("Error while creating interop dir: {}", logger::TruncatedError(s.error().Text()));
      return s;
    }
    std::string text = datamodel::EncodeProductInterop(doc);
    text += '\n';
    Status s = [&]() -> Status {
      std::unique_lock l(BundleLock());
      // A stop that came while the document was made or the lock awaited
      // leaves the previous file; past here the rename replaces it whole.
      if (auto e = ctx.Err()) return Fail(*e);
      return util::file::WriteBytes(BundleFilePath(), text, 0644);
    }();
    if (!s) log.Errorf("Error while writing data to interop file: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
};

}  // namespace

std::string BundleFilePath() { return util::file::Name(kInteropDir, kBundleFileName); }

CompatibilityBundlePtr NewFileDataStore() { return std::make_shared<fileDataStore>(); }

}  // namespace zelc::interop::compatibility
