// The agreement texts of the staged target release: the licence agreement
// (EULA) and the experience programme (CEIP), one file per supported
// language in the service's current operator directory.
//
//   auto r = license::NewReader(license::kEULA);
//   auto text = r->Read(ctx, "fr-FR,fr;q=0.9", license::EulaFolder());   // eula_fr.ts
//
// A language that is not supported falls back to "en"; a missing file for
// the chosen language is a read failure (no second fallback).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::upgrade::license {

// The kind of agreement.
using Type = std::string;
inline constexpr std::string_view kEULA = "EULA";
inline constexpr std::string_view kCEIP = "CEIP";

inline constexpr std::string_view kCurrentOperatorDir = "/var/lib/tarvik-zelc/operator/current";
inline constexpr std::string_view kDefaultLocale = "en";
// An agreement is a page of text; a longer file is refused unread.
inline constexpr size_t kMaxAgreementBytes = size_t{4} << 20;

// The two folders under the file helper's root.
std::string EulaFolder();
std::string CeipFolder();

class Reader {
 public:
  virtual ~Reader() = default;
  // The agreement text for the requested locale (an accept-language text as
  // the caller sent it) from the folder.
  virtual Result<std::string> Read(const Context& ctx, const std::string& locale, const std::string& folder) = 0;
};

using ReadFileFunc = std::function<Result<std::string>(const std::string& path)>;

class reader final : public Reader {
 public:
  reader(Type licenseType, ReadFileFunc readFileFunc)
      : licenseType(std::move(licenseType)), readFileFunc(std::move(readFileFunc)) {}
  Result<std::string> Read(const Context& ctx, const std::string& locale, const std::string& folder) override;

  const Type licenseType;
  const ReadFileFunc readFileFunc;
};

// A reader of the kind with a bounded whole-file read.
std::shared_ptr<Reader> NewReader(std::string_view licenseType);
// The whole file, at most kMaxAgreementBytes.
Result<std::string> ReadWholeFile(const std::string& path);

// Trimmed and sanitised; one of the supported locales exactly, else "en"
// (with a warning); "_" then becomes "-".
std::string validateAndTransformLocale(const Context& ctx, const std::string& locale);
// folder + "ceip_<locale>.html" (CEIP), "eula_<locale>.ts" (EULA), the
// folder itself for any other kind.
std::string getLocalisationFilePath(const Context& ctx, const std::string& locale, const std::string& folder,
                                    std::string_view licenseType);
// The text between the file's only two backquotes; anything else is
// "corrupted file".
Result<std::string> parseEULAFileContent(const Context& ctx, std::string_view text);

}  // namespace zelc::upgrade::license
