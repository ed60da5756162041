#include "server/upgrade/license/license.h"

#include <algorithm>

#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/pkg/util/locale.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::license {

std::string EulaFolder() { return util::file::Name(kCurrentOperatorDir, "agreement/eula"); }
std::string CeipFolder() { return util::file::Name(kCurrentOperatorDir, "agreement/ceip"); }

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string out;
  auto s = util::file::ReadWithCallback(path, [&out](util::file::File& f) -> Status {
    char buf[16384];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      if (out.size() + *n > kMaxAgreementBytes) {
        return Fail("agreement file longer than " + std::to_string(kMaxAgreementBytes) + " bytes");
      }
      out.append(buf, *n);
    }
  });
  if (!s) return Fail(s.error());
  return out;
}

std::shared_ptr<Reader> NewReader(std::string_view licenseType) {
  return std::make_shared<reader>(std::string(licenseType), &ReadWholeFile);
}

std::string validateAndTransformLocale(const Context& ctx, const std::string& locale) {
  const auto* ws = " \t\r\n\v\f";
  auto b = locale.find_first_not_of(ws);
  std::string trimmed = b == std::string::npos ? std::string() : locale.substr(b, locale.find_last_not_of(ws) - b + 1);
  std::string s = pkg::util::SanitizeLocale(trimmed);
  if (s.empty() || !localization::IsAcceptedLocale(s)) {
    logger::WithCtxOpID(ctx).Warnf("Invalid locale {} provided. Defaulting to {}", s, kDefaultLocale);
    s = std::string(kDefaultLocale);
  }
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string getLocalisationFilePath(const Context&, const std::string& locale, const std::string& folder,
                                    std::string_view licenseType) {
  std::string name;
  if (licenseType == kCEIP) {
    name = "ceip_" + locale + ".html";
  } else if (licenseType == kEULA) {
    name = "eula_" + locale + ".ts";
  }
  return util::file::JoinElements({folder, name});
}

Result<std::string> parseEULAFileContent(const Context& ctx, std::string_view text) {
  auto first = text.find('`');
  auto second = first == std::string_view::npos ? first : text.find('`', first + 1);
  if (second == std::string_view::npos || text.find('`', second + 1) != std::string_view::npos) {
    logger::WithCtxOpID(ctx).Error("Corrupted EULA file");
    return Fail("corrupted file");
  }
  return std::string(text.substr(first + 1, second - first - 1));
}

Result<std::string> reader::Read(const Context& ctx, const std::string& locale, const std::string& folder) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string chosen = validateAndTransformLocale(ctx, locale);
  const std::string path = getLocalisationFilePath(ctx, chosen, folder, licenseType);
  auto bytes = readFileFunc(path);
  if (!bytes) {
    log.Errorf("Error while reading license file {} of type {}: {}", path, licenseType, bytes.error().Text());
    return Fail(bytes.error());
  }
  std::string text = std::move(*bytes);
  if (licenseType == kEULA) {
    auto t = parseEULAFileContent(ctx, text);
    if (!t) {
      log.Errorf("Error while processing license text for file: {}", t.error().Text());
      return Fail(t.error());
    }
    text = std::move(*t);
  }
  log.Infof("Successfully read license content for locale {} from location {}", chosen, folder);
  return text;
}

}  // namespace zelc::upgrade::license
