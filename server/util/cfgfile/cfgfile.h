// CfgFile: a settings file in INI form (kernel parameters, feature-switch
// settings) read, changed key by key and written back atomically.
//
//   auto f = cfgfile::New("/etc/sysctl.d/{}.conf", "90-zelc");
//   if (auto loaded = f.Load(); !loaded) return loaded.error();
//   f.Set("", "net.ipv4.ip_forward", "1");
//   Status s = f.Write();     // mode 0644
//
// Reading: blank lines and lines starting with "#" or ";" are skipped;
// "[name]" opens a section; "key = value" or "key: value" (both sides
// trimmed; a value may be quoted with "", `` or """...""" and otherwise
// ends at an inline "#" or ";"); a later key replaces an earlier one. The
// unnamed default section is "" (also "[DEFAULT]").
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelc::util::cfgfile {

class CfgFile {
 public:
  struct Key {
    std::string name;
    std::string value;
  };
  struct Section {
    std::string name;  // "" for the default section
    std::vector<Key> keys;
  };

  std::string Name;
  // One blank line between sections.
  bool PrettySection = true;
  // "key = value" with the signs of a section lined up, not "key=value".
  bool PrettyFormat = false;

  // Missing file: empty content, false without error. Other failures drop
  // the content and return the error; the object must not be written until
  // a later load succeeds.
  Result<bool> Load();
  // The section's key names in order (the name is trimmed); none when there
  // is no such section.
  std::vector<std::string> Keys(std::string_view section) const;
  // Creates the section and the key at the end when missing.
  void Set(std::string_view section, std::string_view key, std::string value);
  // The whole content as text.
  Status WriteWriter(std::string* out) const;
  // Replaces the file atomically with mode 0644.
  Status Write() const;

  // Parses INI text (exposed for the callers that hold text, and tests).
  static Result<std::vector<Section>> Parse(std::string_view text);

 private:
  std::optional<std::vector<Section>> cfg_ = std::vector<Section>{};
};

CfgFile NewFromName(std::string name);

// The path format is filled with its arguments.
template <class... Args>
CfgFile New(fmt::format_string<Args...> pathFormat, Args&&... args) {
  return NewFromName(fmt::format(pathFormat, std::forward<Args>(args)...));
}

}  // namespace zelc::util::cfgfile
