// The application object and its configuration tree.
//
//   auto scratch = Fennix::Service::CreateScratchConfig();
//   Fennix::Service::InitApp(scratch.get(), "/etc/tarvik-yult/yultd.cfg");
//   long n = Fennix::Service::GetApp()->GetConfig()->GetLong("yultd/odbc/connections", 4);
//
// Paths have "/" between levels below the document's root element. A path
// segment "name[value]" picks the child "name" whose attribute "name" is
// value. Getters give the caller's default for an absent path; GetLong and
// GetBool raise NumberFormatException on bad text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/fennix/object.h"

namespace Fennix::Service {

class Config : public ObjectImpl {
 public:
  // A config whose absent paths are looked up in parent (may be null).
  explicit Config(Ref<Config> parent = nullptr);
  ~Config() override;

  // XMLParseException (with the line) on malformed XML, Exception when the
  // file cannot be read.
  void LoadXmlFile(const std::string& path);
  void LoadXmlString(const std::string& text);

  std::optional<std::string> Find(const std::string& path) const;
  std::string GetString(const std::string& path, const std::string& def) const;
  long GetLong(const std::string& path, long def) const;
  bool GetBool(const std::string& path, bool def) const;
  void SetString(const std::string& path, const std::string& value);

 struct Node;  // one element of the tree

 private:
  const Node* Lookup(const std::string& path) const;
  Ref<Config> parent_;
  std::unique_ptr<Node> root_;
  mutable std::mutex mu_;
};

Ref<Config> CreateScratchConfig();
// Parses an XML text into a fresh config (XMLParseException on bad text).
Ref<Config> CreateXmlStringConfig(const std::string& text);

struct AppInfo {
  std::string name;
  std::string version;
  long build = 0;
  long other = 0;
};
void SetAppInfo(const std::string& name, const std::string& version, long build, long other);

class App : public ObjectImpl {
 public:
  App(AppInfo info, Ref<Config> config) : info_(std::move(info)), config_(std::move(config)) {}
  const AppInfo& GetInfo() const { return info_; }
  Ref<Config> GetConfig() const { return config_; }
  // The configuration service's notice that a value was written.
  void ConfigChanged() { ++changes_; }
  int GetConfigChanges() const { return changes_; }

 private:
  AppInfo info_;
  Ref<Config> config_;
  int changes_ = 0;
};

// Loads configFile on top of scratch and makes the application. Raises
// Xml::XMLParseException or Exception; the application then stays absent.
void InitApp(Config* scratch, const std::string& configFile);
Ref<App> GetApp();
bool IsAppInitialized();
// The application's config, else the last scratch config, else null.
Ref<Config> GetCurrentConfig();
// Forgets the application (tests start each case afresh).
void ResetApp();
std::string GetDefaultLogPath(const std::string& serviceName);

}  // namespace Fennix::Service
