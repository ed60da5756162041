// The in-memory model of a systemd unit-style file (".network", ".link",
// "networkd.conf", "resolved.conf"): ordered sections, which may repeat,
// holding ordered keys with one or more values each. Comments, blank lines
// and layout are not kept; a file written back comes out canonical:
//
//   [Match]
//   Name=eth0
//
//   [Network]
//   DNS=192.0.2.53
//
//   cfg::File f = cfg::New(path);
//   auto existed = f.Load();
//   f.CreateSection("Network")->SetValue("DHCP", "no");
//   Status s = f.Write();          // atomic, mode 0644
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::network::internal::systemd::cfg {

// A physical line longer than this fails the parse.
inline constexpr size_t kMaxLine = 65535;

class Section {
 public:
  explicit Section(std::string name) : Name(std::move(name)) {}
  std::string Name;

  // The last value of the key; empty and false when the key is missing.
  std::pair<std::string, bool> Value(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  void SetValue(std::string_view key, std::string value) { SetValues(key, {std::move(value)}); }
  // At least one value; an existing key keeps its place, a new one goes last.
  void SetValues(std::string_view key, std::vector<std::string> values);
  void RemoveValue(std::string_view key);
  bool Empty() const { return entries_.empty(); }
  // Appends one value to the key (parsing).
  void AddValue(std::string_view key, std::string value);

  struct Entry {
    std::string key;
    std::vector<std::string> values;
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class File {
 public:
  explicit File(std::string path) : Path(std::move(path)) {}
  std::string Path;

  // Whether the file existed; a missing file is no error.
  Result<bool> Load();
  // Replaces the sections with those of the text; on error none remain.
  Status Parse(std::string_view text);
  std::string Render() const;
  // Atomic replacement with mode 0644.
  Status Write() const;

  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  std::vector<Section*> Sections(std::string_view name);
  Section* CreateSection(std::string_view name);
  Section* AppendSection(std::string_view name);
  void RemoveSection(std::string_view name, const std::function<bool(const Section&)>& pred = nullptr);
  // Removes every empty section of that section's name; nothing for none.
  void RemoveSectionIfEmpty(const Section* s);
  size_t Count() const { return sections_.size(); }

 private:
  std::vector<std::unique_ptr<Section>> sections_;
};

File New(std::string path);

// Whether a value may be written into such a file unchanged: no line
// break or other control character, no backslash at the end (which would
// join the next line).
bool ValidValue(std::string_view value);

// Value of a possibly absent section: empty when none.
std::pair<std::string, bool> ValueOf(const Section* s, std::string_view key);

}  // namespace zelc::component::network::internal::systemd::cfg
